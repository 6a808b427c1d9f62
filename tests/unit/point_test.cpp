/*
 * Checks `parse_point` and `parse_coordinate`. One parameterised test runs a table of model
 * answers. It compares the text left once the last point tag and everything after it are cut, plus
 * the coordinates and label read from that tag. The cases cover trimming of ASCII and Unicode
 * spaces, unclosed tags and extra fields. They also cover number forms such as exponents, signed
 * infinity and NaN words, overflow, underflow and correctly rounded halfway values. Two plain
 * tests fix the syntax a lone coordinate refuses and the limits of the double range.
 */
#include "brain/point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brumeau::brain {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// One row of the table. `x`, `y` and `label` have defaults, so a case without a point gives only
// the answer, the text and false.
struct PointCase {
  const char* answer;
  const char* text;
  bool has_point;
  double x = 0;
  double y = 0;
  const char* label = "";
};

class ParsePoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(ParsePoint, CutsTextAndReadsTag) {
  const PointCase& c = GetParam();
  ParsedAnswer parsed = parse_point(c.answer);
  EXPECT_EQ(parsed.text, c.text);
  // ASSERT rather than EXPECT, so that the dereferences below never reach an empty optional.
  ASSERT_EQ(parsed.point.has_value(), c.has_point);
  if (!c.has_point) return;
  // NaN is unequal to itself, so EXPECT_EQ could never pass; the NaN case is checked by kind
  // instead.
  if (std::isnan(c.x)) {
    EXPECT_TRUE(std::isnan(parsed.point->x));
  } else {
    EXPECT_EQ(parsed.point->x, c.x);
    // -0.0 == 0.0 is true, so only the sign bit tells the "-0" case apart from a plain zero.
    EXPECT_EQ(std::signbit(parsed.point->x), std::signbit(c.x));
  }
  EXPECT_EQ(parsed.point->y, c.y);
  EXPECT_EQ(parsed.point->label, c.label);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Answers, ParsePoint,
    ::testing::Values(
        PointCase{"Clique sur le menu système. [POINT:1220,12:menu système]",
                  "Clique sur le menu système.", true, 1220, 12, "menu système"},
        PointCase{"C'est le squelette des pages web. [POINT:none]",
                  "C'est le squelette des pages web.", false},
        PointCase{"Regarde [POINT:ici]", "Regarde", false},
        PointCase{"A [POINT:1,2:x] B", "A", true, 1, 2, "x"},
        PointCase{"[POINT:1,2:a] puis [POINT:3,4:b]", "[POINT:1,2:a] puis", true, 3, 4, "b"},
        PointCase{"[POINT: 12 , 34 : bouton ]", "", true, 12, 34, " bouton "},
        PointCase{"[POINT:12,34]", "", true, 12, 34, ""},
        PointCase{"[POINT:12,34:a:b]", "", true, 12, 34, "a"},
        PointCase{"[POINT:12,34:]", "", true, 12, 34, ""},
        PointCase{"[POINT:12,34:a, b c]", "", true, 12, 34, "a, b c"},
        PointCase{"[POINT:12,34,56:a]", "", false}, PointCase{"[POINT:12px,34:a]", "", false},
        PointCase{"[POINT:1.5e2,-3:a]", "", true, 150, -3, "a"},
        PointCase{"[POINT:-0.5,+7:a]", "", true, -0.5, 7, "a"},
        PointCase{"voir [POINT:1,2:abc", "voir", true, 1, 2, "abc"},
        PointCase{"[POINT:1,2:a]b]", "", true, 1, 2, "a"},
        PointCase{"  [point:1,2:a]  ", "[point:1,2:a]", false}, PointCase{"", "", false},
        PointCase{" \t\n\u00A0\u3000", "", false},
        PointCase{"\u2003Bonjour\u205F\u0085 [POINT:1,2:a]", "Bonjour", true, 1, 2, "a"},
        // Unicode spaces around the numbers are trimmed too.
        PointCase{"[POINT:\u00A01\u2009,\u30002\u202F:a]", "", true, 1, 2, "a"},
        // Words in any case, with a sign; no range check on the values.
        PointCase{"[POINT:-INF,Infinity:a]", "", true, -INF, INF, "a"},
        PointCase{"[POINT:nAn,1:a]", "", true, NaN, 1, "a"},
        PointCase{"[POINT:-0,12.:a]", "", true, -0.0, 12, "a"},
        PointCase{"[POINT:.5,5E+1:a]", "", true, 0.5, 50, "a"},
        PointCase{"[POINT:1e400,1e-400:a]", "", true, INF, 0, "a"},
        PointCase{"[POINT:-1e99999999999999999999,0.0000001e-99999999999:a]", "", true, -INF, 0,
                  "a"},
        // Correct rounding: the halfway case between 1 and the next double rounds to even, and a
        // digit far past it tips it up.
        PointCase{"[POINT:1.00000000000000011102230246251565404236316680908203125,"
                  "1.000000000000000111022302462515654042363166809082031251:a]",
                  "", true, 1.0, 1.0000000000000002, "a"}));

// " 1" and "1 " are refused here, while spaces inside a tag are accepted, so the trimming happens
// before this function is called.
TEST(ParseCoordinate, RejectsEverythingOutsideTheSyntax) {
  for (const char* text : {"",       "+",     "-",    ".",     "e5",  "1e",  "1e+",   "1.2.3",
                           "1 2",    "1,000", "0x10", "12px",  "++1", "+-1", "infin", "nana",
                           "nan(1)", "1_000", "١٢",   "1e5.0", " 1",  "1 "}) {
    EXPECT_FALSE(parse_coordinate(text).has_value()) << '"' << text << '"';
  }
}

TEST(ParseCoordinate, SmallestNumbersKeepTheirValue) {
  EXPECT_EQ(parse_coordinate("4.9406564584124654e-324"), std::numeric_limits<double>::denorm_min());
  // denorm_min is about 4.94e-324, so 2e-324 is below half of it and rounds down to zero.
  EXPECT_EQ(parse_coordinate("2e-324"), 0.0);
  EXPECT_EQ(parse_coordinate("1.7976931348623157e308"), std::numeric_limits<double>::max());
  // 1.8e308 lies past the largest double, about 1.797e308, so it overflows to infinity rather than
  // being refused.
  EXPECT_EQ(parse_coordinate("1.8e308"), INF);
}

}  // namespace
}  // namespace brumeau::brain
