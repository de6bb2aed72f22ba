/*
 * Maps a view model to a newly built widget. Build takes the class name from the object's
 * meta-object, or the variant's type name for values that are not objects, turns it into a view
 * name and calls the factory registered under that name. Register replaces any earlier factory of
 * the same name.
 */
#include "app/ViewLocator.h"

#include <QLabel>
#include <utility>

#include "app/ViewModels/ViewModelBase.h"

namespace ostrella {

namespace {

QObject* ObjectOf(const QVariant& data) {
  return data.canConvert<QObject*>() ? data.value<QObject*>() : nullptr;
}

}  // namespace

void ViewLocator::Register(const QString& class_name, Factory factory) {
  factories_.insert_or_assign(class_name, std::move(factory));
}

bool ViewLocator::Match(const QVariant& data) const {
  return qobject_cast<ViewModelBase*>(ObjectOf(data)) != nullptr;
}

QWidget* ViewLocator::Build(const QVariant& data) const {
  if (!data.isValid()) return nullptr;
  QString name;
  // A variant holding a null object yields null rather than a "Not Found" label.
  if (data.canConvert<QObject*>()) {
    const QObject* object = data.value<QObject*>();
    if (object == nullptr) return nullptr;
    name = ViewNameOf(*object);
  } else {
    name = ViewNameOf(QString::fromLatin1(data.typeName()));
  }
  if (const auto found = factories_.find(name); found != factories_.end()) return found->second();
  return new QLabel(QStringLiteral("Not Found: ") + name);
}

QString ViewLocator::ViewNameOf(const QObject& data) {
  return ViewNameOf(QString::fromLatin1(data.metaObject()->className()));
}

QString ViewLocator::ViewNameOf(QString type_name) {
  // Works on its own copy of the name; every match is replaced, case-sensitively.
  return type_name.replace(QStringLiteral("ViewModel"), QStringLiteral("View"), Qt::CaseSensitive);
}

}  // namespace ostrella
