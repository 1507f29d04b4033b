// Rounding and number text of research ranking.
//
// Where research rounds a number, a value exactly half-way between two
// neighbours goes to the even one (2.5 -> 2, 3.5 -> 4), decided on the exact
// binary value, as Python's round() does. Pure functions; any thread.

#ifndef OMBREL_SEARCH_ROUNDING_H_
#define OMBREL_SEARCH_ROUNDING_H_

#include <cstdint>
#include <string>

namespace ombrel::search {

// `x` rounded to a whole number, half-way values to the even one.
// REQUIRES: `x` is finite and within the range of int64.
std::int64_t round_half_even(double x);

// `x` rounded to `places` decimal places (0 to 15), half-way values (of the
// exact binary value) to the even last digit.
double round_to_places(double x, int places);

// The shortest text that reads back as `x`, in the form Python prints a
// float: "0.7", "1.0", "0.0001", "1e-05", "-0.0", "inf", "nan".
std::string float_text(double x);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_ROUNDING_H_
