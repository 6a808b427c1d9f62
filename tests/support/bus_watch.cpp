/*
 * Records the extension's bus traffic by running dbus-monitor into a log file, then answers each
 * query by reading and parsing that whole log again, so results reflect whatever the monitor has
 * written so far. flush() makes that dependable by sending a numbered marker signal and waiting
 * until the parsed log shows it.
 */
#include "support/bus_watch.h"

#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/desktop.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau::test {

namespace {

constexpr const char* MARK_MEMBER = "TestWatchMark";

}  // namespace

BusWatch::BusWatch(const std::string& address, const std::filesystem::path& log) : log_(log) {
  // The address and log path reach the inner shell as $0 and $1 rather than being spliced into its
  // text, so spaces or quotes in them are never parsed by it.
  auto started = Child::spawn(quiet_helper(
      {"sh", "-c",
       "exec dbus-monitor --address \"$0\" \"interface='org.corvane.Brumeau'\" > \"$1\"", address,
       log.string()}));
  if (!started) throw std::runtime_error("cannot start dbus-monitor");
  monitor_.emplace(std::move(*started));
}

BusWatch::~BusWatch() {
  if (!monitor_) return;
  monitor_->kill(SIGTERM);
  (void)monitor_->wait();
}

std::vector<BusWatch::Message> BusWatch::messages() const {
  std::vector<Message> out;
  std::istringstream in(read_file(log_));
  std::string line;
  auto field = [&](const std::string& name) {
    // For " sender=:1.42 -> ..." this gives ":1.42": the value starts past the space and '=' and
    // ends at the next space or ';', or at the line's end when neither follows.
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    return line.substr(at, line.find_first_of(" ;", at) - at);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("method call ") || line.starts_with("signal ")) {
      auto at = line.find("member=");
      out.push_back({line.starts_with("signal") ? "signal" : "method call",
                     at == std::string::npos ? "" : line.substr(at + 7),
                     field("sender"),
                     {}});
    } else if (!out.empty() && line.starts_with("   ")) {
      // Indented argument lines belong to the latest header and lose their leading spaces;
      // indented lines before any header are dropped.
      out.back().args.push_back(line.substr(line.find_first_not_of(' ')));
    }
  }
  return out;
}

size_t BusWatch::count(const std::string& member) const {
  size_t n = 0;
  for (const auto& m : messages()) n += m.member == member;
  return n;
}

size_t BusWatch::follow_ups(const std::string& label) const {
  size_t n = 0;
  // A match needs exactly three arguments with the third, as printed, equal to the JSON-quoted
  // label, e.g. label ok matches string "ok".
  for (const auto& m : messages())
    n += m.member == "FollowUp" && m.args.size() == 3 &&
         m.args[2] == "string " + nlohmann::json(label).dump();
  return n;
}

std::vector<std::string> BusWatch::senders(const std::string& member, size_t from) const {
  std::vector<std::string> found;
  size_t seen = 0;
  for (const auto& m : messages()) {
    // With from 2, the first two matching messages are skipped; the later senders are kept once
    // each, in the order first seen.
    if (m.member != member || seen++ < from) continue;
    if (std::find(found.begin(), found.end(), m.sender) == found.end()) found.push_back(m.sender);
  }
  return found;
}

bool BusWatch::flush(GDBusConnection* connection, std::chrono::milliseconds limit) {
  // Each flush waits for its own number, so a marker left in the log by an earlier flush never
  // counts.
  const std::string mark = std::to_string(++marks_);
  const std::string printed = "string \"" + mark + "\"";
  auto seen = [&] {
    for (const auto& m : messages())
      if (m.member == MARK_MEMBER && m.args == std::vector<std::string>{printed}) return true;
    return false;
  };
  // Sent again and again: a monitor that is still starting misses the first ones.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (!g_dbus_connection_emit_signal(connection, nullptr, "/org/corvane/Brumeau/TestWatch",
                                       "org.corvane.Brumeau", MARK_MEMBER,
                                       g_variant_new("(s)", mark.c_str()), nullptr) ||
        !g_dbus_connection_flush_sync(connection, nullptr, nullptr))
      return false;
    if (wait_until(seen, std::chrono::milliseconds(200))) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace brumeau::test
