// Model access against a real loopback HTTP server and a real child process (the fake claude).
#include "brain/model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/http_server.h"
#include "support/temp.h"
#include "util/process.h"
#include "util/syserr.h"

namespace brumeau::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::LoopbackServer;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Every install helper links to this one program, and each test steers it only through the
// FAKE_CLAUDE_* variables: the fixture sets or clears them, and script() and the tests' own
// ScopedEnv objects change them.
const std::string FAKE_CLAUDE = BRUMEAU_FAKES_DIR "/claude";

// Splits the records the fake writes, whose fields are separated by NUL bytes. Empty fields are
// kept, and the result always has at least one element: "a\0b" gives {"a", "b"}, "a\0b\0" gives
// {"a", "b", ""} and "" gives {""}.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each NUL found closes the field that began at `start`, and the next search starts just past
  // it.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  // The text after the last NUL is pushed even when it is empty. This is why a trailing separator
  // would show up as one extra, empty field.
  out.push_back(text.substr(start));
  return out;
}

// Wall-clock milliseconds, on the same scale as the "last" stamp that history() writes. Tests
// subtract 300'000 or 400'000 from it to make a conversation five or more minutes old.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A HOME, a TMPDIR, a PATH folder and a record folder of the test's own, with the fake program
// under $HOME/.local/bin unless a test says otherwise.
class ModelTest : public ::testing::Test {
 protected:
  // Each ScopedEnv sets its variable, or clears it when given nullopt, for the life of the
  // fixture. PATH holds only bin_, so a claude found through PATH can only be the link that
  // install_on_path makes. The two ANTHROPIC secrets are set so that a test can check they never
  // reach the child. BRUMEAU_TEST_KEPT is set so it can check that other variables do.
  ModelTest()
      : home_(dir_.path() / "home"),
        tmp_(dir_.path() / "tmp"),
        bin_(dir_.path() / "bin"),
        record_(dir_.path() / "record"),
        env_home_("HOME", home_.string()),
        env_tmp_("TMPDIR", tmp_.string()),
        env_path_("PATH", bin_.string()),
        env_record_("FAKE_CLAUDE_RECORD", record_.string()),
        env_stdout_("FAKE_CLAUDE_STDOUT", std::nullopt),
        env_stderr_("FAKE_CLAUDE_STDERR", std::nullopt),
        env_fill_("FAKE_CLAUDE_STDERR_FILL", std::nullopt),
        env_dev_("BRUMEAU_DEV", std::nullopt),
        env_url_("BRUMEAU_BACKEND_URL", std::nullopt),
        env_key_("ANTHROPIC_API_KEY", "sk-secret"),
        env_auth_("ANTHROPIC_AUTH_TOKEN", "auth-secret"),
        env_kept_("BRUMEAU_TEST_KEPT", "kept") {
    // CONVERSATIONS lives outside the fixture. Resetting it here and again in the destructor keeps
    // history loaded by one test from being seen by the next.
    for (const auto& d : {home_, tmp_, bin_, record_}) fs::create_directories(d);
    CONVERSATIONS.reset();
  }
  ~ModelTest() override { CONVERSATIONS.reset(); }

  // The first place the program is looked for, under the test's own HOME.
  fs::path local_claude() const { return home_ / ".local/bin/claude"; }
  void install_local() {
    fs::create_directories(local_claude().parent_path());
    // A symbolic link rather than a copy. The fake records the path it was started by, so argv[0]
    // is this link and not FAKE_CLAUDE.
    fs::create_symlink(FAKE_CLAUDE, local_claude());
  }
  // The PATH fallback, found only when nothing sits at local_claude().
  void install_on_path() { fs::create_symlink(FAKE_CLAUDE, bin_ / "claude"); }

  // What the fake writes to its standard output and error.
  void script(std::string_view out, std::string_view err = {}) {
    // Both files are rewritten on every call, so the last script() before a run decides what that
    // run sees, even inside a loop of cases.
    write_file(dir_.path() / "out", out);
    write_file(dir_.path() / "err", err);
    ::setenv("FAKE_CLAUDE_STDOUT", (dir_.path() / "out").c_str(), 1);
    ::setenv("FAKE_CLAUDE_STDERR", (dir_.path() / "err").c_str(), 1);
  }
  // Reads a file the fake left in record_: its argv, environment, input, working folder or process
  // id.
  std::string recorded(const char* name) { return read_file(record_ / name); }

  // The token is written exactly as given, with no line feed added. Trimming, and the refusal of
  // control characters, are left to the code under test.
  void sign_in(std::string_view token) {
    fs::create_directories(home_ / ".config/brumeau");
    write_file(home_ / ".config/brumeau/session", token);
  }
  // A conversations.json whose one conversation holds `count` exchanges "q<i>" / "a<i>".
  void history(int count, std::uint64_t last) {
    // An empty JSON array, so that count 0 still writes "exchanges": [] and not null.
    nlohmann::json exchanges = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      exchanges.push_back({"q" + std::to_string(i), "a" + std::to_string(i)});
    }
    nlohmann::json file =
        nlohmann::json::array({{{"exchanges", exchanges}, {"id", 1}, {"last", last}}});
    fs::create_directories(home_ / ".local/share/brumeau");
    write_file(home_ / ".local/share/brumeau/conversations.json", file.dump());
    // Without this reset, a history already cached by an earlier question would hide the file just
    // written.
    CONVERSATIONS.reset();
  }
  // The default holds a NUL, so the length 6 must be given explicitly. A string_view built from
  // the pointer alone would stop at the NUL and hold no bytes at all.
  fs::path screenshot(std::string_view bytes = std::string_view("\x00\x01\xfe"
                                                                "abc",
                                                                6)) {
    // Every call writes the same path, so the last call's bytes are what the question sends.
    fs::path path = dir_.path() / "shot.jpg";
    write_file(path, bytes);
    return path;
  }

  // Declared before the paths and the ScopedEnv members. Those are initialised from dir_.path(),
  // and members are built in declaration order. Because dir_ is destroyed last, the environment is
  // restored before the folder goes.
  TempDir dir_;
  fs::path home_, tmp_, bin_, record_;
  ScopedEnv env_home_, env_tmp_, env_path_, env_record_, env_stdout_, env_stderr_, env_fill_,
      env_dev_, env_url_, env_key_, env_auth_, env_kept_;
};

