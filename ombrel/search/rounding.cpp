// Rounding and number text of research ranking (see rounding.h).

#include "ombrel/search/rounding.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace ombrel::search {

// Rounds from the floor and its fraction: 3.7 goes to 4; 2.5 has fraction 0.5 and an even floor,
// so it gives 2; -1.5 has floor -2 and fraction 0.5, so it gives -2.
std::int64_t round_half_even(double x) {
  const double floor_x = std::floor(x);
  const double diff = x - floor_x;
  double r = floor_x;
  if (diff > 0.5) {
    r = floor_x + 1.0;
  } else if (diff == 0.5) {
    // fmod of a negative even floor gives -0.0, which compares equal to 0.0, so negative ties also
    // go to the even value.
    r = std::fmod(floor_x, 2.0) == 0.0 ? floor_x : floor_x + 1.0;
  }
  return static_cast<std::int64_t>(r);
}

// Non-finite values are returned unchanged. Because the exact binary value decides, 2.675 (stored
// just below that value) rounded to 2 places gives 2.67.
double round_to_places(double x, int places) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value correctly, ties to even, which is
  // the rule Python's round(x, n) follows.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", places, x);
  // strtod reads the rounded decimal text back as the nearest double.
  return std::strtod(buf, nullptr);
}

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char buf[64];
  // to_chars gives the shortest digits that read back as x, such as "7e-01" for 0.7 or
  // "1.23456e+04" for 12345.6.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  // The mantissa digits are collected without the point, and the exponent is parsed without its
  // '+'.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = sign;
  // Values with an exponent below -4 or at least 16 stay in scientific form: 1e-05 has digits "1"
  // and exponent -5, giving "1e-05", and 1e16 gives "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
    return out;
  }
  // For 0.0001 the digits are "1" and the exponent is -4, so the result is "0." followed by three
  // zeros and then "1".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // int_len is the number of digits before the point. For 1.0 it is 1, giving "1.0"; for 12345.6
  // it is 5, giving "12345.6"; for -0.0 the sign is '-' and the digits are "0", giving "-0.0".
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace ombrel::search
