// The main loop's cost of a hostile group call on the tray menu: the menu server, with the eight
// items and a recent submenu of `conversations` items (60,000 unless told), serves a private
// session bus from this process's main loop without a display. A second thread sends it
// `GetGroupProperties`, `AboutToShowGroup` and `EventGroup` calls that each name one item
// 1,000,000 times (unless told), and the bench prints, for each, the longest single dispatch of the
// main loop while the call was handled (the time no other host, and nothing else on the loop, was
// served) and when the call was answered. It prints figures and asserts nothing.
//
// Usage: bench_tray_menu_calls [conversations] [times each call names its item]
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "huge_calls.h"
#include "support/bus.h"
#include "webshell/app.h"
#include "webshell/tray/menu_export.h"

namespace brumeau::bench {
namespace {

using Clock = std::chrono::steady_clock;
using webshell::MenuKind;

constexpr std::size_t TIMES = 1'000'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the default main context until `done`; returns the longest single dispatch.
double serve_until(const std::future<double>& done) {
  GMainContext* context = g_main_context_default();
  g_main_context_acquire(context);
  std::vector<GPollFD> fds(64);
  double longest = 0;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    gint timeout = 0;
    gint count = 0;
    while ((count = g_main_context_query(context, priority, &timeout, fds.data(),
                                         static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size()))
      fds.resize(count);
    g_poll(fds.data(), count, std::min(timeout < 0 ? 10 : timeout, 10));
    if (g_main_context_check(context, priority, fds.data(), count)) {
      auto start = Clock::now();
      g_main_context_dispatch(context);
      longest = std::max(longest, seconds_since(start));
    }
  }
  g_main_context_release(context);
  return longest;
}

void measure(FILE* out, GDBusConnection* host, const std::string& server, const char* method,
             std::size_t times, GVariant* args) {
  g_variant_ref_sink(args);
  auto answered = std::async(std::launch::async, [&] {
    auto start = Clock::now();
    GVariant* reply = g_dbus_connection_call_sync(
        host, server.c_str(), "/Menu", "com.canonical.dbusmenu", method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 120'000, nullptr, nullptr);
    const double seconds = seconds_since(start);
    if (reply) g_variant_unref(reply);
    return reply ? seconds : -1;
  });
  const double longest = serve_until(answered);
  const double seconds = answered.get();
  g_variant_unref(args);
  std::fprintf(out, "%-18s x %zu: longest main-loop dispatch %.3f s, %s after %.2f s\n", method,
               times, longest, seconds < 0 ? "failed" : "answered", seconds < 0 ? 0 : seconds);
  std::fflush(out);
}

}  // namespace
}  // namespace brumeau::bench

int main(int argc, char** argv) {
  using namespace brumeau;
  using webshell::MenuKind;
  const std::size_t conversations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60'000;
  const std::size_t times = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : bench::TIMES;
  if (argc > 3 || times < 1) {
    std::fputs("usage: bench_tray_menu_calls [conversations] [times each call names its item]\n",
               stderr);
    return 2;
  }
  test::PrivateBus bus;
  GDBusConnection* server = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (server == nullptr) return 1;
  auto queue = std::make_shared<webshell::MainQueue>();
  webshell::MenuModel model;
  webshell::BlockingPool pool;
  webshell::MenuExport menu(
      model, [queue](auto job) { queue->post(std::move(job)); },
      [&pool](auto job) { pool.spawn(std::move(job)); });
  std::vector<webshell::MenuItemPtr> top;
  for (const char* id :
       {"toggle", "guide", "power-saver", "recent", "account", "sign-out", "autostart", "quit"}) {
    const std::string_view name = id;
    const MenuKind kind = name == "recent" ? MenuKind::submenu
                          : name == "guide" || name == "power-saver" || name == "autostart"
                              ? MenuKind::check
                              : MenuKind::item;
    top.push_back(model.create(id, id, true, kind));
  }
  for (std::size_t i = 0; i < conversations; ++i) {
    auto item = model.create("conv:" + std::to_string(i), "Question " + std::to_string(i), true,
                             MenuKind::item);
    (void)model.append(top[3], item);
  }
  (void)model.set_top_level(top);
  if (!menu.publish(server, "/Menu")) return 1;

  const std::string name = g_dbus_connection_get_unique_name(server);
  const auto recent = std::static_pointer_cast<webshell::MenuNode>(top[3])->number();
  const auto guide = std::static_pointer_cast<webshell::MenuNode>(top[1])->number();
  std::printf("%zu conversations in the recent submenu\n", conversations);
  const char* none[] = {nullptr};
  bench::measure(stdout, bus.connection(), name, "GetGroupProperties", times,
                 g_variant_new("(@ai^as)", bench::repeated_ids(recent, times), none));
  bench::measure(stdout, bus.connection(), name, "AboutToShowGroup", times,
                 g_variant_new("(@ai)", bench::repeated_ids(2'000'000'000, times)));
  bench::measure(stdout, bus.connection(), name, "EventGroup", times,
                 bench::repeated_clicks(guide, times));
  menu.withdraw();
  g_object_unref(server);
  return 0;
}
