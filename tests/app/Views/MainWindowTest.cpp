/*
 * Drives the main window through the shared window fixture and checks what the user sees against
 * the view model behind it. The tests cover the layout of each mode and the log splitter, bindings
 * in both directions between controls and view model, elision of the file path, an out-of-range
 * stored speed, and the device label. They also cover the file and device questions answered only
 * while the window is shown, the rules for dropped files, and settings saved once on close. Two
 * tests build MainWindow on its own, without the fixture, to check the static Instance and the
 * window's title, size and icon.
 */
#include "app/Views/MainWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <filesystem>

#include "app/Controls/ColumnSplitter.h"
#include "app/Controls/HexView.h"
#include "app/Program.h"
#include "app/Views/DeviceSelectionDialog.h"
#include "tests/app/Views/WindowFixture.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella::test {
namespace {

using namespace Qt::StringLiterals;
namespace fs = std::filesystem;

// No members of its own: every test relies on the fixture's Open, Find, Click, Settle and file
// helpers.
class MainWindowTest : public WindowTest {};

TEST_F(MainWindowTest, EachModeShowsItsLayout) {
  // Held for the whole test, as the pixel widths checked below depend on the font's metrics.
  const ApplicationFontInUse font;
  Open();
  const fs::path bin = WriteFile("app.bin", RandomBytes(64, 1));
  auto* log = Find<QPlainTextEdit>("tbLog");
  auto* hex = Find<HexView>("hexEditor");
  auto* splitter = Find<ColumnSplitter>("logSplitter");
  auto* mode = Find<QPushButton>("modeButton");

  // One expected layout. The hex view and the splitter are visible together, so one flag covers
  // both.
  struct Expected {
    const char* layout;
    bool menu;
    bool hex;
    int log_width;  // 0: the whole row
    QString mode_text;
  };
  const Expected simple{"simple", false, false, 0, u"切换至高级模式"_s};
  const Expected advanced_empty{"advanced, nothing loaded", true, false, 0, u"切换至简单模式"_s};
  // After a file is loaded, the log gives up the row and keeps a 200-pixel column beside the hex
  // view.
  const Expected advanced_loaded{"advanced with bytes", true, true, 200, u"切换至简单模式"_s};
  const auto check = [&](const Expected& expected) {
    Settle();
    EXPECT_EQ(Window().menuBar()->isVisible(), expected.menu) << expected.layout;
    EXPECT_EQ(hex->isVisible(), expected.hex) << expected.layout;
    EXPECT_EQ(splitter->isVisible(), expected.hex) << expected.layout;
    EXPECT_EQ(mode->text(), expected.mode_text) << expected.layout;
    const int row_width = log->parentWidget()->width() - 4;  // margins of 2
    EXPECT_EQ(log->width(), expected.log_width ? expected.log_width : row_width) << expected.layout;
    if (expected.hex) {
      // QRect::right() is left + width - 1, so right() + 1 is the first column after the log, and
      // the hex view starts 4 pixels further on.
      EXPECT_EQ(hex->geometry().left(), log->geometry().right() + 1 + 4);
      // Offsets, bytes and characters all in view beside the log, without scrolling sideways.
      EXPECT_EQ(hex->horizontalScrollBar()->maximum(), 0) << expected.layout;
    }
  };

  check(simple);
  Click("modeButton");
  check(advanced_empty);
  // The file is opened through the view model directly; the wait makes sure the bytes are loaded
  // before the layout is checked.
  const RunningTask opened(
      Vm().HandleFileOpen(Utf8(bin), MainWindowViewModel::PathForm::LocalPath));
  ASSERT_TRUE(opened.WaitUntilDone());
  check(advanced_loaded);
  Click("modeButton");
  check(simple);
  // Going back to advanced mode brings the loaded layout back, because the document is still held.
  Click("modeButton");
  check(advanced_loaded);

  // The splitter resizes the log's column, within the row.
  QTest::mousePress(splitter, Qt::LeftButton, {}, QPoint(2, 10));
  QTest::mouseMove(splitter, QPoint(52, 10));
  QTest::mouseRelease(splitter, Qt::LeftButton, {}, QPoint(52, 10));
  Settle();
  EXPECT_EQ(log->width(), 250);
  QTest::mousePress(splitter, Qt::LeftButton, {}, QPoint(2, 10));
  // A drag far past the left edge is clamped at a width of 0, never negative.
  QTest::mouseMove(splitter, QPoint(-1000, 10));
  QTest::mouseRelease(splitter, Qt::LeftButton, {}, QPoint(-1000, 10));
  Settle();
  EXPECT_EQ(log->width(), 0);
}

TEST_F(MainWindowTest, ControlsAndViewModelFollowEachOther) {
  Open();
  auto* speed = Find<QComboBox>("speedBox");
  auto* interface_box = Find<QComboBox>("interfaceBox");
  auto* address = Find<QLineEdit>("programAddressBox");
  auto* file = Find<QLabel>("filePathText");
  auto* log = Find<QPlainTextEdit>("tbLog");
  auto* progress = Find<QProgressBar>("progressBar");

  // The stored defaults as the window shows them.
  EXPECT_EQ(speed->currentText(), u"4MHz"_s);
  EXPECT_EQ(interface_box->currentText(), u"SWD"_s);
  // The stored default address is shown as stored, without zero padding, and is read-only while no
  // .bin file is chosen.
  EXPECT_EQ(address->text(), u"0x8000000"_s);
  EXPECT_TRUE(address->isReadOnly());
  EXPECT_FALSE(progress->isVisible());

  // View model → window.
  Vm().SetSelectedSpeedIndex(1);
  Vm().SetProgramAddress(u"0x08001000"_s);
  Vm().SetSelectedFilePath(u"/tmp/固件.bin"_s);
  Vm().AppendLog(u"第一行"_s);
  Vm().AppendLog(u"second line"_s);
  // The fractional percentage shows as the whole number 42 in the integer bar.
  Vm().UpdateDownloadProgress(42.4);
  Settle();
  EXPECT_EQ(speed->currentText(), u"500kHz"_s);
  EXPECT_EQ(address->text(), u"0x08001000"_s);
  EXPECT_EQ(file->text(), u"/tmp/固件.bin"_s);
  // Each appended line is followed by a newline, including the last.
  EXPECT_EQ(log->toPlainText(), u"第一行\nsecond line\n"_s);
  EXPECT_EQ(progress->value(), 42);
  Vm().ClearLog();
  Vm().AppendLog(u"after clearing"_s);
  Settle();
  EXPECT_EQ(log->toPlainText(), u"after clearing\n"_s);

  // Window → view model: the user's choices and typing.
  speed->setFocus();
  // The view model follows the key press at once, with no Settle in between.
  QTest::keyClick(speed, Qt::Key_Down);
  EXPECT_EQ(Vm().SelectedSpeedIndex(), 2);
  QTest::keyClicks(address, u"FF"_s);
  EXPECT_EQ(Vm().ProgramAddress(), u"0x08001000"_s) << "read-only until a .bin file is chosen";
  const fs::path bin = WriteFile("app.bin", {1, 2, 3});
  const RunningTask opened(
      Vm().HandleFileOpen(Utf8(bin), MainWindowViewModel::PathForm::LocalPath));
  ASSERT_TRUE(opened.WaitUntilDone());
  // Loading a .bin file makes the address editable, because such a file carries no address.
  EXPECT_FALSE(address->isReadOnly());
  // Selects the old text so that the typed text replaces it instead of being appended.
  address->selectAll();
  QTest::keyClicks(address, u"0x8004000"_s);
  EXPECT_EQ(Vm().ProgramAddress(), u"0x8004000"_s);
  address->clear();
  // The empty text is reached by typing a character and erasing it, so it comes as a user's edit;
  // the view model then holds the empty string.
  QTest::keyClicks(address, u"x"_s);
  QTest::keyClick(address, Qt::Key_Backspace);
  EXPECT_EQ(Vm().ProgramAddress(), u""_s);
}

TEST_F(MainWindowTest, ALongFilePathIsShortenedInTheMiddleKeepingTheFileName) {
  Open();
  auto* file = Find<QLabel>("filePathText");
  const QString path =
      u"/home/engineer/projects/motor-controller/build/release/output/"
      u"motor-controller-v2.3.1.bin"_s;
  Vm().SetSelectedFilePath(path);
  Settle();
  EXPECT_EQ(file->text(), path);
  // The expected elision, computed with the label's own font over its contents width.
  const QString shown =
      file->fontMetrics().elidedText(path, Qt::ElideMiddle, file->contentsRect().width());
  ASSERT_NE(shown, path) << "the path must be wider than its room";
  ASSERT_TRUE(shown.endsWith(u"v2.3.1.bin"_s)) << shown.toStdString();

  // Drawn as a plain label with the shortened text draws it.
  QLabel expected(shown);
  expected.setFont(file->font());
  expected.setPalette(file->palette());
  expected.setContentsMargins(file->contentsMargins());
  expected.resize(file->size());
  const auto pixels = [](QWidget& widget) {
    // Both grabs are converted to one format, so only the pixels are compared.
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  EXPECT_EQ(pixels(*file), pixels(expected));
}

TEST_F(MainWindowTest, AnOutOfRangeStoredSpeedIsKeptUntilTheUserChooses) {
  AppSettings stored;
  // Index 7 is past the end of the list: the combo box shows nothing (-1), but the view model
  // keeps 7, and closing stores it back unchanged.
  stored.SelectedSpeedIndex = 7;
  stored.Save();
  Open();
  auto* speed = Find<QComboBox>("speedBox");
  EXPECT_EQ(speed->currentIndex(), -1);
  EXPECT_EQ(Vm().SelectedSpeedIndex(), 7);
  Window().close();
  EXPECT_EQ(AppSettings::Load().SelectedSpeedIndex, 7);
}

TEST_F(MainWindowTest, TheDeviceTextIsGreyWithItsPlaceholderUntilADeviceIsChosen) {
  Open();
  auto* device = Find<QLabel>("deviceText");
  const auto grey = [device] {
    // Grey is the mid value 0x80 in each channel of the label's foreground colour.
    return device->palette().color(device->foregroundRole()) == QColor(0x80, 0x80, 0x80);
  };
  EXPECT_EQ(device->text(), u"请选择器件..."_s);
  EXPECT_TRUE(grey());

  // The real chooser, over the window, with the search typed and a row clicked.
  Click("selectDeviceButton");
  DeviceSelectionDialog* chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
  ASSERT_NE(chooser, nullptr);
  // The button stays disabled while its command runs, so a second chooser cannot be opened.
  EXPECT_FALSE(Find<QPushButton>("selectDeviceButton")->isEnabled()) << "its command runs";
  // The search must narrow the list to exactly one device, the GD32F303CC.
  ASSERT_NO_FATAL_FAILURE(ChooseTheOnlyMatch(*chooser, u"gd32"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Vm().SelectedTarget().has_value(); }));
  Settle();
  EXPECT_EQ(device->text(), u"GD32F303CC"_s);
  EXPECT_TRUE(grey());
  EXPECT_TRUE(Find<QPushButton>("selectDeviceButton")->isEnabled());

  // Cancelling changes nothing.
  Click("selectDeviceButton");
  chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
  ASSERT_NE(chooser, nullptr);
  // Cancelling keeps the earlier choice; the test waits for the command to end before checking the
  // label.
  QTest::mouseClick(chooser->findChild<QPushButton*>(u"cancelButton"_s), Qt::LeftButton);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Find<QPushButton>("selectDeviceButton")->isEnabled(); }));
  EXPECT_EQ(device->text(), u"GD32F303CC"_s);
}

