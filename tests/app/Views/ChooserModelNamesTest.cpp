// The chooser at its smallest size over real family packs, and the focus on "选择" once it has
// closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>
#include <functional>

#include "app/Views/DeviceColumns.h"
#include "app/Views/DeviceRowDelegate.h"
#include "app/Views/DeviceSelectionDialog.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/app/Views/WindowFixture.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella::test {
namespace {

using namespace Qt::StringLiterals;

class ChooserModelNamesTest : public ::testing::TestWithParam<std::function<QFont()>> {
 protected:
  ChooserModelNamesTest() {
    owner_.resize(1000, 700);
    owner_.show();
  }

  TempDir dir_;
  QWidget owner_;
};

// STM32L4 and STM32H7 model names run to 14 characters ("STM32L412CBTxP", "STM32H730ABIxQ"),
// wider than the narrowest of the other columns.
TEST_P(ChooserModelNamesTest, AtItsSmallestSizeEveryModelNameShowsWhole) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const ApplicationFontInUse font(GetParam()());
  const std::filesystem::path packs = dir_.Path() / "packs";
  std::filesystem::create_directories(packs);
  for (const char* description : {"Keil.STM32L4xx_DFP.pdsc", "Keil.STM32H7xx_DFP.pdsc"}) {
    const std::string name(description);
    WriteRealPack(packs / (name.substr(0, name.size() - 5) + ".pack"), testdata, name);
  }
  const PackManager catalogue(packs, {});
  ASSERT_EQ(catalogue.Index().Devices.Size(), 255u + 166u);

  RunningTask answer(DeviceSelectionDialog::ShowDialog(&owner_, catalogue, std::nullopt));
  auto* chooser = WaitForShownDialog<DeviceSelectionDialog>(owner_);
  ASSERT_NE(chooser, nullptr);
  auto* list = chooser->findChild<QListView*>(u"deviceList"_s);
  ASSERT_NE(list, nullptr);
  chooser->resize(1, 1);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  ASSERT_EQ(chooser->size(), chooser->minimumSize());

  const int name_room = DeviceColumnLayout::Spans(list->viewport()->width())[1].Width -
                        DeviceRowDelegate::kTextMargin;
  // Each name as its row draws it in that room.
  const QFontMetrics metrics = list->fontMetrics();
  QStringList cut;
  for (const DeviceRowViewModel* row : chooser->ViewModel().DeviceList()) {
    if (metrics.elidedText(row->DeviceName(), Qt::ElideRight, name_room) != row->DeviceName()) {
      cut << row->DeviceName();
    }
  }
  EXPECT_EQ(cut, QStringList()) << name_room << " at " << chooser->width() << " x "
                                << chooser->height();

  chooser->reject();
  ASSERT_TRUE(answer.WaitUntilDone());
}

INSTANTIATE_TEST_SUITE_P(Fonts, ChooserModelNamesTest,
                         ::testing::Values(&Program::ApplicationFont, &LargerApplicationFont));

// A name no vendor ships does not push the smallest chooser past what its columns allow.
TEST(ChooserMinimumTest, ANameFarTooLongIsCutRatherThanWideningTheWindowWithoutEnd) {
  const int widest_other = DeviceColumnLayout::Spans(DeviceColumnLayout::RowWidth(0))[3].Width;
  const int narrowest_other = DeviceColumnLayout::Spans(DeviceColumnLayout::RowWidth(0))[0].Width;
  const struct {
    int longest_name;
    int minimum;
  } cases[] = {
      {0, narrowest_other},
      {narrowest_other - 1, narrowest_other},
      {narrowest_other + 9, narrowest_other + 9},
      {widest_other, widest_other},
      {widest_other * 10, widest_other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceColumnLayout::MinimumNameWidth(c.longest_name), c.minimum) << c.longest_name;
  }
}

// The focus frame a style draws around a focused button: the button has the focus, and the
// window shows where the keyboard's focus is.
bool DrawsFocusFrame(const QPushButton& button) {
  QStyleOptionButton option;
  option.initFrom(&button);
  return (option.state & QStyle::State_HasFocus) &&
         (option.state & QStyle::State_KeyboardFocusChange);
}

class ChooserFocusTest : public WindowTest {};

TEST_F(ChooserFocusTest, AfterTheChooserClosesSelectHasTheFocusAndShowsIt) {
  Open();
  Window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Window()));
  auto* select = Find<QPushButton>("selectDeviceButton");
  const struct {
    const char* how;
    std::function<void(DeviceSelectionDialog&)> close;
  } cases[] = {
      {"cancelled", [](DeviceSelectionDialog& chooser) { chooser.reject(); }},
      {"confirmed",
       [](DeviceSelectionDialog& chooser) { WindowTest::ChooseTheOnlyMatch(chooser, u"GD32"_s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Click("selectDeviceButton");
    // The chooser is deleted once it has closed.
    QPointer<DeviceSelectionDialog> chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
    ASSERT_NE(chooser, nullptr);
    c.close(*chooser);
    ASSERT_TRUE(QTest::qWaitFor([&] { return select->isEnabled() && chooser.isNull(); }));
    Window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return select->hasFocus(); }));
    EXPECT_TRUE(DrawsFocusFrame(*select));
  }
  EXPECT_EQ(Vm().SelectedTarget(), u"GD32F303CC"_s);
}

}  // namespace
}  // namespace ostrella::test
