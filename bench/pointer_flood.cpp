// Pointer flood: how many pointer moves reach the page, and how late, when the extension sends
// far more of them than the ghost needs.
//
// Under a virtual display with a private session bus, this program owns the extension's bus name
// itself and sends PointerMoved at a fixed rate (1,000 a second for 10 s unless told otherwise)
// into the real pointer listener, running in its link loop, and the real App with a small page.
// Each move carries its sequence number; the sender notes the wall-clock time of each one, and
// the page notes the wall-clock time its `pointer` handler saw it (Date.now(): the page's clocks
// count whole milliseconds, so each delay is taken at the middle of its millisecond, ±0.5 ms). At
// the end it prints how many of the moves sent the page received, and the median and
// 99th-percentile delay from sending to the page handler. It prints figures and asserts nothing.
//
// Usage: bench_pointer_flood [moves per second] [seconds]
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell_bridge/link.h"
#include "shell_bridge/listeners.h"
#include "shell_interface_xml.h"
#include "support/display.h"
#include "support/name_owner.h"

namespace brumeau::bench {
namespace {

using namespace std::chrono_literals;
using test::WindowHarness;

// The page counts every `pointer` event and keeps, for each sequence number, the wall-clock
// time in whole milliseconds its handler ran. The first event (the answer to GetPointer, at -1) is
// only a sign that the link is up.
constexpr const char* PAGE = R"html(
<script type="module">
import {listen} from '/ipc.js';
const seq = [];
const at = [];
let linked = false;
listen('pointer', (e) => {
  const t = Date.now();
  const x = e.payload[0];
  if (x < 0) { linked = true; return; }
  seq.push(x);
  at.push(t);
});
window.bench = {
  get linked() { return linked; },
  get count() { return seq.length; },
  seq,
  at,
  now() { return Date.now(); },
  // The smallest step the page clock shows, over at most 20 ms of spinning.
  resolution() {
    let best = Infinity;
    const end = Date.now() + 20;
    let last = Date.now();
    for (let i = 0; i < 1e7; i++) {
      const t = Date.now();
      if (t !== last) { best = Math.min(best, t - last); last = t; }
      if (t > end) break;
    }
    return best;
  },
};
</script>
)html";

// The extension as far as the pointer listener sees it: its bus name and interface, with GetPointer
// answering (-1, -1) and the other methods unknown; PointerMoved is the benchmark's. Method calls
// are answered on the main context, which the main thread iterates; signals may be sent from any
// thread.
std::expected<std::unique_ptr<test::NameOwner>, std::string> stand_in_for_extension(
    const std::string& address) {
  return test::NameOwner::start(
      address, SHELL_NAME, SHELL_PATH, SHELL_INTERFACE_XML,
      [](const char* method, GVariant*, GDBusMethodInvocation* invocation) {
        if (std::string_view(method) == "GetPointer") {
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(ii)", -1, -1));
        } else {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
      });
}

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int parse_arg(const char* text, int low, int high, int fallback) {
  if (text == nullptr) return fallback;
  int value = 0;
  auto [end, ec] = std::from_chars(text, text + std::char_traits<char>::length(text), value);
  if (ec != std::errc{} || *end != '\0' || value < low || value > high) return -1;
  return value;
}

int run(int rate, int seconds) {
  const int total = rate * seconds;
  auto& session = test::display_session();

  WindowHarness harness(test::test_page_config(PAGE));
  if (!harness.wait_loaded() || !harness.wait_for_js("window.bench !== undefined", 10s)) {
    std::fprintf(stderr, "pointer-flood: the page did not load\n");
    return 1;
  }

  auto source = stand_in_for_extension(session.bus.address());
  if (!source) {
    std::fprintf(stderr, "pointer-flood: cannot stand in for the extension: %s\n",
                 source.error().c_str());
    return 1;
  }

  std::jthread link([&](std::stop_token stop) {
    run_shell_link_until(harness.app(), listen_pointer, 100ms, stop);
  });
  // The listener asks for the position once it is subscribed, so its answer reaching the page
  // means that every move sent from now on is heard.
  if (!harness.wait_for_js("window.bench.linked", 20s)) {
    std::fprintf(stderr, "pointer-flood: the pointer listener did not come up\n");
    return 1;
  }

  // Both sides stamp with the wall clock; a reading of the page's, to show it agrees with ours.
  double before = wall_ms();
  auto page_now = harness.evaluate("window.bench.now()");
  double after = wall_ms();
  auto resolution = harness.evaluate("window.bench.resolution()");

  std::vector<double> sent_at(static_cast<size_t>(total), 0.0);
  std::atomic<bool> flood_done = false;
  std::atomic<int> emit_failures = 0;
  double flood_start = 0, flood_end = 0;
  std::thread flood([&] {
    auto start = std::chrono::steady_clock::now();
    auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    flood_start = wall_ms();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + i * period);
      sent_at[static_cast<size_t>(i)] = wall_ms();
      if (!(*source)->emit("PointerMoved", g_variant_new("(ii)", i, i))) emit_failures.fetch_add(1);
    }
    (*source)->flush();
    flood_end = wall_ms();
    flood_done = true;
  });