TEST_F(MainWindowTest, ThePickerIsAskedOnlyWhileTheWindowIsShownAndAnswersTheEscapedPath) {
  Open();
  const fs::path file = WriteFile("my dir/a+b%41.bin", {1});

  // Asked directly through the interaction. The answer is the URL path: the space becomes %20, the
  // % becomes %25, and the + is kept, so "a+b%41.bin" comes back as "a+b%2541.bin".
  const RunningTask picked(Vm().OpenFileInteraction().Handle());
  auto* picker = WaitForShownDialog<QFileDialog>(Window());
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->windowTitle(), u"选择文件"_s);
  picker->selectFile(Utf8(file));
  static_cast<QDialog*>(picker)->accept();  // as its accepting button does
  ASSERT_TRUE(picked.WaitUntilDone());
  EXPECT_EQ(picked.Get(), QUrl::fromLocalFile(Utf8(file)).path(QUrl::FullyEncoded));
  EXPECT_TRUE(picked.Get()->endsWith(u"/my%20dir/a+b%2541.bin"_s));

  // Through the button, the view model decodes it back to the file's own name.
  Click("openFileButton");
  ASSERT_NO_FATAL_FAILURE(PickFile(file));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Vm().SelectedFilePath().isEmpty(); }));
  EXPECT_EQ(Vm().SelectedFilePath(), Utf8(file));

  const RunningTask cancelled(Vm().SelectDeviceInteraction().Handle());
  auto* chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
  ASSERT_NE(chooser, nullptr);
  // Closing the chooser without a choice answers nullopt.
  chooser->close();
  ASSERT_TRUE(cancelled.WaitUntilDone());
  EXPECT_EQ(cancelled.Get(), std::nullopt);

  // Closed, the window answers nothing: the questions get no answer at once.
  Window().close();
  const RunningTask no_file(Vm().OpenFileInteraction().Handle());
  const RunningTask no_device(Vm().SelectDeviceInteraction().Handle());
  ASSERT_TRUE(no_file.IsDone() && no_device.IsDone());
  EXPECT_EQ(no_file.Get(), std::nullopt);
  EXPECT_EQ(no_device.Get(), std::nullopt);
}