// An outcome in a failure message, cut short.
std::string shown(const ModelResult& result) {
  // Outputs can run to megabytes, so only the first 200 characters reach the failure message.
  return (result ? "answer: " + *result : "error: " + result.error()).substr(0, 200);
}

// Collects every progress call along with the thread it came on, so a test can check both the
// texts and where they were delivered.
struct Progress {
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  // The callback is a plain function pointer plus a data pointer. The captureless lambda converts
  // to the pointer, and `this` is passed as the data, so the Progress must outlive the call it is
  // given to.
  ProgressCallback callback() {
    return {[](void* data, std::string_view text) {
              auto* self = static_cast<Progress*>(data);
              self->seen.emplace_back(text);
              self->threads.push_back(std::this_thread::get_id());
            },
            this};
  }
};

// ---------------------------------------------------------------------------------------------
// The local program

TEST_F(ModelTest, DeltasGrowTheAnswerOnTheCallingThreadAndTheResultLineWins) {
  install_local();
  // Only text deltas count. The partial_json delta and the assistant message are skipped. The
  // first result line ends the reading, so the delta and result after it are never seen.
  script(
      "{\"type\":\"system\",\"subtype\":\"init\"}\n"
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\","
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Bon\"}}}\n"
      "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"partial_json\":\"{}\"}}}\n"
      "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"jour\"}}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"text\":\"ignoré\"}]}}\n"
      "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\" é!\"}}}\n"
      "{\"type\":\"result\",\"is_error\":false,\"result\":\"Bonjour, voilà.\"}\n"
      "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"après\"}}}\n"
      "{\"type\":\"result\",\"result\":\"plus lu\"}\n");
  Progress progress;
  // "q" is the question, "QUJD" the image text and 10 × 20 the size. The empty braces are an empty
  // history.
  auto result = run_claude("q", "QUJD", 10, 20, {}, progress.callback());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The result line's text is the answer, even though the deltas alone spelled something else.
  EXPECT_EQ(*result, "Bonjour, voilà.");
  // Each call carries the whole answer so far, not the piece just added: "Bon", then "Bon" +
  // "jour", then "Bonjour" + " é!".
  EXPECT_EQ(progress.seen, (std::vector<std::string>{"Bon", "Bonjour", "Bonjour é!"}));
  // Deltas are delivered on the caller's thread, not on a reader thread.
  for (auto id : progress.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

struct OutcomeCase {
  const char* name;
  std::string out;
  std::string err;
  bool ok;
  std::string text;
};

TEST_F(ModelTest, OutputAndErrorStreamsGiveTheOutcome) {
  install_local();
  // Reading the table: is_error counts only as the boolean true, and a result that is not a string
  // gives an empty answer. With no result line, standard error is returned byte for byte, trailing
  // white space included. Standard error that is blank, or not UTF-8, gives the fixed text. An
  // output line that is not UTF-8 ends the run even when a valid result follows.
  const std::vector<OutcomeCase> cases = {
      {"is_error true",
       R"({"type":"result","is_error":true,"result":"limite atteinte"})"
       "\n",
       "", false, "limite atteinte"},
      {"is_error false",
       R"({"type":"result","is_error":false,"result":"ok"})"
       "\n",
       "", true, "ok"},
      {"is_error a string",
       R"({"type":"result","is_error":"true","result":"ok"})"
       "\n",
       "", true, "ok"},
      {"is_error missing",
       R"({"type":"result","result":"ok"})"
       "\n",
       "", true, "ok"},
      {"result not a string",
       R"({"type":"result","result":42})"
       "\n",
       "", true, ""},
      {"error without result",
       R"({"type":"result","is_error":true})"
       "\n",
       "", false, ""},
      {"carriage return before the line feed", "{\"type\":\"result\",\"result\":\"crlf\"}\r\n", "",
       true, "crlf"},
      {"last line without a line feed", R"({"type":"result","result":"fin"})", "", true, "fin"},
      {"non-JSON and empty lines skipped",
       "bonjour\n\n[1,2]\n\"type\"\n{\"type\":5}\n"
       R"({"type":"result","result":"après"})"
       "\n",
       "", true, "après"},
      {"standard error when no result", "pas du json\n", "erreur d'authentification\n  ", false,
       "erreur d'authentification\n  "},
      {"white space on standard error", "", " \n\t\r\n", false, "claude n'a rien répondu"},
      {"only non-JSON lines, empty standard error", "ceci\nn'est pas\ndu json\n", "", false,
       "claude n'a rien répondu"},
      {"standard error not UTF-8", "", "\xff\xfe erreur\n", false, "claude n'a rien répondu"},
      {"only Unicode white space on standard error", "", "\v\u0085\u3000\n", false,
       "claude n'a rien répondu"},
      {"output line not UTF-8",
       "\xff\xfe\n"
       R"({"type":"result","result":"trop tard"})"
       "\n",
       "stderr ignorée", false, "stream did not contain valid UTF-8"},
      {"output line holding a NUL is skipped as non-JSON",
       "{\"type\":\"result\",\"result\":\"a\0b\"}\n"s
       "{\"type\":\"result\",\"result\":\"x\"}\0\n"s
       R"({"type":"result","result":"ensuite"})"
       "\n",
       "", true, "ensuite"},
      {"standard error holding a NUL is shown", "", "erreur\0détail\n"s, false,
       "erreur\0détail\n"s},
      {"bad bytes after the result are never read",
       R"({"type":"result","result":"avant"})"
       "\n\xff\xfe\n",
       "", true, "avant"},
  };
  // Each case rewrites the scripted output, so no case sees the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.out, c.err);
    Progress progress;
    // The limits are left at their defaults here, and every case's fake exits after its output.
    auto result = run_claude("q", "QUJD", 1, 1, {}, progress.callback());
    ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
    EXPECT_EQ(result ? *result : result.error(), c.text);
    // None of the cases holds a text delta, so no progress is ever reported.
    EXPECT_TRUE(progress.seen.empty());
  }
}

// One MiB on standard error is far more than a pipe holds. The answer can arrive only if standard
// error is drained while standard output is being waited on; otherwise the child blocks writing
// and never prints its result.
TEST_F(ModelTest, MuchOnStandardErrorBeforeTheResultDoesNotStall) {
  install_local();
  script(R"({"type":"result","result":"malgré tout"})"
         "\n");
  // Overrides the fixture's cleared variable for this test alone. The old value comes back when
  // the test's scope ends.
  ScopedEnv fill("FAKE_CLAUDE_STDERR_FILL", std::to_string(1024 * 1024));
  auto result = run_claude("q", "QUJD", 1, 1, {}, {});
  ASSERT_TRUE(result.has_value()) << result.error().substr(0, 200);
  EXPECT_EQ(*result, "malgré tout");
}

// A program that keeps a question waiting is ended: after its result line, or when it goes silent
// before giving one. The next question is answered as usual.
TEST_F(ModelTest, StalledProgramIsEndedAndTheNextQuestionIsAnswered) {
  install_local();
  // A single text delta whose text is "Je". In the cases below it accounts for the one expected
  // progress call.
  const std::string delta = "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"Je\"}}}\n";
  const std::string result = R"({"type":"result","result":"la réponse"})"
                             "\n";
  struct Case {
    const char* what;
    std::string out;
    ModelResult expected;
    size_t deltas;
  };
  // In the first case the run ends with the answer. In the other two the fixed silence text is the
  // error, whether or not a delta came first.
  const std::vector<Case> cases{
      {"a result, then it never exits", delta + result, "la réponse", 1},
      {"never a word", "", std::unexpected("claude ne répond plus"), 0},
      {"a delta, then silence", delta, std::unexpected("claude ne répond plus"), 1},
  };
  // The silence is counted from the start: on a loaded machine the interpreter of the stand-in
  // alone can take most of a second to start, and must not be taken for a silent program.
  const ClaudeLimits limits{std::chrono::milliseconds(300), std::chrono::seconds(3)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's record, so that the check below can only read this run's process
    // id.
    fs::remove(record_ / "pid");
    script(c.out);
    // The fake stays alive after its output. Ending it is left to run_claude's limits.
    ScopedEnv hang("FAKE_CLAUDE_HANG", "1");
    Progress progress;
    EXPECT_EQ(run_claude("q", "QUJD", 1, 1, {}, progress.callback(), limits), c.expected);
    EXPECT_EQ(progress.seen.size(), c.deltas);
    // Stays empty if the fake was killed before it wrote its pid, which the next assertion
    // reports.
    const std::string pid = recorded("pid");
    ASSERT_FALSE(pid.empty()) << "the program was ended before it wrote its process id";
    // Signal 0 still succeeds on a zombie. ESRCH therefore shows that the child was both killed
    // and waited for.
    EXPECT_TRUE(::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) << "the program was left running";
  }
  // The same limits are used with a fake that hangs no longer, so a normal answer must still come
  // through after the ended ones.
  script(result);
  EXPECT_EQ(run_claude("q", "QUJD", 1, 1, {}, {}, limits), ModelResult("la réponse"));
}

// What the program writes is bounded as the server's reply is: past the bound on either stream it
// is ended at once, without waiting for it to finish, and the question fails with the cause.
TEST_F(ModelTest, OutputPastTheBoundEndsTheProgramWithItsCause) {
  install_local();
  // The third field is the output bound, 128 bytes, kept small so the cases can land exactly on it
  // and one byte past it.
  const ClaudeLimits limits{std::chrono::milliseconds(300), std::chrono::seconds(10), 128};
  const std::string too_large = "claude output larger than 128 bytes";
  // A result line with its line feed, `size` bytes with what comes before it.
  auto result_line = [](size_t size, std::string before = {}) {
    const std::string frame = R"({"type":"result","result":""})"
                              "\n";
    return before + R"({"type":"result","result":")" +
           std::string(size - frame.size() - before.size(), 'r') + "\"}\n";
  };
  // Its bytes count toward the bound along with the result line that follows. That is why the
  // combined 129 bytes fail, even though the result line alone would not.
  const std::string delta = "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"a\"}}}\n";
  struct Case {
    const char* what;
    std::string out;
    std::string err;
    size_t fill;  // bytes of "e" on standard error before anything else
    ModelResult expected;
  };
  // 100 empty lines plus a 40-byte result line make 140 bytes, so skipped lines count toward the
  // bound. Standard error of exactly 128 bytes is still shown as the error, while 129 bytes from
  // the fill trips the bound.
  const std::vector<Case> cases{
      {"result line ending at the bound", result_line(128), "", 0, std::string(98, 'r')},
      {"result line one byte past it", result_line(129), "", 0, std::unexpected(too_large)},
      {"a delta and a result line together past it", result_line(129, delta), "", 0,
       std::unexpected(too_large)},
      {"a line that never ends", std::string(300, 'x'), "", 0, std::unexpected(too_large)},
      {"many empty lines before the result", std::string(100, '\n') + result_line(40), "", 0,
       std::unexpected(too_large)},
      {"standard error at the bound", "", std::string(128, 'e'), 0,
       std::unexpected(std::string(128, 'e'))},
      {"standard error past it", "", "", 129, std::unexpected(too_large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record_ / "pid");
    script(c.out, c.err);
    // Zero for every case but the last, which writes 129 "e" bytes before anything else.
    ScopedEnv fill("FAKE_CLAUDE_STDERR_FILL", std::to_string(c.fill));
    // The program stays after its output with its streams open: only the bound ends the wait
    // before the silence does.
    ScopedEnv hang("FAKE_CLAUDE_HANG", c.expected == ModelResult(std::unexpected(too_large))
                                           ? std::optional<std::string>("1")
                                           : std::nullopt);
    auto result = run_claude("q", "QUJD", 1, 1, {}, {}, limits);
    EXPECT_EQ(result, c.expected) << shown(result);
    // The fake may have been killed before it wrote its process id. The check is made only when it
    // did write one.
    if (fs::exists(record_ / "pid")) {
      const pid_t pid = std::stoi(recorded("pid"));
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the program was left running";
    }
  }
}

TEST_F(ModelTest, OutputBoundIsTheServerReplyBound) {
  install_local();
  const std::string frame = R"({"type":"result","result":""})"
                            "\n";
  // The result string is the cap minus the 30-byte frame, so the line's length is exactly
  // MAX_REPLY_BYTES, as the assertion confirms.
  const std::string at_cap =
      R"({"type":"result","result":")" + std::string(MAX_REPLY_BYTES - frame.size(), 'a') + "\"}\n";
  ASSERT_EQ(at_cap.size(), MAX_REPLY_BYTES);
  script(at_cap);
  auto result = run_claude("q", "QUJD", 1, 1, {}, {});
  ASSERT_TRUE(result.has_value()) << shown(result);
  EXPECT_EQ(result->size(), MAX_REPLY_BYTES - frame.size());
  // A leading space adds one byte, taking the output one byte past the cap. The error text shows
  // the cap as 10 × 1024 × 1024 = 10485760 bytes.
  script(" " + at_cap);
  result = run_claude("q", "QUJD", 1, 1, {}, {});
  ASSERT_FALSE(result.has_value()) << shown(result);
  EXPECT_EQ(result.error(), "claude output larger than 10485760 bytes");
}

