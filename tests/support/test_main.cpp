// The main of every test binary: the process setup the program itself makes, then the tests.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // As in the program: a write to a pipe whose reader has gone fails instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
