// The account flows against a real loopback HTTP server, with the recording shell in place of the
// window and the bridge channel read back directly.
#include "assistant/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "shell_bridge/bridge.h"
#include "support/fake_shell.h"
#include "support/http_server.h"
#include "support/temp.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using test::LoopbackServer;
using test::mode_of;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Empties the shared bridge channel of every request the code under test queued, holding the
// receiver lock so nothing else takes one meanwhile. A receive that yields nothing is skipped, and
// the loop goes on while pending is above zero.
std::vector<BridgeRequest> take_bridge_requests() {
  std::lock_guard lock(BRIDGE_CHANNEL.receiver);
  std::vector<BridgeRequest> out;
  while (BRIDGE_CHANNEL.pending() > 0) {
    if (auto request = BRIDGE_CHANNEL.receive()) out.push_back(std::move(*request));
  }
  return out;
}

class AccountTest : public ::testing::Test {
 protected:
  // The initializers depend on declaration order: server_ is built before env_url_ reads its URL,
  // and dir_ is built before home_ is taken from it. Leftover bridge requests are drained here and
  // again in the destructor, so each test sees only its own.
  AccountTest()
      : home_(dir_.path() / "home"),
        env_home_("HOME", home_.string()),
        env_url_("BRUMEAU_BACKEND_URL", server_.url()) {
    fs::create_directories(home_);
    take_bridge_requests();
  }
  ~AccountTest() override { take_bridge_requests(); }

  // The session lives under HOME, which the fixture points at home_.
  fs::path session() const { return home_ / ".config/brumeau/session"; }
  void write_session(std::string_view token) {
    fs::create_directories(session().parent_path());
    write_file(session(), token);
  }
  // The texts of the answer events shown so far; each must be the normal form without a point.
  std::vector<std::string> shown() {
    std::vector<std::string> texts;
    for (const auto& event : shell_.events()) {
      EXPECT_EQ(event.name, "answer");
      auto payload = nlohmann::json::parse(event.payload);
      EXPECT_TRUE(payload["point"].is_null()) << event.payload;
      texts.push_back(payload.value("text", "<no text>"));
    }
    return texts;
  }
  // Replaces the server's handler so that only /me gets this status and body. The capture is by
  // value because the handler is kept after this call returns.
  void me_replies(int status, std::string body) {
    server_.handle([=](const httplib::Request& request, httplib::Response& response) {
      if (request.path == "/me") {
        response.status = status;
        response.set_content(body, "application/json");
      }
    });
  }

  LoopbackServer server_;
  TempDir dir_;
  fs::path home_;
  ScopedEnv env_home_, env_url_;
  FakeShell shell_;
};

// ---------------------------------------------------------------------------------------------
// Session file and base URL

TEST_F(AccountTest, SessionIsTrimmedAndBlankOrBrokenFilesMeanSignedOut) {
  // White space of several kinds is trimmed from both ends while inner white space stays, so the
  // second case reads back as "tok en". Invalid UTF-8, or nothing left after trimming, means
  // signed out.
  EXPECT_EQ(session_path(), session());
  EXPECT_EQ(load_session(), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tok", "tok"},
      {" \t\n tok en\xc2\xa0 \r\n\u2003", "tok en"},
      {"  \n\r\n\t ", std::nullopt},
      {"", std::nullopt},
      {"tok\xff", std::nullopt},
  };
  for (const auto& [content, token] : cases) {
    write_session(content);
    EXPECT_EQ(load_session(), token) << content;
  }
  // A folder in the file's place opens but cannot be read.
  fs::remove(session());
  fs::create_directory(session());
  EXPECT_EQ(load_session(), std::nullopt);
  // With HOME unset, the path falls back to a relative one.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(session_path(), fs::path(".config/brumeau/session"));
}

