#include "app/ViewModels/DeviceSelectionViewModel.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>

#include "tests/app/common/ScopedDefaultLocale.h"
#include "tests/app/common/TestCatalogue.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::MakeCatalogue;
using test::TestDevice;
using VM = DeviceSelectionViewModel;

TEST(MemorySizeTest, SizeTextsAreReadAsHexadecimal) {
  const struct {
    const char* text;
    uint32_t bytes;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {"0x20000", 0x20000},
      {"0X400", 0x400},
      {"400", 0x400},  // no prefix: still hexadecimal
      {"abc", 0xABC},
      {" \t0x8000 ", 0x8000},
      {"0x 10", 0x10},   // blanks that removing the prefix uncovers
      {"0x0x10", 0x10},  // every "0x" goes
      {"00xx1", 0},      // removing "0x" leaves "0x1", which is no number
      {"0xFFFFFFFF", 0xFFFFFFFF},
      {"0x100000000", 0},  // beyond 32 bits
      {"0x0000000000400", 0x400},
      {"64K", 0},
      {"-1", 0},
      {"+1", 0},
      {"0x", 0},
      {"1 0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VM::ParseMemorySize(c.text), c.bytes) << '"' << c.text << '"';
  }
}

TEST(MemorySizeTest, SizesAreShownInWholeUnitsRoundedDown) {
  const struct {
    uint32_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},        {1023, "1023B"},   {1024, "1KB"},          {1048575, "1023KB"},
      {1048576, "1MB"}, {0x180000, "1MB"}, {0xFFFFFFFF, "4095MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(VM::FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(MemorySizeTest, MemoriesOfOneKindAreJoinedLargestFirst) {
  const struct {
    std::vector<const char*> sizes;
    const char* text;
  } cases[] = {
      {{"0x20000", "0x8000"}, "128KB+32KB"},
      {{"0x8000", "0x20000"}, "128KB+32KB"},
      {{"0x00100000"}, "1MB"},
      {{"0x000FFFFF"}, "1023KB"},
      {{"0x400"}, "1KB"},
      {{"0x3FF"}, "1023B"},
      {{"0x0", "64K", "abc"}, "2KB"},  // zeros and unreadable sizes are left out
      {{"0x0"}, "-"},
      {{}, "-"},
      {{"0x400", "0x400"}, "1KB+1KB"},
  };
  for (const auto& c : cases) {
    std::vector<MemoryInfo> memories;
    for (const char* size : c.sizes) {
      memories.push_back({.Id = "M", .Start = "0", .Size = size, .Type = "RAM"});
    }
    EXPECT_EQ(VM::FormatMemorySize(memories), c.text) << c.text;
  }
}

class DeviceSelectionViewModelTest : public ::testing::Test {
 protected:
  // In catalogue order; the chooser lists them as E, C, B, D, A.
  DeviceSelectionViewModelTest()
      : packs_(MakeCatalogue(
            dir_.Path() / "packs",
            {
                TestDevice("Zeta", "ZX100", "Cortex-M0", {{"RAM", "0x2000"}, {"Flash", "0x10000"}}),
                TestDevice("acme", "STM32F103C8", "Cortex-M3",
                           {{"Flash", "0x00100000"}, {"RAM", "0x8000"}, {"RAM", "0x20000"}}, "A"),
                // Its family sorts after the other acme device's, its name before.
                TestDevice("acme", "STM32F030", "Cortex-M0",
                           {{"ram", "0x1000"}, {"Flash", "0x000FFFFF"}}, "Z"),
                TestDevice("Beta Labs", "BL1-SB", ""),
                TestDevice("", "X1", "", {{"RAM", "abc"}, {"Flash", "64K"}}),
            })) {}

  static std::vector<QString> Names(const VM::RowList& rows) {
    std::vector<QString> names;
    for (const auto* row : rows) names.push_back(row->DeviceName());
    return names;
  }

  // Sorting and lower-casing follow the current locale; each test names the one it runs in.
  test::ScopedDefaultLocale locale_{QLocale(QLocale::English, QLocale::UnitedStates)};
  test::TempDir dir_;
  PackManager packs_;
};

TEST_F(DeviceSelectionViewModelTest, RowsAreSortedByVendorThenNameAndShowTheirSizes) {
  const VM vm(packs_, std::nullopt);
  // Linguistic order: the empty vendor first, then "acme" before "Beta Labs" (byte order
  // would put both capitals first); within a vendor by name, whatever the family.
  const struct {
    const char* vendor;
    const char* name;
    const char* core;
    const char* ram;
    const char* flash;
  } rows[] = {
      {"", "X1", "", "2KB", "-"},
      {"acme", "STM32F030", "Cortex-M0", "-", "1023KB"},  // "ram" counts as neither
      {"acme", "STM32F103C8", "Cortex-M3", "128KB+32KB", "1MB"},
      {"Beta Labs", "BL1-SB", "", "-", "-"},
      {"Zeta", "ZX100", "Cortex-M0", "8KB", "64KB"},
  };
  ASSERT_EQ(vm.DeviceList().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const DeviceRowViewModel& row = *vm.DeviceList()[i];
    EXPECT_EQ(row.Vendor(), rows[i].vendor) << i;
    EXPECT_EQ(row.DeviceName(), rows[i].name) << i;
    EXPECT_EQ(row.Core(), rows[i].core) << i;
    EXPECT_EQ(row.RamSize(), rows[i].ram) << i;
    EXPECT_EQ(row.FlashSize(), rows[i].flash) << i;
    ASSERT_TRUE(row.DeviceInfo().has_value());
    EXPECT_EQ(row.DeviceInfo()->DeviceName, rows[i].name);
  }
  EXPECT_EQ(vm.FilteredList(), vm.DeviceList());
  EXPECT_EQ(vm.SearchText(), "");
}

TEST_F(DeviceSelectionViewModelTest, TheCurrentNameSelectsOnlyAnExactMatch) {
  const struct {
    std::optional<QString> current;
    const char* selected;  // none: nothing selected
  } cases[] = {
      {QString("STM32F103C8"), "STM32F103C8"},
      {QString("stm32f103c8"), nullptr},  // differs by case only
      {QString("STM32F103RC"), nullptr},  // a built-in target, not in the catalogue
      {QString(""), nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const QString what = c.current.value_or("(none)");
    const VM vm(packs_, c.current);
    EXPECT_EQ(vm.HasSelectedDevice(), c.selected != nullptr) << what.toStdString();
    EXPECT_EQ(vm.ConfirmCommand().CanExecute(), c.selected != nullptr) << what.toStdString();
    if (c.selected) {
      EXPECT_EQ(vm.SelectedDevice()->DeviceName(), c.selected);
    }
    // Until a confirm, the answer is the name the chooser opened with.
    EXPECT_EQ(vm.SelectedDeviceName(), c.current) << what.toStdString();
  }
}

TEST_F(DeviceSelectionViewModelTest, SearchMatchesAnyTextInLowerCase) {
  const struct {
    const char* search;
    std::vector<QString> names;
  } cases[] = {
      {"", {"X1", "STM32F030", "STM32F103C8", "BL1-SB", "ZX100"}},
      {"   ", {"X1", "STM32F030", "STM32F103C8", "BL1-SB", "ZX100"}},
      {"STM32F1", {"STM32F103C8"}},
      {"kb", {"X1", "STM32F030", "STM32F103C8", "ZX100"}},
      {"ACME", {"STM32F030", "STM32F103C8"}},
      {"m0", {"STM32F030", "ZX100"}},
      {"128kb+32", {"STM32F103C8"}},
      {" labs", {"BL1-SB"}},  // a leading blank is kept, so it must be matched
      {" stm", {}},
      // Only matches inside one text count: "labs" then "bl1-sb" holds "sb" across the two
      // texts first, and again inside the name.
      {"sb", {"BL1-SB"}},
      {"labsbl", {}},
      {"8kb64", {}},
      {"stm32f1 ", {}},  // so is a trailing one
  };
  VM vm(packs_, std::nullopt);
  for (const auto& c : cases) {
    vm.SetSearchText(c.search);
    EXPECT_EQ(Names(vm.FilteredList()), c.names) << '"' << c.search << '"';
  }
  // The full list stays as it was.
  EXPECT_EQ(vm.DeviceList().size(), 5u);
}

TEST_F(DeviceSelectionViewModelTest, EverySetFiltersAndNoneTouchesTheSelection) {
  VM vm(packs_, QString("STM32F103C8"));
  const DeviceRowViewModel* selected = vm.SelectedDevice();
  QSignalSpy filtered(&vm, &VM::FilteredListChanged);
  QSignalSpy text_changed(&vm, &VM::SearchTextChanged);
  vm.SetSearchText("zeta");
  vm.SetSearchText("zeta");
  EXPECT_EQ(filtered.count(), 2);
  EXPECT_EQ(text_changed.count(), 1);
  EXPECT_EQ(Names(vm.FilteredList()), std::vector<QString>{"ZX100"});
  EXPECT_EQ(vm.SelectedDevice(), selected);
}

TEST_F(DeviceSelectionViewModelTest, ConfirmAnswersTheSelectedEntrysName) {
  VM vm(packs_, QString("BL1-SB"));
  QSignalSpy has_selection(&vm, &VM::HasSelectedDeviceChanged);
  QSignalSpy executed(&vm.ConfirmCommand(), &Command::Executed);

  vm.SetSelectedDevice(nullptr);
  EXPECT_FALSE(vm.ConfirmCommand().CanExecute());
  vm.ConfirmCommand().Execute();
  EXPECT_EQ(executed.count(), 0);

  vm.SelectDevice("ZX100");
  vm.SelectDevice("NO_SUCH_DEVICE");  // changes nothing
  ASSERT_TRUE(vm.ConfirmCommand().CanExecute());
  vm.ConfirmCommand().Execute();
  EXPECT_EQ(executed.count(), 1);
  EXPECT_EQ(vm.SelectedDeviceName(), QString("ZX100"));
  EXPECT_EQ(has_selection.count(), 2);

  // A row made without a catalogue entry cannot become the answer.
  const DeviceRowViewModel empty;
  EXPECT_EQ(empty.DeviceName(), "");
  vm.SetSelectedDevice(&empty);
  vm.ConfirmSelection();
  EXPECT_EQ(vm.SelectedDeviceName(), QString("ZX100"));
  vm.SetSelectedDevice(nullptr);
}

}  // namespace
}  // namespace ostrella
