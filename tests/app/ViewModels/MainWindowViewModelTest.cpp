/*
 * Tests MainWindowViewModel through the ViewModelTest fixture, which builds the view model over a
 * temporary settings file and a folder of test files, and pairs it with the fake UI services in
 * ui_. Static parsers are checked directly. Everything else runs through Vm(): Run executes a
 * command, RunFileOpen opens a file, and Settle lets posted changes land. The open-file picker and
 * the device chooser are reached through interactions that tests register handlers on. Message
 * boxes, log lines and console lines are read back to check what the user would see.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <thread>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"
#include "shared/BinaryFile.h"
#include "shared/IntelHexParser.h"
#include "tests/app/ViewModels/ViewModelFixture.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Method = FakeUiServices::Method;
using PathForm = MainWindowViewModel::PathForm;
using test::RandomBytes;
using test::Utf8;
using ViewModelTest = test::ViewModelTest;

// --- Parsers and checks --------------------------------------------------------------------

TEST(MainWindowViewModelParsingTest, ProgramAddresses) {
  // Accepted: a hex number with an optional 0x or 0X prefix, blanks around it or after the prefix,
  // and any leading zeros, as long as the value fits 32 bits. So nine-digit 000000001 passes while
  // 100000000 does not. Signs, inner blanks, a second prefix, non-hex digits, empty text and an
  // absent value all give nullopt.
  struct Case {
    std::optional<QString> text;
    std::optional<uint32_t> address;
  } cases[] = {
      {u"0X1000"_s, 0x1000},          {u"1000"_s, 0x1000},
      {u"0x0001000"_s, 0x1000},       {u"  0x1000\t"_s, 0x1000},
      {u"0x 1000"_s, 0x1000},         {u"0x8000000"_s, 0x08000000},
      {u"ffffFFFF"_s, 0xFFFFFFFF},    {u"000000001"_s, 1},
      {u"0x"_s, std::nullopt},        {u"0x1_000"_s, std::nullopt},
      {u"100000000"_s, std::nullopt}, {u""_s, std::nullopt},
      {u"   "_s, std::nullopt},       {std::nullopt, std::nullopt},
      {u"-1"_s, std::nullopt},        {u"+1"_s, std::nullopt},
      {u"0x0x5"_s, std::nullopt},     {u"10 00"_s, std::nullopt},
      {u"0xG"_s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MainWindowViewModel::TryParseProgramAddress(c.text), c.address)
        << c.text.value_or(u"(absent)"_s).toStdString();
  }
}

TEST(MainWindowViewModelParsingTest, FileExtensions) {
  // Only these four lower-case extensions, dot included, pass.
  for (const char* accepted : {".bin", ".hex", ".elf", ".axf"}) {
    EXPECT_TRUE(MainWindowViewModel::IsValidFileExtension(QString::fromUtf8(accepted))) << accepted;
  }
  // Callers lower-case first; the check compares as it stands.
  for (const char* refused : {".BIN", ".Hex", "bin", ".bin ", ".s19", ".", ""}) {
    EXPECT_FALSE(MainWindowViewModel::IsValidFileExtension(QString::fromUtf8(refused))) << refused;
  }
  EXPECT_FALSE(MainWindowViewModel::IsValidFileExtension(std::nullopt));
}

TEST_F(ViewModelTest, SpeedIndexGivesTheClock) {
  // Indices 0 to 3 map to 100 kHz, 500 kHz, 1 MHz and 4 MHz; any other index, such as 4 or -1,
  // falls back to 1 MHz.
  const std::pair<int, int32_t> cases[] = {{0, 100000},  {1, 500000},  {2, 1000000},
                                           {3, 4000000}, {4, 1000000}, {-1, 1000000}};
  for (const auto& [index, hz] : cases) {
    Vm().SetSelectedSpeedIndex(index);
    EXPECT_EQ(Vm().GetSelectedSpeed(), hz) << index;
  }
}

// --- Construction and settings --------------------------------------------------------------

TEST_F(ViewModelTest, StartsFromTheDefaultsWithoutASettingsFile) {
  MainWindowViewModel& vm = Vm();
  // The three targets come from the target definitions loaded at start. Speed index 3 is 4 MHz,
  // and the address box stays read-only until a .bin file is opened.
  EXPECT_EQ(vm.Targets(), (QStringList{u"STM32F103RC"_s, u"STM32L471RGTx"_s, u"STM32L471VGTx"_s}));
  EXPECT_EQ(vm.SelectedTarget(), std::nullopt);
  EXPECT_EQ(vm.SelectedInterfaceIndex(), 0);
  EXPECT_EQ(vm.SelectedSpeedIndex(), 3);
  EXPECT_EQ(vm.SelectedFilePath(), u""_s);
  EXPECT_EQ(vm.ProgramAddress(), u"0x8000000"_s);
  EXPECT_TRUE(vm.IsProgramAddressReadOnly());
  EXPECT_FALSE(vm.IsAdvancedMode());
  EXPECT_EQ(vm.LogText(), u""_s);
  EXPECT_EQ(vm.FileContent(), nullptr);
  EXPECT_EQ(vm.Document(), nullptr);
  EXPECT_FALSE(vm.IsFileLoaded());
  EXPECT_EQ(vm.BaseAddress(), 0u);
  EXPECT_EQ(vm.ParsedProgramAddress(), 0u);
  EXPECT_FALSE(vm.IsDownloading());
  EXPECT_EQ(vm.DownloadProgress(), 0.0);
  // Construction logs these INFO lines in this order.
  EXPECT_THAT(ConsoleLines("INFO "),
              ElementsAre("MainWindowViewModel初始化开始", "开始加载目标定义",
                          "目标定义加载完成，共找到 3 个目标", "MainWindowViewModel初始化完成"));
  // All eight commands exist and start enabled.
  for (Command* command :
       {vm.DownloadCommand(), vm.OpenFileCommand(), vm.EraseChipCommand(), vm.SelectDeviceCommand(),
        vm.ReadFullChipCommand(), vm.ReadPartialChipCommand(), vm.SaveAsCommand(),
        vm.SwitchModeCommand()}) {
    ASSERT_NE(command, nullptr);
    EXPECT_TRUE(command->CanExecute());
  }
}

TEST_F(ViewModelTest, TakesTheStoredChoicesEvenWhenTheyNoLongerFit) {
  // Stored values are taken without checking them against the catalogue or the option lists: index
  // 7 is kept although the speed falls back to 1 MHz. A null file path becomes empty text, while a
  // null address stays absent.
  std::ofstream(SettingsFile()) << R"({"SelectedTarget":"STM32F999","SelectedInterfaceIndex":2,)"
                                   R"("SelectedSpeedIndex":7,"SelectedFilePath":null,)"
                                   R"("ProgramAddress":null})";
  MainWindowViewModel& vm = Vm();
  EXPECT_EQ(vm.SelectedTarget(), u"STM32F999"_s) << "kept although the catalogue lacks it";
  EXPECT_EQ(vm.SelectedInterfaceIndex(), 2);
  EXPECT_EQ(vm.SelectedSpeedIndex(), 7);
  EXPECT_EQ(vm.GetSelectedSpeed(), 1000000);
  EXPECT_EQ(vm.SelectedFilePath(), u""_s);
  EXPECT_EQ(vm.ProgramAddress(), std::nullopt);
  EXPECT_FALSE(vm.IsAdvancedMode());
}

TEST_F(ViewModelTest, SaveSettingsWritesTheFiveChoices) {
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32L471RGTx"_s);
  vm.SetSelectedInterfaceIndex(0);
  vm.SetSelectedSpeedIndex(1);
  vm.SetSelectedFilePath(u"/固件/app.hex"_s);
  vm.SetProgramAddress(std::nullopt);
  vm.SetIsAdvancedMode(true);
  // SaveSettings writes the target, interface, speed, file path and address. Interface index 0
  // equals the default, so expected leaves it unset.
  vm.SaveSettings();

  AppSettings expected;
  expected.SelectedTarget = u"STM32L471RGTx"_s;
  expected.SelectedSpeedIndex = 1;
  expected.SelectedFilePath = u"/固件/app.hex"_s;
  expected.ProgramAddress = std::nullopt;
  EXPECT_EQ(AppSettings::Load(), expected) << "the mode is never stored";

  // Rebuild makes a new view model that reads the file just written, so only stored values
  // survive.
  Rebuild();
  EXPECT_EQ(Vm().SelectedFilePath(), u"/固件/app.hex"_s);
  EXPECT_FALSE(Vm().IsAdvancedMode());
}

// --- Change notification and posting -------------------------------------------------------

TEST_F(ViewModelTest, RaisesAChangeOnlyWhenTheValueChanges) {
  MainWindowViewModel& vm = Vm();
  QSignalSpy speed(&vm, &MainWindowViewModel::SelectedSpeedIndexChanged);
  QSignalSpy address(&vm, &MainWindowViewModel::ProgramAddressChanged);
  QSignalSpy target(&vm, &MainWindowViewModel::SelectedTargetChanged);
  QSignalSpy log(&vm, &MainWindowViewModel::LogTextChanged);
  QSignalSpy mode(&vm, &MainWindowViewModel::IsAdvancedModeChanged);

  // Setting the current value raises nothing: 3 is the start speed, 0x8000000 the start address
  // and nullopt the start target. So the speed changes once (to 1), the address twice (to nullopt,
  // then to empty), and the mode twice.
  vm.SetSelectedSpeedIndex(3);
  vm.SetSelectedSpeedIndex(1);
  vm.SetSelectedSpeedIndex(1);
  vm.SetProgramAddress(u"0x8000000"_s);
  vm.SetProgramAddress(std::nullopt);
  vm.SetProgramAddress(std::nullopt);
  vm.SetProgramAddress(u""_s);  // empty is not absent
  vm.SetSelectedTarget(std::nullopt);
  vm.ClearLog();
  // Settle lets posted changes land before counting, so a log change from ClearLog would have been
  // seen.
  Settle();
  Run(vm.SwitchModeCommand());
  Run(vm.SwitchModeCommand());

  ASSERT_EQ(speed.size(), 1);
  EXPECT_EQ(speed[0][0].toInt(), 1);
  EXPECT_EQ(address.size(), 2);
  EXPECT_EQ(vm.ProgramAddress(), u""_s);
  EXPECT_EQ(target.size(), 0);
  EXPECT_EQ(log.size(), 0) << "clearing an empty log box changes nothing";
  EXPECT_EQ(mode.size(), 2);
  EXPECT_FALSE(vm.IsAdvancedMode());
}

TEST_F(ViewModelTest, PostedChangesLandLaterInTheOrderPostedFromAnyThread) {
  MainWindowViewModel& vm = Vm();
  // AppendLog and ClearLog are posted and applied in posting order, so the old line is cleared
  // before ui 0 is added.
  vm.AppendLog(u"旧的一行"_s);
  vm.ClearLog();
  vm.AppendLog(u"ui 0"_s);
  EXPECT_EQ(vm.LogText(), u""_s) << "posted, never applied at once";

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  // Lines from different threads may interleave freely; only the order within each thread is
  // checked.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&vm, t] {
      for (int i = 0; i < kLines; ++i) {
        vm.AppendLog(u"t%1 %2"_s.arg(t).arg(i));
        vm.UpdateDownloadProgress(i * 0.25);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const QStringList lines = LogLines();
  ASSERT_EQ(lines.size(), 1 + kThreads * kLines);
  EXPECT_EQ(lines[0], u"ui 0"_s);
  std::vector<int> next(kThreads, 0);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // A line such as t3 17 becomes thread 3 and index 17; each thread's indices must arrive as 0,
    // 1, 2 and so on.
    const QStringList parts = lines[i].mid(1).split(u' ');
    const int thread = parts[0].toInt();
    EXPECT_EQ(parts[1].toInt(), next[thread]++) << "thread " << thread;
  }
  // Every thread's last report is 199 × 0.25 = 49.75, so the final value does not depend on which
  // thread posted last.
  EXPECT_EQ(vm.DownloadProgress(), (kLines - 1) * 0.25);
}

TEST_F(ViewModelTest, ProgressShowsWithinZeroToHundred) {
  // Values are clamped to 0..100, and any non-finite value shows as 0; 42.5 stays as it is.
  const std::pair<double, double> cases[] = {
      {150, 100},
      {-5, 0},
      {42.5, 42.5},
      {100, 100},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [reported, shown] : cases) {
    Vm().UpdateDownloadProgress(50);  // a value that differs from every expected one
    Vm().UpdateDownloadProgress(reported);
    Settle();
    EXPECT_EQ(Vm().DownloadProgress(), shown) << reported;
  }
}

// --- Opening files -------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  bool advanced;
  const char* file;  // ".bin" files hold kBin, ".hex" files kHex at 0x08010000
  std::optional<QString> typed_address;
  // Expected afterwards.
  bool read_only;
  bool loaded;
  quint32 parsed;
  // Expected BaseAddress, checked only when the file is loaded.
  quint64 base;
  std::optional<QString> address;
};

// Contents written for the .bin cases; kHex is written as a HEX image starting at kHexAddress.
const std::vector<uint8_t> kBin = {1, 2, 3, 4, 5};
const std::vector<uint8_t> kHex = {9, 8, 7};
constexpr uint32_t kHexAddress = 0x08010000;
// What the view shows before each case: a ".hex" file loaded in the advanced mode.
constexpr quint32 kEarlierParsed = 0x08020000;

class FileOpenTest : public ViewModelTest {
 protected:
  // A new view model whose hex view shows a ".hex" file, as a case finds it.
  MainWindowViewModel& ShowingAnEarlierFile() {
    // A new view model for each case, so no case sees what the case before it left behind.
    Rebuild();
    Vm().SetIsAdvancedMode(true);
    RunFileOpen(Utf8(WriteHex("earlier.hex", kEarlierParsed, {0xEE})), PathForm::LocalPath);
    return Vm();
  }
};

TEST_F(FileOpenTest, OpeningAFileSetsTheAddressBoxAndTheHexView) {
  // Traced: a .bin makes the address box editable and, in the advanced mode, loads at the typed
  // 0x8000. An unreadable typed address loads it at base 0 and leaves the earlier 0x08020000
  // parsed. A HEX file, whatever the case of its extension, replaces the box with its start
  // address written as 0x08010000, locks the box, and loads only in the advanced mode. ELF and AXF
  // lock the box and load nothing; other extensions load nothing and leave the box editable.
  const OpenCase cases[] = {
      {"BinSimple", false, "a.bin", u"0x8000"_s, false, false, 0, 0, u"0x8000"_s},
      {"BinAdvanced", true, "a.bin", u"0x8000"_s, false, true, 0x8000, 0x8000, u"0x8000"_s},
      {"BinAdvancedUnparsableAddress", true, "a.bin", u"zz"_s, false, true, kEarlierParsed, 0,
       u"zz"_s},
      {"HexSimple", false, "b.HEX", u"0x8000"_s, true, false, kHexAddress, 0, u"0x08010000"_s},
      {"HexAdvanced", true, "b.hex", u"0x8000"_s, true, true, kHexAddress, kHexAddress,
       u"0x08010000"_s},
      {"ElfSimple", false, "c.elf", u"0x8000"_s, true, false, 0, 0, u"0x8000"_s},
      {"AxfAdvanced", true, "c.AXF", u"0x8000"_s, true, false, 0, 0, u"0x8000"_s},
      {"OtherAdvanced", true, "d.s19", u"0x8000"_s, false, false, 0, 0, u"0x8000"_s},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindowViewModel& vm = ShowingAnEarlierFile();
    ASSERT_TRUE(vm.IsFileLoaded());
    vm.SetIsAdvancedMode(c.advanced);
    vm.SetProgramAddress(c.typed_address);
    const std::string file = c.file;
    // Contents follow the extension. The HEX check lower-cases first, so b.HEX gets a HEX image;
    // the rest get two bytes that no case expects to load.
    const fs::path path = file.ends_with("bin") ? WriteFile(file, kBin)
                          : ToLowerCulture(file).ends_with("hex")
                              ? WriteHex(file, kHexAddress, kHex)
                              : WriteFile(file, {0x7F, 'E'});

    RunFileOpen(Utf8(path), PathForm::LocalPath);

    EXPECT_EQ(vm.SelectedFilePath(), Utf8(path));
    EXPECT_EQ(vm.IsProgramAddressReadOnly(), c.read_only);
    EXPECT_EQ(vm.ParsedProgramAddress(), c.parsed);
    EXPECT_EQ(vm.ProgramAddress(), c.address);
    EXPECT_EQ(vm.IsFileLoaded(), c.loaded);
    EXPECT_TRUE(Messages().empty());
    if (c.loaded) {
      ASSERT_NE(vm.FileContent(), nullptr);
      EXPECT_EQ(*vm.FileContent(), file.ends_with("bin") ? kBin : kHex);
      ASSERT_NE(vm.Document(), nullptr);
      // The document holds the same byte buffer as FileContent, so edits in the hex view change
      // the bytes that are later saved.
      EXPECT_EQ(vm.Document()->Buffer(), vm.FileContent()) << "the document works on the bytes";
      EXPECT_EQ(vm.BaseAddress(), c.base);
    } else {
      EXPECT_EQ(vm.FileContent(), nullptr);
      EXPECT_EQ(vm.Document(), nullptr);
    }
  }
}

TEST_F(ViewModelTest, APickedPathIsDecodedAndADroppedOneUsedAsItIs) {
  MainWindowViewModel& vm = Vm();
  vm.SetIsAdvancedMode(true);
  const fs::path spaced = WriteFile("my dir/固件 v1+2.bin", kBin);
  const fs::path escaped_name = WriteFile("raw%41.bin", kBin);

  // The picker form is percent-decoded, so %20 becomes a space while a plus sign is kept. The
  // local form is used as it stands, so raw%41.bin is opened under that name.
  RunFileOpen(PickerUri(spaced), PathForm::PickerUri);
  // Confirms that the URI really carried an escape to decode.
  EXPECT_THAT(PickerUri(spaced).toStdString(), HasSubstr("my%20dir/"));
  EXPECT_EQ(vm.SelectedFilePath(), Utf8(spaced)) << "a plus sign stays a plus sign";
  EXPECT_TRUE(vm.IsFileLoaded());

  RunFileOpen(Utf8(escaped_name), PathForm::LocalPath);
  EXPECT_EQ(vm.SelectedFilePath(), Utf8(escaped_name));
  EXPECT_TRUE(vm.IsFileLoaded()) << "read under its own name, not as rawA.bin";
  EXPECT_TRUE(Messages().empty());
}

TEST_F(FileOpenTest, AFileThatCannotBeLoadedIsReportedAndEmptiesTheView) {
  // An end-of-file record alone: a well-formed HEX file that holds no data.
  const fs::path no_data =
      WriteFile("empty.hex", {':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F', '\r', '\n'});
  const fs::path missing = files_.Path() / "missing.bin";
  // The advanced mode reports a failed load; the simple mode, which only reads the address,
  // reports a failed address parse. For the missing file, the reason after the prefix is not
  // compared.
  struct Case {
    bool advanced;
    fs::path file;
    std::string box;
  } cases[] = {
      {true, no_data, "无法加载文件: HEX文件不包含有效数据"},
      {false, no_data, "解析HEX文件地址失败: HEX文件不包含有效数据"},
      {true, missing, "无法加载文件: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    MainWindowViewModel& vm = ShowingAnEarlierFile();
    vm.SetIsAdvancedMode(c.advanced);

    const size_t shown = Messages().size();
    RunFileOpen(Utf8(c.file), PathForm::LocalPath);

    // Every failure shows exactly one box titled 提示, empties the view and zeroes the parsed
    // address, yet keeps the failed path as the selected one.
    ASSERT_EQ(Messages().size(), shown + 1);
    EXPECT_THAT(Messages().back()[0].toStdString(), ::testing::StartsWith(c.box));
    EXPECT_EQ(Messages().back()[1], u"提示"_s);
    EXPECT_FALSE(vm.IsFileLoaded());
    EXPECT_EQ(vm.FileContent(), nullptr);
    EXPECT_EQ(vm.Document(), nullptr);
    EXPECT_EQ(vm.ParsedProgramAddress(), 0u);
    EXPECT_EQ(vm.SelectedFilePath(), Utf8(c.file));
  }
}

TEST_F(FileOpenTest, AFileOpenedWhileAnotherIsStillReadingReplacesIt) {
  // A large HEX file still being parsed, then a small binary that is read at once: the view
  // ends up showing the binary, whatever order the two readings finish in.
  const fs::path large = WriteHex("large.hex", kHexAddress, RandomBytes(4 * 1024 * 1024, 5));
  const fs::path small = WriteFile("small.bin", kBin);
  MainWindowViewModel& vm = ShowingAnEarlierFile();
  vm.SetProgramAddress(u"0x8000"_s);
  // Both opens start before either is waited on; the later one must win even if the large HEX
  // parse ends after it.
  const RunningTask<void> first(vm.HandleFileOpen(Utf8(large), PathForm::LocalPath));
  const RunningTask<void> second(vm.HandleFileOpen(Utf8(small), PathForm::LocalPath));
  ASSERT_TRUE(first.WaitUntilDone());
  ASSERT_TRUE(second.WaitUntilDone());
  EXPECT_EQ(vm.SelectedFilePath(), Utf8(small));
  ASSERT_NE(vm.FileContent(), nullptr);
  EXPECT_EQ(*vm.FileContent(), kBin);
  // The advanced mode set by ShowingAnEarlierFile and the typed 0x8000 place the binary there.
  EXPECT_EQ(vm.BaseAddress(), 0x8000u);
  EXPECT_EQ(vm.ParsedProgramAddress(), 0x8000u);
  EXPECT_EQ(vm.ProgramAddress(), u"0x8000"_s);
  EXPECT_TRUE(Messages().empty());

  // A failure still being shown when a later file has been opened leaves that file alone.
  vm.SetIsAdvancedMode(false);
  const fs::path broken = WriteFile("broken.hex", {':', 'Z', '\r', '\n'});
  const fs::path good = WriteHex("good.hex", kHexAddress, kHex);
  // Holding keeps the failure's box open, so the failing open has not finished when good.hex is
  // opened in the simple mode.
  ui_.SetHolding(true);
  const RunningTask<void> failing(vm.HandleFileOpen(Utf8(broken), PathForm::LocalPath));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Messages().size() == 1; }, 10000));
  RunFileOpen(Utf8(good), PathForm::LocalPath);
  ui_.Release();
  ASSERT_TRUE(failing.WaitUntilDone());
  // After the release, the failing open must not reset what good.hex set.
  EXPECT_EQ(vm.SelectedFilePath(), Utf8(good));
  EXPECT_EQ(vm.ParsedProgramAddress(), kHexAddress);
  EXPECT_EQ(vm.ProgramAddress(), u"0x08010000"_s);
}

// --- Interactions: the file picker and the device chooser ----------------------------------

TEST_F(ViewModelTest, OpenFileAsksTheViewAndOpensItsAnswer) {
  MainWindowViewModel& vm = Vm();
  // No view yet: nobody answers, as if nothing had been chosen.
  Run(vm.OpenFileCommand());
  // With no handler registered, the command logs open null at INFO and changes nothing.
  EXPECT_EQ(ConsoleLines("INFO ").back(), "open null");

  const fs::path file = WriteHex("my dir/app.hex", kHexAddress, kHex);
  auto registration =
      vm.OpenFileInteraction().RegisterHandler([this] { return ui_.PickOpenFile(); });
  // The first answer cancels, which leaves the path empty and logs open null again. The second is
  // a picker URI, which is decoded and opened; as a HEX file in the simple mode, it sets the
  // address box.
  ui_.QueueOpenFile(std::nullopt);
  ui_.QueueOpenFile(PickerUri(file));
  Run(vm.OpenFileCommand());
  EXPECT_EQ(vm.SelectedFilePath(), u""_s);
  Run(vm.OpenFileCommand());
  EXPECT_EQ(vm.SelectedFilePath(), Utf8(file));
  EXPECT_EQ(vm.ProgramAddress(), u"0x08010000"_s);
  const std::vector<std::string> info = ConsoleLines("INFO ");
  EXPECT_EQ(std::count(info.begin(), info.end(), "open null"), 2);

  // Releasing the registration detaches the handler, so the next run behaves as if no view were
  // there.
  registration.Release();
  Run(vm.OpenFileCommand());
  EXPECT_EQ(ui_.Calls().size(), 2u) << "a released handler is not asked again";
}

TEST_F(ViewModelTest, SelectDeviceTakesTheChoosersAnswer) {
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  // The chooser receives the pack manager by reference and the current target, which is recorded
  // as its only text.
  auto registration = vm.SelectDeviceInteraction().RegisterHandler(
      [this, &vm] { return ui_.ChooseDevice(vm.Packs(), vm.SelectedTarget()); });
  ui_.QueueDevice(u"STM32L471RGTx"_s);
  ui_.QueueDevice(std::nullopt);

  Run(vm.SelectDeviceCommand());
  EXPECT_EQ(vm.SelectedTarget(), u"STM32L471RGTx"_s);
  EXPECT_EQ(ConsoleLines("INFO ").back(), "选择了器件: STM32L471RGTx");
  ASSERT_EQ(ui_.Calls().size(), 1u);
  EXPECT_EQ(ui_.Calls()[0].packs, &vm.Packs());
  EXPECT_EQ(ui_.Calls()[0].texts, QStringList{u"STM32F103RC"_s});

  Run(vm.SelectDeviceCommand());
  EXPECT_EQ(vm.SelectedTarget(), u"STM32L471RGTx"_s) << "a cancelled chooser changes nothing";
}

TEST_F(ViewModelTest, AFailingPickerOrChooserEndsItsCommandWithAnErrorBox) {
  MainWindowViewModel& vm = Vm();
  auto file = vm.OpenFileInteraction().RegisterHandler([this] { return ui_.PickOpenFile(); });
  auto device = vm.SelectDeviceInteraction().RegisterHandler(
      [this, &vm] { return ui_.ChooseDevice(vm.Packs(), vm.SelectedTarget()); });
  // Each queued failure makes its dialog throw. The command catches it, shows the message in a box
  // titled 错误 and ends, leaving itself enabled. An Exception shows its own text;
  // NotImplementedError shows the generic text for its exception name.
  ui_.QueueFailure(Method::PickOpenFile, std::make_exception_ptr(Exception("无法获取主窗口")));
  ui_.QueueFailure(Method::ChooseDevice, std::make_exception_ptr(NotImplementedError()));

  Run(vm.OpenFileCommand());
  Run(vm.SelectDeviceCommand());

  EXPECT_THAT(Messages(), ElementsAre(QStringList{u"无法获取主窗口"_s, u"错误"_s},
                                      QStringList{QString::fromStdString(GenericExceptionText(
                                                      "NotImplementedException")),
                                                  u"错误"_s}));
  EXPECT_TRUE(vm.OpenFileCommand()->CanExecute());
  EXPECT_TRUE(vm.SelectDeviceCommand()->CanExecute());
}

TEST(InteractionTest, TheLatestRegistrationAnswersUntilReleased) {
  Interaction<QString> interaction;
  // The handlers here co_return without waiting, so Handle completes before the task is read.
  auto answer = [&interaction] {
    RunningTask<std::optional<QString>> task(interaction.Handle());
    EXPECT_TRUE(task.IsDone());
    return task.Get();
  };
  auto first = interaction.RegisterHandler(
      []() -> QCoro::Task<std::optional<QString>> { co_return u"first"_s; });
  {
    auto second = interaction.RegisterHandler(
        []() -> QCoro::Task<std::optional<QString>> { co_return u"second"_s; });
    EXPECT_EQ(answer(), u"second"_s);
  }
  // Destroying the second registration at the end of its scope hands answering back to the first.
  EXPECT_EQ(answer(), u"first"_s);
  Interaction<QString>::Registration moved = std::move(first);
  EXPECT_EQ(answer(), u"first"_s) << "a moved registration still holds its handler";
  moved.Release();
  // With no handler left, Handle answers nullopt.
  EXPECT_EQ(answer(), std::nullopt);
}

// --- Mode and Save As ----------------------------------------------------------------------

TEST_F(ViewModelTest, SwitchingTheModeKeepsTheBytesAndLoadsNothing) {
  MainWindowViewModel& vm = Vm();
  // In the simple mode a .bin is not loaded, and switching the mode does not load it either.
  RunFileOpen(Utf8(WriteFile("a.bin", kBin)), PathForm::LocalPath);
  Run(vm.SwitchModeCommand());
  EXPECT_TRUE(vm.IsAdvancedMode());
  EXPECT_FALSE(vm.IsFileLoaded()) << "a file chosen in the simple mode loads when chosen again";

  RunFileOpen(Utf8(WriteFile("a.bin", kBin)), PathForm::LocalPath);
  ASSERT_TRUE(vm.IsFileLoaded());
  HexDocument* document = vm.Document();
  Run(vm.SwitchModeCommand());
  EXPECT_FALSE(vm.IsAdvancedMode());
  EXPECT_TRUE(vm.IsFileLoaded());
  // Switching back keeps the same document object, edits included.
  EXPECT_EQ(vm.Document(), document);
}

TEST_F(ViewModelTest, SaveAsWithNothingLoadedSaysSo) {
  Run(Vm().SaveAsCommand());
  EXPECT_THAT(Messages(), ElementsAre(QStringList{u"没有可以保存的数据"_s, u"提示"_s}));
  // The only recorded call is the message box itself.
  EXPECT_EQ(ui_.Calls().size(), 1u) << "no picker";
}

TEST_F(ViewModelTest, SaveAsWritesTheEditedBytesAtTheAddressTheyAreShownAt) {
  MainWindowViewModel& vm = Vm();
  vm.SetIsAdvancedMode(true);
  RunFileOpen(Utf8(WriteHex("app.hex", kHexAddress, kHex)), PathForm::LocalPath);
  // The edit goes into the shared buffer that Save As writes.
  vm.Document()->SetByte(0, 0xAA);
  // A download moves the program address; the hex view still shows the file at its own.
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  vm.SetSelectedFilePath(Utf8(WriteFile("other.bin", kBin)));
  vm.SetProgramAddress(u"0x8000"_s);
  Run(vm.DownloadCommand());
  ASSERT_EQ(vm.ParsedProgramAddress(), 0x8000u);

  const fs::path hex = files_.Path() / "saved.HEX";
  const fs::path raw = files_.Path() / "saved";
  // Queued answers in order: an upper-case .HEX name, written as Intel HEX; a name without an
  // extension, written as raw bytes; and a cancel, which writes, logs and shows nothing.
  ui_.QueueSaveFile(Utf8(hex));
  ui_.QueueSaveFile(Utf8(raw));
  ui_.QueueSaveFile(std::nullopt);
  const size_t before = ui_.Calls().size();
  vm.ClearLog();
  Run(vm.SaveAsCommand());
  Run(vm.SaveAsCommand());
  Run(vm.SaveAsCommand());

  const std::vector<uint8_t> edited = {0xAA, 8, 7};
  const HexImage written = IntelHexParser().ParseHexFile(hex);
  // The HEX is written at the view's own base, 0x08010000, not at the 0x8000 that the download
  // left.
  EXPECT_EQ(written.StartAddress, kHexAddress);
  EXPECT_EQ(written.Data, edited);
  EXPECT_EQ(BinaryFile::ReadAllBytes(raw), edited);

  const auto& request = ui_.Calls()[before].save_request;
  // The suggested name carries the base address as eight hex digits: 0x08010000 gives
  // flash_dump_08010000.bin.
  EXPECT_EQ(request, (SaveFileRequest{.Title = u"保存数据"_s,
                                      .FileTypes = {{u"二进制文件"_s, {u"*.bin"_s}},
                                                    {u"Intel HEX文件"_s, {u"*.hex"_s}}},
                                      .SuggestedFileName = u"flash_dump_08010000.bin"_s,
                                      .DefaultExtension = u".bin"_s}));
  // Each save logs the path and then a result line, the HEX one with its start address; ClearLog
  // before the runs keeps earlier lines out.
  EXPECT_THAT(LogLines(),
              ElementsAre(u"保存文件: "_s + Utf8(hex),
                          u"已保存为HEX文件，大小: 3 字节，起始地址: 0x08010000"_s,
                          u"保存文件: "_s + Utf8(raw), u"已保存为BIN文件，大小: 3 字节"_s));
  const std::vector<QStringList> messages = Messages();
  // Only the last two boxes are compared; any earlier ones belong to the steps before the saves.
  const std::vector<QStringList> shown(messages.end() - 2, messages.end());
  EXPECT_THAT(shown, ElementsAre(QStringList{u"文件已成功保存到: "_s + Utf8(hex), u"保存成功"_s},
                                 QStringList{u"文件已成功保存到: "_s + Utf8(raw), u"保存成功"_s}))
      << "a cancelled picker ends silently";
}

TEST_F(ViewModelTest, AFailedSaveIsLoggedTwiceAndShown) {
  MainWindowViewModel& vm = Vm();
  vm.SetIsAdvancedMode(true);
  RunFileOpen(Utf8(WriteFile("a.bin", kBin)), PathForm::LocalPath);
  ui_.QueueFailure(Method::PickSaveFile, std::make_exception_ptr(Exception("无法获取主窗口")));
  ui_.QueueSaveFile(Utf8(files_.Path() / "no such folder" / "dump.bin"));

  Run(vm.SaveAsCommand());
  // A picker failure is logged twice with the 保存文件时出错 prefix and shown once under 错误.
  EXPECT_THAT(LogLines(), ElementsAre(u"保存文件时出错: 无法获取主窗口"_s,
                                      u"保存文件时出错: 无法获取主窗口"_s));
  EXPECT_THAT(Messages(), ElementsAre(QStringList{u"保存失败: 无法获取主窗口"_s, u"错误"_s}));

  vm.ClearLog();
  Run(vm.SaveAsCommand());
  const QStringList lines = LogLines();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_THAT(lines[1].toStdString(), HasSubstr("保存文件时出错: "));
  EXPECT_THAT(lines[1].toStdString(), HasSubstr("no such folder"));
  EXPECT_EQ(lines[2], lines[1]);
  // The box holds the same error text, with 保存失败 in place of the log prefix.
  EXPECT_EQ(Messages().back()[0], u"保存失败: "_s + lines[1].mid(u"保存文件时出错: "_s.size()));
  EXPECT_EQ(Messages().back()[1], u"错误"_s);
}

#if defined(__unix__)
// Files that this process writes cannot grow past `bytes` while it lives: the way to make a
// save fail half-way, for root too.
class ScopedFileSizeLimit {
 public:
  // The soft limit is lowered and the hard one kept. SIGXFSZ is ignored, so an oversized write
  // fails with an error instead of ending the process. The destructor restores both the limit and
  // the handler.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*handler_)(int) = nullptr;
};

// A 256 KiB image saved under a 16 KiB limit fails part-way in both formats. The old files must
// keep their bytes, and the folder must hold no extra file.
TEST_F(ViewModelTest, ASaveThatFailsHalfWayLeavesThePreviousFileWhole) {
  MainWindowViewModel& vm = Vm();
  vm.SetIsAdvancedMode(true);
  RunFileOpen(Utf8(WriteFile("big.bin", RandomBytes(256 * 1024, 7))), PathForm::LocalPath);
  const std::vector<uint8_t> previous = {'o', 'l', 'd'};
  const fs::path bin = WriteFile("saved/old.bin", previous);
  const fs::path hex = WriteFile("saved/old.hex", previous);
  ui_.QueueSaveFile(Utf8(bin));
  ui_.QueueSaveFile(Utf8(hex));
  {
    // The limit covers every file the process writes, so its scope ends before the files are read
    // back.
    const ScopedFileSizeLimit limit(16 * 1024);
    Run(vm.SaveAsCommand());
    Run(vm.SaveAsCommand());
  }
  EXPECT_EQ(BinaryFile::ReadAllBytes(bin), previous);
  EXPECT_EQ(BinaryFile::ReadAllBytes(hex), previous);
  EXPECT_EQ(std::distance(fs::directory_iterator(bin.parent_path()), fs::directory_iterator()), 2)
      << "nothing left behind";
  const std::vector<QStringList> shown = Messages();
  ASSERT_EQ(shown.size(), 2u);
  for (const QStringList& box : shown) {
    EXPECT_THAT(box[0].toStdString(), ::testing::StartsWith("保存失败: "));
    EXPECT_EQ(box[1], u"错误"_s);
  }
}
#endif

}  // namespace
}  // namespace ostrella