// A session file that is there but is no readable file signs out at once, and says so.
TEST_F(AccountTest, OddSessionFileMeansSignedOutWithOneLine) {
  // Each odd kind of file is made in the session's place, with the size limit handed over. Every
  // kind must give no session and exactly one standard-error line that starts with "brumeau: ".
  for (test::OddFile kind : test::ODD_FILES) {
    SCOPED_TRACE(test::odd_file_name(kind));
    fs::remove_all(session());
    test::make_odd_file(session(), kind, MAX_SESSION_BYTES);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_session(), std::nullopt);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("brumeau: ")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(said.ends_with("\n")) << said;
  }
  // The usual signed-out state says nothing; a token of the largest size is read.
  fs::remove_all(session());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_session(), std::nullopt);
  // A token of exactly MAX_SESSION_BYTES bytes is still within the limit, and standard error stays
  // empty across both reads.
  write_session(std::string(MAX_SESSION_BYTES, 't'));
  EXPECT_EQ(load_session(), std::string(MAX_SESSION_BYTES, 't'));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A NUL or another control character inside the token cannot go in a header: signed out, with one
// line on standard error each time the file is read. White space at the ends is trimmed first, and
// a tab is a header value's own.
TEST_F(AccountTest, TokenWithAControlCharacterMeansSignedOutWithOneLine) {
  using namespace std::string_literals;
  const std::string said_signed_out =
      "brumeau: session file holds a control character, signed out\n";
  // The s suffix keeps each NUL inside the string instead of letting it end the literal.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tok\0autre"s, std::nullopt},
      {"\0"s, std::nullopt},
      {"tok\nX-Injected: 1", std::nullopt},
      {"tok\rsuite", std::nullopt},
      {"tok\vsuite", std::nullopt},
      {"\x1b[31mtok", std::nullopt},
      {"tok\x7f", std::nullopt},
      {"tok\x01", std::nullopt},
      {"tok\tsuite", "tok\tsuite"},
      {"\v\ftok\r\n", "tok"},
  };
  for (const auto& [content, token] : cases) {
    SCOPED_TRACE(::testing::PrintToString(content));
    write_session(content);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_session(), token);
    // A token that reads back cleanly prints nothing, and every rejection prints the same single
    // line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), token ? "" : said_signed_out);
  }
  // The account item then asks for the e-mail, and the server hears nothing.
  write_session("tok\0autre"s);
  ::testing::internal::CaptureStderr();
  // A rejected token behaves like no session at all: only the e-mail prompt is requested, with no
  // answer shown and no server request.
  run_account_thread(shell_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said_signed_out);
  EXPECT_EQ(take_bridge_requests(),
            (std::vector<BridgeRequest>{
                OpenPrompt{"Ton e-mail pour te connecter à Brumeau…", "login-email"}}));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountTest, BaseUrlMustBeSetUtf8AndNotEmpty) {
  const std::string not_configured = "le serveur Brumeau n'est pas encore configuré";
  // A value that is set comes back as written, trailing space included; an empty value, invalid
  // UTF-8 and an unset variable all give the same not-configured text.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"http://x/ ", "http://x/ "},
      {"", std::nullopt},
      {"\xff", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [value, url] : cases) {
    ScopedEnv env("BRUMEAU_BACKEND_URL", value);
    auto got = backend_url();
    EXPECT_EQ(got ? *got : got.error(), url ? *url : not_configured);
  }
}

// ---------------------------------------------------------------------------------------------
// Status

