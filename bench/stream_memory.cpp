// Memory while a long answer streams in: the peak growth of the resident memory (RSS) of the
// program and of its web process, from the Ask to the answer shown and recorded.
//
// Each stream runs in a fresh process of its own (this program started again with the stream's
// size), so that what one stream leaves in the allocator does not hide the next one's growth. In
// it: a virtual display with a private session bus, the real App with the real page, the real ask
// listener in its link loop, the stand-in extension answering Screenshot, and the scripted
// `claude`, which streams the answer in the given number of deltas before its result line. The
// peak is the kernel's high-water mark (VmHWM, reset just before the Ask through clear_refs), less
// the RSS at that moment; where the mark cannot be reset, the highest RSS sampled every few
// milliseconds. The run counts only when the page received the whole answer and the history holds
// it. The page also counts its animation frames from the first partial to the answer, to set
// beside the partials it took. Prints figures; asserts nothing.
//
// A stream's cost should grow no faster than its length: the default run interleaves rounds of
// 128 KiB in 8,000 deltas and of four times that, 512 KiB in 32,000 deltas, and prints the median
// time to the answer recorded and growth of each, and the ratios of the longer to the shorter
// (goal: both at most 5); then one stream of 2 MiB in 2,000 deltas.
//
// Usage: bench_stream_memory [rounds]            the streams above, 4 rounds unless told
//        bench_stream_memory <bytes> <deltas>    one stream
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "assistant/listeners.h"
#include "bench_support.h"
#include "brain/history.h"
#include "startup.h"
#include "support/display.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"

namespace brumeau::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where a stream run apart appends its time to the answer recorded and its growth.
constexpr const char* RESULT_FILE = "BRUMEAU_BENCH_STREAM_RESULT";

// One line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or nullopt.
std::optional<long> status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return std::nullopt;
}

// The web processes this process started (WebKit names them WebKitWebProcess, cut to 15).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& process : list_processes())
    if (process.parent() == getpid() && process.name.rfind("WebKitWebProces", 0) == 0)
      found.push_back(process.pid);
  return found;
}

// The peak of one process from a starting point on.
class Peak {
 public:
  explicit Peak(pid_t pid) : pid_(pid) {
    start_ = status_kb(pid, "VmRSS").value_or(0);
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    hwm_reset_ = clear.good() && status_kb(pid, "VmHWM").value_or(-1) <= start_ + 1024;
    sampled_ = start_;
  }
  void sample() { sampled_ = std::max(sampled_, status_kb(pid_, "VmRSS").value_or(0)); }
  // The growth in MB (10^6 bytes).
  double growth_mb() {
    sample();
    long peak = sampled_;
    if (hwm_reset_) peak = std::max(peak, status_kb(pid_, "VmHWM").value_or(0));
    return static_cast<double>(peak - start_) * 1024.0 / 1e6;
  }
  bool exact() const { return hwm_reset_; }

 private:
  pid_t pid_;
  long start_ = 0;
  long sampled_ = 0;
  bool hwm_reset_ = false;
};

// An ASCII answer of `bytes` bytes, words apart by single spaces, so that the pipeline's white
// space folding leaves it as it is.
std::string answer_text(size_t bytes) {
  static const char* const words[] = {"le",     "brumeau", "regarde", "ton",  "bureau",
                                      "clique", "sur",     "menu",    "puis", "valide"};
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) {
    if (!text.empty()) text += ' ';
    text += words[i % 10];
  }
  text.resize(bytes);
  if (text.back() == ' ') text.back() = 'x';
  return text;
}

constexpr const char* WATCH_PAGE = R"js(
(() => {
  const real = window.__brumeauEvent;
  const bench = {partials: 0, frames: 0, answer: -1};
  window.__bench = bench;
  const frame = () => {
    if (bench.answer >= 0) return;
    bench.frames += 1;
    requestAnimationFrame(frame);
  };
  window.__brumeauEvent = (name, payload) => {
    if (name === 'partial' && bench.partials++ === 0) requestAnimationFrame(frame);
    if (name === 'answer') bench.answer = String(payload.text ?? '').length;
    real(name, payload);
  };
  return true;
})()
)js";

