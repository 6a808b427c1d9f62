#include "support/bus.h"

#include <gtest/gtest.h>

namespace brumeau::test {
namespace {

// The harness itself: a private bus with a mock service that answers a call it was taught.
TEST(BusSupport, MockServiceAnswersOnAPrivateBus) {
  PrivateBus bus;
  DbusMock mock(bus, {"org.example.Test", "/org/example/Test", "org.example.Test"}, false,
                "org.example.Test");
  auto added = call_method(bus.connection(), "org.example.Test", "/org/example/Test",
                           "org.freedesktop.DBus.Mock", "AddMethod",
                           g_variant_new("(sssss)", "", "Hello", "", "s", "ret = 'salut'"));
  ASSERT_EQ(added.error, "");
  auto reply = call_method(bus.connection(), "org.example.Test", "/org/example/Test",
                           "org.example.Test", "Hello", nullptr);
  ASSERT_EQ(reply.error, "");
  const char* text = nullptr;
  g_variant_get(reply.reply, "(&s)", &text);
  EXPECT_STREQ(text, "salut");
  mock.stop();
  EXPECT_TRUE(bus.wait_for_name("org.example.Test", false));
}

}  // namespace
}  // namespace brumeau::test
