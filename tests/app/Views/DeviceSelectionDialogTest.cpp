/*
 * Exercises the device chooser against a small generated catalogue. The tests check the column
 * spans for given row widths and how searching, clicking and each way of closing map to the answer
 * of ShowDialog's coroutine. They also check which current device opens selected, how a selection
 * is dropped once filtering hides its row, and whether the header's titles line up with the list's
 * columns. Most tests open the chooser through ShowDialog over a shown owner widget and poll with
 * a ten-second bound until it appears or its task is ready.
 */
#include "app/Views/DeviceSelectionDialog.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <memory>

#include "app/Views/DeviceColumns.h"
#include "app/Views/DeviceListHeader.h"
#include "core/Utils/Exceptions.h"
#include "tests/app/common/TestCatalogue.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::MakeCatalogue;
using test::TestDevice;

constexpr int kWaitMs = 10000;

TEST(DeviceColumnLayoutTest, ColumnsFollowTheRowWidth) {
  // Each span is {left, width}. The name column (index 1) gets what is left after the four fixed
  // columns of 120, 120, 240 and 120 and an 8-pixel margin each side: at 800, 800 − 16 − 600 =
  // 184, and the last column ends at 792. At 616 nothing is left, and 100 gives the same spans as
  // 616.
  const struct {
    int row_width;
    std::array<DeviceColumnSpan, 5> spans;
  } cases[] = {
      {800, {{{8, 120}, {128, 184}, {312, 120}, {432, 240}, {672, 120}}}},
      {616, {{{8, 120}, {128, 0}, {128, 120}, {248, 240}, {488, 120}}}},
      // Narrower than the fixed columns: the name column stays empty, never negative.
      {100, {{{8, 120}, {128, 0}, {128, 120}, {248, 240}, {488, 120}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceColumnLayout::Spans(c.row_width), c.spans) << c.row_width;
  }
}

class DeviceSelectionDialogTest : public ::testing::Test {
 protected:
  // There are three devices: two ACME parts that "stm32f" both match and that the next character
  // tells apart, and one Nordic part that a search for "acme" hides.
  DeviceSelectionDialogTest()
      : packs_(MakeCatalogue(dir_.Path() / "packs",
                             {
                                 TestDevice("ACME", "STM32F103C8", "Cortex-M3",
                                            {{"RAM", "0x5000"}, {"Flash", "0x10000"}}),
                                 TestDevice("ACME", "STM32F030F4", "Cortex-M0",
                                            {{"RAM", "0x1000"}, {"Flash", "0x4000"}}),
                                 TestDevice("Nordic", "NRF52832", "Cortex-M4",
                                            {{"RAM", "0x10000"}, {"Flash", "0x80000"}}),
                             })) {
    // The owner is sized and shown so the window-modal chooser has a visible parent to open over.
    owner_.resize(1000, 700);
    owner_.show();
  }

  // Opens the chooser through ShowDialog and waits until it shows.
  QCoro::Task<std::optional<QString>> Open(std::optional<QString> current) {
    auto task = DeviceSelectionDialog::ShowDialog(&owner_, packs_, std::move(current));
    // This relies on ShowDialog creating the chooser as a child of the owner before the returned
    // task first suspends; otherwise dialog_ stays null and the expectation below fails.
    dialog_ = owner_.findChild<DeviceSelectionDialog*>();
    EXPECT_NE(dialog_, nullptr);
    if (dialog_ != nullptr) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return dialog_->isVisible(); }, kWaitMs));
    }
    return task;
  }

  // The answer, once the chooser has closed; the window is gone by then.
  std::optional<QString> Answer(QCoro::Task<std::optional<QString>>& task) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, kWaitMs));
    // By the time the task is ready, the chooser has already been destroyed, not just hidden.
    EXPECT_EQ(owner_.findChild<DeviceSelectionDialog*>(), nullptr);
    return QCoro::waitFor(task);
  }

  template <typename T>
  T* Child(QWidget* dialog, const char* name) {
    T* child = dialog->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  // Reads column 0 of every row in the list's model, so the result is the rows left after
  // filtering, in display order.
  static QStringList ShownNames(QListView* list) {
    QStringList names;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
      names << list->model()->index(row, 0).data().toString();
    }
    return names;
  }

  static QString SelectedName(QListView* list) {
    const QModelIndexList selected = list->selectionModel()->selectedIndexes();
    // Gives an empty string for no selection and for more than one selected index, so tests
    // compare with "" to mean "nothing selected".
    return selected.size() == 1 ? selected.first().data().toString() : QString();
  }

  test::TempDir dir_;
  PackManager packs_;
  QWidget owner_;
  DeviceSelectionDialog* dialog_ = nullptr;
};

