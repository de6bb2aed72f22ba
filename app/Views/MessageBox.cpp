#include "app/Views/MessageBox.h"

#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/Views/ModalDialog.h"
#include "app/Views/NonDefaultButton.h"

namespace ostrella {
namespace {

constexpr int kMinimumWidth = 300;
constexpr int kTextMaximumWidth = 400;
constexpr int kButtonSpacing = 15;

// A text as wide as its longest line up to its maximum width, wrapping beyond it: between
// words where it can, and inside a word that is wider than a line by itself (a long file
// name), so that every character shows. A plain QLabel would choose a narrower width of its
// own for a text of a few lines, and would cut such a word off.
class WrappingText final : public QLabel {
 public:
  WrappingText(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
  }

  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    QTextLayout unwrapped(LaidOutText(), font(), this);
    const int width =
        std::min(static_cast<int>(std::ceil(LayOut(unwrapped, QWIDGETSIZE_MAX).width())) +
                     margins.left() + margins.right(),
                 maximumWidth());
    return {width, heightForWidth(width)};
  }
  // The box is sized to the text: it never gets less room than it asks for.
  QSize minimumSizeHint() const override { return sizeHint(); }

  int heightForWidth(int width) const override {
    const QMargins margins = contentsMargins();
    QTextLayout wrapped(LaidOutText(), font(), this);
    const QSizeF text = LayOut(wrapped, width - margins.left() - margins.right());
    return static_cast<int>(std::ceil(text.height())) + margins.top() + margins.bottom();
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect room = contentsRect();
    QTextLayout layout(LaidOutText(), font(), this);
    LayOut(layout, room.width());
    layout.draw(&painter, room.topLeft());
  }

 private:
  // The text with its line breaks as a text layout takes them.
  QString LaidOutText() const {
    QString text = this->text();
    text.replace(u'\n', QChar::LineSeparator);
    return text;
  }

  // Lays the text out in lines no wider than `width`; gives the widest line and the height.
  static QSizeF LayOut(QTextLayout& layout, qreal width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal widest = 0;
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      line.setPosition(QPointF(0, height));
      height += line.height();
      widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {widest, height};
  }
};

}  // namespace

MessageBox::MessageBox(QWidget* owner, const QString& message, const QString& title)
    : QDialog(owner) {
  setWindowTitle(title);
  QVBoxLayout* layout = FixedSizeContent(*this);
  const QMargins margins = layout->contentsMargins();
  layout->addStrut(kMinimumWidth - margins.left() - margins.right());

  auto* text = new WrappingText(message, this);
  text->setMaximumWidth(kTextMaximumWidth);
  layout->addWidget(text);

  auto* button = new NonDefaultButton(QStringLiteral("确定"), this);
  layout->addSpacing(kButtonSpacing);
  layout->addWidget(button, 0, Qt::AlignRight);
  connect(button, &QPushButton::clicked, this, &QDialog::accept);
}

QCoro::Task<> MessageBox::ShowDialog(QWidget* owner, QString message, QString title) {
  if (!owner) co_return;
  const OneShotDialog box(new MessageBox(owner, message, title));
  co_await ShowModal(box.get());
}

}  // namespace ostrella