int one_stream(size_t bytes, int deltas) {
  auto& session = test::display_session();
  const std::string text = answer_text(bytes);
  ScriptedQuestion question({text});
  test::ScopedEnv pieces("FAKE_CLAUDE_PIECES", std::to_string(deltas));
  const auto& claude = question.claude;
  const auto& shot = question.shot;

  test::ShellExtension extension(session.bus);
  extension.set_method("Screenshot", "", "siiiiii", test::screenshot_method_code(shot));
  test::WindowHarness harness(build_app_context());
  if (!harness.wait_loaded() ||
      !harness.wait_for_js("typeof window.__brumeauEvent === 'function'", 30s) ||
      harness.evaluate(WATCH_PAGE) != webshell::Json(true)) {
    std::fprintf(stderr, "stream: the page did not load\n");
    return 1;
  }
  test::LinkThread link(harness.app(), listen_ask);
  if (!test::wait_for_match_rule(session.bus, "member='Ask'")) {
    std::fprintf(stderr, "stream: the ask listener did not come up\n");
    return 1;
  }
  // Let the page settle after its load before the starting point is taken.
  test::run_for(1s);
  auto webs = web_processes();
  if (webs.empty()) {
    std::fprintf(stderr, "stream: no web process found\n");
    return 1;
  }
  Peak program(getpid());
  std::vector<Peak> web;
  for (pid_t pid : webs) web.emplace_back(pid);

  const auto start = Clock::now();
  extension.emit("Ask", "s", {g_variant_new_string("raconte")});
  auto recorded = [&] {
    for (auto& peak : web) peak.sample();
    program.sample();
    auto saved = brain::parse_conversations(test::read_file(claude.history_file()));
    return saved && !saved->empty() && !saved->back().exchanges.empty() &&
           saved->back().exchanges.back().answer == text;
  };
  bool in_history = test::run_until(recorded, 900s);
  const double recorded_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::optional<webshell::Json> seen;
  if (in_history) {
    // The page may still be working through what was queued for it: poll without a short limit.
    test::run_until(
        [&] {
          program.sample();
          for (auto& peak : web) peak.sample();
          auto got = harness.evaluate("window.__bench", "overlay", 300s);
          if (got && (*got)["answer"] == static_cast<long>(text.size())) seen = *got;
          return seen.has_value() || !got;
        },
        900s);
  }
  const double shown_s = std::chrono::duration<double>(Clock::now() - start).count();

  double web_mb = 0;
  bool exact = program.exact();
  for (auto& peak : web) {
    web_mb += peak.growth_mb();
    exact = exact && peak.exact();
  }
  const double program_mb = program.growth_mb();
  std::printf("%zu bytes in %d deltas\n", bytes, deltas);
  std::printf("  peak RSS growth    program %.0f MB, web process %.0f MB, together %.0f MB%s\n",
              program_mb, web_mb, program_mb + web_mb,
              exact ? "" : " (sampled: the high-water mark could not be reset)");
  std::printf("  answer recorded    %s after %.1f s\n", in_history ? "yes" : "NO (timed out)",
              recorded_s);
  if (seen) {
    std::printf(
        "  answer shown       yes after %.1f s; the page took %d of the %d partials in %d of its "
        "frames\n",
        shown_s, (*seen)["partials"].get<int>(), deltas, (*seen)["frames"].get<int>());
  } else {
    std::printf("  answer shown       NO\n");
  }
  std::fflush(stdout);
  if (const char* out = std::getenv(RESULT_FILE); out != nullptr && in_history && seen) {
    std::ofstream(out, std::ios::app) << recorded_s << ' ' << program_mb + web_mb << '\n';
  }
  return in_history && seen ? 0 : 1;
}

// Runs this program again for one stream.
int run_apart(const char* self, size_t bytes, int deltas) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    std::string b = std::to_string(bytes), d = std::to_string(deltas);
    execl(self, self, b.c_str(), d.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Figures {
  double recorded_s = 0;
  double growth_mb = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// One stream run apart, with the figures it leaves in the result file.
std::optional<Figures> run_measured(const std::string& results, size_t bytes, int deltas) {
  std::filesystem::remove(results);
  if (run_apart("/proc/self/exe", bytes, deltas) != 0) return std::nullopt;
  Figures figures;
  std::ifstream in(results);
  if (!(in >> figures.recorded_s >> figures.growth_mb)) return std::nullopt;
  return figures;
}

int compare_lengths(int rounds) {
  constexpr size_t SHORT_BYTES = 128 * 1024;
  constexpr int SHORT_DELTAS = 8000;
  test::TempDir dir;
  const std::string results = (dir.path() / "result").string();
  setenv(RESULT_FILE, results.c_str(), 1);
  std::vector<double> time[2], growth[2];
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int longer = 0; longer < 2; ++longer) {
      const int factor = longer ? 4 : 1;
      auto figures = run_measured(results, SHORT_BYTES * factor, SHORT_DELTAS * factor);
      if (!figures) {
        failed = 1;
        continue;
      }
      time[longer].push_back(figures->recorded_s);
      growth[longer].push_back(figures->growth_mb);
    }
  }
  unsetenv(RESULT_FILE);
  const double t0 = median(time[0]), t1 = median(time[1]);
  const double g0 = median(growth[0]), g1 = median(growth[1]);
  std::printf("\nmedians of %d rounds\n", rounds);
  std::printf("  128 KiB in 8,000 deltas    recorded after %.2f s, growth %.0f MB\n", t0, g0);
  std::printf("  512 KiB in 32,000 deltas   recorded after %.2f s, growth %.0f MB\n", t1, g1);
  std::printf(
      "  four times the stream      x%.1f the time, x%.1f the growth (goal: at most x5 "
      "each)\n\n",
      t0 > 0 ? t1 / t0 : 0.0, g0 > 0 ? g1 / g0 : 0.0);
  std::fflush(stdout);
  return failed;
}

template <typename T>
bool number(const char* arg, T& out) {
  auto [end, ec] = std::from_chars(arg, arg + std::char_traits<char>::length(arg), out);
  return ec == std::errc{} && *end == '\0';
}

}  // namespace
}  // namespace brumeau::bench

int main(int argc, char** argv) {
  using namespace brumeau::bench;
  int rounds = 4;
  if (argc == 1 || (argc == 2 && number(argv[1], rounds) && rounds > 0)) {
    int failed = compare_lengths(rounds);
    failed |= run_apart("/proc/self/exe", 2 * 1024 * 1024, 2000);
    std::printf("goal: under 100 MB together for 128 KiB in 8,000 deltas\n");
    return failed;
  }
  size_t bytes = 0;
  int deltas = 0;
  if (argc != 3 || !number(argv[1], bytes) || !number(argv[2], deltas) || bytes < 1 || deltas < 1 ||
      static_cast<size_t>(deltas) > bytes) {
    std::fprintf(stderr, "usage: bench_stream_memory [rounds | <bytes> <deltas>]\n");
    return 2;
  }
  return one_stream(bytes, deltas);
}
