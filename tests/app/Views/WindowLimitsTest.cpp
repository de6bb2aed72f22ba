// The smallest sizes of the main window and the device chooser: at them every label, button
// text and column still shows whole, whatever the font.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTest>
#include <array>

#include "app/Controls/ElidedLabel.h"
#include "app/Controls/HexView.h"
#include "app/Views/DeviceColumns.h"
#include "app/Views/DeviceListHeader.h"
#include "app/Views/DeviceRowDelegate.h"
#include "app/Views/DeviceSelectionDialog.h"
#include "tests/app/Views/WindowFixture.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/RunningTask.h"
#include "tests/app/common/TestCatalogue.h"

namespace ostrella::test {
namespace {

using namespace Qt::StringLiterals;

QString Describe(const QWidget& widget) {
  const QString name = widget.objectName();
  return QString::fromLatin1(widget.metaObject()->className()) +
         (name.isEmpty() ? QString() : u" "_s + name);
}

// Plain containers, whose children are the window's own controls; a control's inner parts
// (a scroll area's bars, a combo box's pieces) are its own business.
bool IsContainer(const QWidget& widget) {
  return widget.metaObject() == &QWidget::staticMetaObject || widget.isWindow();
}

// The room a button gives its text.
QRect ButtonContents(const QPushButton& button) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.text = button.text();
  return button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
}

// Every place in `container` that does not show whole: a label's or a button's text wider or
// taller than its room, a combo box narrower than its widest item, a control that runs into a
// sibling or out of its container. Empty when everything shows whole. A label that is meant
// to shorten a long text (the file path, cut in the middle) is not asked to show it whole.
QStringList CutOrCrowded(const QWidget& container) {
  QStringList faults;
  QList<const QWidget*> shown;
  for (const QObject* child : container.children()) {
    const auto* widget = qobject_cast<const QWidget*>(child);
    if (widget && !widget->isWindow() && widget->isVisible()) shown.append(widget);
  }
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const QWidget& widget = *shown[i];
    const QString name = Describe(widget);
    if (!container.rect().contains(widget.geometry())) faults << name + u" leaves its container"_s;
    for (qsizetype j = i + 1; j < shown.size(); ++j) {
      if (widget.geometry().intersects(shown[j]->geometry())) {
        faults << name + u" runs into "_s + Describe(*shown[j]);
      }
    }
    const QFontMetrics metrics = widget.fontMetrics();
    if (const auto* label = qobject_cast<const QLabel*>(&widget);
        label && !dynamic_cast<const ElidedLabel*>(label) && !label->text().isEmpty()) {
      const QRect room = label->contentsRect();
      if (metrics.horizontalAdvance(label->text()) > room.width() ||
          metrics.height() > room.height()) {
        faults << name + u" cuts \""_s + label->text() + u'"';
      }
    } else if (const auto* button = qobject_cast<const QPushButton*>(&widget)) {
      const QRect room = ButtonContents(*button);
      if (metrics.horizontalAdvance(button->text()) > room.width() ||
          metrics.height() > room.height()) {
        faults << name + u" cuts \""_s + button->text() + u'"';
      }
    } else if (const auto* box = qobject_cast<const QComboBox*>(&widget)) {
      if (box->width() < box->minimumSizeHint().width()) faults << name + u" cuts its items"_s;
    }
    if (IsContainer(widget)) faults << CutOrCrowded(widget);
  }
  return faults;
}

void Settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// Shrinks the window as far as it goes, once its layout has taken in what changed.
void Shrink(QWidget& window) {
  Settle();
  window.resize(1, 1);
  Settle();
  EXPECT_EQ(window.size(), window.minimumSize());
}

class MainWindowLimitsTest : public WindowTest,
                             public ::testing::WithParamInterface<std::function<QFont()>> {};

