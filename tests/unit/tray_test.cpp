// The setup step, the tray menu handler and the recent submenu, against the recording shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "assistant/account.h"
#include "assistant/guide.h"
#include "brain/history.h"
#include "power.h"
#include "shell_bridge/bridge.h"
#include "support/fake_shell.h"
#include "support/temp.h"
#include "tray/tray.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using test::FakeMenuItem;
using test::FakeShell;
using webshell::MenuItemPtr;

// The exact desktop entry that the first run and the autostart handler are expected to write;
// tests compare the file against it byte for byte, so any change to the written keys or their
// order must be made here too.
constexpr std::string_view ENTRY =
    "[Desktop "
    "Entry]\nType=Application\nName=Brumeau\nExec=brumeau\nX-GNOME-Autostart-enabled=true\n";

// static_cast does no check, so this is only valid for handles made by the recording shell; a
// handle of any other type would be undefined behaviour.
FakeMenuItem& fake(const MenuItemPtr& item) { return static_cast<FakeMenuItem&>(*item); }

// A recording shell that also logs the menu work, checks that it happens on the main thread and can
// be told to fail some operations.
class LoggingShell : public FakeShell {
 public:
  // A plain item that counts being let go on a thread other than the one that made it (the main
  // thread): toolkit widgets must not be freed anywhere else.
  struct TrackedItem : FakeMenuItem {
    // Set when the item is constructed, which happens inside create_item, so it records the thread
    // that asked for the item.
    std::thread::id made_on = std::this_thread::get_id();
    // Shares the shell's counter instead of pointing into the shell, so an item that outlives its
    // shell still counts into a live object.
    std::shared_ptr<std::atomic<int>> released_elsewhere;
    ~TrackedItem() override {
      // Runs when the last shared handle goes away, so the thread counted is whichever thread
      // dropped the final copy, not the one that asked for removal.
      if (std::this_thread::get_id() != made_on) ++*released_elsewhere;
    }
  };
  // Only plain items are tracked for the releasing thread; check items and submenus are refused or
  // logged here and otherwise made by the base shell.
  std::expected<MenuItemPtr, std::string> create_item(std::string_view id, std::string_view text,
                                                      bool enabled) override {
    // Logs "item:<id>" and, when that entry is in refuse, fails before anything is made, so the
    // error text reads "refused: item:<id>".
    if (auto refused = note("item:", id)) return std::unexpected(*refused);
    auto item = std::make_shared<TrackedItem>();
    item->item_id = id;
    item->text = text;
    item->enabled = enabled;
    item->released_elsewhere = released_off_main;
    return item;
  }
  std::expected<MenuItemPtr, std::string> create_check_item(std::string_view id,
                                                            std::string_view text, bool enabled,
                                                            bool checked) override {
    if (auto refused = note("item:", id)) return std::unexpected(*refused);
    return FakeShell::create_check_item(id, text, enabled, checked);
  }
  std::expected<MenuItemPtr, std::string> create_submenu(std::string_view id,
                                                         std::string_view text) override {
    if (auto refused = note("item:", id)) return std::unexpected(*refused);
    return FakeShell::create_submenu(id, text);
  }
  std::expected<bool, std::string> is_checked(const MenuItemPtr& item) override {
    if (auto refused = note("is_checked:", item->id())) return std::unexpected(*refused);
    return FakeShell::is_checked(item);
  }
  std::expected<std::vector<MenuItemPtr>, std::string> submenu_items(
      const MenuItemPtr& submenu) override {
    if (auto refused = note("list:", submenu->id())) return std::unexpected(*refused);
    return FakeShell::submenu_items(submenu);
  }
  std::expected<void, std::string> submenu_remove(const MenuItemPtr& submenu,
                                                  const MenuItemPtr& item) override {
    // Removal is logged but can never be refused: the result of note is ignored here.
    note("remove:", item->id());
    return FakeShell::submenu_remove(submenu, item);
  }
  std::expected<void, std::string> submenu_append(const MenuItemPtr& submenu,
                                                  const MenuItemPtr& item) override {
    if (auto refused = note("append:", item->id())) return std::unexpected(*refused);
    return FakeShell::submenu_append(submenu, item);
  }
  std::expected<void, std::string> create_tray(const webshell::Icon& icon, std::string_view tooltip,
                                               std::vector<MenuItemPtr> items,
                                               webshell::MenuEventHandler on_event) override {
    // The tray is logged as the bare word "tray" with no id, which is why refuse and the expected
    // logs use that word alone.
    if (auto refused = note("tray", "")) return std::unexpected(*refused);
    return FakeShell::create_tray(icon, tooltip, std::move(items), std::move(on_event));
  }

