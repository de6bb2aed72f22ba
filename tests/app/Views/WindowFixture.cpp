/*
 * Sets up and drives the main-window fixture. The constructor writes a small device catalogue.
 * Open builds the window and its view model, binds them and shows the window. The other helpers
 * click buttons, answer the file picker and the device chooser, read the log, and fake a drag and
 * drop with hand-made Qt events. Window, Vm, Find, Click and LogLines dereference the pointers
 * that Open fills, so Open must run first. Settle is used so that posted work has happened before
 * a test looks at the window.
 */
#include "tests/app/Views/WindowFixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/TestCatalogue.h"

namespace ostrella::test {

QFont LargerApplicationFont() {
  QFont font = Program::ApplicationFont();
  // Integer arithmetic truncates: a 12-pixel font becomes 18 pixels, and a 13-pixel font becomes
  // 19.
  font.setPixelSize(font.pixelSize() * 3 / 2);
  return font;
}

namespace fs = std::filesystem;

// Each fixture writes its own catalogue of four devices from two vendors into the packs folder it
// owns, before any test opens the window.
WindowTest::WindowTest() {
  MakeCatalogue(packs_.Path(),
                {TestDevice("STMicroelectronics", "STM32F103RC", "Cortex-M3",
                            {{"RAM", "0x10000"}, {"Flash", "0x80000"}}),
                 TestDevice("STMicroelectronics", "STM32F103ZE", "Cortex-M3",
                            {{"RAM", "0x10000"}, {"Flash", "0x80000"}}),
                 TestDevice("STMicroelectronics", "STM32L476RGTx", "Cortex-M4",
                            {{"RAM", "0x18000"}, {"RAM", "0x8000"}, {"Flash", "0x100000"}}),
                 TestDevice("GigaDevice", "GD32F303CC", "Cortex-M4",
                            {{"RAM", "0xC000"}, {"Flash", "0x40000"}})});
}

// The view model goes before the window that shows it, the services it asks and the USB its
// operations use.
WindowTest::~WindowTest() {
  vm_.reset();
  window_.reset();
}

void WindowTest::Open() {
  window_ = std::make_unique<MainWindow>();
  // The view model asks the real services in ui_ and a simulated environment built over the
  // fixture's packs folder.
  vm_ = std::make_unique<MainWindowViewModel>(ui_, SimBench::Environment(packs_.Path()));
  window_->SetViewModel(vm_.get());
  window_->show();
  // A failed assertion returns from Open at once, without settling; the calling test goes on
  // unless it checks for a fatal failure.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  Settle();
}

void WindowTest::Settle() {
  // Posted events are delivered first, then processEvents handles whatever else is pending, such
  // as paints and timers.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

void WindowTest::Click(const char* button) {
  QAbstractButton* found = Find<QAbstractButton>(button);
  ASSERT_NE(found, nullptr);
  // A disabled button ignores the click, so without this check the test would go on as if the
  // command had started; the button's name goes into the failure message.
  ASSERT_TRUE(found->isEnabled()) << button;
  QTest::mouseClick(found, Qt::LeftButton);
}

void WindowTest::PickFile(const fs::path& file) {
  auto* picker = WaitForShownDialog<QFileDialog>(Window());
  ASSERT_NE(picker, nullptr);
  picker->selectFile(Utf8(file));
  static_cast<QDialog*>(picker)->accept();  // as its accepting button does
}

void WindowTest::ChooseTheOnlyMatch(DeviceSelectionDialog& chooser, const QString& search) {
  QTest::keyClicks(chooser.findChild<QLineEdit*>(QStringLiteral("searchBox")), search);
  auto* list = chooser.findChild<QListView*>(QStringLiteral("deviceList"));
  // Exactly one row must remain, so that clicking row 0 cannot choose some other device.
  ASSERT_EQ(list->model()->rowCount(), 1);
  // The click lands on the centre of row 0 in viewport coordinates, which selects it before the
  // confirm button is pressed.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(list->model()->index(0, 0)).center());
  QTest::mouseClick(chooser.findChild<QPushButton*>(QStringLiteral("confirmButton")),
                    Qt::LeftButton);
}

QStringList WindowTest::LogLines() {
  Settle();
  QStringList lines = vm_->LogText().split(u'\n');
  // Because the log ends with a line feed, splitting always leaves a trailing element. Two lines
  // "a" and "b" split into a, b and an empty string, and the empty string is removed here. An
  // empty log gives an empty list.
  EXPECT_EQ(lines.takeLast(), QString()) << "every line ends with a line feed";
  return lines;
}

std::unique_ptr<QMimeData> WindowTest::Files(const std::vector<fs::path>& paths) {
  QList<QUrl> urls;
  for (const fs::path& path : paths) urls.append(QUrl::fromLocalFile(Utf8(path)));
  auto data = std::make_unique<QMimeData>();
  data->setUrls(urls);
  return data;
}

bool WindowTest::DragAndDrop(QWidget& target, const QMimeData& data) {
  const QPoint middle = target.rect().center();
  // All three actions are offered so that the target's own choice shows; only a copy counts as
  // taken.
  const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  QDragEnterEvent enter(middle, offered, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &enter);
  QDragMoveEvent move(middle, offered, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &move);
  QDropEvent drop(QPointF(middle), offered, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &drop);
  // The drag counts as taken only when both the enter and the move events were accepted with a
  // copy action; a target that chose move or link fails this.
  const bool taken = enter.isAccepted() && enter.dropAction() == Qt::CopyAction &&
                     move.isAccepted() && move.dropAction() == Qt::CopyAction;
  // A mismatch between the drop's answer and the drag's is reported; the function then returns
  // false, since it needs both.
  EXPECT_EQ(taken, drop.isAccepted()) << "the drop follows the drag's answer";
  return taken && drop.isAccepted();
}

}  // namespace ostrella::test