TEST_F(DeviceSelectionDialogTest, SearchClickAndConfirmAnswerTheRowsName) {
  auto task = Open(std::nullopt);
  ASSERT_NE(dialog_, nullptr);
  EXPECT_EQ(dialog_->windowTitle(), "选择器件");
  EXPECT_EQ(dialog_->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog_->parentWidget(), &owner_);
  auto* search = Child<QLineEdit>(dialog_, "searchBox");
  auto* list = Child<QListView>(dialog_, "deviceList");
  auto* line = Child<QLabel>(dialog_, "selectionLine");
  auto* confirm = Child<QPushButton>(dialog_, "confirmButton");
  ASSERT_TRUE(search && list && line && confirm);
  EXPECT_EQ(search->placeholderText(), "搜索器件名称、厂家或核心类型...");
  EXPECT_FALSE(line->isVisible());
  EXPECT_FALSE(confirm->isEnabled());
  // The tester checks the model's consistency on every change the filtering below makes, and any
  // inconsistency aborts the test.
  QAbstractItemModelTester tester(list->model(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);

  // Both ACME parts match case-insensitively, and STM32F030F4 is expected first even though the
  // catalogue lists STM32F103C8 first. Adding "1" leaves only STM32F103C8.
  QTest::keyClicks(search, "stm32f");
  EXPECT_EQ(ShownNames(list), (QStringList{"STM32F030F4", "STM32F103C8"}));
  QTest::keyClick(search, Qt::Key_1);
  ASSERT_EQ(ShownNames(list), QStringList{"STM32F103C8"});
  // Clicks the centre of the first visible row, which is the only one left after the filter.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(list->model()->index(0, 0)).center());
  EXPECT_EQ(dialog_->ViewModel().SelectedDevice()->DeviceName(), "STM32F103C8");
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), "已选择: STM32F103C8");
  ASSERT_TRUE(confirm->isEnabled());
  dialog_->grab();  // draws the header and the rows

  QTest::mouseClick(confirm, Qt::LeftButton);
  EXPECT_EQ(Answer(task), QString("STM32F103C8"));
}

TEST_F(DeviceSelectionDialogTest, EnterInTheSearchBoxKeepsTheChooserOpen) {
  auto task = Open(QString("STM32F103C8"));
  ASSERT_NE(dialog_, nullptr);
  auto* search = Child<QLineEdit>(dialog_, "searchBox");
  QTest::keyClicks(search, "acme");
  // Both Return and keypad Enter are sent, because either might trigger a dialog's default button.
  // The chooser must ignore both.
  QTest::keyClick(search, Qt::Key_Return);
  QTest::keyClick(search, Qt::Key_Enter);
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_FALSE(task.isReady());
  // The chooser opened with STM32F103C8 selected, and filtering by "acme" keeps that row shown, so
  // confirming answers it.
  QTest::mouseClick(Child<QPushButton>(dialog_, "confirmButton"), Qt::LeftButton);
  EXPECT_EQ(Answer(task), QString("STM32F103C8"));
}

TEST_F(DeviceSelectionDialogTest, EveryOtherWayOfClosingAnswersNone) {
  const struct {
    const char* way;
    void (*close)(DeviceSelectionDialog*);
  } cases[] = {
      {"取消",
       [](DeviceSelectionDialog* d) {
         QTest::mouseClick(d->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
       }},
      {"title bar", [](DeviceSelectionDialog* d) { d->close(); }},
      {"Escape", [](DeviceSelectionDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
  };
  for (const auto& c : cases) {
    // Opened with a device selected, so "确定" could have answered it.
    auto task = Open(QString("NRF52832"));
    ASSERT_NE(dialog_, nullptr);
    ASSERT_TRUE(Child<QPushButton>(dialog_, "confirmButton")->isEnabled()) << c.way;
    // Each closing path is driven through the chooser itself, so the answer must be nullopt even
    // though a device is selected.
    c.close(dialog_);
    EXPECT_EQ(Answer(task), std::nullopt) << c.way;
  }
}

TEST_F(DeviceSelectionDialogTest, WithoutAnOwnerTheCallFails) {
  bool refused = false;
  bool done = false;
  // The call is awaited inside a coroutine, so the ArgumentError reaches the caller through
  // co_await the way a real caller would see it.
  auto task = [&]() -> QCoro::Task<> {
    try {
      co_await DeviceSelectionDialog::ShowDialog(nullptr, packs_, std::nullopt);
    } catch (const ArgumentError&) {
      refused = true;
    }
    done = true;
  }();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
  EXPECT_TRUE(refused);
  // The refused call must not leave a chooser behind as a top-level window.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    EXPECT_EQ(qobject_cast<DeviceSelectionDialog*>(window), nullptr);
  }
}

TEST_F(DeviceSelectionDialogTest, AnOwnerGoingAwayEndsTheWait) {
  // The owner is on the heap so the test can destroy it while the task still waits.
  auto owner = std::make_unique<QWidget>();
  owner->show();
  auto task = DeviceSelectionDialog::ShowDialog(owner.get(), packs_, QString("NRF52832"));
  ASSERT_FALSE(task.isReady());
  owner.reset();  // takes the chooser with it
  ASSERT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, kWaitMs));
  EXPECT_EQ(QCoro::waitFor(task), std::nullopt);
}