  // Counts every job queued for the main thread, including jobs a test posts itself, so a test can
  // wait until a worker has reached its post.
  void post_to_main(std::function<void()> job) override {
    ++posted;
    FakeShell::post_to_main(std::move(job));
  }

  // Locked because the setup hooks and the refreshes log from worker threads as well as from the
  // main thread.
  void log(std::string entry) {
    std::lock_guard lock(log_mutex);
    entries.push_back(std::move(entry));
  }
  // Returns the log and leaves it empty, so each check sees only the work done since the previous
  // take.
  std::vector<std::string> take_log() {
    std::lock_guard lock(log_mutex);
    return std::exchange(entries, {});
  }

  // Matched against the whole logged entry, prefix and id together, as note builds it.
  std::set<std::string, std::less<>> refuse;  // "item:autostart", "list:recent", "tray", ...
  // Incremented by every logged menu call made away from the main thread; tests expect it to stay
  // at zero.
  std::atomic<int> off_main_thread{0};
  std::atomic<int> posted{0};
  // One counter per shell, handed to each TrackedItem it creates.
  std::shared_ptr<std::atomic<int>> released_off_main = std::make_shared<std::atomic<int>>(0);

 private:
  // Every overridden menu call passes through here: the thread check and the log entry come before
  // the refusal test, so a refused call is still the last entry in the log.
  std::optional<std::string> note(std::string_view what, std::string_view id) {
    if (!on_main_thread()) ++off_main_thread;
    std::string entry = std::string(what) + std::string(id);
    log(entry);
    if (refuse.contains(entry)) return "refused: " + entry;
    return std::nullopt;
  }
  std::mutex log_mutex;
  std::vector<std::string> entries;
};

// Every test starts as a fresh process would: its own HOME, an empty store, no registered submenu.
class TrayTest : public ::testing::Test {
 protected:
  // Clears the tray's global state and the conversation store before each test, and resets the
  // power and guide globals because tests flip them.
  void SetUp() override {
    reset_tray_state();
    // The store's clock reads now on each call, so advancing now between record_exchange calls
    // changes the times stored and the conversation ids made from them.
    brain::CONVERSATIONS.reset([this] { return now.load(); });
    POWER_SAVER = false;
    SYSTEM_POWER_SAVER = false;
    GUIDE_ACTIVE = false;
  }
  // Cleared again so that nothing left by this test, including the clock lambda that captures the
  // fixture, reaches the next test.
  void TearDown() override {
    reset_tray_state();
    brain::CONVERSATIONS.reset();
  }

  // Built from the temporary HOME, which is where the code under test looks while home_env is in
  // force.
  fs::path home_file(std::string_view relative) { return home.path() / relative; }
  fs::path entry() { return home_file(".config/autostart/brumeau.desktop"); }
  fs::path marker() { return home_file(".config/brumeau/autostart-initialized"); }
  fs::path flag() { return home_file(".config/brumeau/power-saver"); }
  static void touch(const fs::path& path, std::string_view content = "") {
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
  }

  SetupHooks recording_hooks() {
    SetupHooks hooks;
    hooks.start_power_watcher = [this](webshell::Shell&) {
      shell.log(std::string("watcher power=") + (POWER_SAVER ? "1" : "0") +
                " marker=" + (fs::exists(marker()) ? "1" : "0"));
    };
    hooks.start_link = [this](webshell::Shell&, std::string_view name) {
      shell.log("link:" + std::string(name));
    };
    return hooks;
  }
  std::expected<void, std::string> setup() {
    auto hooks = recording_hooks();
    // Setup runs on the main thread and this waits for its result, since the shell counts menu
    // calls made off the main thread.
    return webshell::run_on_main_sync(shell, [&] { return setup_app_with(shell, hooks); });
  }
  // Setup, then the tray items by id.
  std::map<std::string, MenuItemPtr> setup_ok() {
    // EXPECT, not ASSERT, because an ASSERT cannot be used in a function that returns a value; a
    // failed setup then gives whatever items were made.
    EXPECT_TRUE(setup().has_value());
    // The setup log is dropped so the test sees only the work its own clicks cause.
    shell.take_log();
    std::map<std::string, MenuItemPtr> items;
    for (const auto& item : shell.tray_items) items[item->id()] = item;
    return items;
  }
  void click(std::string_view id) {
    // Delivers a menu event on the main thread through the handler that setup gave to create_tray.
    webshell::run_on_main_sync(shell, [&] { shell.tray_handler(std::string(id)); });
  }

