/*
 * Runs each service of WidgetUiServices against a real main window: message boxes, the input
 * dialog, open and save pickers, and the device chooser. The services find their owner through a
 * callback that returns the fixture's current_, and a test sets current_ to nullptr to act as if
 * no main window existed. Each call returns a task. The test finds the shown dialog, presses or
 * closes it, then waits for the task and reads its answer or error.
 */
#include "app/Views/WidgetUiServices.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/Views/DeviceSelectionDialog.h"
#include "app/Views/InputDialog.h"
#include "app/Views/MessageBox.h"
#include "core/Utils/Exceptions.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/Printers.h"
#include "tests/app/common/RunningTask.h"
#include "tests/app/common/TestCatalogue.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using namespace Qt::StringLiterals;

class WidgetUiServicesTest : public ::testing::Test {
 protected:
  // The window must be shown, as the dialogs are found and opened over it.
  WidgetUiServicesTest() {
    main_window_.setGeometry(100, 100, 600, 400);
    main_window_.show();
  }

  template <typename Dialog>
  Dialog* Shown() {
    return WaitForShownDialog<Dialog>(main_window_);
  }

  QWidget main_window_;
  // Returned by the services' callback each time they need an owner. Setting it to nullptr stands
  // for having no main window.
  QWidget* current_ = &main_window_;
  // Declared after the two members its callback reads, so both are initialised before it is built.
  WidgetUiServices services_{[this] { return current_; }};
};

TEST_F(WidgetUiServicesTest, MessagesAndInputsAreTheDialogsOverTheMainWindow) {
  RunningTask shown(services_.ShowMessage(u"请选择文件"_s, u"提示"_s));
  MessageBox* box = Shown<MessageBox>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), u"提示"_s);
  box->close();
  ASSERT_TRUE(shown.WaitUntilDone());

  RunningTask answer(services_.ShowInput(
      {u"读取部分芯片内容"_s, u"a"_s, u"b"_s, u"0x8000000"_s, u"4096"_s, u"确定"_s, u"取消"_s}));
  InputDialog* dialog = Shown<InputDialog>();
  ASSERT_NE(dialog, nullptr);
  // Accepting without typing answers the two preset values, "0x8000000" and "4096", with true.
  QTest::mouseClick(ButtonWithCaption(*dialog, u"确定"_s), Qt::LeftButton);
  ASSERT_TRUE(answer.WaitUntilDone());
  EXPECT_EQ(answer.Get(), (InputDialogResult{u"0x8000000"_s, u"4096"_s, true}));

  // With no main window there is nothing to own them: the box is skipped, the input cancelled.
  current_ = nullptr;
  RunningTask skipped(services_.ShowMessage(u"m"_s, u"t"_s));
  RunningTask cancelled(
      services_.ShowInput({u"t"_s, u"a"_s, u"b"_s, u"1"_s, u"2"_s, u"确定"_s, u"取消"_s}));
  EXPECT_TRUE(skipped.IsDone());
  ASSERT_TRUE(cancelled.IsDone());
  // A default-constructed result stands for the cancelled input.
  EXPECT_EQ(cancelled.Get(), InputDialogResult());
}

TEST_F(WidgetUiServicesTest, TheOpenPickerAnswersThePathOfTheFileUri) {
  QTemporaryDir folder;
  // The folder name has a space and non-ASCII characters, and the file name has a + and a %, so
  // all of them pass through the encoding.
  ASSERT_TRUE(QDir(folder.path()).mkdir(u"my dir 固件"_s));
  const QString file = folder.filePath(u"my dir 固件/a+b%.bin"_s);
  ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));

  RunningTask picked(services_.PickOpenFile());
  QFileDialog* picker = Shown<QFileDialog>();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->windowTitle(), u"选择文件"_s);
  EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(picker->nameFilters(),
            (QStringList{u"Supported Files (*.hex *.bin *.elf *.axf)"_s, u"All Files (*)"_s}));
  EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
  picker->selectFile(file);
  static_cast<QDialog*>(picker)->accept();  // as its accepting button does
  ASSERT_TRUE(picked.WaitUntilDone());
  // The answer is percent-encoded: the space becomes %20, each UTF-8 byte of the non-ASCII name is
  // escaped, % becomes %25, and + is kept.
  EXPECT_EQ(picked.Get(), folder.path() + u"/my%20dir%20%E5%9B%BA%E4%BB%B6/a+b%25.bin"_s);

  RunningTask cancelled(services_.PickOpenFile());
  picker = Shown<QFileDialog>();
  ASSERT_NE(picker, nullptr);
  // Rejecting the picker answers nullopt, not an empty string.
  picker->reject();
  ASSERT_TRUE(cancelled.WaitUntilDone());
  EXPECT_EQ(cancelled.Get(), std::nullopt);
}

