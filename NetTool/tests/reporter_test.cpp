/*
 * Checks the started and running flags of a reporter through start, stop and destruction, and that
 * destruction logs its message exactly once in each state. The process-wide instance is stopped
 * again before its test ends, as it is not destroyed there.
 */
#include <gtest/gtest.h>

#include <memory>

#include "NetTool/src/NNTReporter.h"
#include "kzplat/src/LogCapture.h"

TEST(NNTReporter, StartStopAndDestruction) {
  const struct {
    const char* name;
    bool start;
    bool stopFirst;
  } cases[] = {{"never started", false, false}, {"started", true, false}, {"started and stopped", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::LogCapture capture;
    auto reporter = std::make_unique<NNT::NNTReporter>();
    EXPECT_FALSE(reporter->isStarted());
    if (c.start) {
      reporter->startReporter();
      // Starting twice is deliberate: both flags must stay true, and the single stop below must
      // still clear them.
      reporter->startReporter();
      EXPECT_TRUE(reporter->isStarted());
      EXPECT_TRUE(reporter->isRunning());
    }
    if (c.stopFirst) {
      reporter->stopReporter();
      EXPECT_FALSE(reporter->isStarted());
      EXPECT_FALSE(reporter->isRunning());
    }
    reporter.reset();
    EXPECT_EQ(capture.count("NNTReporter deconstructor"), 1u);
  }
}

TEST(NNTReporter, OneProcessWideReporter) {
  NNT::NNTReporter& reporter = NNT::NNTReporter::getInstance();
  EXPECT_EQ(&reporter, &NNT::NNTReporter::getInstance());
  reporter.startReporter();
  EXPECT_TRUE(reporter.isRunning());
  reporter.stopReporter();
  EXPECT_FALSE(reporter.isRunning());
}
