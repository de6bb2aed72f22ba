#pragma once

#include <QObject>
#include <QPalette>
#include <QString>
#include <QStringList>

class QWidget;

namespace ostrella {

// The application's two looks. Qt 6.4 cannot ask the platform for its colour scheme, so the
// look is read off the palette the platform gives: dark when its window is darker than the
// window's text.
enum class Look { Light, Dark };
Look LookOf(const QPalette& palette);

// Style classes a widget carries, as a space-separated list in the dynamic property
// "styleClass" that the application style sheet selects on (`[styleClass~="Small"]`).
// "Primary": a button in the primary text colour; "Small": the compact size of a row of
// controls.
inline constexpr char kStyleClassProperty[] = "styleClass";
void SetStyleClasses(QWidget& widget, const QStringList& classes);

// The text colour of buttons: opaque black in the light look, opaque white in the dark one.
QColor ButtonForeground(Look look);

// The application style sheet for a palette: the button text colour of its look (greyed when
// disabled, as the palette greys it) and the compact size of the "Small" class.
QString ApplicationStyleSheet(const QPalette& palette);

// Keeps the application's style sheet in step with the platform's palette: set at once, and
// again whenever the platform switches between light and dark.
class LookFollower : public QObject {
  Q_OBJECT

 public:
  explicit LookFollower(QObject* parent = nullptr);

  Look Current() const { return look_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Apply();

  Look look_ = Look::Light;
};

}  // namespace ostrella