  // The main loop carries the events to the page while the flood runs; nothing else asks the
  // page anything until it is over.
  auto flood_limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + 30s;
  while (!flood_done && std::chrono::steady_clock::now() < flood_limit) test::run_for(50ms);
  flood.join();

  // Then the stragglers: until all arrived, or nothing more came for a second (at most 30 s).
  long received = 0;
  auto drain_limit = std::chrono::steady_clock::now() + 30s;
  auto last_progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < drain_limit) {
    auto count = harness.evaluate("window.bench.count");
    long now_count = count && count->is_number_integer() ? count->get<long>() : received;
    if (now_count != received) last_progress = std::chrono::steady_clock::now();
    received = now_count;
    if (received >= total || std::chrono::steady_clock::now() - last_progress > 1s) break;
    test::run_for(100ms);
  }

  auto seqs = harness.evaluate("window.bench.seq", "overlay", 30s);
  auto times = harness.evaluate("window.bench.at", "overlay", 30s);
  link.request_stop();
  link.join();
  if (!seqs || !times || !seqs->is_array() || !times->is_array() || seqs->size() != times->size()) {
    std::fprintf(stderr, "pointer-flood: cannot read what the page received\n");
    return 1;
  }

  std::vector<bool> seen(static_cast<size_t>(total), false);
  std::vector<double> delays;
  size_t out_of_range = 0, repeated = 0;
  for (size_t k = 0; k < seqs->size(); ++k) {
    long s = (*seqs)[k].is_number_integer() ? (*seqs)[k].get<long>() : -1;
    if (s < 0 || s >= total) {
      ++out_of_range;
      continue;
    }
    if (seen[static_cast<size_t>(s)]) {
      ++repeated;
      continue;
    }
    seen[static_cast<size_t>(s)] = true;
    delays.push_back((*times)[k].get<double>() + 0.5 - sent_at[static_cast<size_t>(s)]);
  }
  std::sort(delays.begin(), delays.end());

  std::printf("pointer flood: %d PointerMoved at %d/s for %d s\n", total, rate, seconds);
  std::printf(
      "  sent in            %.3f s (%.0f/s)%s\n", (flood_end - flood_start) / 1000.0,
      total / ((flood_end - flood_start) / 1000.0),
      emit_failures ? (" — " + std::to_string(emit_failures.load()) + " not sent").c_str() : "");
  std::printf("  page received      %zu of %d (%.2f %%)\n", delays.size(), total,
              100.0 * static_cast<double>(delays.size()) / total);
  if (repeated || out_of_range) {
    std::printf("  also received      %zu repeated, %zu unknown\n", repeated, out_of_range);
  }
  if (!delays.empty()) {
    std::printf("  delay median       %.1f ms\n", percentile(delays, 50));
    std::printf("  delay p99          %.1f ms\n", percentile(delays, 99));
    std::printf("  delay min / max    %.1f / %.1f ms\n", delays.front(), delays.back());
  }
  if (resolution && resolution->is_number()) {
    std::printf("  page clock step    %g ms (delays ±%g ms)\n", resolution->get<double>(),
                resolution->get<double>() / 2);
  }
  if (page_now && page_now->is_number()) {
    double p = page_now->get<double>() + 0.5;
    std::printf("  page clock offset  %.1f .. %.1f ms (page minus ours, one reading)\n", p - after,
                p - before);
  }
  return 0;
}

}  // namespace
}  // namespace brumeau::bench

int main(int argc, char** argv) {
  int rate = brumeau::bench::parse_arg(argc > 1 ? argv[1] : nullptr, 1, 10'000, 1000);
  int seconds = brumeau::bench::parse_arg(argc > 2 ? argv[2] : nullptr, 1, 600, 10);
  if (rate < 0 || seconds < 0 || argc > 3) {
    std::fprintf(stderr,
                 "usage: bench_pointer_flood [moves per second 1..10000] [seconds 1..600]\n");
    return 2;
  }
  return brumeau::bench::run(rate, seconds);
}
