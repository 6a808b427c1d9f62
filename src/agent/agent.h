#pragma once
// The form-filling agent: lists, fills and presses the controls of the active window by running
// the embedded accessibility script under `timeout`.
#include <expected>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brumeau {

// One control of the active window, as the accessibility script reports it.
struct Element {
  std::string id;     // child-index path from the window, such as "2.0.5"
  std::string kind;   // "champ" for an editable field, else the control's role name
  std::string label;  // never empty for a button-like control
  std::string value;  // a field's text (its first 80 characters); empty for buttons

  bool operator==(const Element&) const = default;
};

// Every run of the script is stopped by `timeout` after this long (its own notation).
inline constexpr std::string_view SCRIPT_TIME_LIMIT = "2";

// The editable fields and button-like controls of the active window, in the script's order.
// Any failure gives an empty list.
std::vector<Element> list_elements();

// Runs the script with the given command and arguments. Returns its standard output, or the
// ready-to-show error text.
std::expected<std::string, std::string> run_accessibility_script(
    std::span<const std::string_view> args);
std::expected<std::string, std::string> run_accessibility_script(
    std::initializer_list<std::string_view> args);

// The same run with another time limit; tests use a short one.
std::expected<std::string, std::string> run_accessibility_script_within(
    std::string_view time_limit, std::span<const std::string_view> args);

// The same run with another interpreter too; tests use stand-ins found on PATH.
std::expected<std::string, std::string> run_accessibility_script_using(
    std::string_view interpreter, std::string_view time_limit,
    std::span<const std::string_view> args);

// The interpreter that runs the script: the one the build found with gi and the Atspi 2.0
// bindings, by its path (Debian's /usr/bin/python3), whatever python3 comes first on PATH; only
// when that one is gone, `python3` from PATH.
std::string script_interpreter();
// The same choice for the build's interpreter `built`.
std::string script_interpreter(const std::string& built);

// list_elements with another interpreter and time limit.
std::vector<Element> list_elements_using(std::string_view interpreter, std::string_view time_limit);

// Reads the "list" output strictly: one JSON object whose `elements` array holds the records.
// The error text is for diagnostics only.
std::expected<std::vector<Element>, std::string> parse_elements(std::string_view output);

// The names of the two records in the reader's error texts.
void describe_element(std::ostream& sink);
void describe_listing(std::ostream& sink);

}  // namespace brumeau
