// The console tools' argument reading and the float fields of their options.
#include "tools/tool_support.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lumivar::tools {
namespace {

// Takes the arguments by value so the char pointers into each string stay valid for the whole
// read_tool_args call; --name is a plain value option and --level is checked by is_float, which
// throws away the parsed number and passes only its error on.
std::expected<ToolArgs, std::string> read(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  constexpr std::string_view VALUES[] = {"--name"};
  const auto is_float = [](std::string_view value) -> std::expected<void, std::string> {
    if (auto parsed = parse_f64_field(value); !parsed) return std::unexpected(parsed.error());
    return {};
  };
  const CheckedValueOption CHECKED[] = {{"--level", is_float}};
  return read_tool_args(argv, VALUES, {}, CHECKED);
}

// The error text is the option name, ": " and the parser's message; the first failing argument
// wins, so "--level abc --bogus" reports the float error while "--bogus --level abc" reports the
// unknown argument.
TEST(ReadToolArgs, CheckedOptionsNeedAValueAndFailInArgumentOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case failures[] = {
      {{"--level"}, "--level requires a value"},
      {{"--level", "5", "--level"}, "--level requires a value"},
      {{"--level", "abc", "--bogus"}, "--level: invalid float literal"},
      {{"--bogus", "--level", "abc"}, "unknown argument: --bogus"},
      {{"--level", ""}, "--level: cannot parse float from empty string"},
      {{"--level", "-h"}, "--level: invalid float literal"},
  };
  for (const Case& c : failures) {
    const auto parsed = read(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
  // A plain value option standing last still counts as not given; the last checked value wins.
  const auto parsed = read({"--level", "5", "--level", "7.5", "--name", "x", "--name"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->value("--level"), "7.5");
  EXPECT_EQ(parsed->value("--name"), std::nullopt);
}

// Accepted forms are an optional sign, digits on at least one side of the point, an optional
// exponent, and the words inf, Infinity and nan in any case; out-of-range values become infinity
// or 0 instead of failing.
TEST(ParseF64Field, AcceptsDecimalsAndTheSpecialWords) {
  struct Case {
    std::string text;
    double value;
  };
  const Case accepted[] = {{"70", 70},          {"+37.50", 37.5},
                           {"-1", -1},          {".5", 0.5},
                           {"5.", 5},           {"1e2", 100},
                           {"1E-2", 0.01},      {"2.5e+1", 25},
                           {"inf", INFINITY},   {"-Infinity", -INFINITY},
                           {"1e400", INFINITY}, {"1e-400", 0}};
  for (const Case& c : accepted) EXPECT_EQ(parse_f64_field(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(*parse_f64_field("nan")));
  EXPECT_TRUE(std::isnan(*parse_f64_field("NaN")));
  // Rejected forms are surrounding white space, hex, a decimal comma, a nan payload, partial
  // words, a lone point or sign, a bare exponent and a double sign.
  for (const char* text :
       {"abc", ".", "+", "1e", "e5", " 1", "1 ", "0x10", "1,5", "nan(1)", "infin", "--1"})
    EXPECT_EQ(parse_f64_field(text), std::unexpected(std::string("invalid float literal"))) << text;
  EXPECT_EQ(parse_f64_field(""),
            std::unexpected(std::string("cannot parse float from empty string")));
}

}  // namespace
}  // namespace lumivar::tools