TEST_F(MainWindowTest, DroppedFilesFollowTheRules) {
  Open();
  struct Case {
    std::vector<const char*> files;
    const char* text;
    bool taken;
  };
  // Extensions are matched regardless of case. Only the first of several files decides:
  // "first.bin" with a .txt file is taken, but "notes.txt" with a .bin file is not. .elf and .axf
  // files, a name that is only "bin", and a plain text path are refused.
  const Case cases[] = {
      {{"upper.BIN"}, nullptr, true},
      {{"mixed.Hex"}, nullptr, true},
      {{"first.bin", "second.txt"}, nullptr, true},
      {{"app.elf"}, nullptr, false},
      {{"app.axf"}, nullptr, false},
      {{"notes.txt", "app.bin"}, nullptr, false},
      {{"no_extension"}, nullptr, false},
      {{"bin"}, nullptr, false},
      {{}, "/home/user/app.bin", false},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> paths;
    for (const char* name : c.files) {
      // Names ending in ".hex" are written as real Intel HEX at 0x08000000, so that their address
      // can be read after the drop.
      const bool hex = QString::fromLatin1(name).endsWith(u".hex"_s, Qt::CaseInsensitive);
      paths.push_back(hex ? WriteHex(name, 0x08000000, {0x55}) : WriteFile(name, {0x55}));
    }
    std::unique_ptr<QMimeData> data = Files(paths);
    if (c.text) {
      data = std::make_unique<QMimeData>();
      data->setText(QString::fromUtf8(c.text));
    }
    // Sentinel values: a refused drop must leave both of them as "before".
    Vm().SetSelectedFilePath(u"before"_s);
    Vm().SetProgramAddress(u"before"_s);
    const std::string name = c.files.empty() ? "text" : c.files.front();
    EXPECT_EQ(DragAndDrop(Window(), *data), c.taken) << name;
    EXPECT_EQ(Vm().SelectedFilePath(), c.taken ? Utf8(paths.front()) : u"before"_s) << name;
    // A ".hex" file's address is read on a worker: the view model shows it when it is done.
    const bool hex =
        c.taken && QString::fromLatin1(name.c_str()).endsWith(u"hex"_s, Qt::CaseInsensitive);
    // A taken hex file changes the address to its own start, 0x08000000. A refused drop, or a .bin
    // file, leaves "before" in place.
    EXPECT_TRUE(QTest::qWaitFor([&] {
      return Vm().ProgramAddress() == (hex ? u"0x08000000"_s : u"before"_s);
    })) << name;
  }
}

