// Numbers as text, the same way everywhere: the shortest text that reads back to the same value,
// always positional (never an exponent), and fixed-fraction text. Used by messages, JSON output
// and CSV files.
//
// Pure functions; thread-safe.
#pragma once

#include <string>

namespace lumivar::number_text {

// Shortest round-trip text of a double, positional: 1 -> "1", 0.1 -> "0.1", 1e21 ->
// "1000000000000000000000", 1e-7 -> "0.0000001". Special values: "NaN", "inf", "-inf"; negative
// zero is "-0".
std::string shortest(double value);

// As above for a single-precision value: the shortest text that reads back to the same float
// (0.004f -> "0.004", never "0.004000000189989805").
std::string shortest(float value);

// Fixed-fraction text with `digits` digits after the point (rounded half to even on the exact
// binary value): fixed(2.5, 2) -> "2.50". Special values as for shortest().
std::string fixed(double value, int digits);

// The double nearest to the shortest decimal text of a float: 0.004f -> 0.004. Used where a
// single-precision value is written through a double-precision writer such as a JSON library.
double widen_shortest(float value);

}  // namespace lumivar::number_text
