// What the tray menu's items do. Runs on the main thread; menu, window and emit errors are dropped.
#include <charconv>
#include <cstdio>
#include <functional>

#include "answer.h"
#include "assistant/account.h"
#include "assistant/consent.h"
#include "assistant/guide.h"
#include "brain/history.h"
#include "power.h"
#include "tray/tray.h"
#include "util/threads.h"

namespace brumeau {

namespace {

bool checked_or_false(webshell::Shell& shell, const webshell::MenuItemPtr& item) {
  auto checked = shell.is_checked(item);
  return checked && *checked;
}

void toggle_overlay(const TrayItems& items, webshell::Shell& shell) {
  // The shell reports a missing window as an error; its visibility read cannot fail otherwise, so
  // an error here means there is no overlay window and nothing changes.
  auto visible = shell.window_visible(OVERLAY_LABEL);
  if (!visible) return;
  if (*visible) {
    // No consent is asked behind a hidden ghost: a row with no bubble above it asks about
    // nothing the user can see.
    consent_ghost_visible(false);
    (void)shell.hide_window(OVERLAY_LABEL);
    (void)shell.set_text(items.toggle, SHOW_LABEL);
  } else {
    (void)shell.show_window(OVERLAY_LABEL);
    (void)shell.set_text(items.toggle, HIDE_LABEL);
    consent_ghost_visible(true);
  }
}

void switch_guide(const TrayItems& items, webshell::Shell& shell) {
  GUIDE_ACTIVE.store(checked_or_false(shell, items.guide));
  // Whichever way the mark went, a running guide run must notice and stop.
  GUIDE_GEN.fetch_add(1);
}

void switch_autostart(const TrayItems& items, webshell::Shell& shell) {
  const auto path = autostart_entry_path();
  bool now_on;
  if (file_status_readable(path)) {
    std::error_code error;
    std::filesystem::remove(path, error);
    now_on = static_cast<bool>(error);
  } else {
    now_on = write_autostart_entry().has_value();
  }
  // The mark shows what was achieved, not what was clicked.
  (void)shell.set_checked(items.autostart, now_on);
}

void switch_power_saver(const TrayItems& items, webshell::Shell& shell) {
  const bool on = checked_or_false(shell, items.power_saver);
  POWER_SAVER.store(on);
  write_power_saver_flag(on);
  (void)shell.emit("power-saver", webshell::Json(power_saving_in_effect()));
}

void reopen(webshell::Shell& shell, std::uint64_t conversation_id) {
  // The history's lock is released before the answer goes out.
  std::optional<std::string> answer = brain::reopen_conversation(conversation_id);
  if (!answer) return;
  (void)emit_answer(shell, reopen_payload(*answer));
}

}  // namespace

std::optional<std::uint64_t> parse_conversation_item_id(std::string_view id) {
  if (!id.starts_with(CONVERSATION_ID_PREFIX)) return std::nullopt;
  std::string_view digits = id.substr(CONVERSATION_ID_PREFIX.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void handle_tray_menu_event(const TrayItems& items, webshell::Shell& shell, const std::string& id) {
  if (id == QUIT_ID) {
    shell.exit(0);
  } else if (id == GUIDE_ID) {
    switch_guide(items, shell);
  } else if (id == TOGGLE_ID) {
    toggle_overlay(items, shell);
  } else if (id == ACCOUNT_ID) {
    // The account work talks to the network, so it never runs on the main thread. The shell lives
    // for the whole process, so the thread may keep the reference. Should it not start, the user
    // can click again.
    (void)start_detached("account", [&shell] { run_account_thread(shell); });
  } else if (id == SIGN_OUT_ID) {
    (void)start_detached("sign-out", [] { sign_out(); });
  } else if (id == AUTOSTART_ID) {
    switch_autostart(items, shell);
  } else if (id == POWER_SAVER_ID) {
    switch_power_saver(items, shell);
  } else if (auto conversation = parse_conversation_item_id(id)) {
    reopen(shell, *conversation);
  }
}

}  // namespace brumeau
