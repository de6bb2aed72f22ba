#pragma once

#include <QLocale>

namespace ostrella::test {

// The locale that sorting and lower-casing follow, for the length of a scope.
class ScopedDefaultLocale {
 public:
  explicit ScopedDefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
  ~ScopedDefaultLocale() { QLocale::setDefault(saved_); }
  ScopedDefaultLocale(const ScopedDefaultLocale&) = delete;
  ScopedDefaultLocale& operator=(const ScopedDefaultLocale&) = delete;

 private:
  QLocale saved_;
};

}  // namespace ostrella::test
