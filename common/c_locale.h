// Number conversions of the C library (snprintf, strtod) follow the thread's locale;
// a program with a user locale could otherwise print "1,5". This pins the "C" locale
// for the current thread while it lives.
#pragma once

#include <clocale>
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace kestrin {

class ScopedCLocale {
 public:
  ScopedCLocale() {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    old_ = c_locale != static_cast<locale_t>(nullptr) ? ::uselocale(c_locale) : static_cast<locale_t>(nullptr);
  }
  ~ScopedCLocale() {
    if (old_ != static_cast<locale_t>(nullptr)) ::uselocale(old_);
  }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  locale_t old_;
};

}  // namespace kestrin