TEST_F(AccountTest, SignedOutStatusOpensTheEmailPromptAndShowsNothing) {
  write_session(" \n ");
  run_account_thread(shell_);
  EXPECT_EQ(take_bridge_requests(),
            (std::vector<BridgeRequest>{
                OpenPrompt{"Ton e-mail pour te connecter à Brumeau…", "login-email"}}));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// The token goes out trimmed in a Bearer header. The unknown "extra" key is ignored, and plan
// "pro" shows as Brumeau Pro.
TEST_F(AccountTest, StatusAsksMeWithTheTrimmedTokenAndShowsTheAccount) {
  write_session("  jeton\n");
  me_replies(200, R"({"email":"ana@exemple.fr","plan":"pro","used":3,"limit":100,"extra":true})");
  show_account_status(shell_);
  EXPECT_EQ(
      shown(),
      (std::vector<std::string>{
          "Connecté : ana@exemple.fr. Offre Brumeau Pro, 3 question(s) sur 100 ce mois-ci."}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/me");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer jeton");
  EXPECT_TRUE(take_bridge_requests().empty());
}

TEST_F(AccountTest, EveryStatusReplyHasItsText) {
  write_session("tok");
  struct Row {
    int status;
    std::string body;
    std::string text;
  };
  // A missing or wrongly typed e-mail shows as "?", and the counts show as their JSON text: "3"
  // keeps its quotes and a missing count is null. Only the exact plan "pro" gives Brumeau Pro, so
  // "PRO" and "gratuit" both show as free. A 401 asks the user to sign in again, and any other
  // failing status is named. The body limit is 10485760 bytes, one byte below the size sent here.
  const std::vector<Row> rows = {
      {200, R"({"plan":"gratuit"})",
       "Connecté : ?. Offre gratuite, null question(s) sur null ce mois-ci."},
      {200, R"({"email":7,"plan":"PRO","used":"3","limit":1.5})",
       "Connecté : ?. Offre gratuite, \"3\" question(s) sur 1.5 ce mois-ci."},
      {200, R"(["email","ana"])",
       "Connecté : ?. Offre gratuite, null question(s) sur null ce mois-ci."},
      {200, "pas du json", "error decoding response body"},
      {200, std::string(10 * 1024 * 1024 + 1, ' '), "response body larger than 10485760 bytes"},
      // Written back out, values this deep would overflow the thread's stack.
      {200,
       R"({"email":"a","used":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       "error decoding response body"},
      {401, "{}", "session expirée : reconnecte-toi"},
      {403, "{}", "serveur Brumeau injoignable : http status: 403"},
      {500, "{}", "serveur Brumeau injoignable : http status: 500"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    me_replies(row.status, row.body);
    // A fresh shell for each row, so each row sees only its own single event.
    FakeShell shell;
    show_account_status(shell);
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["text"], row.text);
  }
}

TEST_F(AccountTest, StatusWithoutServerOrUnreachableServerSaysSo) {
  write_session("tok-secret");
  {
    ScopedEnv no_url("BRUMEAU_BACKEND_URL", std::nullopt);
    show_account_status(shell_);
  }
  // The server is destroyed when this block ends, leaving a URL where nothing listens.
  std::string closed;
  {
    LoopbackServer gone;
    closed = gone.url();
  }
  ScopedEnv url("BRUMEAU_BACKEND_URL", closed);
  show_account_status(shell_);
  auto texts = shown();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "le serveur Brumeau n'est pas encore configuré");
  EXPECT_TRUE(texts[1].starts_with("serveur Brumeau injoignable : ")) << texts[1];
  // The error text must not contain the session token.
  EXPECT_EQ(texts[1].find("tok-secret"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Send a code

TEST_F(AccountTest, EmailPromptSendsACodeAndOpensTheCodePrompt) {
  // Any 200 reply opens the code prompt, whatever its body says.
  server_.reply(200, "ignored");
  // The e-mail is trimmed before it goes into the JSON body and into the next prompt's id, which
  // is "login-code:" followed by the e-mail.
  handle_entered(shell_, "login-email", "  ana@exemple.fr \n");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/auth/email-otp/send-verification-otp");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].body, R"({"email":"ana@exemple.fr","type":"sign-in"})");
  EXPECT_EQ(take_bridge_requests(),
            (std::vector<BridgeRequest>{
                OpenPrompt{"Code reçu à ana@exemple.fr…", "login-code:ana@exemple.fr"}}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"Je t'ai envoyé un code à ana@exemple.fr."}));
}

TEST_F(AccountTest, SendCodeFailuresAreShownAndOpenNoPrompt) {
  // Unlike the status call, a 401 here is not read as an expired session: every failing status
  // gets the unreachable text with its number.
  const std::vector<std::pair<int, std::string>> rows = {
      {400, "Je n'ai pas pu envoyer le code : serveur Brumeau injoignable : http status: 400"},
      {401, "Je n'ai pas pu envoyer le code : serveur Brumeau injoignable : http status: 401"},
      {503, "Je n'ai pas pu envoyer le code : serveur Brumeau injoignable : http status: 503"},
  };
  for (const auto& [status, text] : rows) {
    server_.reply(status, "{}");
    FakeShell shell;
    handle_entered(shell, "login-email", "a@b.c");
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["text"], text);
  }
  // An empty URL counts the same as an unset one.
  ScopedEnv no_url("BRUMEAU_BACKEND_URL", "");
  handle_entered(shell_, "login-email", "a@b.c");
  EXPECT_EQ(shown(),
            (std::vector<std::string>{
                "Je n'ai pas pu envoyer le code : le serveur Brumeau n'est pas encore configuré"}));
  EXPECT_TRUE(take_bridge_requests().empty());
}

// The reply's headers are sent, then the connection drops before the announced body is complete.
void headers_then_cut_body(LoopbackServer& server, std::optional<std::string> token) {
  server.handle([=](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/me") {
      response.set_content(R"({"email":"ana@exemple.fr","plan":"pro","used":1,"limit":9})",
                           "application/json");
      return;
    }
    if (token) response.set_header("set-auth-token", *token);
    response.set_content_provider(1000, "application/json",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write("{", 1);
                                    return false;
                                  });
  });
}

// Both flows go by the status and the set-auth-token header alone, so a cut body still opens the
// code prompt and the token is still saved.
TEST_F(AccountTest, SendCodeAndSignInDoNotDependOnTheReplyBody) {
  headers_then_cut_body(server_, std::nullopt);
  handle_entered(shell_, "login-email", "ana@exemple.fr");
  EXPECT_EQ(take_bridge_requests(),
            (std::vector<BridgeRequest>{
                OpenPrompt{"Code reçu à ana@exemple.fr…", "login-code:ana@exemple.fr"}}));

  headers_then_cut_body(server_, "jeton");
  handle_entered(shell_, "login-code:ana@exemple.fr", "1");
  EXPECT_EQ(read_file(session()), "jeton");
  EXPECT_EQ(shown(),
            (std::vector<std::string>{
                "Je t'ai envoyé un code à ana@exemple.fr.",
                "Connecté : ana@exemple.fr. Offre Brumeau Pro, 1 question(s) sur 9 ce mois-ci."}));
}

TEST_F(AccountTest, SendCodeAndSignInEndWithTheHeadersOfAnEndlessBody) {
  // The body is not read: a server that never ends it neither holds the flow nor keeps a core
  // busy reading, and the next prompt is handled.
  // Shared with the server's threads, which the fixture's server outlives the test with.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The body is endless only on paths other than /me, with 16 KiB of spaces per chunk until done
  // is set.
  server_.handle([done](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/me") {
      response.set_content(R"({"email":"ana@exemple.fr","plan":"pro","used":1,"limit":9})",
                           "application/json");
      return;
    }
    response.set_header("set-auth-token", "jeton");
    response.set_chunked_content_provider("application/json",
                                          [done](size_t, httplib::DataSink& sink) {
                                            static const std::string block(16 * 1024, ' ');
                                            return !*done && sink.write(block.data(), block.size());
                                          });
  });
  // Runs one prompt on its own thread and waits at most 30 s. The future from std::async blocks in
  // its destructor until the task ends, so on a timeout done is set first, letting the server stop
  // the body and the flow return.
  auto bounded = [&](const char* id, const char* text) {
    auto flow = std::async(std::launch::async, [&, id, text] { handle_entered(shell_, id, text); });
    if (flow.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << id << " still running after 30 s";
      *done = true;
    }
  };
  // The second e-mail checks that the next prompt is handled after an endless reply; the sign-in
  // then saves the token taken from the header.
  bounded("login-email", "ana@exemple.fr");
  bounded("login-email", "bob@exemple.fr");
  bounded("login-code:ana@exemple.fr", "1");
  *done = true;
  EXPECT_EQ(read_file(session()), "jeton");
  EXPECT_EQ(
      shown(),
      (std::vector<std::string>{
          "Je t'ai envoyé un code à ana@exemple.fr.", "Je t'ai envoyé un code à bob@exemple.fr.",
          "Connecté : ana@exemple.fr. Offre Brumeau Pro, 1 question(s) sur 9 ce mois-ci."}));
}

