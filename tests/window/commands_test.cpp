// The page's commands through the real shell: a page invokes them and sees the replies.
#include <gtest/gtest.h>

#include "power.h"
#include "shell_bridge/bridge.h"
#include "shell_bridge/commands.h"
#include "support/display.h"

namespace brumeau::test {
namespace {

// Takes the requests the page's commands have queued on the bridge channel so far; the stop is
// requested before the loop, so receive is not left waiting once nothing is queued.
std::vector<BridgeRequest> drain() {
  std::vector<BridgeRequest> out;
  std::stop_source stopped;
  stopped.request_stop();
  // The receiver lock is held for the whole loop, not taken per request.
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  while (auto r = BRIDGE_CHANNEL.receive(stopped.get_token())) out.push_back(std::move(*r));
  return out;
}

TEST(PageCommandsInTheShell, RepliesAndRejectionsReachThePage) {
  WindowHarness h(test_page_config(), &dispatch_ipc_command);
  ASSERT_TRUE(h.wait_loaded());
  ASSERT_TRUE(h.wait_for_js("window.ipc"));
  // Clears requests left over from loading the page, so the check at the end sees only those made
  // by the calls below.
  drain();
  // Set only around the page's calls and cleared right after, which is why power_saver replies
  // true.
  SYSTEM_POWER_SAVER = true;
  auto replies = h.call(R"(
    const out = [];
    for (const [name, args] of [
        ['place', {x: 12, y: -34}],
        ['place', {x: 2147483648, y: 0}],
        ['follow_up', {at: [10, 20]}],
        ['follow_up', {at: [1.5, 2], confirm: 'x'}],
        ['follow_up', {at: null, confirm: 'dropped'}],
        ['power_saver', {anything: 1}],
        ['teleport', {}]]) {
      try { out.push(['ok', await ipc.invoke(name, args)]); } catch (e) { out.push(['err', String(e)]); }
    }
    return out;)");
  SYSTEM_POWER_SAVER = false;
  ASSERT_TRUE(replies.has_value()) << replies.error();
  using webshell::Json;
  // 2147483648 is one past the largest i32, so that place call is rejected before any request is
  // made.
  EXPECT_EQ(*replies, Json::parse(R"([["ok", null],
      ["err", "invalid args `x` for command `place`: invalid value: integer `2147483648`, expected i32"],
      ["ok", null],
      ["err", "invalid args `at` for command `follow_up`: invalid type: floating point `1.5`, expected i32"],
      ["ok", null], ["ok", true], ["err", "command teleport not found"]])"));
  // Only accepted calls add requests: the rejected ones, power_saver and the unknown teleport add
  // none, and the follow_up with a null target yields an empty FollowUp.
  EXPECT_EQ(drain(),
            (std::vector<BridgeRequest>{
                Place{12, -34}, FollowUp{FollowUpTarget{10, 20, "", std::nullopt}}, FollowUp{}}));
}

}  // namespace
}  // namespace brumeau::test
