// The window worked as a user works it, on a simulated board behind the fake USB: every chip
// operation runs through all the layers down to the flash algorithm in the emulated chip.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <filesystem>

#include "app/Controls/CustomOffsetColumn.h"
#include "app/Controls/HexView.h"
#include "app/DesktopLifetime.h"
#include "app/Views/DeviceSelectionDialog.h"
#include "app/Views/MessageBox.h"
#include "shared/IntelHexParser.h"
#include "tests/app/Views/WindowFixture.h"
#include "tests/app/common/DialogLookup.h"

namespace ostrella::test {
namespace {

using namespace Qt::StringLiterals;
namespace fs = std::filesystem;

// Start of the flash that the tests read back from the simulated board. A .bin file is expected to
// be downloaded here, and a full read's offsets and its saved hex start here.
constexpr uint32_t kFlashStart = 0x08000000;
// 512 KiB, which is 524288 bytes: a full-chip read must fill the hex view with exactly this many
// bytes and save exactly these as hex.
constexpr size_t kFlashSize = 512 * 1024;

// Adds one helper to the shared window fixture, so each test can run a download from the window
// the way a user would.
class MainWindowSimTest : public WindowTest {
 protected:
  // Presses "下载" and waits for the download to end; the progress bar must show while it runs
  // and go afterwards. The highest percentage it showed.
  int Download() {
    auto* progress = Find<QProgressBar>("progressBar");
    // Only values set while the bar is visible count, so a value written while it is hidden cannot
    // raise the result.
    int highest = 0;
    const QMetaObject::Connection watch =
        QObject::connect(progress, &QProgressBar::valueChanged, [&](int value) {
          if (progress->isVisible()) highest = std::max(highest, value);
        });
    // The bar and the disabled button are checked right after the click returns, with no waiting,
    // so the window must react before the operation yields.
    Click("downloadButton");
    EXPECT_TRUE(progress->isVisible()) << "the bar shows as soon as the operation starts";
    EXPECT_FALSE(Find<QPushButton>("downloadButton")->isEnabled());
    // Waits up to 120000 ms. If the download is still running at that point, qWaitFor returns
    // false and the expectation fails.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Vm().IsDownloading(); }, 120000));
    // Lets the window take in the view model's last updates before the hidden bar and its reset
    // value are checked.
    Settle();
    // The lambda captures `highest` and `progress` by reference, so it must be disconnected before
    // they go out of scope.
    QObject::disconnect(watch);
    EXPECT_FALSE(progress->isVisible());
    // After the run the bar is reset to 0, so the next operation starts from an empty bar.
    EXPECT_EQ(progress->value(), 0);
    EXPECT_TRUE(Find<QPushButton>("downloadButton")->isEnabled());
    return highest;
  }
};

TEST_F(MainWindowSimTest, ADownloadFromTheWindowProgramsTheChosenDevice) {
  // A HID probe here, while the full-read test uses the bulk one, so both kinds of probe carry a
  // download.
  SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Hid);
  const std::vector<uint8_t> firmware = RandomBytes(6 * 1024, 3);
  // The name holds non-ASCII characters and a space, so the path must survive the dialog, the log
  // and the download unchanged.
  const fs::path file = WriteFile("固件 v1.bin", firmware);
  Open();

  Click("selectDeviceButton");
  auto* chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
  ASSERT_NE(chooser, nullptr);
  // The search text must leave exactly one row, the STM32F103RC, for the helper to click.
  ASSERT_NO_FATAL_FAILURE(ChooseTheOnlyMatch(*chooser, u"f103rc"_s));
  // The choice reaches the view model asynchronously, so the test waits for it instead of checking
  // at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Vm().SelectedTarget() == u"STM32F103RC"_s; }));

  Click("openFileButton");
  PickFile(file);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Vm().SelectedFilePath() == Utf8(file); }));

  EXPECT_EQ(Download(), 100);
  const QStringList log = LogLines();
  ASSERT_FALSE(log.isEmpty());
  // The file choice is the first log line, so nothing is logged before it.
  EXPECT_EQ(log.front(), u"选择的文件: "_s + Utf8(file));
  EXPECT_TRUE(log.contains(u"开始执行Flash操作: download"_s)) << log.join(u'\n').toStdString();
  EXPECT_TRUE(log.contains(u"使用目标: STM32F103RC"_s));
  EXPECT_EQ(log.back(), u"下载完成"_s);
  // A .bin file has no address of its own, so the bytes are expected at the start of flash.
  EXPECT_EQ(board.ReadFlash(kFlashStart, firmware.size()), firmware);
}