TEST_F(WidgetUiServicesTest, TheSavePickerAsksAsRequestedAndAddsTheDefaultExtension) {
  QTemporaryDir folder;
  const SaveFileRequest request{
      .Title = u"保存数据"_s,
      .FileTypes = {{u"二进制文件"_s, {u"*.bin"_s}}, {u"Intel HEX文件"_s, {u"*.hex"_s}}},
      .SuggestedFileName = u"flash_dump_08000000.bin"_s,
      .DefaultExtension = u".bin"_s};

  RunningTask picked(services_.PickSaveFile(request));
  QFileDialog* picker = Shown<QFileDialog>();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->windowTitle(), u"保存数据"_s);
  EXPECT_EQ(picker->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(picker->nameFilters(),
            (QStringList{u"二进制文件 (*.bin)"_s, u"Intel HEX文件 (*.hex)"_s}));
  // The default extension ".bin" becomes the suffix "bin", without the dot.
  EXPECT_EQ(picker->defaultSuffix(), u"bin"_s);
  ASSERT_FALSE(picker->selectedFiles().isEmpty());
  // The suggested name is preselected in the picker.
  EXPECT_TRUE(picker->selectedFiles().first().endsWith(u"/flash_dump_08000000.bin"_s));
  picker->selectFile(folder.filePath(u"dump"_s));
  static_cast<QDialog*>(picker)->accept();  // as its accepting button does
  ASSERT_TRUE(picked.WaitUntilDone());
  // A name typed without an extension gets the default suffix: "dump" comes back as "dump.bin".
  EXPECT_EQ(picked.Get(), folder.filePath(u"dump.bin"_s));
}

TEST_F(WidgetUiServicesTest, WithoutAMainWindowThePickersFail) {
  current_ = nullptr;
  RunningTask save(services_.PickSaveFile(SaveFileRequest()));
  RunningTask open(services_.PickOpenFile());
  // Unlike the message and the input, both pickers fail with an error when there is no main
  // window, and that error carries this message.
  for (const std::exception_ptr& error : {save.Error(), open.Error()}) {
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "无法获取主窗口");
    }
  }
}

TEST_F(WidgetUiServicesTest, TheDeviceChooserOpensOverTheMainWindowAndAnswersItsChoice) {
  test::TempDir packs_folder;
  const PackManager packs = test::MakeCatalogue(
      packs_folder.Path(), {test::TestDevice("ST", "STM32F103ZE", "Cortex-M3")});

  // The requested device is preselected, so pressing 确定 answers it without any search.
  RunningTask chosen(services_.ChooseDevice(packs, u"STM32F103ZE"_s));
  DeviceSelectionDialog* chooser = Shown<DeviceSelectionDialog>();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->parentWidget(), &main_window_);
  QTest::mouseClick(ButtonWithCaption(*chooser, u"确定"_s), Qt::LeftButton);
  ASSERT_TRUE(chosen.WaitUntilDone());
  EXPECT_EQ(chosen.Get(), u"STM32F103ZE"_s);

  current_ = nullptr;
  // Without a main window the chooser fails: reading the result throws ArgumentError.
  RunningTask refused(services_.ChooseDevice(packs, std::nullopt));
  ASSERT_TRUE(refused.WaitUntilDone());
  EXPECT_THROW(refused.Get(), ArgumentError);
}

}  // namespace
}  // namespace ostrella
