// Small text builders shared by the unit tests.

#ifndef OMBREL_TESTS_SUPPORT_TEXT_H_
#define OMBREL_TESTS_SUPPORT_TEXT_H_

#include <string>

namespace ombrel {

// `unit` written `times` times.
inline std::string repeat(const std::string& unit, int times) {
  std::string out;
  out.reserve(unit.size() * (times > 0 ? times : 0));
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace ombrel

#endif  // OMBREL_TESTS_SUPPORT_TEXT_H_
