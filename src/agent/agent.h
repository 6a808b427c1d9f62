#pragma once
// The form-filling agent: lists the controls of the active window, and fills and presses them in
// the window they were listed in, by running the embedded accessibility script under `timeout`.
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

// What one listing found: the active window's elements, and what finds that window again.
struct WindowListing {
  WindowListing() = default;
  // A listing of these elements from no known window: no action can land anywhere.
  WindowListing(std::vector<Element> listed) : elements(std::move(listed)) {}  // NOLINT
  std::vector<Element> elements;
  // The script's own record of the window and of what each id stood for in it, handed back to
  // "set" and "press" so that they act there and only on those elements; empty when nothing was
  // listed.
  std::string target;
};

// How the script's notes open when the listed window is gone, or can no longer be told apart from
// another: no later action of the same answer can land either.
inline constexpr std::string_view WINDOW_GONE_NOTE = "la fenêtre ";
inline constexpr std::string_view WINDOW_UNCLEAR_NOTE = "je ne distingue plus la fenêtre ";
inline constexpr std::string_view WINDOW_UNKNOWN_NOTE = "je ne sais pas dans quelle fenêtre agir";
bool window_lost(std::string_view note);

// Every run of the script is stopped by `timeout` after this long (its own notation).
inline constexpr std::string_view SCRIPT_TIME_LIMIT = "2";

// The editable fields and button-like controls of the active window, in the script's order.
// Any failure gives an empty list.
std::vector<Element> list_elements();
// The same listing with its window's target.
WindowListing list_window();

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
WindowListing list_window_using(std::string_view interpreter, std::string_view time_limit);

// Reads the "list" output strictly: one JSON object whose `elements` array holds the records.
// The error text is for diagnostics only.
std::expected<std::vector<Element>, std::string> parse_elements(std::string_view output);
// The same reading with the listing's `target`, a string when present.
std::expected<WindowListing, std::string> parse_listing(std::string_view output);

// The names of the two records in the reader's error texts.
void describe_element(std::ostream& sink);
void describe_listing(std::ostream& sink);

}  // namespace brumeau