TEST_F(MainWindowSimTest, AFullReadFillsTheHexViewAndSavesAsHexThatReadsBackEqual) {
  SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Bulk);
  Open();
  // Sets the target directly, skipping the chooser, since only the read is under test.
  Vm().SetSelectedTarget(u"STM32F103RC"_s);
  // The full read is a menu action, and the menu bar shows only in advanced mode.
  Click("modeButton");
  ASSERT_TRUE(Window().menuBar()->isVisible());

  Find<QAction>("readFullChipAction")->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Vm().IsDownloading(); }, 120000));
  Settle();
  auto* hex = Find<HexView>("hexEditor");
  ASSERT_TRUE(hex->isVisible());
  ASSERT_NE(hex->Document(), nullptr);
  // The whole flash is read, so the document holds exactly kFlashSize bytes.
  EXPECT_EQ(hex->Document()->Size(), static_cast<qint64>(kFlashSize));
  const auto* offsets = dynamic_cast<const CustomOffsetColumn*>(hex->Column(0));
  ASSERT_NE(offsets, nullptr);
  // The offset column adds the read's start address: byte 0 shows as 08000000 and byte 16 as
  // 08000010.
  EXPECT_EQ(offsets->CreateTextLine(BytesLine{0, 16}).Text, u"08000000:"_s);
  EXPECT_EQ(offsets->CreateTextLine(BytesLine{16, 16}).Text, u"08000010:"_s);
  // After a read, the address box shows where the read bytes came from.
  EXPECT_EQ(Find<QLineEdit>("programAddressBox")->text(), u"0x08000000"_s);
  const std::vector<uint8_t> chip = board.ReadFlash(kFlashStart, kFlashSize);
  EXPECT_EQ(*Vm().FileContent(), chip);

  // An upper-case ".HEX" extension still gives Intel HEX output, as the parse below proves.
  const fs::path dump = files_.Path() / "dump.HEX";
  Find<QAction>("saveAsAction")->trigger();
  PickFile(dump);
  // Saving ends with a message box titled 保存成功, which must be closed before the save command
  // completes.
  auto* saved = WaitForShownDialog<MessageBox>(Window());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->windowTitle(), u"保存成功"_s);
  saved->close();
  // The action comes back enabled only once the save command has finished, so the file is complete
  // before it is parsed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Find<QAction>("saveAsAction")->isEnabled(); }));
  const HexImage image = IntelHexParser().ParseHexFile(dump);
  EXPECT_EQ(image.StartAddress, kFlashStart);
  EXPECT_EQ(image.Data, chip);
}

TEST_F(MainWindowSimTest, ADroppedHexFileIsShownAndDownloadedAtItsOwnAddress) {
  SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Hid);
  const std::vector<uint8_t> firmware = RandomBytes(3000, 4);
  // The hex record places the bytes at 0x08000800, not at the start of flash, so the download must
  // honour the file's own address.
  const fs::path file = WriteHex("app.hex", kFlashStart + 0x800, firmware);
  Open();
  Vm().SetSelectedTarget(u"STM32F103RC"_s);
  Click("modeButton");

  ASSERT_TRUE(DragAndDrop(Window(), *Files({file})));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Vm().IsFileLoaded(); }));
  Settle();
  EXPECT_TRUE(Find<HexView>("hexEditor")->isVisible());
  // The address is taken from the hex file and is read-only, because the file fixes it.
  EXPECT_EQ(Find<QLineEdit>("programAddressBox")->text(), u"0x08000800"_s);
  EXPECT_TRUE(Find<QLineEdit>("programAddressBox")->isReadOnly());

  EXPECT_EQ(Download(), 100);
  EXPECT_EQ(LogLines().back(), u"下载完成"_s);
  EXPECT_EQ(board.ReadFlash(kFlashStart + 0x800, firmware.size()), firmware);
}

TEST_F(MainWindowSimTest, ClosingWhileAnOperationRunsLetsItEndBeforeTheApplicationEnds) {
  SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Hid);
  const std::vector<uint8_t> firmware = RandomBytes(16 * 1024, 5);
  const fs::path file = WriteFile("app.bin", firmware);
  Open();
  // Watches the window and the view model; Ended must wait for any running operation.
  DesktopLifetime lifetime(Window(), Vm());
  QSignalSpy ended(&lifetime, &DesktopLifetime::Ended);
  Vm().SetSelectedTarget(u"STM32F103RC"_s);
  Click("openFileButton");
  PickFile(file);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Vm().SelectedFilePath().isEmpty(); }));

  {
    // While `held` lives the simulated probe's HID opens are held, so the download is still
    // running when the window closes. Leaving the block lets it go on.
    const SimBench::HidOpensHeld held = bench_.HoldHidOpens();
    Click("downloadButton");
    ASSERT_TRUE(Vm().IsDownloading());
    // The close is accepted at once even with an operation running; the window hides without
    // waiting.
    EXPECT_TRUE(Window().close()) << "never refused";
    EXPECT_FALSE(Window().isVisible());
    // Settings are written at the close, not when the operation ends.
    EXPECT_EQ(AppSettings::Load().SelectedTarget, u"STM32F103RC"_s) << "saved at once";
    EXPECT_EQ(ended.count(), 0);
    EXPECT_TRUE(capture_.Console().Contains("主窗口已关闭，等待正在运行的芯片操作结束"));
  }

  // Ended fires exactly once, and only after the download finished and wrote the flash.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, 120000));
  EXPECT_FALSE(Vm().IsDownloading());
  EXPECT_EQ(LogLines().back(), u"下载完成"_s);
  EXPECT_EQ(board.ReadFlash(kFlashStart, firmware.size()), firmware);
  const std::vector<std::string> lines = capture_.Console().Texts();
  // The waiting notice appears exactly once in the console, even though the close and the end of
  // the operation are separate steps.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("等待正在运行的芯片操作") != std::string::npos;
                          }),
            1);
}

TEST_F(MainWindowSimTest, ClosingWhileNothingRunsEndsAtOnce) {
  Open();
  DesktopLifetime lifetime(Window(), Vm());
  QSignalSpy ended(&lifetime, &DesktopLifetime::Ended);
  // With no operation running, Ended is emitted during close() itself, before the next line is
  // reached.
  Window().close();
  EXPECT_EQ(ended.count(), 1);
  EXPECT_FALSE(capture_.Console().Contains("等待正在运行的芯片操作"));
}

}  // namespace
}  // namespace ostrella::test
