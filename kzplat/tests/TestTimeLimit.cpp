// Linked into every test program: a test that runs past its time limit ends
// the program with a line naming it, so that a hung test shows as itself
// rather than as a whole program (or shard) that timed out. The limit is
// VESK_TEST_TIME_LIMIT seconds (default 300; 0 turns it off) and covers the
// test's set-up, body and tear-down.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Composed when the test starts: the signal handler may only write it.
char g_message[768];
size_t g_messageLength = 0;

void onTimeLimit(int) {
  ssize_t ignored = write(STDERR_FILENO, g_message, g_messageLength);
  (void)ignored;
  _exit(124);
}

class TimeLimit : public testing::EmptyTestEventListener {
 public:
  explicit TimeLimit(unsigned seconds) : seconds_(seconds) {}

  void OnTestStart(const testing::TestInfo& test) override {
    const int n = snprintf(g_message, sizeof g_message,
                           "\n[  TIMEOUT ] %s.%s ran past its time limit of %u s (VESK_TEST_TIME_LIMIT)\n",
                           test.test_suite_name(), test.name(), seconds_);
    g_messageLength = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof g_message ? n : sizeof g_message - 1);
    // Set at every start: a test may have changed the disposition.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTimeLimit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds_);
  }

  void OnTestEnd(const testing::TestInfo&) override { alarm(0); }

 private:
  const unsigned seconds_;
};

unsigned timeLimitSeconds() {
  const char* text = getenv("VESK_TEST_TIME_LIMIT");
  if (text == nullptr || *text == '\0') return 300;
  char* end = nullptr;
  const unsigned long seconds = strtoul(text, &end, 10);
  return *end == '\0' ? static_cast<unsigned>(seconds) : 300;
}

// Before main: GoogleTest keeps listeners appended ahead of its own start.
const bool kInstalled = [] {
  const unsigned seconds = timeLimitSeconds();
  if (seconds == 0) return false;
  testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(seconds));
  return true;
}();

}  // namespace