  test::TempDir home;
  // Members are built in declaration order, so home exists before HOME points at it; they are
  // destroyed in reverse order, so the shell goes first, then HOME is restored, then the folder is
  // removed.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // Starting clock value; conversation ids are the clock at the moment a conversation began, e.g.
  // conv:1700000000000, and conv:1700000400000 after now += 400'000.
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  LoggingShell shell;
};

// ---------------------------------------------------------------------------------------------
// Setup step

TEST_F(TrayTest, SetupRunsItsStepsInOrder) {
  // With the flag file present, the watcher line shows power=1, which proves the flag is read
  // before the watcher starts.
  touch(flag());
  ASSERT_TRUE(setup().has_value());
  const std::vector<std::string> expected{
      // The flag file is read before the watcher starts; the first-run files come after it.
      "watcher power=1 marker=0",
      "item:toggle",
      "item:guide",
      "item:power-saver",
      "item:recent",
      "item:account",
      "item:sign-out",
      "item:autostart",
      "item:quit",
      // The recent submenu is filled before the tray is built.
      "list:recent",
      "item:conv:none",
      "append:conv:none",
      "tray",
      "link:pump_bridge_requests",
      "link:listen_pointer",
      "link:listen_fullscreen",
      "link:listen_ask",
      "link:listen_talk",
      "link:listen_feedback",
      "link:listen_entered",
      "link:listen_shell_presence",
  };
  // An exact match, so any added, dropped or reordered menu call fails the test.
  EXPECT_EQ(shell.take_log(), expected);
  // The watcher line showed marker=0, so the marker is written during setup after the watcher
  // starts.
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(shell.off_main_thread, 0);
}

TEST_F(TrayTest, MenuHasEightItemsWithTheirLabelsKindsAndStates) {
  ASSERT_TRUE(setup().has_value());
  EXPECT_EQ(shell.tray_tooltip, "Brumeau");
  ASSERT_TRUE(shell.tray_handler);
  struct Expected {
    std::string id, text;
    bool checkable, checked, submenu;
  };
  const std::vector<Expected> table{
      {"toggle", "Masquer le brumeau", false, false, false},
      {"guide", "Mode guide", true, false, false},
      {"power-saver", "Économiseur d'énergie", true, false, false},
      {"recent", "Conversations récentes", false, false, true},
      {"account", "Mon compte", false, false, false},
      {"sign-out", "Se déconnecter", false, false, false},
      {"autostart", "Lancer au démarrage", true, true, false},  // the first run wrote the entry
      {"quit", "Quitter", false, false, false},
  };
  // Items are checked by position, so the order in the tray matters as well as the ids.
  ASSERT_EQ(shell.tray_items.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].id);
    auto& item = fake(shell.tray_items[i]);
    EXPECT_EQ(item.item_id, table[i].id);
    EXPECT_EQ(item.text, table[i].text);
    EXPECT_EQ(item.checkable, table[i].checkable);
    EXPECT_EQ(item.checked, table[i].checked);
    EXPECT_EQ(item.submenu, table[i].submenu);
    EXPECT_TRUE(item.enabled);
  }
  // An empty history: the one disabled placeholder.
  auto& recent = fake(shell.tray_items[3]);
  // Index 3 is the recent submenu in the table above.
  ASSERT_EQ(recent.children.size(), 1u);
  EXPECT_EQ(fake(recent.children[0]).item_id, "conv:none");
  EXPECT_EQ(fake(recent.children[0]).text, "Aucune conversation");
  EXPECT_FALSE(fake(recent.children[0]).enabled);
}