TEST_F(MainWindowTest, ADroppedFileKeepsItsPlainPathWhereverItIsDropped) {
  Open();
  Click("modeButton");
  const std::vector<uint8_t> bytes = RandomBytes(40, 2);
  const fs::path file = WriteFile("my dir/fw%41 v2.bin", bytes);
  // Dropped on the address box and on the log box, it still goes to the window.
  QSignalSpy loaded(&Vm(), &MainWindowViewModel::DocumentChanged);
  for (const char* control : {"programAddressBox", "tbLog"}) {
    // The path is reset, so each drop has to set it again.
    Vm().SetSelectedFilePath(QString());
    const qsizetype before = loaded.count();
    ASSERT_TRUE(DragAndDrop(*Find<QWidget>(control), *Files({file}))) << control;
    // The stored path is the plain file path in native separators, with the space and %41 kept as
    // they are.
    EXPECT_EQ(Vm().SelectedFilePath(), QDir::toNativeSeparators(Utf8(file)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.count() > before && Vm().IsFileLoaded(); }));
  }
  EXPECT_EQ(*Vm().FileContent(), bytes);
  EXPECT_TRUE(Find<HexView>("hexEditor")->isVisible());
  // A .bin file gets the stored default address, unpadded.
  EXPECT_EQ(Find<QLineEdit>("programAddressBox")->text(), u"0x8000000"_s);
}

