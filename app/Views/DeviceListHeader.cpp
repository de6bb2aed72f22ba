#include "app/Views/DeviceListHeader.h"

#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <array>
#include <cmath>

#include "app/Views/DeviceColumns.h"
#include "app/Views/DeviceRowDelegate.h"

namespace ostrella {

namespace {

constexpr int kNameColumn = 1;
// The name's title sits further in than the other titles.
constexpr std::array<int, DeviceColumnLayout::kColumnCount> kTitleMargins{0, 18, 0, 0, 0};

}  // namespace

DeviceListHeader::DeviceListHeader(QAbstractScrollArea* list, QWidget* parent)
    : QWidget(parent), viewport_(list->viewport()), scroll_bar_(list->verticalScrollBar()) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  viewport_->installEventFilter(this);
}

const std::array<QString, DeviceColumnLayout::kColumnCount>& DeviceListHeader::Titles() {
  static const std::array<QString, DeviceColumnLayout::kColumnCount> titles{
      QStringLiteral("厂商"), QStringLiteral("型号"), QStringLiteral("核心"), QStringLiteral("RAM"),
      QStringLiteral("Flash")};
  return titles;
}

QFont DeviceListHeader::TitleFont() const {
  QFont bold = font();
  bold.setWeight(QFont::Bold);
  return bold;
}

QSize DeviceListHeader::sizeHint() const {
  return {0, QFontMetrics(TitleFont()).height() + 2 * kVerticalPadding +
                 DeviceColumnLayout::kBorderWidth};
}

void DeviceListHeader::SetModelNames(QStringList names) {
  model_names_ = std::move(names);
  longest_model_name_.reset();
  updateGeometry();
}

int DeviceListHeader::LongestModelName() const {
  const QFont font = viewport_ ? viewport_->font() : this->font();
  if (!longest_model_name_ || longest_model_name_->first != font) {
    // Fractional advances: a name is cut as soon as it is wider than its room by any part of
    // a pixel.
    const QFontMetricsF metrics(font);
    qreal widest = 0;
    for (const QString& name : model_names_) {
      widest = std::max(widest, metrics.horizontalAdvance(name));
    }
    longest_model_name_.emplace(
        font,
        widest == 0 ? 0 : DeviceRowDelegate::kTextMargin + static_cast<int>(std::ceil(widest)));
  }
  return longest_model_name_->second;
}

QSize DeviceListHeader::minimumSizeHint() const {
  // The other columns have widths of their own; the name column takes what is left, and keeps
  // at least the room of the narrowest of them, of its title and of the widest model name.
  const int name_width =
      std::max(DeviceColumnLayout::MinimumNameWidth(LongestModelName()),
               kTitleMargins[kNameColumn] +
                   QFontMetrics(TitleFont()).horizontalAdvance(Titles()[kNameColumn]));
  const int scroll_bar_width = scroll_bar_ ? scroll_bar_->sizeHint().width() : 0;
  return {DeviceColumnLayout::RowWidth(name_width) + scroll_bar_width, sizeHint().height()};
}

bool DeviceListHeader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport_ && event->type() == QEvent::Resize) update();
  // The model names are measured in the rows' font.
  if (watched == viewport_ && event->type() == QEvent::FontChange) updateGeometry();
  return QWidget::eventFilter(watched, event);
}

void DeviceListHeader::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), BaseLowBackground(palette()));
  const QFont title_font = TitleFont();
  painter.setFont(title_font);
  painter.setPen(palette().color(QPalette::WindowText));
  // The rows' width as it is now: a scroll bar that came or went may not have announced itself
  // through a resize of the viewport before this paint. Without the list, the titles take the
  // header's whole width.
  const int rows_width = viewport_ ? viewport_->width() : width();
  PaintDeviceTableLine(painter, {rect(), rows_width, kVerticalPadding, kTitleMargins}, Titles(),
                       QFontMetrics(title_font), palette());
}

}  // namespace ostrella
