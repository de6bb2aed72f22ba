/*
 * Reads a light or dark look off a palette's window and text lightness, builds the application
 * style sheet from that look, and keeps the sheet current: LookFollower applies it when
 * constructed and again on each palette or theme change delivered to the application, caching the
 * look it last computed.
 */
#include "app/Views/Style.h"

#include <QApplication>
#include <QEvent>
#include <QStyle>
#include <QWidget>

namespace ostrella {

namespace {

// The size of the text in controls of the "Small" class; the default text is 14 px.
constexpr int kSmallTextPixels = 12;

QString CssColour(const QColor& colour) { return colour.name(QColor::HexRgb); }

}  // namespace

Look LookOf(const QPalette& palette) {
  // A window of lightness 30 under text of 220 gives Dark; equal lightness gives Light.
  return palette.color(QPalette::Window).lightness() <
                 palette.color(QPalette::WindowText).lightness()
             ? Look::Dark
             : Look::Light;
}

void SetStyleClasses(QWidget& widget, const QStringList& classes) {
  widget.setProperty(kStyleClassProperty, classes.join(u' '));
  // A style sheet reads dynamic properties only when the widget is polished.
  widget.style()->unpolish(&widget);
  widget.style()->polish(&widget);
}

QColor ButtonForeground(Look look) { return look == Look::Dark ? Qt::white : Qt::black; }

QString ApplicationStyleSheet(const QPalette& palette) {
  const QString enabled = CssColour(ButtonForeground(LookOf(palette)));
  const QString disabled = CssColour(palette.color(QPalette::Disabled, QPalette::ButtonText));
  // The first arg() fills %1 and %2 with the two colours (in the dark look %1 is "#ffffff"); the
  // second fills %3 with 12.
  return QStringLiteral(
             "QPushButton, QPushButton[styleClass~=\"Primary\"] { color: %1; }\n"
             "QPushButton:disabled, QPushButton[styleClass~=\"Primary\"]:disabled { color: %2; }\n"
             "*[styleClass~=\"Small\"] { font-size: %3px; }\n")
      .arg(enabled, disabled)
      .arg(kSmallTextPixels);
}

LookFollower::LookFollower(QObject* parent) : QObject(parent) {
  Apply();
  // A filter on the application object sees the events of every object, so eventFilter looks only
  // at those sent to qApp itself.
  qApp->installEventFilter(this);
}

bool LookFollower::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
    Apply();
  }
  // Never consumes the event, so the application still handles its own palette and theme change.
  return QObject::eventFilter(watched, event);
}

void LookFollower::Apply() {
  const QPalette palette = QApplication::palette();
  look_ = LookOf(palette);
  const QString sheet = ApplicationStyleSheet(palette);
  // Skips setStyleSheet when nothing changed, e.g. a palette change that keeps the same look and
  // disabled colour.
  if (qApp->styleSheet() != sheet) qApp->setStyleSheet(sheet);
}

}  // namespace ostrella