TEST_P(MainWindowLimitsTest, AtItsSmallestSizeEveryModeShowsItsTextsWhole) {
  const ApplicationFontInUse font(GetParam()());
  const bool application_font = QApplication::font() == Program::ApplicationFont();
  Open();
  const std::filesystem::path bin = WriteFile("app.bin", RandomBytes(64, 1));
  MainWindow& window = Window();
  auto* hex = Find<HexView>("hexEditor");

  const auto check = [&](const char* layout) {
    SCOPED_TRACE(layout);
    Shrink(window);
    EXPECT_EQ(CutOrCrowded(window), QStringList())
        << window.minimumSize().width() << " x " << window.minimumSize().height();
    if (window.menuBar()->isVisible()) {
      for (QAction* menu : window.menuBar()->actions()) {
        EXPECT_TRUE(window.menuBar()->rect().contains(window.menuBar()->actionGeometry(menu)))
            << menu->text().toStdString();
      }
    }
    if (hex->isVisible()) {
      // Offsets, bytes and characters all in view, without scrolling sideways.
      EXPECT_EQ(hex->horizontalScrollBar()->maximum(), 0);
    }
    // The starting size holds everything at the application's font.
    if (application_font) {
      EXPECT_LE(window.minimumWidth(), 800);
      EXPECT_LE(window.minimumHeight(), 450);
    }
  };

  check("simple, no device");
  Vm().SetSelectedTarget(u"STM32F103C8"_s);
  check("simple, with a device");
  Click("modeButton");
  check("advanced, nothing loaded");
  const RunningTask opened(
      Vm().HandleFileOpen(Utf8(bin), MainWindowViewModel::PathForm::LocalPath));
  ASSERT_TRUE(opened.WaitUntilDone());
  check("advanced with bytes");
  Click("modeButton");
  check("simple again");
}

INSTANTIATE_TEST_SUITE_P(Fonts, MainWindowLimitsTest,
                         ::testing::Values(&Program::ApplicationFont, &LargerApplicationFont));

class ChooserLimitsTest : public ::testing::TestWithParam<std::function<QFont()>> {
 protected:
  ChooserLimitsTest()
      : packs_(MakeCatalogue(
            dir_.Path() / "packs",
            {TestDevice("STMicroelectronics", "STM32F103C8", "Cortex-M3",
                        {{"RAM", "0x5000"}, {"Flash", "0x10000"}}),
             TestDevice("NXP", "MIMXRT1062DVL6A", "Cortex-M7",
                        {{"RAM", "0x80000"}, {"RAM", "0x20000"}, {"Flash", "0x800000"}})})) {
    owner_.resize(1000, 700);
    owner_.show();
  }

  TempDir dir_;
  PackManager packs_;
  QWidget owner_;
};

TEST_P(ChooserLimitsTest, AtItsSmallestSizeEveryColumnAndButtonShowsWhole) {
  const ApplicationFontInUse font(GetParam()());
  const bool application_font = QApplication::font() == Program::ApplicationFont();
  RunningTask answer(DeviceSelectionDialog::ShowDialog(&owner_, packs_, u"MIMXRT1062DVL6A"_s));
  auto* chooser = WaitForShownDialog<DeviceSelectionDialog>(owner_);
  ASSERT_NE(chooser, nullptr);
  auto* list = chooser->findChild<QListView*>(u"deviceList"_s);
  auto* header = chooser->findChild<DeviceListHeader*>();
  ASSERT_TRUE(list && header);
  if (application_font) {
    EXPECT_EQ(chooser->size(), QSize(800, 500)) << "the starting size holds it all";
  }

  // At a size where it used to lose its model column, then as small as it goes.
  chooser->resize(420, 260);
  Settle();
  EXPECT_GE(chooser->width(), chooser->minimumWidth());
  Shrink(*chooser);
  EXPECT_EQ(CutOrCrowded(*chooser), QStringList())
      << chooser->minimumSize().width() << " x " << chooser->minimumSize().height();

  // Every column keeps at least the room of its title, over rows of the list's width.
  QFont bold = header->font();
  bold.setWeight(QFont::Bold);
  const QFontMetrics titles(bold);
  constexpr std::array<int, DeviceColumnLayout::kColumnCount> kTitleMargins{0, 18, 0, 0, 0};
  const auto spans = DeviceColumnLayout::Spans(list->viewport()->width());
  for (int column = 0; column < DeviceColumnLayout::kColumnCount; ++column) {
    const QString& title = DeviceListHeader::Titles()[column];
    EXPECT_GE(spans[column].Width, kTitleMargins[column] + titles.horizontalAdvance(title))
        << title.toStdString();
  }
  // The model column is a column of names, not a sliver beside its title: as wide as the
  // vendor's, which at the application's font shows a name such as "STM32F103RC" whole.
  EXPECT_GE(spans[1].Width, spans[0].Width);
  if (application_font) {
    EXPECT_GE(spans[1].Width, DeviceRowDelegate::kTextMargin +
                                  list->fontMetrics().horizontalAdvance(u"STM32F103RC"_s));
  }

  chooser->reject();
  ASSERT_TRUE(answer.WaitUntilDone());
}

INSTANTIATE_TEST_SUITE_P(Fonts, ChooserLimitsTest,
                         ::testing::Values(&Program::ApplicationFont, &LargerApplicationFont));

}  // namespace
}  // namespace ostrella::test