TEST_F(DeviceSelectionDialogTest, TheCurrentDeviceOpensSelected) {
  const struct {
    std::optional<QString> current;
    const char* selected;  // empty: nothing selected
  } cases[] = {
      {QString("STM32F030F4"), "STM32F030F4"},
      {QString("stm32f030f4"), ""},
      {QString("STM32F103RC"), ""},
      {QString(""), ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The chooser is built directly from a view model and never shown, so the checks below use
    // isHidden: isVisible is false for every widget of a window that was never shown.
    DeviceSelectionDialog dialog(std::make_unique<DeviceSelectionViewModel>(packs_, c.current));
    const std::string what = c.current.value_or("(none)").toStdString();
    // An empty expected name means nothing should be selected.
    const bool selected = *c.selected != '\0';
    auto* list = Child<QListView>(&dialog, "deviceList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(SelectedName(list), c.selected) << what;
    EXPECT_EQ(!Child<QLabel>(&dialog, "selectionLine")->isHidden(), selected) << what;
    if (selected) {
      EXPECT_EQ(Child<QLabel>(&dialog, "selectionLine")->text(), QString("已选择: ") + c.selected);
    }
    EXPECT_EQ(Child<QPushButton>(&dialog, "confirmButton")->isEnabled(), selected) << what;
    EXPECT_EQ(ShownNames(list).size(), 3) << what;
  }
}

TEST_F(DeviceSelectionDialogTest, TheSelectionStaysOnlyWhileItsRowIsShown) {
  auto task = Open(QString("STM32F103C8"));
  ASSERT_NE(dialog_, nullptr);
  auto* search = Child<QLineEdit>(dialog_, "searchBox");
  auto* list = Child<QListView>(dialog_, "deviceList");
  auto* line = Child<QLabel>(dialog_, "selectionLine");
  auto* confirm = Child<QPushButton>(dialog_, "confirmButton");
  const DeviceSelectionViewModel& vm = dialog_->ViewModel();

  // "acme" keeps STM32F103C8's row shown, so its selection survives. "acmex" hides every row and
  // clears the selection. Backspace brings the rows back, but the selection is not restored.
  QTest::keyClicks(search, "acme");
  EXPECT_EQ(ShownNames(list).size(), 2);
  EXPECT_EQ(SelectedName(list), "STM32F103C8");
  ASSERT_NE(vm.SelectedDevice(), nullptr);
  EXPECT_TRUE(confirm->isEnabled());

  QTest::keyClick(search, Qt::Key_X);  // "acmex" shows nothing
  EXPECT_TRUE(ShownNames(list).isEmpty());
  EXPECT_EQ(vm.SelectedDevice(), nullptr);
  EXPECT_FALSE(line->isVisible());
  EXPECT_FALSE(confirm->isEnabled());

  QTest::keyClick(search, Qt::Key_Backspace);  // the row shows again, unselected
  EXPECT_EQ(ShownNames(list).size(), 2);
  EXPECT_EQ(SelectedName(list), "");
  EXPECT_EQ(vm.SelectedDevice(), nullptr);

  QTest::keyClick(dialog_, Qt::Key_Escape);
  EXPECT_EQ(Answer(task), std::nullopt);
}

// The first column of pixels, from `from` on, in which the header draws a title's ink.
int FirstInkColumn(const QImage& header, int from, int to) {
  // The background is sampled at the header's left edge, half-way down. A pixel counts as ink when
  // its gray value is more than 60 below that background's lightness. The bottom kBorderWidth rows
  // are skipped so the border line is not taken for a title, and -1 means no ink was found in the
  // range.
  const QColor background = header.pixelColor(0, header.height() / 2);
  for (int x = std::max(0, from); x < std::min(to, header.width()); ++x) {
    for (int y = 0; y < header.height() - DeviceColumnLayout::kBorderWidth; ++y) {
      if (qGray(header.pixel(x, y)) + 60 < background.lightness()) return x;
    }
  }
  return -1;
}

// Where the header draws the RAM title, against where that column starts in the rows.
void ExpectRamTitleOverItsColumn(DeviceSelectionDialog& dialog, const char* when) {
  auto* list = dialog.findChild<QListView*>("deviceList");
  auto* header = dialog.findChild<DeviceListHeader*>();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(header, nullptr);
  // Converts the left edge of column 3 from viewport coordinates to header coordinates through the
  // dialog's coordinates, because the list's frame and scroll bar can offset the viewport from the
  // header.
  const int ram_left = DeviceColumnLayout::Spans(list->viewport()->width())[3].Left +
                       list->viewport()->mapTo(&dialog, QPoint()).x() -
                       header->mapTo(&dialog, QPoint()).x();
  const int ink = FirstInkColumn(header->grab().toImage(), ram_left - 20, ram_left + 20);
  // The title's first ink must start at the column's left edge or at most 3 pixels to its right.
  EXPECT_GE(ink, ram_left) << when;
  EXPECT_LE(ink, ram_left + 3) << when;
}

TEST(DeviceListHeaderTest, TitlesStayOverTheirColumnsAsTheRowsChangeWidth) {
  test::TempDir dir;
  std::vector<DeviceInfo> devices;
  // Sixty-one rows are enough to need a vertical scroll bar, which narrows the viewport. The
  // search for "only" then leaves one row, so the bar goes away, and the title is checked in both
  // states and again in a wider window.
  for (int i = 0; i < 60; ++i) {
    devices.push_back(TestDevice("ACME", "DEV" + std::to_string(100 + i), "Cortex-M4"));
  }
  devices.push_back(TestDevice("ACME", "ONLY", "Cortex-M4"));
  const PackManager packs = MakeCatalogue(dir.Path() / "packs", std::move(devices));
  QWidget owner;
  owner.resize(1000, 700);
  owner.show();
  auto task = DeviceSelectionDialog::ShowDialog(&owner, packs, std::nullopt);
  DeviceSelectionDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (dialog = owner.findChild<DeviceSelectionDialog*>()) && dialog->isVisible(); },
      kWaitMs));
  auto* list = dialog->findChild<QListView*>("deviceList");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->verticalScrollBar()->isVisible(); }, kWaitMs));
  ExpectRamTitleOverItsColumn(*dialog, "with a scroll bar");

  QTest::keyClicks(dialog->findChild<QLineEdit*>("searchBox"), "only");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list->verticalScrollBar()->isVisible(); }, kWaitMs));
  ExpectRamTitleOverItsColumn(*dialog, "after the scroll bar went");

  dialog->resize(dialog->width() + 90, dialog->height());
  ExpectRamTitleOverItsColumn(*dialog, "in a wider window");
  dialog->reject();
  EXPECT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, kWaitMs));
}

// The header can outlive its list: it still measures itself, only without the list's scroll
// bar, and paints its titles over its own width.
TEST(DeviceListHeaderTest, OutlivesItsList) {
  auto list = std::make_unique<QListView>();
  DeviceListHeader header(list.get());
  // While the list exists, the header's minimum width includes room for the list's vertical scroll
  // bar. Once the list is gone, the expectation below requires the minimum to shrink by exactly
  // that width.
  const int beside_a_scroll_bar = header.minimumSizeHint().width();
  const int scroll_bar = list->verticalScrollBar()->sizeHint().width();
  list.reset();

  EXPECT_EQ(header.minimumSizeHint().width(), beside_a_scroll_bar - scroll_bar);
  header.resize(900, header.sizeHint().height());
  // With no list, the column spans are computed over the header's own width of 900.
  const int ram_left = DeviceColumnLayout::Spans(header.width())[3].Left;
  const int ink = FirstInkColumn(header.grab().toImage(), ram_left - 20, ram_left + 20);
  EXPECT_GE(ink, ram_left);
  EXPECT_LE(ink, ram_left + 3);
}

}  // namespace
}  // namespace ostrella
