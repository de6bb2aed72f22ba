#pragma once

#include <QVariantList>

namespace ostrella {

// Turns a set of booleans into a column span (the log box's width): 3 when any of them is
// true, else 1.
class BoolToIntConverter {
 public:
  // Values that are not booleans count as false; an empty list gives 1.
  int Convert(const QVariantList& values) const;
};

}  // namespace ostrella
