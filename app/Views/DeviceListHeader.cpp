#include "app/Views/DeviceListHeader.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>
#include <array>

#include "app/Views/DeviceColumns.h"

namespace ostrella {

namespace {

// The name's title sits further in than the other titles.
constexpr std::array<int, DeviceColumnLayout::kColumnCount> kTitleMargins{0, 18, 0, 0, 0};

}  // namespace

DeviceListHeader::DeviceListHeader(QAbstractScrollArea* list, QWidget* parent)
    : QWidget(parent), viewport_(list->viewport()) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  viewport_->installEventFilter(this);
}

const QStringList& DeviceListHeader::Titles() {
  static const QStringList titles{QStringLiteral("厂商"), QStringLiteral("型号"),
                                  QStringLiteral("核心"), QStringLiteral("RAM"),
                                  QStringLiteral("Flash")};
  return titles;
}

QFont DeviceListHeader::TitleFont() const {
  QFont bold = font();
  bold.setWeight(QFont::Bold);
  return bold;
}

QSize DeviceListHeader::sizeHint() const {
  return {0, QFontMetrics(TitleFont()).height() + 2 * kVerticalPadding + kBorderWidth};
}

QSize DeviceListHeader::minimumSizeHint() const { return sizeHint(); }

bool DeviceListHeader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport_ && event->type() == QEvent::Resize) update();
  return QWidget::eventFilter(watched, event);
}

void DeviceListHeader::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), BaseLowBackground(palette()));
  painter.fillRect(QRect(0, height() - kBorderWidth, width(), kBorderWidth),
                   BaseMediumLowForeground(palette()));

  const QFont title_font = TitleFont();
  const QFontMetrics metrics(title_font);
  painter.setFont(title_font);
  painter.setPen(palette().color(QPalette::WindowText));
  const int text_height = height() - 2 * kVerticalPadding - kBorderWidth;
  // The rows' width as it is now: a scroll bar that came or went may not have announced itself
  // through a resize of the viewport before this paint.
  const auto spans = DeviceColumnLayout::Spans(viewport_->width());
  for (int column = 0; column < DeviceColumnLayout::kColumnCount; ++column) {
    const int margin = kTitleMargins[column];
    const QRect cell(spans[column].Left + margin, kVerticalPadding,
                     std::max(0, spans[column].Width - margin), text_height);
    painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(Titles()[column], Qt::ElideRight, cell.width()));
  }
}

}  // namespace ostrella