TEST_F(MainWindowTest, ClosingSavesTheSettingsOnceAndIsNeverRefused) {
  Open();
  Vm().SetSelectedTarget(u"STM32F103ZE"_s);
  Find<QComboBox>("speedBox")->setFocus();
  // The default 4MHz sits at index 3, because Key_Down from index 1 gives 2 above; Key_Up
  // therefore moves it to index 2, which is then saved.
  QTest::keyClick(Find<QComboBox>("speedBox"), Qt::Key_Up);
  QSignalSpy closed(&Window(), &MainWindow::Closed);
  EXPECT_TRUE(Window().close());
  EXPECT_FALSE(Window().isVisible());
  EXPECT_EQ(closed.count(), 1);
  AppSettings saved = AppSettings::Load();
  EXPECT_EQ(saved.SelectedTarget, u"STM32F103ZE"_s);
  EXPECT_EQ(saved.SelectedSpeedIndex, 2);

  // With the file removed, any save on the second close would show up as a new file.
  fs::remove(SettingsFile());
  Window().close();
  EXPECT_FALSE(fs::exists(SettingsFile())) << "a second close saves nothing";
  // Closed is not emitted a second time.
  EXPECT_EQ(closed.count(), 1);
}

TEST(MainWindowInstanceTest, TheInstanceIsTheOpenWindowAndOnlyItsOwnCloseClearsIt) {
  // Instance is the most recently constructed window.
  auto first = std::make_unique<MainWindow>();
  EXPECT_EQ(MainWindow::Instance(), first.get());
  auto second = std::make_unique<MainWindow>();
  EXPECT_EQ(MainWindow::Instance(), second.get());
  first->show();
  // Closing a window that is not the current instance leaves the instance unchanged, and so does
  // destroying that window.
  first->close();
  EXPECT_EQ(MainWindow::Instance(), second.get()) << "another window's close leaves it";
  first.reset();
  EXPECT_EQ(MainWindow::Instance(), second.get());
  second->show();
  second->close();
  EXPECT_EQ(MainWindow::Instance(), nullptr);
  {
    // A window destroyed without ever being closed also clears the instance.
    const MainWindow destroyed_unclosed;
    EXPECT_EQ(MainWindow::Instance(), &destroyed_unclosed);
  }
  EXPECT_EQ(MainWindow::Instance(), nullptr);
}

TEST(MainWindowInstanceTest, TheWindowCarriesItsTitleSizeAndIcon) {
  const MainWindow window;
  EXPECT_EQ(window.windowTitle(), u"Ostrella"_s);
  EXPECT_EQ(window.size(), QSize(800, 450));
  EXPECT_FALSE(window.windowIcon().isNull());
  EXPECT_TRUE(window.acceptDrops());
  const auto sizes = window.windowIcon().availableSizes();
  // The icon must offer both the smallest (16 by 16) and the largest (256 by 256) size the test
  // checks.
  EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(256, 256)));
}

}  // namespace
}  // namespace ostrella::test
