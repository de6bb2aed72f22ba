/*
 * Tests the two modal dialogs, MessageBox and InputDialog. Each test starts ShowDialog inside a
 * RunningTask and waits for the dialog to appear over a shown owner window. It then checks the
 * dialog's size, place and child widgets, ends it by a button, close() or a key, and checks that
 * the task completes with the expected answer. The owner has a fixed geometry so that centring can
 * be measured. The last test passes no owner and expects no window and an immediate empty result.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/Views/InputDialog.h"
#include "app/Views/MessageBox.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/Printers.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella {
namespace {

using namespace Qt::StringLiterals;

// The main window the dialogs belong to.
class DialogTest : public testing::Test {
 protected:
  DialogTest() {
    // A fixed, shown owner gives every dialog a real geometry to centre on and to be modal over.
    owner_.setGeometry(100, 100, 600, 400);
    owner_.show();
  }

  template <typename Dialog>
  Dialog* Shown() {
    // Callers assert the result is non-null before touching it, since the lookup can come back
    // empty.
    return WaitForShownDialog<Dialog>(owner_);
  }

  static QPushButton* Button(QWidget* dialog, const QString& caption) {
    return ButtonWithCaption(*dialog, caption);
  }

  // Modal over its owner, centred on it, of a size fixed by its content.
  void ExpectOwnedModalCentredAndFixed(QWidget* dialog) {
    EXPECT_EQ(dialog->parentWidget(), &owner_);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // The Manhattan length sums the x and y offsets, so a centre off by one pixel on each axis
    // (total 2) still passes.
    EXPECT_LE((dialog->geometry().center() - owner_.geometry().center()).manhattanLength(), 2);
    // Equal minimum and maximum sizes mean the user cannot resize it, and the next line checks it
    // actually sits at that size.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_EQ(dialog->size(), dialog->minimumSize());
  }

  QWidget owner_;
};

using MessageBoxTest = DialogTest;

TEST_F(MessageBoxTest, OneWordKeepsTheMinimumWidthAndALongTextWrapsAt400) {
  const QString long_text =
      u"下载失败：DAP_TRANSFER response error: reply holds 12 of 16 data bytes while reading "
      u"the flash back at 0x08000000; check the SWD wiring, the target's power and the clock "
      u"setting, then try again with a lower speed."_s;
  // Stays zero until the first case, the one-word text on a single line, records its height; every
  // later case must be at least one line spacing taller.
  int one_line_height = 0;
  const struct {
    QString message;
    int width;
  } cases[] = {
      {u"好"_s, 300},
      // Two lines at 400: a plain label would choose a narrower width of its own.
      {u"下载失败：No ACK received from the target while writing the flash algorithm"_s, 440},
      {long_text, 440},
  };
  for (const auto& c : cases) {
    RunningTask shown(MessageBox::ShowDialog(&owner_, c.message, u"提示"_s));
    MessageBox* box = Shown<MessageBox>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), u"提示"_s);
    // The one-word box keeps its 300 minimum; the longer texts settle at 440, a 400-wide label
    // plus 40 of margins.
    EXPECT_EQ(box->width(), c.width) << c.message.toStdString();
    ExpectOwnedModalCentredAndFixed(box);
    // The text grows in height instead of width.
    if (one_line_height == 0) {
      one_line_height = box->height();
    } else {
      EXPECT_GE(box->height(), one_line_height + box->fontMetrics().lineSpacing());
    }
    // 440 - 40 = 400, the wrap width the label keeps for both multi-line texts.
    EXPECT_EQ(box->findChild<QLabel*>()->width(), c.width - 40);
    // The task must still be pending while the box is open; only the click below completes it.
    EXPECT_FALSE(shown.IsDone());
    QTest::mouseClick(Button(box, u"确定"_s), Qt::LeftButton);
    ASSERT_TRUE(shown.WaitUntilDone());
  }
}

TEST_F(MessageBoxTest, ClosingByTheTitleBarOrTheKeyboardCompletesLikeTheButton) {
  const std::function<void(MessageBox*)> endings[] = {
      [](MessageBox* box) { QTest::mouseClick(Button(box, u"确定"_s), Qt::LeftButton); },
      [](MessageBox* box) { box->close(); },
      [](MessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); },
  };
  for (const auto& end : endings) {
    RunningTask shown(
        MessageBox::ShowDialog(&owner_, u"文件已成功保存到: /tmp/a.bin"_s, u"保存成功"_s));
    // A QPointer turns null once the box is destroyed, which lets the loop check that each call
    // deletes its own box.
    QPointer<MessageBox> box = Shown<MessageBox>();
    ASSERT_NE(box, nullptr);
    end(box);
    ASSERT_TRUE(shown.WaitUntilDone());
    EXPECT_NO_THROW(shown.Get());
    // Each call builds its own box and drops it afterwards.
    EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 10000));
  }
}

TEST_F(MessageBoxTest, ATextThatLooksLikeMarkupIsShownAsItStands) {
  const QString message = u"无法加载文件: <b>a&amp;b</b>.hex"_s;
  RunningTask shown(MessageBox::ShowDialog(&owner_, message, u"提示"_s));
  MessageBox* box = Shown<MessageBox>();
  ASSERT_NE(box, nullptr);
  // PlainText keeps the tags and the entity as typed instead of rendering bold text and a bare
  // ampersand.
  EXPECT_EQ(box->findChild<QLabel*>()->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->findChild<QLabel*>()->text(), message);
  box->close();
  ASSERT_TRUE(shown.WaitUntilDone());
}

using InputDialogTest = DialogTest;

TEST_F(InputDialogTest, ItsAnswerIsSettledByTheWayItEnds) {
  enum class End { Confirm, Cancel, TitleBar, Escape };
  const struct {
    const char* name;
    QString first_start;
    QString first_typed;  // replaces the starting text when not empty
    QString second_typed;
    End end;
    // Only Confirm yields the two texts and true; every other ending expects a default
    // InputDialogResult, whatever was typed.
    InputDialogResult expected;
  } cases[] = {
      {"edited and confirmed",
       u"0x8000000"_s,
       u"0x08001000"_s,
       u" +16 "_s,
       End::Confirm,
       {u"0x08001000"_s, u" +16 "_s, true}},
      {"confirmed unedited",
       u"0x8000000"_s,
       {},
       {},
       End::Confirm,
       {u"0x8000000"_s, u"4096"_s, true}},
      {"empty start confirmed", {}, {}, {}, End::Confirm, {{}, u"4096"_s, true}},
      {"edited and cancelled", u"0x8000000"_s, u"0x0"_s, u"1"_s, End::Cancel, {}},
      {"edited and closed by the title bar", u"0x8000000"_s, u"0x0"_s, {}, End::TitleBar, {}},
      {"edited and closed by the keyboard", u"0x8000000"_s, u"0x0"_s, {}, End::Escape, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningTask answer(InputDialog::ShowDialog(
        &owner_,
        {u"读取部分芯片内容"_s, u"起始地址 (十六进制, 如: 0x8000000):"_s,
         u"读取长度 (十进制, 字节数):"_s, c.first_start, u"4096"_s, u"确定"_s, u"取消"_s}));
    InputDialog* dialog = Shown<InputDialog>();
    ASSERT_NE(dialog, nullptr);
    const QList<QLineEdit*> boxes = dialog->findChildren<QLineEdit*>();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0]->text(), c.first_start);
    EXPECT_EQ(boxes[1]->text(), u"4096"_s);
    // Selecting all first makes the typed text replace the starting text rather than append to it;
    // an empty text leaves the box as it started.
    const auto type = [](QLineEdit* box, const QString& text) {
      if (text.isEmpty()) return;
      box->selectAll();
      QTest::keyClicks(box, text);
    };
    type(boxes[0], c.first_typed);
    type(boxes[1], c.second_typed);
    switch (c.end) {
      case End::Confirm:
        QTest::mouseClick(Button(dialog, u"确定"_s), Qt::LeftButton);
        break;
      case End::Cancel:
        QTest::mouseClick(Button(dialog, u"取消"_s), Qt::LeftButton);
        break;
      case End::TitleBar:
        dialog->close();
        break;
      case End::Escape:
        // The key goes to the focused text box rather than the dialog, so Escape from a field must
        // still cancel.
        QTest::keyClick(boxes[0], Qt::Key_Escape);
        break;
    }
    ASSERT_TRUE(answer.WaitUntilDone());
    EXPECT_EQ(answer.Get(), c.expected);
  }
}

TEST_F(InputDialogTest, EnterInATextBoxDoesNotEndIt) {
  RunningTask answer(InputDialog::ShowDialog(
      &owner_, {u"t"_s, u"a"_s, u"b"_s, u"1"_s, u"2"_s, u"确定"_s, u"取消"_s}));
  InputDialog* dialog = Shown<InputDialog>();
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(dialog->findChild<QLineEdit*>(), Qt::Key_Return);
  // Flushes any queued close or completion before checking that Enter changed nothing.
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(answer.IsDone());
  dialog->close();
  ASSERT_TRUE(answer.WaitUntilDone());
}

TEST_F(InputDialogTest, IsBuiltAsTheLayoutAsksAndOwnedByTheMainWindow) {
  RunningTask answer(
      InputDialog::ShowDialog(&owner_, {u"读取部分芯片内容"_s, u"起始地址"_s, u"读取长度"_s,
                                        u"0x8000000"_s, u"4096"_s, u"确定"_s, u"取消"_s}));
  InputDialog* dialog = Shown<InputDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), u"读取部分芯片内容"_s);
  ExpectOwnedModalCentredAndFixed(dialog);
  QStringList labels;
  for (QLabel* label : dialog->findChildren<QLabel*>()) labels.append(label->text());
  EXPECT_EQ(labels, (QStringList{u"起始地址"_s, u"读取长度"_s}));
  for (QLineEdit* box : dialog->findChildren<QLineEdit*>()) EXPECT_GE(box->width(), 250);
  QPushButton* confirm = Button(dialog, u"确定"_s);
  QPushButton* cancel = Button(dialog, u"取消"_s);
  ASSERT_TRUE(confirm && cancel);
  EXPECT_GE(confirm->width(), 80);
  EXPECT_GE(cancel->width(), 80);
  // Side by side at the right edge, confirm first, 10 apart.
  EXPECT_EQ(cancel->geometry().right(), dialog->width() - 20 - 1);
  // The gap is measured from the pixel after the confirm button's right edge, giving 10 clear
  // pixels between the buttons.
  EXPECT_EQ(cancel->x() - confirm->geometry().right() - 1, 10);
  dialog->close();
  ASSERT_TRUE(answer.WaitUntilDone());
}

TEST(DialogWithoutOwnerTest, NothingIsShownAndTheCallCompletesAtOnce) {
  // Both calls have no owner and must already be done when the checks below run, without the event
  // loop running.
  RunningTask shown(MessageBox::ShowDialog(nullptr, u"请选择器件"_s, u"提示"_s));
  RunningTask answer(InputDialog::ShowDialog(
      nullptr, {u"t"_s, u"a"_s, u"b"_s, u"1"_s, u"2"_s, u"确定"_s, u"取消"_s}));
  EXPECT_TRUE(shown.IsDone());
  ASSERT_TRUE(answer.IsDone());
  EXPECT_EQ(answer.Get(), InputDialogResult());
  // No QDialog may exist as a top-level window, which shows that neither call built a dialog.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(qobject_cast<QDialog*>(window)) << window->metaObject()->className();
  }
}

}  // namespace
}  // namespace ostrella
