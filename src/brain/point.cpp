/*
 * Splits a model answer into its text and the optional pointing tag at its end, and reads the
 * tag's coordinates with a strict number syntax. parse_point finds the last marker, separates
 * coordinates and label at the first ':' inside the brackets, and hands each coordinate to
 * parse_coordinate. parse_coordinate handles the sign and the words inf, infinity and nan. Any
 * other form is validated by check_decimal before from_chars converts it, and check_decimal's
 * magnitude answer settles values out of range.
 */
#include "brain/point.h"

#include "util/whitespace.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace brumeau::brain {
namespace {

constexpr std::string_view MARKER = "[POINT:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters are folded, and only in a, so lower must already be lowercase to match.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Checks the unsigned decimal form: digits[.digits] or .digits, then [eE][+-]digits.
// On success gives whether the value is at least 1 in magnitude order, which decides between
// infinity and zero when the value is out of range.
std::optional<bool> check_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  long long order = 0;  // rough decimal exponent of the first significant digit
  bool seen_significant = false;
  while (i < s.size() && is_digit(s[i])) {
    if (s[i] != '0') seen_significant = true;
    // Every integer digit from the first non-zero one raises the order, so "123" gives 3 and "007"
    // gives 1.
    if (seen_significant) ++order;
    ++i;
    ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      // Leading fractional zeros lower the order until the first significant digit: "0.001" gives
      // -2 and "0.5" gives 0.
      if (!seen_significant) {
        if (s[i] != '0')
          seen_significant = true;
        else
          --order;
      }
      ++i;
      ++frac_digits;
    }
  }
  // An empty text or a bare "." has no digits and is rejected.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Accumulation stops past a billion, which is enough to decide the sign of order + exponent
      // without overflowing.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  // Example: "1e400" gives 1 + 400 > 0, read as infinity when out of range, while "1e-400" gives 1
  // - 400, read as zero.
  return order + exponent > 0;
}

}  // namespace

std::optional<double> parse_coordinate(std::string_view text) {
  bool negative = false;
  // The sign is removed here because check_decimal accepts none, so "-inf" gives negative infinity
  // and "--5" fails.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    auto large = check_decimal(text);
    if (!large) return std::nullopt;
    // from_chars ignores the locale, unlike strtod, and rounds correctly.
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // On a range error, check_decimal's answer picks the value: infinity when too large, zero when
    // too small, before the sign is put back.
    if (ec == std::errc::result_out_of_range) {
      value = *large ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

ParsedAnswer parse_point(std::string_view answer) {
  ParsedAnswer result;
  // rfind takes the last marker, so an earlier "[POINT:" stays part of the text.
  std::size_t p = answer.rfind(MARKER);
  if (p == std::string_view::npos) {
    result.text = std::string(trim_white_space(answer));
    return result;
  }
  // The text is cut at the marker even when the tag turns out invalid.
  result.text = std::string(trim_white_space(answer.substr(0, p)));

  std::string_view inner = answer.substr(p + MARKER.size());
  // Without a closing ']' the tag runs to the end of the answer.
  inner = inner.substr(0, inner.find(']'));

  std::size_t colon = inner.find(':');
  std::string_view coords = inner.substr(0, colon);
  std::string_view label;
  if (colon != std::string_view::npos) {
    label = inner.substr(colon + 1);
    // The label stops at any further ':'; "1220,12:menu système" gives coordinates "1220,12" and
    // the label "menu système".
    label = label.substr(0, label.find(':'));
  }

  std::size_t comma = coords.find(',');
  // "[POINT:none]" has no comma and so gives the text without a point, as does any malformed tag.
  if (comma == std::string_view::npos) return result;
  auto x = parse_coordinate(trim_white_space(coords.substr(0, comma)));
  auto y = parse_coordinate(trim_white_space(coords.substr(comma + 1)));
  if (!x || !y) return result;
  result.point = PointTag{*x, *y, std::string(label)};
  return result;
}

}  // namespace brumeau::brain
