/*
 * Turns the overlay page's command calls into typed requests. dispatch_ipc_command matches the
 * name and reads its arguments through read_point or read_follow_up, which rely on find and
 * as_i32. It then either rejects the call with the first argument error text, or acts on it:
 * forwarding a Place or FollowUp to the bridge, running the monitor query on a blocking thread, or
 * answering the power-saver state. Absent and null optional arguments are treated alike.
 */
#include "shell_bridge/commands.h"

#include <cstdint>
#include <limits>

#include "power.h"
#include "shell_bridge/bridge.h"
#include "shell_bridge/capture.h"

namespace brumeau {

namespace {

using webshell::Json;

template <typename T>
using Read = std::expected<T, std::string>;

// How a JSON value is named in an argument error, after "invalid type: ".
std::string describe(const Json& value) {
  // Matches the wording of the argument errors. True gives boolean `true`, and the string hi gives
  // string "hi" because dump keeps its quotes. Any array or object is named without its contents.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// A JSON integer in the signed 32-bit range; `detail` is the reason otherwise.
Read<std::int32_t> as_i32(const Json& value) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  // Unsigned is tested first and read as uint64, so a large value is bounded without a signed
  // cast. 3000000000 fails the bound and yields "invalid value: integer `3000000000`, expected
  // i32", while 1.5 takes the else branch as an invalid type.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(high)) return static_cast<std::int32_t>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= low && v <= high) return static_cast<std::int32_t>(v);
  } else {
    return std::unexpected("invalid type: " + describe(value) + ", expected i32");
  }
  return std::unexpected("invalid value: integer `" + value.dump() + "`, expected i32");
}

const Json* find(const Json& args, const char* key) {
  // Arguments that are not an object, null included, have no keys, so each required key then
  // reports as missing rather than as a type error.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Read<std::int32_t> required_i32(const std::string& command, const Json& args, const char* key) {
  const Json* value = find(args, key);
  if (value == nullptr) return std::unexpected(webshell::missing_argument_text(command, key));
  auto number = as_i32(*value);
  if (!number)
    return std::unexpected(webshell::invalid_argument_text(command, key, number.error()));
  return number;
}

struct Point {
  std::int32_t x;
  std::int32_t y;
};

Read<Point> read_point(const std::string& command, const Json& args) {
  // x is read first; when both are bad, only x's error reaches the page.
  auto x = required_i32(command, args, "x");
  if (!x) return std::unexpected(x.error());
  auto y = required_i32(command, args, "y");
  if (!y) return std::unexpected(y.error());
  return Point{*x, *y};
}

Read<FollowUp> read_follow_up(const std::string& command, const Json& args) {
  std::optional<Point> at;
  // Each of the three keys is checked even when at is absent, so a mistyped confirm fails the call
  // on its own.
  if (const Json* value = find(args, "at"); value != nullptr && !value->is_null()) {
    auto invalid = [&](const std::string& detail) {
      return std::unexpected(webshell::invalid_argument_text(command, "at", detail));
    };
    if (!value->is_array())
      return invalid("invalid type: " + describe(*value) + ", expected an array of two integers");
    // For example, [5] gives "invalid length 1, expected an array of two integers".
    if (value->size() != 2) {
      return invalid("invalid length " + std::to_string(value->size()) +
                     ", expected an array of two integers");
    }
    auto x = as_i32((*value)[0]);
    if (!x) return invalid(x.error());
    auto y = as_i32((*value)[1]);
    if (!y) return invalid(y.error());
    at = Point{*x, *y};
  }
  std::string label;
  if (const Json* value = find(args, "confirm"); value != nullptr && !value->is_null()) {
    if (!value->is_string()) {
      return std::unexpected(webshell::invalid_argument_text(
          command, "confirm", "invalid type: " + describe(*value) + ", expected a string"));
    }
    label = value->get<std::string>();
  }
  std::optional<std::uint64_t> consent;
  if (const Json* value = find(args, "consent"); value != nullptr && !value->is_null()) {
    // Only a value the JSON type reports as an unsigned integer passes; any other kind, such as a
    // string, is an invalid type.
    if (!value->is_number_unsigned()) {
      return std::unexpected(webshell::invalid_argument_text(
          command, "consent",
          "invalid type: " + describe(*value) + ", expected an unsigned integer"));
    }
    consent = value->get<std::uint64_t>();
  }
  // Without a point, the consent read above is dropped along with the label.
  if (!at) return FollowUp{};  // hides the field; the label has no use then
  return FollowUp{FollowUpTarget{at->x, at->y, std::move(label), consent}};
}

}  // namespace

bool dispatch_ipc_command(webshell::Shell& shell, const webshell::CommandCallPtr& call) {
  const std::string& name = call->name();
  if (name == "place") {
    auto point = read_point(name, call->args());
    // Argument errors are answered by rejecting the call, and the command still counts as handled.
    if (!point) {
      call->reject(Json(point.error()));
      return true;
    }
    send_bridge_request(Place{point->x, point->y});
    call->resolve(nullptr);
    return true;
  }
  if (name == "follow_up") {
    auto request = read_follow_up(name, call->args());
    if (!request) {
      call->reject(Json(request.error()));
      return true;
    }
    send_bridge_request(std::move(*request));
    call->resolve(nullptr);
    return true;
  }
  if (name == "monitor_at") {
    auto point = read_point(name, call->args());
    if (!point) {
      call->reject(Json(point.error()));
      return true;
    }
    // The query blocks on D-Bus: never on the thread that delivers the page's calls.
    shell.spawn_blocking([call, point = *point] {
      // Runs on the blocking thread after dispatch has already returned true, which is why call
      // and point were copied into the closure.
      auto geometry = query_monitor_at(point.x, point.y);
      if (geometry) {
        call->resolve(
            Json::array({(*geometry)[0], (*geometry)[1], (*geometry)[2], (*geometry)[3]}));
      } else {
        call->reject(Json(geometry.error()));
      }
    });
    return true;
  }
  if (name == "power_saver") {
    // Any arguments given are ignored; the answer is a bare boolean.
    call->resolve(Json(power_saving_in_effect()));
    return true;
  }
  return false;
}

}  // namespace brumeau
