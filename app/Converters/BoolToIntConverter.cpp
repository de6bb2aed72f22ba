/*
 * Reduces a list of variants to a span of 3 or 1.
 */
#include "app/Converters/BoolToIntConverter.h"

#include <algorithm>

namespace ostrella {

int BoolToIntConverter::Convert(const QVariantList& values) const {
  constexpr int kWholeRow = 3;
  constexpr int kFirstColumn = 1;
  // Only variants of type bool that hold true count, so an integer 1 does not widen the span.
  const bool any_true = std::any_of(values.begin(), values.end(), [](const QVariant& value) {
    return value.typeId() == QMetaType::Bool && value.toBool();
  });
  return any_true ? kWholeRow : kFirstColumn;
}

}  // namespace ostrella
