/*
 * Checks the agent's side of the accessibility script: strict reading of its JSON listing into
 * elements and a window target, the runner that starts the script through timeout, and the choice
 * of interpreter. The runner tests put a folder of fake programs first on PATH and talk to them
 * through files in a temporary folder named by AGENT_FAKE_DIR. answer() writes what a fake should
 * print or how it should end, and recorded() reads back the NUL-separated arguments it saw. The
 * script goes in on standard input and is compared with the embedded resource.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp.h"
#include "util/process.h"
#include "util/resources.h"

namespace brumeau {

// Readable failure messages.
void PrintTo(const Element& e, std::ostream* os) {
  *os << "{" << e.id << " | " << e.kind << " | " << e.label << " | " << e.value << "}";
}

namespace {

// --- The listing reader

struct ReaderCase {
  const char* name;
  std::string output;
  std::optional<std::vector<Element>> expected;  // nullopt: the reading fails
};

// Unknown keys at any level, a missing value (read as empty) and JSON white space around the whole
// are accepted. A missing required key, any key given twice, a wrong type or null, a byte order
// mark or form feed in front, and anything after the value are rejected. The explicit length 18
// keeps the NUL and the x that follow the 16-character listing.
TEST(ListingReader, ReadsOnlyWellFormedListings) {
  const std::vector<ReaderCase> cases = {
      {"full listing, unknown keys skipped at both levels",
       R"({"window": "Formulaire", "elements": [)"
       R"({"id": "0.1", "kind": "champ", "label": "Nom", "value": "Jean", "extra": {"a": [1, null]}},)"
       R"({"kind": "push button", "id": "0.6", "label": "Valider", "x": 3.5}]})",
       std::vector<Element>{{"0.1", "champ", "Nom", "Jean"},
                            {"0.6", "push button", "Valider", ""}}},
      {"missing value reads as empty",
       R"({"elements": [{"id": "3", "kind": "champ", "label": ""}]})",
       std::vector<Element>{{"3", "champ", "", ""}}},
      {"empty list", R"({"elements": []})", std::vector<Element>{}},
      {"white space around the value", " \t\r\n{\"elements\": []}\n\r\t ", std::vector<Element>{}},
      {"byte order mark before the value", "\xef\xbb\xbf{\"elements\": []}", std::nullopt},
      {"other white space before the value", "\x0c{\"elements\": []}", std::nullopt},
      {"missing label", R"({"elements": [{"id": "3", "kind": "champ", "value": "x"}]})",
       std::nullopt},
      {"missing id", R"({"elements": [{"kind": "champ", "label": "a"}]})", std::nullopt},
      {"missing kind", R"({"elements": [{"id": "1", "label": "a"}]})", std::nullopt},
      {"missing elements", R"({"window": "x"})", std::nullopt},
      {"a key twice in an element",
       R"({"elements": [{"id": "1", "id": "2", "kind": "champ", "label": "a"}]})", std::nullopt},
      {"value twice",
       R"({"elements": [{"id": "1", "kind": "champ", "label": "a", "value": "", "value": ""}]})",
       std::nullopt},
      {"elements twice", R"({"elements": [], "elements": []})", std::nullopt},
      {"null value", R"({"elements": [{"id": "1", "kind": "champ", "label": "a", "value": null}]})",
       std::nullopt},
      {"number for an id", R"({"elements": [{"id": 1, "kind": "champ", "label": "a"}]})",
       std::nullopt},
      {"element that is not an object", R"({"elements": ["0.1"]})", std::nullopt},
      {"elements that is not an array", R"({"elements": {}})", std::nullopt},
      {"listing that is not an object", R"([])", std::nullopt},
      {"trailing text", R"({"elements": []} x)", std::nullopt},
      {"a second value", R"({"elements": []}{"elements": []})", std::nullopt},
      {"text after a NUL byte", std::string("{\"elements\": []}\0x", 18), std::nullopt},
      {"not JSON", "Traceback (most recent call last):", std::nullopt},
      {"empty output", "", std::nullopt},
      {"cut short", R"({"elements": [{"id": "1", "kind": "champ", "label": "a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_elements(c.output);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

// The window's target, the script's own record handed back to "set" and "press", is read as the
// text it is; a listing without one (no active window) has none.
TEST(ListingReader, ReadsTheWindowsTarget) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> target;
  };
  // A listing without a target gives an empty string, not a failure. A target given twice, given
  // as an object or given as null fails both parse_listing and parse_elements, so a bad target
  // sinks the element list too.
  const std::vector<Case> cases = {
      {"with a target",
       R"({"window": "W", "elements": [{"id": "0", "kind": "champ", "label": "a"}], )"
       R"("target": "{\"app\": \":1.4\"}"})",
       std::string(R"({"app": ":1.4"})")},
      {"target before the elements", R"({"target": "t", "elements": []})", std::string("t")},
      {"without a target", R"({"window": "", "elements": []})", std::string()},
      {"a target given twice", R"({"elements": [], "target": "a", "target": "b"})", std::nullopt},
      {"a target that is not text", R"({"elements": [], "target": {"app": ":1.4"}})", std::nullopt},
      {"a null target", R"({"elements": [], "target": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = parse_listing(c.output);
    if (!c.target) {
      EXPECT_FALSE(listing.has_value());
      EXPECT_FALSE(parse_elements(c.output).has_value());
      continue;
    }
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(listing->target, *c.target);
  }
}

// The record names come from describe_element and describe_listing, and a failed reading names the
// record it expected: a top-level array fails as a Listing, a number inside elements as an
// Element.
TEST(ListingReader, ErrorsNameTheExpectedRecord) {
  std::ostringstream names;
  describe_element(names);
  names << "|";
  describe_listing(names);
  EXPECT_EQ(names.str(), "struct Element|struct Listing");

  auto listing = parse_elements("[]");
  ASSERT_FALSE(listing.has_value());
  EXPECT_NE(listing.error().find("struct Listing"), std::string::npos) << listing.error();
  auto element = parse_elements(R"({"elements": [7]})");
  ASSERT_FALSE(element.has_value());
  EXPECT_NE(element.error().find("struct Element"), std::string::npos) << element.error();
}

// --- The runner, with stand-ins for `python3` (and a recording `timeout`) first on PATH, run
// as `python3` by name

class Runner : public ::testing::Test {
 protected:
  // PATH holds the fakes first and then only /usr/bin and /bin, so python3 and timeout resolve to
  // the recording fakes.
  Runner()
      : fake_dir_("AGENT_FAKE_DIR", dir_.path().string()),
        path_("PATH", std::string(BRUMEAU_FAKES_DIR "/agent:/usr/bin:/bin")) {}

  // Passes the name "python3", so each run is looked up on PATH rather than taken from the build's
  // interpreter.
  static std::expected<std::string, std::string> run(std::initializer_list<std::string_view> args) {
    return run_accessibility_script_using("python3", SCRIPT_TIME_LIMIT,
                                          std::span(args.begin(), args.size()));
  }

  void answer(const std::string& file, std::string_view content) {
    test::write_file(dir_.path() / file, content);
  }
  // Each recorded entry ends with a NUL; the pieces come back in order, and anything after the
  // last NUL is dropped.
  std::vector<std::string> recorded(const std::string& file) {
    std::vector<std::string> out;
    std::string all = test::read_file(dir_.path() / file);
    size_t start = 0;
    for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(all.substr(start, nul - start));
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv fake_dir_;
  test::ScopedEnv path_;
};

TEST_F(Runner, PassesArgumentsApartAndTheScriptOnStandardInput) {
  answer("stdout", "{\"elements\": []}\n");
  // Quotes, a semicolon, command substitution and a line feed must reach the script as one
  // unchanged argument; the x file never appearing shows that no shell ran it.
  const std::string text = "Jean \"Jo\" ; $(touch x) `id` 'a b'\n*";
  auto result = run({"set", "0.1", text});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "{\"elements\": []}\n");

  // timeout gets the limit, then the interpreter, then "-" so that the script is read from
  // standard input, then the arguments; the fake python3 sees everything after its own name.
  EXPECT_EQ(recorded("timeout-args"),
            (std::vector<std::string>{"2", "python3", "-", "set", "0.1", text}));
  EXPECT_EQ(recorded("args"), (std::vector<std::string>{"-", "set", "0.1", text}));
  auto script = embedded_file(AGENT_SCRIPT_RESOURCE);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(test::read_file(dir_.path() / "stdin"), *script);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
}

TEST_F(Runner, DecodesOutputLossily) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Every bad sequence becomes the replacement character R. A sequence cut short gives one R for
  // all its bytes, so "a\xe2\x82z" gives a, R, z, while overlong forms, surrogates and values past
  // the Unicode range give one R per byte. A NUL passes through, and the explicit length 15 keeps
  // it in the input.
  const std::vector<Case> cases = {
      {"stray bytes, NUL kept", std::string("caf\xc3\xa9 \xff\xfe ok\0end", 15),
       std::string("caf\xc3\xa9 ", 6) + R + R + std::string(" ok\0end", 7)},
      {"character cut short in the middle", "a\xe2\x82z", "a" + R + "z"},
      {"character cut short at the end", "a\xf0\x9f\x98", "a" + R},
      {"cut short, then a whole one", "\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},
      {"lone continuation byte", "\x80z", R + "z"},
      {"overlong forms", "\xc0\xaf\xe0\x80\x80", R + R + R + R + R},
      {"surrogate", "\xed\xa0\x80", R + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"valid four- and three-byte characters", "\xf0\x9f\x98\x80\xe2\x82\xac",
       "\xf0\x9f\x98\x80\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("stdout", c.bytes);
    auto result = run({"list"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

struct FailureCase {
  const char* name;
  std::string status;  // exit status of the stand-in
  std::string stderr_text;
  std::string expected;
};

TEST_F(Runner, NonZeroExitGivesTheLastMeaningfulErrorLine) {
  // The result is the last line of standard error that is not blank, with its line ending cut, its
  // inner and edge spaces kept and bad UTF-8 replaced. When there is no such line the generic
  // failure text is used; any non-zero status counts.
  const std::vector<FailureCase> cases = {
      {"traceback", "1",
       "Traceback (most recent call last):\n  File \"<stdin>\", line 9\nValueError: bad id\n",
       "ValueError: bad id"},
      {"script message with CRLF and blank lines after it", "1",
       "élément 2.0.5 introuvable\r\n\n   \n\t\r\n", "élément 2.0.5 introuvable"},
      {"kept as written apart from its line ending", "3", "first\n  indented  \n", "  indented  "},
      {"no final line feed", "1", "a\nlast", "last"},
      {"invalid UTF-8", "1", "bad \xff byte\n", "bad \xef\xbf\xbd byte"},
      {"character cut short", "1", "cut \xe2\x82\n", "cut \xef\xbf\xbd"},
      {"empty error output", "1", "", "échec de l'accessibilité"},
      {"only white space", "2", " \n\t\r\n\xc2\xa0\n", "échec de l'accessibilité"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("status", c.status);
    answer("stderr", c.stderr_text);
    auto result = run({"press", "1"});
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(Runner, SuccessIgnoresErrorOutput) {
  answer("stdout", "ok");
  // With exit status 0, warnings on standard error do not affect the result.
  answer("stderr", "DeprecationWarning: something\n");
  EXPECT_EQ(run({"list"}), "ok");
}

TEST_F(Runner, EndBySignalIsAFailure) {
  answer("stdout", "{\"elements\": []}");
  // A run killed by a signal fails with the generic text even though it printed a valid listing.
  answer("signal", "KILL");
  EXPECT_EQ(run({"list"}), std::unexpected(std::string("échec de l'accessibilité")));
}

TEST_F(Runner, ScriptThatOutlivesTheLimitIsStopped) {
  // Were the stand-in left to finish, it would exit 0 with this output.
  answer("stdout", "{\"elements\": []}");
  answer("sleep", "60");
  std::string_view args[] = {"list"};
  // The limit is passed as text, here "0.2", so the fake's 60 s sleep is stopped long before the
  // fake would exit 0.
  EXPECT_EQ(run_accessibility_script_using("python3", "0.2", args),
            std::unexpected(std::string("échec de l'accessibilité")));
}

TEST_F(Runner, MissingPrograms) {
  {
    // With an empty folder as PATH nothing can start: the error names python3 along with the
    // system's text, and list_elements gives an empty list instead of failing.
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(run_accessibility_script({"list"}),
              std::unexpected(
                  std::string("python3 introuvable : No such file or directory (os error 2)")));
    EXPECT_TRUE(list_elements().empty());
  }
  {
    test::TempDir only_timeout;
    // Here timeout is found but python3 is not, so timeout itself reports the missing program and
    // its line becomes the error; rfind at position 0 checks the prefix.
    std::filesystem::create_symlink("/usr/bin/timeout", only_timeout.path() / "timeout");
    test::ScopedEnv path("PATH", only_timeout.path().string());
    auto result = run({"list"});
    ASSERT_FALSE(result.has_value());
    // timeout's own line, whatever its locale's quotes.
    EXPECT_EQ(result.error().rfind("timeout: ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find("python3"), std::string::npos) << result.error();
  }
}

TEST_F(Runner, ListElementsReadsTheListingOrGivesNothing) {
  answer(
      "stdout",
      R"({"window": "F", "elements": [{"id": "0.1", "kind": "champ", "label": "Nom", "value": "Jean"}]})"
      "\n");
  // A good listing gives its elements. An element without a label, or a non-zero exit even with
  // good output, gives an empty list.
  EXPECT_EQ(list_elements_using("python3", SCRIPT_TIME_LIMIT),
            (std::vector<Element>{{"0.1", "champ", "Nom", "Jean"}}));
  EXPECT_EQ(recorded("args"), (std::vector<std::string>{"-", "list"}));

  answer("stdout", R"({"elements": [{"id": "0.1", "kind": "champ"}]})");
  EXPECT_TRUE(list_elements_using("python3", SCRIPT_TIME_LIMIT).empty());

  answer("stdout", R"({"elements": [{"id": "0.1", "kind": "champ", "label": "Nom"}]})");
  answer("status", "1");
  EXPECT_TRUE(list_elements_using("python3", SCRIPT_TIME_LIMIT).empty());
}

// The program's own runs name the build's interpreter by its path, not the `python3` that PATH
// finds first (the recording `timeout` then runs the stand-in in its place).
TEST_F(Runner, TheProgramsRunsTakeTheBuildsInterpreterWhateverIsFirstOnPath) {
  // When the build found nothing, script_interpreter() returns a bare name, so a result with no
  // slash means skip.
  const std::string interpreter = script_interpreter();
  if (interpreter.find('/') == std::string::npos)
    GTEST_SKIP() << "the build found no interpreter with the bindings";
  answer("stdout", "{\"elements\": []}");
  EXPECT_TRUE(list_elements().empty());
  EXPECT_EQ(recorded("timeout-args"), (std::vector<std::string>{"2", interpreter, "-", "list"}));
  EXPECT_EQ(run_accessibility_script({"press", "0.1"}), "{\"elements\": []}");
  EXPECT_EQ(recorded("timeout-args"),
            (std::vector<std::string>{"2", interpreter, "-", "press", "0.1"}));
}

TEST(ScriptInterpreter, TheBuildsOneWhileItCanRunElsePython3FromPath) {
  test::TempDir dir;
  const auto runnable = dir.path() / "python3.11";
  test::write_file(runnable, "#!/bin/sh\n");
  std::filesystem::permissions(runnable, std::filesystem::perms::owner_all);
  const auto unrunnable = dir.path() / "python3-plain";
  test::write_file(unrunnable, "#!/bin/sh\n");
  std::filesystem::permissions(unrunnable, std::filesystem::perms::owner_read);
  const auto folder = dir.path() / "python3-folder";
  std::filesystem::create_directory(folder);

  struct Case {
    const char* name;
    std::string built;
    std::string expected;
  };
  // A path is kept only when it names an executable file that is not a folder. A vanished file, a
  // file without execute permission, a folder, the bare name and an empty string all give
  // "python3".
  const std::vector<Case> cases = {
      {"runnable", runnable.string(), runnable.string()},
      {"gone", (dir.path() / "gone").string(), "python3"},
      {"not executable", unrunnable.string(), "python3"},
      {"a folder", folder.string(), "python3"},
      {"none found: python3 by name", "python3", "python3"},
      {"empty", "", "python3"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_interpreter(c.built), c.expected) << c.name;
}

// What the build found imports the bindings the script needs; the first python3 on PATH need not.
TEST(ScriptInterpreter, TheBuildsOneHasTheAccessibilityBindings) {
  const std::string interpreter = script_interpreter();
  if (interpreter.find('/') == std::string::npos)
    GTEST_SKIP() << "the build found no interpreter with the bindings";
  SpawnOptions options;
  // Tries the imports the script needs with the build's interpreter; a non-zero status fails the
  // test and shows its standard error.
  options.argv = {interpreter, "-c",
                  "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"};
  options.pipe_stderr = true;
  auto done = run_process(options);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 0) << done->err;
}

}  // namespace
}  // namespace brumeau