TEST_F(AccountTest, OtherPromptIdsAreNotOurs) {
  // Prompt ids are matched exactly and by case. A near name, a leading space or a different case
  // brings no request, no event and no prompt.
  for (const char* id : {"login-email2", " login-email", "login-emai", "Login-code:a", "autre"}) {
    handle_entered(shell_, id, "a@b.c");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(take_bridge_requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Sign in

void sign_in_replies(LoopbackServer& server, int status, std::optional<std::string> token) {
  // /me always answers with the free plan, so the status after a successful sign-in has fixed
  // text; other paths get the given status and, when a token is given, the set-auth-token header.
  server.handle([=](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/me") {
      response.set_content(R"({"email":"ana@exemple.fr","plan":"free","used":0,"limit":5})",
                           "application/json");
      return;
    }
    response.status = status;
    if (token) response.set_header("set-auth-token", *token);
    response.set_content("{}", "application/json");
  });
}

// The config folder does not exist beforehand, so sign-in has to create it. The e-mail after the
// prefix and the code are both trimmed, and /me is then asked with the new token.
TEST_F(AccountTest, SignInSavesTheTokenInANewPrivateFileThenShowsTheStatus) {
  ASSERT_FALSE(fs::exists(session().parent_path()));
  sign_in_replies(server_, 200, "nouveau.jeton");
  handle_entered(shell_, "login-code: ana@exemple.fr ", " 123456 ");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/auth/sign-in/email-otp");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body, R"({"email":"ana@exemple.fr","otp":"123456"})");
  EXPECT_EQ(requests[1].path, "/me");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer nouveau.jeton");
  EXPECT_EQ(read_file(session()), "nouveau.jeton");
  // The new file must be readable and writable by its owner only.
  EXPECT_EQ(mode_of(session()), 0600u);
  EXPECT_EQ(shown(),
            (std::vector<std::string>{
                "Connecté : ana@exemple.fr. Offre gratuite, 0 question(s) sur 5 ce mois-ci."}));
}

TEST_F(AccountTest, SignInNarrowsAnExistingWiderFile) {
  // The old token is longer and its file is world-readable: the new token must replace the whole
  // content, and the mode must narrow to 0600.
  write_session("ancien jeton beaucoup plus long");
  ASSERT_EQ(::chmod(session().c_str(), 0644), 0);
  sign_in_replies(server_, 200, "court");
  handle_entered(shell_, "login-code:a@b.c", "1");
  EXPECT_EQ(read_file(session()), "court");
  EXPECT_EQ(mode_of(session()), 0600u);
}

TEST_F(AccountTest, EmptyEmailAfterThePrefixIsSentToo) {
  sign_in_replies(server_, 401, std::nullopt);
  // Nothing is checked for emptiness before sending, so the bare prefix and an empty code still
  // reach the server.
  handle_entered(shell_, "login-code:", "");
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests()[0].body, R"({"email":"","otp":""})");
}

TEST_F(AccountTest, SignInFailuresKeepTheSessionFileUntouched) {
  struct Row {
    const char* name;
    int status;
    std::optional<std::string> token;
    std::string reason;
  };
  // 400, 401 and 403 read as a wrong or expired code, and other failing statuses as unreachable. A
  // 200 whose header is absent, non-ASCII or holds a control byte counts as no session returned.
  const std::vector<Row> rows = {
      {"400", 400, "t", "code incorrect ou expiré"},
      {"401", 401, "t", "code incorrect ou expiré"},
      {"403", 403, "t", "code incorrect ou expiré"},
      {"402", 402, "t", "serveur Brumeau injoignable : http status: 402"},
      {"500", 500, "t", "serveur Brumeau injoignable : http status: 500"},
      {"no header", 200, std::nullopt, "le serveur n'a pas renvoyé de session"},
      {"non-ASCII byte", 200, "jet\xc3\xa9", "le serveur n'a pas renvoyé de session"},
      {"control byte", 200, std::string("jet\x01on"), "le serveur n'a pas renvoyé de session"},
  };
  write_session("avant");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sign_in_replies(server_, row.status, row.token);
    FakeShell shell;
    handle_entered(shell, "login-code:a@b.c", "000000");
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["text"],
              "Connexion impossible : " + row.reason);
    // Every failure leaves the earlier token in place.
    EXPECT_EQ(read_file(session()), "avant");
  }
  // The status is fetched only after a successful sign-in.
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/me");
}