TEST_F(TrayTest, PowerSaverFlagFileSetsTheSettingAndTheCheckMarkWithoutAnEvent) {
  // A folder at the flag's path counts too.
  fs::create_directories(flag());
  // Setup counts the flag as set whatever kind of file stands at its path.
  auto items = setup_ok();
  EXPECT_TRUE(POWER_SAVER);
  EXPECT_TRUE(fake(items["power-saver"]).checked);
  // The check mark is given when the item is created, so no power-saver event is sent.
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(TrayTest, FirstRunWritesEntryAndMarkerOnce) {
  auto items = setup_ok();
  EXPECT_EQ(test::read_file(entry()), ENTRY);
  // The marker is an empty file; only its existence matters.
  EXPECT_EQ(test::read_file(marker()), "");
  EXPECT_TRUE(fake(items["autostart"]).checked);
}

TEST_F(TrayTest, LaterRunAfterSwitchingOffDoesNotWriteTheEntryAgain) {
  // A marker without an entry stands for a user who switched autostart off after the first run.
  touch(marker());
  auto items = setup_ok();
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fake(items["autostart"]).checked);
}

TEST_F(TrayTest, FirstRunWhoseEntryFolderCannotBeMadeStillWritesTheMarker) {
  // A regular file at .config/autostart makes creating the entry's folder fail.
  touch(home_file(".config/autostart"), "a file where the folder should be");
  auto items = setup_ok();
  // The marker is written even though the entry failed, which is what stops later runs from trying
  // again.
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(fake(items["autostart"]).checked);

  // The next run does not try again, even once the folder could be made.
  fs::remove(home_file(".config/autostart"));
  // Fresh tray state and a second LoggingShell act as a second start of the program with the same
  // HOME.
  reset_tray_state();
  LoggingShell next;
  auto hooks = recording_hooks();
  ASSERT_TRUE(webshell::run_on_main_sync(next, [&] { return setup_app_with(next, hooks); }));
  EXPECT_FALSE(fs::exists(entry()));
  // Index 6 is the autostart item.
  EXPECT_FALSE(fake(next.tray_items[6]).checked);
  reset_tray_state();
}

TEST_F(TrayTest, AFailedCreationEndsSetupWithItsError) {
  for (std::string refused :
       {"item:toggle", "item:recent", "item:autostart", "item:quit", "tray"}) {
    SCOPED_TRACE(refused);
    // Each round starts with clean tray state, a single refused entry and no leftover tray items,
    // so the checks see this round only.
    reset_tray_state();
    shell.refuse = {refused};
    shell.tray_items.clear();
    auto result = setup();
    ASSERT_FALSE(result.has_value());
    // Setup passes on the shell's error text unchanged.
    EXPECT_EQ(result.error(), "refused: " + refused);
    auto log = shell.take_log();
    // The watcher still started, no link thread did, and no item after the failed one was made.
    EXPECT_EQ(log.front().rfind("watcher", 0), 0u);
    // The refused call is the last logged one, so nothing ran after it, not even the link steps.
    EXPECT_EQ(log.back(), refused);
    // Holds for "tray" too, because create_tray is refused before the base shell records any
    // items.
    EXPECT_TRUE(shell.tray_items.empty());
  }
  // A failed menu step does not undo the first-run marker.
  EXPECT_TRUE(fs::exists(marker()));
}

// Runs `body` with HOME unset in a fresh working folder, then restores both.
template <typename F>
void in_working_folder_without_home(const fs::path& folder, F&& body) {
  // With HOME unset the program's paths become relative, and the change of folder makes them land
  // inside the given folder.
  test::ScopedEnv no_home("HOME", std::nullopt);
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  body();
  fs::current_path(previous);
}

TEST_F(TrayTest, WithoutHomeTheFilesAreRelativeToTheWorkingFolder) {
  test::TempDir work;
  in_working_folder_without_home(work.path(), [&] {
    EXPECT_EQ(autostart_entry_path(), fs::path(".config/autostart/brumeau.desktop"));
    EXPECT_EQ(autostart_marker_path(), fs::path(".config/brumeau/autostart-initialized"));
    touch(".config/brumeau/power-saver");
    auto items = setup_ok();
    EXPECT_TRUE(POWER_SAVER);
    EXPECT_TRUE(fake(items["autostart"]).checked);

    click("power-saver");  // the check mark was set; switching it off removes the relative flag
    // The handler reads the mark instead of flipping it, so the test sets the state that a user's
    // click would leave.
    fake(items["power-saver"]).checked = false;
    click("power-saver");
    EXPECT_FALSE(fs::exists(".config/brumeau/power-saver"));
  });
  // Once the folder is restored, the files are found under the working folder and none under the
  // fixture's HOME.
  EXPECT_EQ(test::read_file(work.path() / ".config/autostart/brumeau.desktop"), ENTRY);
  EXPECT_TRUE(fs::exists(work.path() / ".config/brumeau/autostart-initialized"));
  EXPECT_FALSE(fs::exists(entry()));
}

