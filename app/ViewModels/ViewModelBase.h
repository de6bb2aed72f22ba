#pragma once

#include <QObject>

namespace ostrella {

// The common base of the application's view models: a change-notifying object. Each view
// model declares its properties with a change signal that it raises only on a real change.
class ViewModelBase : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
};

}  // namespace ostrella
