#pragma once

#include <QString>
#include <ostream>

#include "app/ViewModels/UiServices.h"

// GoogleTest shows a QString as its text in failure messages, not as the bytes of the object.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace ostrella {

inline void PrintTo(const InputDialogResult& result, std::ostream* out) {
  *out << "{\"" << result.First.toStdString() << "\", \"" << result.Second.toStdString() << "\", "
       << (result.Confirmed ? "confirmed" : "not confirmed") << '}';
}

}  // namespace ostrella