// ---------------------------------------------------------------------------------------------
// Menu handler

TEST_F(TrayTest, QuitEndsWithStatusZero) {
  setup_ok();
  click("quit");
  EXPECT_EQ(shell.exit_status(), 0);
}

TEST_F(TrayTest, GuideFollowsTheCheckMarkAndAlwaysAdvancesTheGeneration) {
  auto items = setup_ok();
  // Read before the clicks; each click raises it by one whichever way the mark goes.
  const auto gen = GUIDE_GEN.load();
  fake(items["guide"]).checked = true;
  click("guide");
  EXPECT_TRUE(GUIDE_ACTIVE);
  EXPECT_EQ(GUIDE_GEN, gen + 1);
  fake(items["guide"]).checked = false;
  click("guide");
  EXPECT_FALSE(GUIDE_ACTIVE);
  EXPECT_EQ(GUIDE_GEN, gen + 2);

  // A check mark that cannot be read counts as unchecked.
  fake(items["guide"]).checked = true;
  GUIDE_ACTIVE = true;
  // Refusing is_checked makes reading the mark fail.
  shell.refuse = {"is_checked:guide"};
  click("guide");
  EXPECT_FALSE(GUIDE_ACTIVE);
  EXPECT_EQ(GUIDE_GEN, gen + 3);
}

TEST_F(TrayTest, ToggleHidesAndShowsTheOverlayAndNamesTheNextAction) {
  auto items = setup_ok();
  click("toggle");
  // false in windows means the overlay is hidden.
  EXPECT_FALSE(shell.windows["overlay"]);
  EXPECT_EQ(fake(items["toggle"]).text, "Afficher le brumeau");
  click("toggle");
  EXPECT_TRUE(shell.windows["overlay"]);
  EXPECT_EQ(fake(items["toggle"]).text, "Masquer le brumeau");

  // With no overlay window known to the shell, toggle changes neither the windows nor the label.
  shell.windows.clear();
  click("toggle");
  EXPECT_TRUE(shell.windows.empty());
  EXPECT_EQ(fake(items["toggle"]).text, "Masquer le brumeau");
}

TEST_F(TrayTest, AccountAndSignOutRunOnThreadsOfTheirOwn) {
  test::ScopedEnv no_server("BRUMEAU_BACKEND_URL", std::nullopt);
  auto items = setup_ok();

  // Signed out: the account item asks the extension for the e-mail prompt.
  click("account");
  std::optional<BridgeRequest> request;
  {
    // The channel's receiver lock is held for the whole wait.
    std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
    std::stop_source timeout;
    // Bounds the wait: after about 5 seconds (100 × 50 ms) this thread stops the timeout source;
    // at the end of the block the jthread destructor requests stop and joins it.
    std::jthread limit([&](std::stop_token stop) {
      for (int i = 0; i < 100 && !stop.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      timeout.request_stop();
    });
    request = BRIDGE_CHANNEL.receive(timeout.get_token());
  }
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, BridgeRequest(OpenPrompt{std::string(EMAIL_PLACEHOLDER),
                                               std::string(EMAIL_PROMPT_ID)}));

  // Sign-out deletes the session file; nothing in the menu changes.
  touch(session_path(), "token\n");
  click("sign-out");
  // Sign-out runs on a thread of its own, so this polls for up to about 2 seconds until the file
  // is gone.
  for (int i = 0; i < 100 && fs::exists(session_path()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_EQ(fake(items["toggle"]).text, "Masquer le brumeau");
}

TEST_F(TrayTest, AutostartSwitchesTheEntryAndTheMarkShowsWhatHappened) {
  auto items = setup_ok();
  auto& autostart = fake(items["autostart"]);
  // The first run wrote the entry, so the mark starts set.
  ASSERT_TRUE(autostart.checked);

  click("autostart");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostart.checked);
  click("autostart");
  EXPECT_EQ(test::read_file(entry()), ENTRY);
  EXPECT_TRUE(autostart.checked);

  // Removal fails (a non-empty folder stands at the entry's path): the mark stays set.
  fs::remove(entry());
  // This makes the entry's path a folder with a file inside, which a plain removal cannot delete.
  touch(entry() / "keep");
  autostart.checked = false;
  click("autostart");
  EXPECT_TRUE(fs::exists(entry()));
  // Removal failed, so the mark shows that the entry is still in place.
  EXPECT_TRUE(autostart.checked);

  // Writing fails (a file stands where the folder should be): the mark ends cleared.
  fs::remove_all(home_file(".config/autostart"));
  // A regular file where the autostart folder should be makes the write fail.
  touch(home_file(".config/autostart"), "not a folder");
  autostart.checked = true;
  click("autostart");
  EXPECT_FALSE(autostart.checked);
  // The first-run marker is not the handler's.
  EXPECT_EQ(test::read_file(marker()), "");
}

TEST_F(TrayTest, PowerSaverStoresTheSettingWritesTheFlagAndEmitsTheCombinedState) {
  auto items = setup_ok();
  auto& item = fake(items["power-saver"]);

  item.checked = true;
  click("power-saver");
  EXPECT_TRUE(POWER_SAVER);
  EXPECT_TRUE(fs::exists(flag()));

  item.checked = false;
  click("power-saver");
  EXPECT_FALSE(POWER_SAVER);
  EXPECT_FALSE(fs::exists(flag()));

  // The mark is still false from the step above, so the user setting stays off, yet the event
  // payload is true: it carries the user and system settings combined.
  SYSTEM_POWER_SAVER = true;  // the system profile keeps power saving on
  click("power-saver");

  auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event.name, "power-saver");
  EXPECT_EQ(events[0].payload, "true");
  EXPECT_EQ(events[1].payload, "false");
  EXPECT_EQ(events[2].payload, "true");
}

