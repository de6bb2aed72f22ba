#include "app/Views/MessageBox.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/Views/ModalDialog.h"

namespace ostrella {
namespace {

constexpr int kMinimumWidth = 300;
constexpr int kTextMaximumWidth = 400;
constexpr int kMargin = 20;
constexpr int kButtonSpacing = 15;

// A text as wide as its longest line up to its maximum width, wrapping beyond it. A plain
// QLabel would choose a narrower width of its own for a text of a few lines.
class WrappingText final : public QLabel {
 public:
  WrappingText(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
  }

  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    const QRect unwrapped = fontMetrics().boundingRect(
        QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), Qt::TextExpandTabs, text());
    const int width =
        std::min(unwrapped.width() + margins.left() + margins.right(), maximumWidth());
    return {width, heightForWidth(width)};
  }
};

}  // namespace

MessageBox::MessageBox(QWidget* owner, const QString& message, const QString& title)
    : QDialog(owner) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(0);
  // Sized to the content, not resizable, never narrower than the minimum.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addStrut(kMinimumWidth - 2 * kMargin);

  auto* text = new WrappingText(message, this);
  text->setMaximumWidth(kTextMaximumWidth);
  layout->addWidget(text);

  auto* button = new QPushButton(QStringLiteral("确定"), this);
  button->setAutoDefault(false);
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