TEST_F(AccountTest, SessionFileThatCannotBeOpenedGivesTheSystemText) {
  // A file where the config folder belongs makes saving the session fail, and the system's error
  // text is shown after the sign-in failure prefix.
  fs::create_directories(home_ / ".config");
  write_file(home_ / ".config/brumeau", "un fichier à la place du dossier");
  sign_in_replies(server_, 200, "jeton");
  handle_entered(shell_, "login-code:a@b.c", "1");
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"Connexion impossible : Not a directory (os error 20)"}));
}

TEST_F(AccountTest, SignInWithoutServerSaysSo) {
  ScopedEnv no_url("BRUMEAU_BACKEND_URL", std::nullopt);
  handle_entered(shell_, "login-code:a@b.c", "1");
  EXPECT_EQ(shown(), (std::vector<std::string>{
                         "Connexion impossible : le serveur Brumeau n'est pas encore configuré"}));
}

// ---------------------------------------------------------------------------------------------
// Sign out

TEST_F(AccountTest, SignOutTellsTheServerOnlyWithTokenAndUrlAndAlwaysDeletesTheFile) {
  // The server fails every request, yet the file is still removed in every row, whatever the
  // reply.
  server_.reply(500, "");
  struct Row {
    std::optional<std::string> file;
    bool url;
    bool sent;
  };
  // Only a non-blank token together with a URL sends the request. No URL, a blank file or no file
  // sends nothing.
  const std::vector<Row> rows = {{" tok \n", true, true},
                                 {" tok ", false, false},
                                 {"  \n", true, false},
                                 {std::nullopt, true, false}};
  for (const auto& row : rows) {
    std::error_code ignored;
    fs::remove(session(), ignored);
    if (row.file) write_session(*row.file);
    // Requests pile up on the shared server, so each row compares against the count taken before
    // it.
    size_t before = server_.requests().size();
    {
      ScopedEnv url("BRUMEAU_BACKEND_URL", row.url ? std::optional(server_.url()) : std::nullopt);
      sign_out();
    }
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + (row.sent ? 1 : 0));
    if (row.sent) {
      EXPECT_EQ(requests.back().method, "POST");
      EXPECT_EQ(requests.back().path, "/api/auth/sign-out");
      // The header carries the token trimmed, and the body is empty.
      EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok");
      EXPECT_EQ(requests.back().body, "");
    }
    EXPECT_FALSE(fs::exists(session()));
  }
  EXPECT_TRUE(shell_.events().empty());
}

}  // namespace
}  // namespace brumeau
