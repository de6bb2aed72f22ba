/*
 * Maps a variant to one of two stored captions and refuses the reverse conversion.
 */
#include "app/Converters/BoolConverterToString.h"

#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella {

BoolConverterToString::BoolConverterToString(QString true_value, QString false_value)
    : true_value_(std::move(true_value)), false_value_(std::move(false_value)) {}

QString BoolConverterToString::Convert(const QVariant& value) const {
  // The type is checked first, so a string "true" or an integer 1 still gives FalseValue.
  const bool is_true = value.typeId() == QMetaType::Bool && value.toBool();
  return is_true ? true_value_ : false_value_;
}

QVariant BoolConverterToString::ConvertBack(const QString&) const { throw NotImplementedError(); }

}  // namespace ostrella
