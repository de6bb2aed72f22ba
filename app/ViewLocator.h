#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <map>

class QWidget;

namespace ostrella {

// Finds the view of a view model by name: the view model's class name with every "ViewModel"
// replaced by "View" ("ostrella::FooViewModel" → "ostrella::FooView"). C++ has no reflection,
// so the views that can be built this way are registered by their class name.
class ViewLocator {
 public:
  using Factory = std::function<QWidget*()>;

  void Register(const QString& class_name, Factory factory);

  // True exactly for a view model (an object derived from ViewModelBase); false for texts,
  // numbers, widgets and other objects.
  bool Match(const QVariant& data) const;
  // A new view for the data, or a text reading "Not Found: " and the view's name when no view
  // of that name is registered; null for absent data (no value, or a null object). The caller
  // owns the widget.
  QWidget* Build(const QVariant& data) const;

  // The name of the view that belongs to an object's class, or to a type's name: every
  // "ViewModel" in it replaced by "View".
  static QString ViewNameOf(const QObject& data);
  static QString ViewNameOf(QString type_name);

 private:
  std::map<QString, Factory> factories_;
};

}  // namespace ostrella
