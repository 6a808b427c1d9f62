#include "brain/point.h"

namespace brumeau::brain {

ParsedAnswer parse_point(std::string_view answer) { return {std::string(answer), std::nullopt}; }
std::string_view trim_white_space(std::string_view text) { return text; }
std::optional<double> parse_coordinate(std::string_view) { return std::nullopt; }

}  // namespace brumeau::brain