TEST_F(ModelTest, InputLineTheProgramDidNotTakeIsTheError) {
  install_local();
  script(
      "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"sans\"}}}\n"
      R"({"type":"result","result":"sans la question"})"
      "\n");
  // The fake closes its standard input before taking the line, then still prints a delta and a
  // result.
  ScopedEnv close_input("FAKE_CLAUDE_CLOSE_INPUT", "1");
  // More than a pipe holds, so the line cannot have gone whole before the program closed it.
  Progress progress;
  // A 1 MiB image: a pipe cannot hold the whole line, so the write must fail once the program
  // closes its end.
  auto result = run_claude("q", std::string(1 << 20, 'A'), 1, 1, {}, progress.callback());
  ASSERT_FALSE(result.has_value()) << *result;
  // The failed write's EPIPE text is the error, even though the program went on to give a result.
  EXPECT_EQ(result.error(), system_error_text(EPIPE));
  // The delta the program printed is not reported either.
  EXPECT_TRUE(progress.seen.empty());
}

TEST_F(ModelTest, ProgramGetsItsArgumentsInputEnvironmentAndFolder) {
  install_local();
  script(R"({"type":"result","result":"ok"})"
         "\n");
  // The second exchange holds a quote and a line feed, to show how they reach the input below.
  ASSERT_TRUE(
      run_claude("Où ?", "QUJD", 1920, 1080, {{"q1", "a1"}, {"q\"2", "a\n2"}}, {}).has_value());

  auto argv = split_nul(recorded("argv"));
  // The program path plus 17 arguments. The empty values of --tools and --setting-sources are real
  // arguments and count.
  ASSERT_EQ(argv.size(), 18u);
  EXPECT_EQ(argv[0], local_claude().string());
  std::vector<std::string> expected = {"-p",
                                       "--input-format",
                                       "stream-json",
                                       "--output-format",
                                       "stream-json",
                                       "--verbose",
                                       "--include-partial-messages",
                                       "--model",
                                       "sonnet",
                                       "--system-prompt",
                                       std::string(CLAUDE_SYSTEM_PROMPT),
                                       "--tools",
                                       "",
                                       "--setting-sources",
                                       "",
                                       "--strict-mcp-config",
                                       "--no-session-persistence"};
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), expected);

  // A single JSON line, with the keys in sorted order as nlohmann::json writes them by default.
  // The history becomes one text block of "utilisateur" and "brumeau" lines, in which the quote
  // and the line feed are escaped only by JSON. The question comes last, as its own block.
  EXPECT_EQ(
      recorded("input"),
      R"({"message":{"content":[{"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},)"
      R"("type":"image"},{"text":"capture de l'écran : 1920x1080 pixels","type":"text"},)"
      R"({"text":"échanges précédents :\nutilisateur : q1\nbrumeau : a1\nutilisateur : q\"2\n)"
      R"(brumeau : a\n2\n","type":"text"},{"text":"Où ?","type":"text"}],"role":"user"},)"
      R"("type":"user"})"
      "\n");

  // The fake's environment, as NUL-separated entries of the form NAME=value.
  auto env = split_nul(recorded("env"));
  auto has = [&](std::string_view prefix) {
    for (const auto& e : env) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_FALSE(has("ANTHROPIC_API_KEY="));
  EXPECT_FALSE(has("ANTHROPIC_AUTH_TOKEN="));
  EXPECT_TRUE(has("BRUMEAU_TEST_KEPT=kept"));
  EXPECT_TRUE(has("HOME=" + home_.string()));
  // Canonical paths on both sides, so that a temporary folder reached through a symbolic link
  // still compares equal.
  EXPECT_EQ(fs::canonical(recorded("cwd")), fs::canonical(tmp_));
}

