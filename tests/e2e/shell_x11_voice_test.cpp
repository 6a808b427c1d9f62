// Push-to-talk through the whole program: the X11 stand-in's Super+Shift+V, pressed twice with
// xdotool, reaches the real brumeau, which records, transcribes, asks and speaks through the
// stand-ins for pw-record, whisper-cli, claude, piper and pw-play.
// GoogleTest before Xlib, whose macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/voice_fakes.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include "shell_x11_harness.h"

namespace brumeau::test::x11 {
namespace {

// Ends a child program with the test, whatever happened.
struct Running {
  explicit Running(Child started) : child(std::move(started)) {}
  ~Running() {
    child.kill(SIGTERM);
    (void)child.wait();
  }
  Child child;
};

std::unique_ptr<Running> start(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = environment_without({"WAYLAND_DISPLAY"});
  auto child = Child::spawn(options);
  if (!child) return nullptr;
  return std::make_unique<Running>(std::move(*child));
}

TEST(VoiceEndToEnd, SuperShiftVTwiceGivesASpokenAnswer) {
  const char* program = std::getenv("BRUMEAU_BINARY");
  if (program == nullptr) GTEST_SKIP() << "BRUMEAU_BINARY is not set";
  Xvfb server{screen_geometry()};
  Display* x = XOpenDisplay(server.display().c_str());
  ASSERT_NE(x, nullptr);
  Openbox wm(server.display());
  PrivateBus bus;

  const std::string answer = "Le bouton « Envoyer » est en bas à droite.";
  VoiceFakes fakes;
  fakes.install_claude(answer);
  TempDir files;
  write_file(files.path() / "transcript", " Où est le bouton d'envoi ?\n");
  ScopedEnv transcript("FAKE_WHISPER_STDOUT", (files.path() / "transcript").string());
  ScopedEnv display("DISPLAY", server.display());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ScopedEnv no_a11y("NO_AT_BRIDGE", "1");

  auto standin = start({BRUMEAU_SHELL_X11_BINARY});
  ASSERT_NE(standin, nullptr);
  ASSERT_TRUE(bus.wait_for_name("org.corvane.Brumeau", true, 30s));
  auto brumeau = start({program});
  ASSERT_NE(brumeau, nullptr);
  // A press before the program listens would be lost.
  ASSERT_TRUE(wait_for_match_rules(bus, "member='Talk'", 1, 60s)) << "the program never listened";

  xdotool({"key", "super+shift+v"});
  ASSERT_EQ(fakes.wait_for_calls("pw-record", 1, 60s).size(), 1u) << "no recording started";
  xdotool({"key", "super+shift+v"});
  auto played = fakes.wait_for_calls("pw-play", 1, 90s);
  ASSERT_EQ(played.size(), 1u) << "nothing was played";

  EXPECT_EQ(fakes.calls("pw-record").back(), (nlohmann::json{{"interrupted", true}}));
  EXPECT_NE(fakes.claude_input().find("\"Où est le bouton d'envoi ?\""), std::string::npos)
      << fakes.claude_input();
  auto piper = fakes.calls("piper");
  ASSERT_EQ(piper.size(), 1u);
  EXPECT_EQ(piper[0]["input"], hex(answer));
  EXPECT_EQ(played[0]["argv"],
            std::vector<std::string>{(fakes.runtime() / "brumeau-speech.wav").string()});
  EXPECT_EQ(played[0]["start"], hex("wav:" + answer));
  XCloseDisplay(x);
}

}  // namespace
}  // namespace brumeau::test::x11
