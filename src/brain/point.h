#pragma once
// The pointing tag that ends a model answer: "[POINT:x,y:label]" or "[POINT:none]".
#include <optional>
#include <string>
#include <string_view>

namespace brumeau::brain {

struct PointTag {
  double x = 0;       // screenshot pixels from the left edge; not range-checked
  double y = 0;       // screenshot pixels from the top edge
  std::string label;  // as written, not trimmed, possibly empty
};

struct ParsedAnswer {
  std::string text;  // the answer up to its last "[POINT:" marker, trimmed
  std::optional<PointTag> point;
};

// Cuts the answer at its last "[POINT:" marker. Never fails.
ParsedAnswer parse_point(std::string_view answer);

// The strict number syntax of the tag's coordinates, whole text: optional sign, then inf, infinity
// or nan in any case, or a decimal with optional exponent. Correctly rounded.
std::optional<double> parse_coordinate(std::string_view text);

}  // namespace brumeau::brain
