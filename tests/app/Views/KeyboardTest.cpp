// The windows worked from the keyboard alone: Enter or Return presses the focused button in
// every window without any button being a default one, the chooser's list is entered and
// walked with the arrows, and the focus comes back to where a command started once it ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include "app/Views/DeviceSelectionDialog.h"
#include "app/Views/InputDialog.h"
#include "app/Views/MessageBox.h"
#include "tests/app/Views/WindowFixture.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella::test {
namespace {

using namespace Qt::StringLiterals;

constexpr Qt::Key kEnterKeys[] = {Qt::Key_Return, Qt::Key_Enter};

const char* KeyName(Qt::Key key) { return key == Qt::Key_Return ? "Return" : "Enter"; }

// The key as the user types it: to whatever has the focus.
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr) << "nothing has the focus";
  QTest::keyClick(focused, key, key == Qt::Key_Enter ? modifiers | Qt::KeypadModifier : modifiers);
}

bool HasFocusSoon(const QWidget* widget) {
  return QTest::qWaitFor([widget] { return widget->hasFocus(); }, 10000);
}

// Makes the window the active one, as a window manager does with a window just shown or with
// the owner of a dialog just closed (the offscreen platform leaves that to the test).
void Activate(QWidget& window) {
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// No button of the window is a default one, which Enter in a text box would press.
void ExpectNoDefaultButton(const QWidget& window) {
  for (const QPushButton* button : window.findChildren<QPushButton*>()) {
    EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
  }
}

QString SelectedName(const QListView& list) {
  const QModelIndexList selected = list.selectionModel()->selectedIndexes();
  return selected.size() == 1 ? selected.first().data().toString() : QString();
}

class MainWindowKeyboardTest : public WindowTest {};

TEST_F(MainWindowKeyboardTest, EnterPressesTheFocusedButtonAndTheFocusComesBackAfterItsBox) {
  Open();
  ASSERT_NO_FATAL_FAILURE(Activate(Window()));
  ExpectNoDefaultButton(Window());
  auto* download = Find<QPushButton>("downloadButton");
  auto* mode = Find<QPushButton>("modeButton");
  for (const Qt::Key key : kEnterKeys) {
    SCOPED_TRACE(KeyName(key));
    // Without a device the download stops at its notice, which the user acknowledges with the
    // same key on its own button.
    download->setFocus(Qt::TabFocusReason);
    Press(key);
    auto* box = WaitForShownDialog<MessageBox>(Window());
    ASSERT_NE(box, nullptr);
    ASSERT_NO_FATAL_FAILURE(Activate(*box));
    EXPECT_EQ(box->findChild<QLabel*>()->text(), u"请选择器件"_s);
    EXPECT_FALSE(download->isEnabled()) << "its command runs";
    ExpectNoDefaultButton(*box);
    ASSERT_TRUE(HasFocusSoon(ButtonWithCaption(*box, u"确定"_s)));
    Press(key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box->isVisible(); }));
    ASSERT_NO_FATAL_FAILURE(Activate(Window()));
    EXPECT_TRUE(HasFocusSoon(download));

    const bool advanced = Vm().IsAdvancedMode();
    mode->setFocus(Qt::TabFocusReason);
    Press(key);
    EXPECT_NE(Vm().IsAdvancedMode(), advanced);
    EXPECT_TRUE(mode->hasFocus());
  }
}

TEST_F(MainWindowKeyboardTest, TheChooserIsWorkedFromTheKeyboardAndTheFocusComesBack) {
  Open();
  ASSERT_NO_FATAL_FAILURE(Activate(Window()));
  auto* select = Find<QPushButton>("selectDeviceButton");
  select->setFocus(Qt::TabFocusReason);
  Press(Qt::Key_Return);
  auto* chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
  ASSERT_NE(chooser, nullptr);
  ASSERT_NO_FATAL_FAILURE(Activate(*chooser));
  ExpectNoDefaultButton(*chooser);
  auto* search = chooser->findChild<QLineEdit*>(u"searchBox"_s);
  auto* list = chooser->findChild<QListView*>(u"deviceList"_s);
  ASSERT_TRUE(search && list);
  ASSERT_TRUE(HasFocusSoon(search));
  Press(Qt::Key_Return);
  Press(Qt::Key_Enter);
  EXPECT_TRUE(chooser->isVisible()) << "Enter in the search box does nothing";

  // Tabbed into, the list shows its focus on its first row, selecting nothing yet.
  const QImage unfocused = list->viewport()->grab().toImage();
  Press(Qt::Key_Tab);
  ASSERT_TRUE(list->hasFocus());
  EXPECT_EQ(list->currentIndex().row(), 0);
  EXPECT_EQ(SelectedName(*list), QString());
  EXPECT_TRUE(list->viewport()->grab().toImage() != unfocused) << "a focused list shows its focus";

  const QString first = list->model()->index(0, 0).data().toString();
  const QString second = list->model()->index(1, 0).data().toString();
  Press(Qt::Key_Down);
  EXPECT_EQ(SelectedName(*list), first);
  Press(Qt::Key_Down);
  EXPECT_EQ(SelectedName(*list), second);
  Press(Qt::Key_Up);
  EXPECT_EQ(SelectedName(*list), first);

  // On to "取消" and "确定"; Enter on "确定" confirms the row.
  Press(Qt::Key_Tab);
  Press(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), ButtonWithCaption(*chooser, u"确定"_s));
  Press(Qt::Key_Enter);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Vm().SelectedTarget() == first; }));
  ASSERT_NO_FATAL_FAILURE(Activate(Window()));
  EXPECT_TRUE(HasFocusSoon(select));
}