TEST_F(TrayTest, PowerSaverWhoseFlagCannotBeWrittenStillSwitchesOn) {
  auto items = setup_ok();
  fs::remove_all(home_file(".config/brumeau"));
  // A regular file at the config folder's path makes writing the flag fail.
  touch(home_file(".config/brumeau"), "a file where the folder should be");
  fake(items["power-saver"]).checked = true;
  click("power-saver");
  EXPECT_TRUE(POWER_SAVER);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload, "true");
  // The handler does not replace the file with a folder.
  EXPECT_FALSE(fs::is_directory(home_file(".config/brumeau")));
}

TEST_F(TrayTest, IdsOutsideTheTableChangeNothing) {
  auto items = setup_ok();
  // The marks are set so that any of these ids wrongly treated as guide or power-saver would flip
  // a global.
  fake(items["guide"]).checked = true;
  fake(items["power-saver"]).checked = true;
  const auto gen = GUIDE_GEN.load();
  // Near misses: an empty id, a trailing space, a change of case, an extra or missing character,
  // the bare prefix, and "recent", the submenu's own id.
  for (std::string id : {"recent", "", "quit ", "Quit", "toggle2", "guide!", "autostar", "conv"}) {
    SCOPED_TRACE(id);
    click(id);
  }
  EXPECT_EQ(GUIDE_GEN, gen);
  EXPECT_FALSE(GUIDE_ACTIVE);
  EXPECT_FALSE(POWER_SAVER);
  EXPECT_FALSE(shell.exit_status().has_value());
  EXPECT_TRUE(shell.windows["overlay"]);
  EXPECT_TRUE(shell.events().empty());
  // The entry from the first run is still there.
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_EQ(fake(items["toggle"]).text, "Masquer le brumeau");
}

TEST(ConversationItemId, OnlyAnOptionalPlusAndDigitsWithinSixtyFourBits) {
  // Accepted: "conv:", then at most one plus, then at least one digit, with leading zeros allowed
  // and a value no greater than 18446744073709551615 (2^64 − 1); a minus sign, spaces, hex, a
  // second plus, letters or a different prefix give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> table{
      {"conv:42", 42},
      {"conv:+42", 42},
      {"conv:0042", 42},
      {"conv:+0", 0},
      {"conv:18446744073709551615", 18446744073709551615ull},
      {"conv:18446744073709551616", std::nullopt},  // one past the 64-bit range
      {"conv:99999999999999999999", std::nullopt},
      {"conv:-42", std::nullopt},
      {"conv: 42", std::nullopt},
      {"conv:42 ", std::nullopt},
      {"conv:4a2", std::nullopt},
      {"conv:", std::nullopt},
      {"conv:+", std::nullopt},
      {"conv:-", std::nullopt},
      {"conv:++42", std::nullopt},
      {"conv:none", std::nullopt},
      {"conv:0x2a", std::nullopt},
      {"Conv:42", std::nullopt},
      {"recent", std::nullopt},
  };
  for (const auto& [id, expected] : table) {
    SCOPED_TRACE(id);
    EXPECT_EQ(parse_conversation_item_id(id), expected);
  }
}

class ReopenTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    // Conversation 42 has two exchanges, 7 has none, and the third has an id beyond 32 bits; the
    // third has the largest last field and is listed first while none is reopened.
    std::vector<brain::Conversation> list{
        {42, {{"Où est le menu ?", "En haut."}, {"Et ensuite ?", "Clique \"Fichier\"."}}, 1000},
        {7, {}, 2000},
        {1'700'000'000'001, {{"Bonjour", "Salut !"}}, 3000},
    };
    // The store's folder is made first so that saving does not depend on it already existing.
    fs::create_directories(brain::conversations_path().parent_path());
    ASSERT_TRUE(brain::save_conversations(list).has_value());
    // The saved text is kept so that any later write to the store shows up.
    before = test::read_file(brain::conversations_path());
  }
  std::string history() { return test::read_file(brain::conversations_path()); }
  std::string before;
};

TEST_F(ReopenTest, ReopeningShowsTheLastAnswerAndMovesTheConversationLast) {
  setup_ok();
  now = 1'700'000'500'000;
  // "+0042" parses to 42.
  click("conv:+0042");
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "answer");
  // The answer of the last exchange is shown, not the first.
  EXPECT_EQ(events[0].payload,
            R"({"height":1,"point":null,"text":"Clique \"Fichier\".","width":1})");
  auto recent = brain::list_recent_conversations();
  ASSERT_EQ(recent.size(), 3u);
  // The reopened conversation now heads the recent list.
  EXPECT_EQ(recent[0].id, 42u);
  EXPECT_NE(history(), before);
  // The reopen time is written to the store.
  EXPECT_NE(history().find("1700000500000"), std::string::npos);
}

TEST_F(ReopenTest, IdsThatDoNotParseOrNameNoConversationChangeNothing) {
  setup_ok();
  for (std::string id : {"conv:-42", "conv: 42", "conv:42x", "conv:", "conv:+", "conv:-",
                         "conv:none", "conv:18446744073709551658", "conv:43", "conv:0"}) {
    SCOPED_TRACE(id);
    click(id);
    EXPECT_EQ(history(), before);
  }
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(brain::list_recent_conversations()[0].id, 1'700'000'000'001u);
}

TEST_F(ReopenTest, AConversationWithoutExchangesIsMovedButShowsNothing) {
  setup_ok();
  click("conv:7");
  // There is no exchange whose answer could be shown, yet the conversation still moves to the head
  // of the list.
  EXPECT_TRUE(shell.events().empty());
  EXPECT_NE(history(), before);
  EXPECT_EQ(brain::list_recent_conversations()[0].id, 7u);
}

// ---------------------------------------------------------------------------------------------
// Recent submenu

TEST_F(TrayTest, RefreshBeforeTheSubmenuIsRegisteredDoesNothing) {
  // Setup has not registered the submenu, so the refresh has nothing to work on.
  refresh_recent_menu(shell);
  EXPECT_TRUE(shell.take_log().empty());
  std::lock_guard lock(LAST_RECENT_MENU.mutex);
  EXPECT_FALSE(LAST_RECENT_MENU.list.has_value());
}