TEST_F(ModelTest, WithoutHistoryTheInputHasThreeBlocks) {
  install_local();
  script(R"({"type":"result","result":"ok"})"
         "\n");
  // An empty image and a height of -1 are passed on as they are. The input is built without
  // checking them.
  ASSERT_TRUE(run_claude("Q", "", 0, -1, {}, {}).has_value());
  EXPECT_EQ(
      recorded("input"),
      R"({"message":{"content":[{"source":{"data":"","media_type":"image/jpeg","type":"base64"},)"
      R"("type":"image"},{"text":"capture de l'écran : 0x-1 pixels","type":"text"},)"
      R"({"text":"Q","type":"text"}],"role":"user"},"type":"user"})"
      "\n");
}

TEST_F(ModelTest, SystemPromptIsFifteenLinesWithTheTwoBlankOnes) {
  std::vector<std::string> lines;
  std::string_view prompt = CLAUDE_SYSTEM_PROMPT;
  // Lines are taken up to each line feed, so the prompt must end with one for its last line to be
  // counted.
  ASSERT_TRUE(prompt.ends_with('\n'));
  for (size_t start = 0, end; (end = prompt.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lines.emplace_back(prompt.substr(start, end - start));
  }
  // Counted from zero, so lines[6] and lines[11] are the seventh and twelfth lines.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_TRUE(lines[6].empty());
  EXPECT_TRUE(lines[11].empty());
  EXPECT_EQ(lines[7], "pointage :");
  EXPECT_EQ(lines[10], "si pointer n'aide pas, ajoute [POINT:none].");
  EXPECT_TRUE(lines[13].ends_with("[POINT:1220,12:menu système]\""));
}

// claude_folder() as a process sees it once it has given up every capability. Root enters and
// writes in any folder whatever its rights, so only such a process shows root what the rights
// alone decide. The result comes back whole or not at all: a child that says nothing within the
// bound is ended.
std::string folder_without_capabilities() {
  // O_CLOEXEC keeps the pipe out of any program started elsewhere while the child runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe: " + system_error_text(errno);
  const pid_t child = fork();
  if (child < 0) return "fork: " + system_error_text(errno);
  if (child == 0) {
    close(report[0]);
    // Version 3 with pid 0 targets the calling thread. The zeroed data clears the effective,
    // permitted and inheritable sets. A forked child has a single thread, so this covers the whole
    // process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    // glibc's fork handlers leave malloc usable here, which the path needs.
    const std::string seen = syscall(SYS_capset, &header, none) == 0
                                 ? claude_folder().string()
                                 : "capset: " + system_error_text(errno);
    (void)!write(report[1], seen.data(), seen.size());
    // _exit skips atexit handlers and static destructors, so the child does not run the parent's
    // test-framework teardown a second time.
    _exit(0);
  }
  // The parent must close its copy of the write end. Otherwise read() would never see end of file,
  // even after the child exits.
  close(report[1]);
  std::string seen;
  bool whole = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed on each pass, so interrupted or partial reads never stretch the wait past the ten
    // seconds in total.
    if (left.count() <= 0) break;
    pollfd readable{report[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out, or a poll() error other than EINTR, ends the wait with the report counted as
    // incomplete.
    if (ready <= 0) break;
    char chunk[256];
    const ssize_t got = read(report[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of file means the child closed its end, which it does by exiting after its write, so the
    // text is whole. A read error leaves `whole` false.
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    seen.append(chunk, static_cast<size_t>(got));
  }
  close(report[0]);
  // Only a child that gave no complete report is killed. One that reached end of file has already
  // exited.
  if (!whole) kill(child, SIGKILL);
  // Bounded: the child has written all it will, or has been killed.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return whole ? seen : "no answer from the child";
}

// The program starts in the temporary folder, or in "/tmp" when TMPDIR names no folder, or one the
// program may not enter (x) or write in (w); reading it (r) is not needed.
TEST_F(ModelTest, WorkingFolderIsTheTemporaryFolderWhenThereIsOne) {
  install_local();
  script(R"({"type":"result","result":"ok"})"
         "\n");
  // A regular file, used both as TMPDIR itself and as a parent of TMPDIR.
  write_file(dir_.path() / "a-file", "");
  // Creates the folder, then sets its mode to exactly `rights`, replacing the default.
  auto folder_with_rights = [&](const std::string& name, fs::perms rights) {
    const fs::path folder = dir_.path() / name;
    fs::create_directory(folder);
    fs::permissions(folder, rights);
    return folder;
  };
  using enum fs::perms;
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path folder;
    // Turned down for its rights alone, which root's capabilities override.
    bool refused_for_its_rights = false;
  };
  // Write plus enter (300) is enough, because reading is not needed. Missing either write (500) or
  // enter (600) sends the program to "/tmp", as do a missing folder, a file, a path below a file
  // and an empty or unset value.
  const std::vector<Case> cases = {
      {tmp_.string(), tmp_},
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {(dir_.path() / "missing").string(), "/tmp"},
      {(dir_.path() / "a-file").string(), "/tmp"},
      {(dir_.path() / "a-file/below").string(), "/tmp"},
      {folder_with_rights("rights-000", none).string(), "/tmp", true},
      {folder_with_rights("rights-500", owner_read | owner_exec).string(), "/tmp", true},
      {folder_with_rights("rights-600", owner_read | owner_write).string(), "/tmp", true},
      {folder_with_rights("rights-300", owner_write | owner_exec).string(),
       dir_.path() / "rights-300"},
      {folder_with_rights("rights-700", owner_all).string(), dir_.path() / "rights-700"},
  };
  for (const auto& [value, folder, refused_for_its_rights] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    // Scoped to one pass of the loop, so every case starts from its own TMPDIR value.
    ScopedEnv tmp("TMPDIR", value);
    // Root's capabilities would let the program start in these folders. The refusal is checked
    // through a child that has dropped its capabilities instead.
    if (refused_for_its_rights && geteuid() == 0) {
      // As root the program would start there, and rightly: the refusal shows only without
      // root's capabilities.
      EXPECT_EQ(folder_without_capabilities(), folder.string());
      continue;
    }
    // Removes the previous case's record, so a run that records nothing cannot pass on an old
    // folder.
    fs::remove(record_ / "cwd");
    auto result = run_claude("q", "", 1, 1, {}, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(fs::canonical(recorded("cwd")), fs::canonical(folder));
  }
}

TEST_F(ModelTest, ProgramUnderHomeIsPreferredOverPath) {
  install_local();
  install_on_path();
  script(R"({"type":"result","result":"ok"})"
         "\n");
  ASSERT_TRUE(run_claude("q", "", 1, 1, {}, {}).has_value());
  // With both installed, the one under HOME is the one started.
  EXPECT_EQ(split_nul(recorded("argv"))[0], local_claude().string());

  // Once the HOME link is gone, the lookup falls back to the PATH link.
  fs::remove(local_claude());
  ASSERT_TRUE(run_claude("q", "", 1, 1, {}, {}).has_value());
  EXPECT_EQ(split_nul(recorded("argv"))[0], (bin_ / "claude").string());

  // Without a usable HOME the folder part is empty: "/.local/bin/claude", then PATH.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(claude_program(), "claude");
}

TEST_F(ModelTest, ProgramMissingEverywhereIsReported) {
  // Nothing is installed and PATH holds only the empty bin_, so the lookup fails with ENOENT.
  auto result = run_claude("q", "", 1, 1, {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "claude introuvable : " + system_error_text(ENOENT));
}

// ---------------------------------------------------------------------------------------------
// ask_model

TEST_F(ModelTest, UnreadableScreenshotIsReported) {
  // A folder can be opened, but reading it fails with EISDIR. So the error comes from the read,
  // not from the open.
  const std::vector<std::pair<fs::path, int>> cases = {
      {dir_.path() / "absent.jpg", ENOENT}, {dir_.path(), EISDIR},  // opens, but every read fails
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto result = ask_model("q", path, 1, 1, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "capture illisible : " + system_error_text(error));
  }
  // Whatever the extension names, the question ends at once with its screenshot error, and no
  // program is asked.
  install_local();
  script(R"({"type":"result","result":"jamais"})"
         "\n");
  const fs::path odd = dir_.path() / "odd/shot.jpg";
  for (auto [kind, error] :
       {std::pair{test::OddFile::Fifo, EINVAL}, std::pair{test::OddFile::DevZeroLink, EINVAL},
        std::pair{test::OddFile::Folder, EISDIR}, std::pair{test::OddFile::Oversized, EFBIG}}) {
    SCOPED_TRACE(test::odd_file_name(kind));
    // The odd kinds differ (fifo, link, folder, file), so whatever the previous kind left is
    // removed first.
    fs::remove_all(odd);
    // The oversized kind is made against MAX_SCREENSHOT_BYTES and fails with EFBIG.
    test::make_odd_file(odd, kind, MAX_SCREENSHOT_BYTES);
    auto result = ask_model("q", odd, 1, 1, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "capture illisible : " + system_error_text(error));
  }
  // No argv record means the program was never started for any of these screenshots.
  EXPECT_FALSE(fs::exists(record_ / "argv"));
}

TEST_F(ModelTest, BackEndFollowsSessionServerAndDevelopmentFlag) {
  install_local();
  script(R"({"type":"result","result":"local"})"
         "\n");
  LoopbackServer server;
  server.reply(200, R"({"text":"serveur"})");
  struct Row {
    bool token;
    bool url;
    std::optional<std::string> dev;
    std::string outcome;
  };
  const std::string signed_out(SIGNED_OUT_TEXT);
  // Reading the rows: a session and a URL send the question to the server, at least with
  // BRUMEAU_DEV unset or empty. Without a URL, the local program answers. A URL without a session
  // gives the signed-out text, unless BRUMEAU_DEV is set to anything at all, even empty or
  // non-UTF-8, in which case the local program answers.
  const std::vector<Row> rows = {
      {true, true, std::nullopt, "serveur"},
      {true, true, "", "serveur"},
      {true, false, std::nullopt, "local"},
      {true, false, "1", "local"},
      {false, true, "", "local"},
      {false, true, "\xff", "local"},
      {false, true, std::nullopt, signed_out},
      {false, false, std::nullopt, "local"},
      {false, false, "", "local"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("token=") + (row.token ? "yes" : "no") + " url=" +
                 (row.url ? "yes" : "no") + " dev=" + (row.dev ? "'" + *row.dev + "'" : "unset"));
    std::error_code ignored;
    // Clears the session left by the previous row. A file that is already missing is not an error.
    fs::remove(home_ / ".config/brumeau/session", ignored);
    if (row.token) sign_in("tok");
    ScopedEnv url("BRUMEAU_BACKEND_URL", row.url ? std::optional(server.url()) : std::nullopt);
    ScopedEnv dev("BRUMEAU_DEV", row.dev);
    auto result = ask_model("q", screenshot(), 1, 1, {});
    EXPECT_EQ(result ? *result : result.error(), row.outcome);
  }
}

TEST_F(ModelTest, ServerRequestCarriesTokenContentTypeAndExactBody) {
  LoopbackServer server;
  server.reply(200, R"({"text":"ok"})");
  // The spaces and the line feed around the token are dropped in the Authorization header below.
  sign_in("  jeton-42\n");
  // A stamp of now keeps the two exchanges recent enough to be sent.
  history(2, now_ms());
  // A trailing slash on the base is kept, so the path becomes "//ask" rather than "/ask".
  for (std::string suffix : {"", "/"}) {
    SCOPED_TRACE("base ending in '" + suffix + "'");
    ScopedEnv url("BRUMEAU_BACKEND_URL", server.url() + suffix);
    Progress progress;
    auto result = ask_model("Où est \"ça\" ?", screenshot(), 1280, 720, progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error();
    // Server answers come whole, so nothing is reported as progress.
    EXPECT_TRUE(progress.seen.empty());
    auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, suffix.empty() ? "/ask" : "//ask");
    EXPECT_EQ(request.header("Authorization"), "Bearer jeton-42");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    // Keys in sorted order, each exchange as a [question, answer] pair and the screenshot's six
    // bytes in base64.
    EXPECT_EQ(request.body,
              R"({"height":720,"history":[["q0","a0"],["q1","a1"]],"image":"AAH+YWJj",)"
              R"("question":"Où est \"ça\" ?","width":1280})");
  }
}

TEST_F(ModelTest, HistorySendsAllOfEightOrTheFirstAndLastSeven) {
  LoopbackServer server;
  server.reply(200, R"({"text":"ok"})");
  sign_in("tok");
  ScopedEnv url("BRUMEAU_BACKEND_URL", server.url());
  auto sent = [&]() {
    EXPECT_TRUE(ask_model("q", screenshot(), 1, 1, {}).has_value());
    std::vector<std::string> questions;
    auto body = nlohmann::json::parse(server.requests().back().body);
    for (const auto& e : body["history"]) {
      questions.push_back(e[0].get<std::string>());
    }
    return questions;
  };
  history(8, now_ms());
  // Eight exchanges all go, in their stored order.
  EXPECT_EQ(sent(), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"}));
  history(9, now_ms());
  // With nine, the first is kept and the second (q1) is dropped, leaving q0 followed by the last
  // seven.
  EXPECT_EQ(sent(), (std::vector<std::string>{"q0", "q2", "q3", "q4", "q5", "q6", "q7", "q8"}));
  // 300'000 ms is five minutes. A conversation that old sends no history.
  history(3, now_ms() - 300'000);
  EXPECT_TRUE(sent().empty());
  fs::remove(home_ / ".local/share/brumeau/conversations.json");
  // Without the reset, the cached conversation would still be sent after its file is gone.
  CONVERSATIONS.reset();
  EXPECT_TRUE(sent().empty());
}

TEST_F(ModelTest, StaleHistoryLeavesTheProgramThreeBlocks) {
  install_local();
  script(R"({"type":"result","result":"ok"})"
         "\n");
  // 400'000 ms old: the history is left out, so only the image, size and question blocks remain.
  history(2, now_ms() - 400'000);
  ASSERT_TRUE(ask_model("q", screenshot(), 2, 3, {}).has_value());
  auto input = nlohmann::json::parse(recorded("input"));
  EXPECT_EQ(input["message"]["content"].size(), 3u);
  // The screenshot's bytes in base64, the same data as the server body above.
  EXPECT_EQ(input["message"]["content"][0]["source"]["data"], "AAH+YWJj");

  history(2, now_ms());
  ASSERT_TRUE(ask_model("q", screenshot(), 2, 3, {}).has_value());
  input = nlohmann::json::parse(recorded("input"));
  ASSERT_EQ(input["message"]["content"].size(), 4u);
  EXPECT_EQ(
      input["message"]["content"][2]["text"],
      "échanges précédents :\nutilisateur : q0\nbrumeau : a0\nutilisateur : q1\nbrumeau : a1\n");
}

TEST_F(ModelTest, EveryServerReplyHasItsOutcome) {
  LoopbackServer server;
  sign_in("tok");
  ScopedEnv url("BRUMEAU_BACKEND_URL", server.url());
  // `{"text":"` is 9 bytes and `"}` is 2, so the string fills the cap with MAX_REPLY_BYTES − 11
  // "a" bytes.
  const std::string at_cap = R"({"text":")" + std::string(MAX_REPLY_BYTES - 11, 'a') + R"("})";
  ASSERT_EQ(at_cap.size(), MAX_REPLY_BYTES);
  // The reply object and `arrays` arrays inside it.
  auto nested = [](size_t arrays) {
    return R"({"text":"profond","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string text;
  };
  // A 200 with a string "text" is an answer, even an empty one, and even beside an "error". An
  // "error" string is used only when "text" is not a string. Anything else is "réponse vide". 401,
  // 402 and 429 have their own texts, and other statuses get the unreachable-server prefix.
  const std::vector<Row> rows = {
      {"401", 401, R"({"text":"x"})", false,
       "session expirée : reconnecte-toi depuis l'icône (Mon compte)"},
      {"402", 402, "", false,
       "tes questions gratuites du mois sont épuisées : passe à Brumeau Pro"},
      {"429", 429, "{}", false, "quota mensuel Brumeau Pro atteint"},
      {"500", 500, R"({"text":"x"})", false, "serveur Brumeau injoignable : http status: 500"},
      {"404", 404, "", false, "serveur Brumeau injoignable : http status: 404"},
      {"body one byte over the cap", 200, at_cap + " ", false,
       "response body larger than 10485760 bytes"},
      {"body at the cap", 200, at_cap, true, std::string(MAX_REPLY_BYTES - 11, 'a')},
      {"not JSON", 200, "<html>oups</html>", false, "error decoding response body"},
      {"text", 200, R"({"text":"Voilà [POINT:none]"})", true, "Voilà [POINT:none]"},
      {"empty text", 200, R"({"text":""})", true, ""},
      {"text and error", 200, R"({"error":"e","text":"t"})", true, "t"},
      {"error only", 200, R"({"error":"refusé"})", false, "refusé"},
      {"error when text is not a string", 200, R"({"text":5,"error":"e"})", false, "e"},
      {"empty object", 200, "{}", false, "réponse vide"},
      {"array", 200, R"(["text"])", false, "réponse vide"},
      {"neither a string", 200, R"({"text":null,"error":1})", false, "réponse vide"},
      {"127 levels deep", 200, nested(126), true, "profond"},
      {"128 levels deep", 200, nested(127), false, "error decoding response body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the previous row's reply, so each question sees only its own status and body.
    server.reply(row.status, row.body);
    auto result = ask_model("q", screenshot(), 1, 1, {});
    ASSERT_EQ(result.has_value(), row.ok) << (result ? result->substr(0, 100) : result.error());
    EXPECT_EQ(result ? *result : result.error(), row.text);
  }
}

TEST_F(ModelTest, BodyCutShortIsTheClientTextAlone) {
  LoopbackServer server;
  server.handle([](const httplib::Request&, httplib::Response& response) {
    // It announces 1000 bytes but writes only 9 before giving up, so the reply ends partway
    // through its body.
    response.set_content_provider(1000, "application/json",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write("{\"text\":\"", 9);
                                    return false;  // the connection drops mid-body
                                  });
  });
  sign_in("tok");
  ScopedEnv url("BRUMEAU_BACKEND_URL", server.url());
  auto result = ask_model("q", screenshot(), 1, 1, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  // The error is the client's own text, without the unreachable-server prefix and without being
  // reported as a body that failed to decode.
  EXPECT_FALSE(result.error().starts_with("serveur Brumeau injoignable")) << result.error();
  EXPECT_NE(result.error(), "error decoding response body");
}

TEST_F(ModelTest, CrawlingServerEndsItsQuestionAndTheNextIsAnswered) {
  // A reply that never starts, and one whose body crawls: the low-speed rule ends both, with the
  // client's text after the server's prefix before the headers and alone after them.
  std::mutex mutex;
  // `mode` and `released` are guarded by `mutex`. The handler reads `mode` under the lock, and
  // `done` is atomic because the content provider reads it without the lock.
  std::condition_variable changed;
  bool released = false;
  std::atomic<bool> done{false};
  std::string mode;
  // Takes the lock, so a mode change never races the handler's read.
  auto set_mode = [&](std::string m) {
    std::lock_guard lock(mutex);
    mode = std::move(m);
  };
  LoopbackServer server;
  server.handle([&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    if (mode == "silent") {
      // wait_for releases the mutex while it waits, which lets set_mode() run while this handler
      // is still held. After a release or the 60 s, it falls through to the normal reply.
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    } else if (mode == "crawl") {
      response.set_chunked_content_provider(
          "application/json", [&](size_t, httplib::DataSink& sink) {
            if (done) return false;
            // One byte every 100 ms is about 10 bytes per second, far below the 1000-byte rule.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write(" ", 1);
          });
      return;
    }
    response.set_content(R"({"text":"la suite"})", "application/json");
  });
  sign_in("tok");
  ScopedEnv url("BRUMEAU_BACKEND_URL", server.url());
  HttpLimits limits;
  // The stall limit is set far off, so the low-speed rule is the only limit that can end either
  // case.
  limits.stall = std::chrono::minutes(10);
  limits.low_speed_bytes = 1000;
  limits.low_speed_time = std::chrono::seconds(1);
  const std::string slow =
      "Operation too slow. Less than 1000 bytes/sec transferred the last 1 seconds";
  // Before the headers, the client's text gets the server prefix. After the headers, it stands
  // alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"silent", "serveur Brumeau injoignable : " + slow},
      {"crawl", slow},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    set_mode(name);
    auto result = ask_model("q", screenshot(), 1, 1, {}, limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), text);
    set_mode("");
    // Called with the default limits, to check that the next question is answered normally.
    EXPECT_EQ(ask_model("q", screenshot(), 1, 1, {}), ModelResult("la suite"));
  }
  // Stops the crawling provider, and wakes any handler still waiting in silent mode, so that the
  // server can shut down without waiting out the 60 s.
  done = true;
  std::lock_guard lock(mutex);
  released = true;
  changed.notify_all();
}

TEST_F(ModelTest, UnreachableServerAndUnusableUrlsAreReported) {
  sign_in("tok");
  std::string closed;
  {
    // Its port is closed when it goes at the end of this block, which gives a URL with nothing
    // listening.
    LoopbackServer gone;
    closed = gone.url();
  }
  for (const std::string& base :
       {closed, std::string("ftp://127.0.0.1"), std::string("pas une url")}) {
    SCOPED_TRACE(base);
    ScopedEnv url("BRUMEAU_BACKEND_URL", base);
    auto result = ask_model("q", screenshot(), 1, 1, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("serveur Brumeau injoignable : ")) << result.error();
    EXPECT_GT(result.error().size(), std::string_view("serveur Brumeau injoignable : ").size());
    // The session token must never appear in the error text.
    EXPECT_EQ(result.error().find("tok"), std::string::npos);
  }
}

TEST_F(ModelTest, ServerCertificateIsVerified) {
  fs::path cert = dir_.path() / "cert.pem";
  fs::path key = dir_.path() / "key.pem";
  SpawnOptions openssl;
  openssl.argv = {"/usr/bin/openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  "1",
                  "-subj",
                  "/CN=127.0.0.1",
                  "-addext",
                  "subjectAltName=IP:127.0.0.1",
                  "-keyout",
                  key.string(),
                  "-out",
                  cert.string()};
  // Captures the output, so openssl's standard error can be shown if it fails.
  openssl.pipe_stdout = openssl.pipe_stderr = true;
  auto made = run_process(openssl);
  ASSERT_TRUE(made.has_value() && made->status == 0) << (made ? made->err : "spawn failed");
  auto server = LoopbackServer::https(cert.string(), key.string());
  server->reply(200, R"({"text":"jamais"})");
  sign_in("tok");
  ScopedEnv url("BRUMEAU_BACKEND_URL", server->url());
  auto result = ask_model("q", screenshot(), 1, 1, {});
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_TRUE(result.error().starts_with("serveur Brumeau injoignable : ")) << result.error();
  EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
  // The handshake fails before any request is made, so the handler never sees one.
  EXPECT_TRUE(server->requests().empty());
}

// A token that cannot be a header value is no session: the user is signed out and told why on
// standard error, and nothing goes to the server.
TEST_F(ModelTest, TokenWithAControlCharacterIsSignedOut) {
  LoopbackServer server;
  server.reply(200, R"({"text":"ok"})");
  ScopedEnv url("BRUMEAU_BACKEND_URL", server.url());
  // A line feed carrying a second header, a NUL and DEL: each is a control character that cannot
  // go into a header value.
  for (const std::string& token : {"tok\nX-Injected: 1"s, "tok\0autre"s, "tok\x7f"s}) {
    SCOPED_TRACE(::testing::PrintToString(token));
    sign_in(token);
    ::testing::internal::CaptureStderr();
    auto result = ask_model("q", screenshot(), 1, 1, {});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, ModelResult(std::unexpected(std::string(SIGNED_OUT_TEXT))));
    EXPECT_EQ(said, "brumeau: session file holds a control character, signed out\n");
  }
  EXPECT_TRUE(server.requests().empty());
  // A tab is a header value's own: the token goes as it is.
  sign_in("tok\tsuite");
  // A tab is not refused: the token goes in the header with its tab unchanged.
  EXPECT_EQ(ask_model("q", screenshot(), 1, 1, {}), ModelResult("ok"));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok\tsuite");
}

}  // namespace
}  // namespace brumeau::brain