TEST_F(MainWindowKeyboardTest, WithARowSelectedTheArrowsMoveOnFromIt) {
  Open();
  Vm().SetSelectedTarget(u"STM32F103RC"_s);
  Click("selectDeviceButton");
  auto* chooser = WaitForShownDialog<DeviceSelectionDialog>(Window());
  ASSERT_NE(chooser, nullptr);
  ASSERT_NO_FATAL_FAILURE(Activate(*chooser));
  auto* list = chooser->findChild<QListView*>(u"deviceList"_s);
  ASSERT_TRUE(HasFocusSoon(chooser->findChild<QLineEdit*>(u"searchBox"_s)));
  const int selected = list->currentIndex().row();
  ASSERT_EQ(SelectedName(*list), u"STM32F103RC"_s);

  Press(Qt::Key_Tab);
  ASSERT_TRUE(list->hasFocus());
  Press(Qt::Key_Down);
  EXPECT_EQ(SelectedName(*list), list->model()->index(selected + 1, 0).data().toString());

  // "取消" by the keyboard answers none: the device stays.
  Press(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), ButtonWithCaption(*chooser, u"取消"_s));
  Press(Qt::Key_Return);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Find<QPushButton>("selectDeviceButton")->isEnabled(); }));
  EXPECT_EQ(Vm().SelectedTarget(), u"STM32F103RC"_s);
}

TEST_F(MainWindowKeyboardTest, AfterAChipCommandTheFocusComesBackUnlessTheUserMovedIt) {
  bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Hid);
  Open();
  ASSERT_NO_FATAL_FAILURE(Activate(Window()));
  Vm().SetSelectedTarget(u"STM32F103RC"_s);
  auto* erase = Find<QPushButton>("eraseChipButton");
  auto* address = Find<QLineEdit>("programAddressBox");

  erase->setFocus(Qt::TabFocusReason);
  {
    const SimBench::HidOpensHeld held = bench_.HoldHidOpens();
    Press(Qt::Key_Return);
    ASSERT_TRUE(Vm().IsDownloading());
    EXPECT_FALSE(erase->hasFocus()) << "a disabled button cannot keep the focus";
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Vm().IsDownloading(); }, 120000));
  EXPECT_TRUE(HasFocusSoon(erase));
  EXPECT_EQ(LogLines().back(), u"擦除完成"_s);

  // The user went on to the address box while the erase ran: the focus stays there.
  {
    const SimBench::HidOpensHeld held = bench_.HoldHidOpens();
    Press(Qt::Key_Return);
    ASSERT_TRUE(Vm().IsDownloading());
    address->setFocus(Qt::MouseFocusReason);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Vm().IsDownloading(); }, 120000));
  Settle();
  EXPECT_TRUE(address->hasFocus());
}

class InputDialogKeyboardTest : public ::testing::Test {
 protected:
  InputDialogKeyboardTest() {
    owner_.setGeometry(100, 100, 600, 400);
    owner_.show();
  }

  QWidget owner_;
};

TEST_F(InputDialogKeyboardTest, EnterPressesTheFocusedButtonButEndsNothingFromATextBox) {
  const struct {
    QString button;
    InputDialogResult expected;
  } cases[] = {
      {u"确定"_s, {u"0x8000000"_s, u"64"_s, true}},
      {u"取消"_s, {}},
  };
  for (const auto& c : cases) {
    for (const Qt::Key key : kEnterKeys) {
      SCOPED_TRACE(c.button.toStdString() + " by " + KeyName(key));
      RunningTask answer(
          InputDialog::ShowDialog(&owner_, {u"读取部分芯片内容"_s, u"起始地址"_s, u"读取长度"_s,
                                            u"0x8000000"_s, u"4096"_s, u"确定"_s, u"取消"_s}));
      auto* dialog = WaitForShownDialog<InputDialog>(owner_);
      ASSERT_NE(dialog, nullptr);
      ASSERT_NO_FATAL_FAILURE(Activate(*dialog));
      ExpectNoDefaultButton(*dialog);
      const QList<QLineEdit*> boxes = dialog->findChildren<QLineEdit*>();
      ASSERT_EQ(boxes.size(), 2);
      boxes[1]->setFocus(Qt::TabFocusReason);
      boxes[1]->selectAll();
      QTest::keyClicks(boxes[1], u"64"_s);
      Press(key);
      QCoreApplication::processEvents();
      EXPECT_FALSE(answer.IsDone()) << "Enter in a text box ends nothing";

      QPushButton* button = ButtonWithCaption(*dialog, c.button);
      button->setFocus(Qt::TabFocusReason);
      Press(key);
      ASSERT_TRUE(answer.WaitUntilDone());
      EXPECT_EQ(answer.Get(), c.expected);
    }
  }
}

}  // namespace
}  // namespace ostrella::test