TEST_F(TrayTest, RefreshRebuildsOnlyWhenTheListChanged) {
  auto items = setup_ok();
  auto& recent = fake(items["recent"]);
  // Each child as "id=text", so both the order and the labels are checked.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& child : recent.children)
      out.push_back(fake(child).item_id + "=" + fake(child).text);
    return out;
  };

  // The same empty list: no menu work at all.
  refresh_recent_menu(shell);
  EXPECT_TRUE(shell.take_log().empty());

  // A long question shows the label cut: here its first 40 characters followed by an ellipsis.
  brain::record_exchange("Comment ouvrir un fichier dans ce logiciel de dessin vectoriel ?",
                         "Menu.");
  now += 400'000;  // a new conversation
  brain::record_exchange("Bonjour", "Salut");
  refresh_recent_menu(shell);  // from this worker thread
  // Newest first.
  EXPECT_EQ(ids(), (std::vector<std::string>{
                       "conv:1700000400000=Bonjour",
                       "conv:1700000000000=Comment ouvrir un fichier dans ce logici…",
                   }));
  for (const auto& child : recent.children) EXPECT_TRUE(fake(child).enabled);
  EXPECT_EQ(shell.off_main_thread, 0);
  // The removed placeholder's last handle was the worker's copy of the old items.
  EXPECT_EQ(*shell.released_off_main, 0);
  shell.take_log();

  // The list is unchanged since the last rebuild.
  refresh_recent_menu(shell);
  EXPECT_TRUE(shell.take_log().empty());

  // A new order rebuilds the whole submenu.
  ASSERT_TRUE(brain::reopen_conversation(1'700'000'000'000).has_value());
  refresh_recent_menu(shell);
  // A rebuild lists the old items, removes every one of them, then creates and appends each new
  // item in order; no existing item is reused.
  EXPECT_EQ(shell.take_log(),
            (std::vector<std::string>{"list:recent", "remove:conv:1700000400000",
                                      "remove:conv:1700000000000", "item:conv:1700000000000",
                                      "append:conv:1700000000000", "item:conv:1700000400000",
                                      "append:conv:1700000400000"}));
  EXPECT_EQ(ids().front(), "conv:1700000000000=Comment ouvrir un fichier dans ce logici…");
  EXPECT_EQ(*shell.released_off_main, 0);
}

TEST_F(TrayTest, RefreshesAtTheSameMomentLeaveTheNewestListAlone) {
  auto items = setup_ok();
  auto& recent = fake(items["recent"]);
  // Polls the post count with a 30 second cap and reports whether the count was reached.
  auto wait_for_posts = [&](int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shell.posted < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return shell.posted >= count;
  };

  // The main thread is busy while a typed and a spoken answer each refresh the submenu; the
  // older refresh is the first to reach the main thread.
  std::promise<void> gate;
  int before = shell.posted;
  // Blocks the main thread until the gate opens; it counts as one post.
  shell.post_to_main([opened = gate.get_future().share()] { opened.wait(); });
  brain::record_exchange("Tapée", "1");
  std::thread typed([&] { refresh_recent_menu(shell); });
  // before + 2 is the blocker plus the typed refresh's post.
  bool typed_waits = wait_for_posts(before + 2);
  now += 400'000;
  brain::record_exchange("Dite", "2");
  std::thread spoken([&] { refresh_recent_menu(shell); });
  bool spoken_waits = wait_for_posts(before + 3);
  // Opening the gate lets the typed refresh, which holds the older list, run first.
  gate.set_value();
  typed.join();
  spoken.join();
  shell.drain_main();
  // Checked only after both threads are joined: an ASSERT that returned early would destroy
  // joinable threads, and that calls std::terminate.
  ASSERT_TRUE(typed_waits && spoken_waits);

  std::vector<std::string> shown;
  for (const auto& child : recent.children) shown.push_back(child->id());
  // The newest list, of two conversations, is what remains.
  EXPECT_EQ(shown, (std::vector<std::string>{"conv:1700000400000", "conv:1700000000000"}));
  std::lock_guard lock(LAST_RECENT_MENU.mutex);
  ASSERT_TRUE(LAST_RECENT_MENU.list.has_value());
  EXPECT_EQ(LAST_RECENT_MENU.list->size(), 2u);
}

TEST_F(TrayTest, RefreshGoesOnPastMenuErrors) {
  auto items = setup_ok();
  auto& recent = fake(items["recent"]);
  brain::record_exchange("Un", "1");
  now += 400'000;
  brain::record_exchange("Deux", "2");

  // The old items cannot be listed: the new ones stand beside them.
  shell.refuse = {"list:recent"};
  refresh_recent_menu(shell);
  ASSERT_EQ(recent.children.size(), 3u);
  EXPECT_EQ(fake(recent.children[0]).item_id, "conv:none");

  // An item that cannot be appended is left out, and the same list later does not add it back.
  shell.refuse = {"append:conv:1700000000000"};
  now += 400'000;
  brain::record_exchange("Trois", "3");
  refresh_recent_menu(shell);
  std::vector<std::string> ids;
  for (const auto& child : recent.children) ids.push_back(child->id());
  // The item whose append was refused is missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"conv:1700000800000", "conv:1700000400000"}));
  shell.refuse.clear();
  // This is the same list as at the last refresh, so nothing is rebuilt and the missing item stays
  // out.
  refresh_recent_menu(shell);
  EXPECT_EQ(recent.children.size(), 2u);
}

}  // namespace
}  // namespace brumeau
