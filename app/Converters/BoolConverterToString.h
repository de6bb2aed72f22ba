#pragma once

#include <QString>
#include <QVariant>

namespace ostrella {

// Turns a boolean into one of two texts (the mode button's caption).
class BoolConverterToString {
 public:
  BoolConverterToString() = default;
  BoolConverterToString(QString true_value, QString false_value);

  const QString& TrueValue() const { return true_value_; }
  void SetTrueValue(QString text) { true_value_ = std::move(text); }
  const QString& FalseValue() const { return false_value_; }
  void SetFalseValue(QString text) { false_value_ = std::move(text); }

  // TrueValue for a boolean true; FalseValue for false, for an absent value and for a value
  // of any other type.
  QString Convert(const QVariant& value) const;
  // A caption is never written back: fails with a not-implemented error.
  [[noreturn]] QVariant ConvertBack(const QString& text) const;

 private:
  QString true_value_;
  QString false_value_;
};

}  // namespace ostrella
