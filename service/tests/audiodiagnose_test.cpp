// One audio diagnosis request: its own queue, the library's analysis with
// the folder or the two paths, and the library's log lines mirrored into the
// platform log.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/common/AudioDiagnose.h"

namespace KZSERVICE {
namespace {

// What the library double was asked, and on which thread.
struct AdTestRecord {
  // Held by add() and clear(), since library calls are recorded on a request's queue thread while
  // the test thread resets the record.
  std::mutex m;
  std::vector<std::string> calls;
  // Entry i names the thread that made calls[i]; both are pushed under one lock, so the two lists
  // stay in step.
  std::vector<std::string> threads;
  int (*callback)(int, const char*, ...) = nullptr;

  // The record outlives a test: a repeated run starts it afresh.
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    calls.clear();
    threads.clear();
    callback = nullptr;
  }

  // Must run on the thread that made the library call, because the name is read from the calling
  // thread. Linux holds thread names to 15 characters and a terminator, so "AUDIO_DIAGNOSE" (14)
  // arrives uncut.
  void add(const std::string& call) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(call);
    threads.push_back(name);
  }
};

// The library's entries are plain function pointers with no context argument, so the doubles can
// reach their record only through a global like this one.
AdTestRecord& adTestRecord() {
  static AdTestRecord record;
  return record;
}

// One digit per flag in argument order: true, false, true gives "101".
std::string adTestFlags(bool a, bool b, bool c) {
  return std::string(a ? "1" : "0") + (b ? "1" : "0") + (c ? "1" : "0");
}

bool adTestProcess(const char* folder, char* result, bool reverb, bool drift, bool delay) {
  adTestRecord().add(std::string("process(") + folder + "," + adTestFlags(reverb, drift, delay) + ")");
  std::strcpy(result, "{\"isClipping\":true}");
  return true;
}

// Returns false yet fills the buffer. The first test still expects "{}" from getResult(), so the
// result text must not depend on the return value.
bool adTestProcessCommon(const char* mic, const char* spk, char* result, bool reverb, bool drift, bool delay) {
  adTestRecord().add(std::string("processCommon(") + mic + "," + spk + "," + adTestFlags(reverb, drift, delay) + ")");
  std::strcpy(result, "{}");
  return false;
}

void adTestSetLogCallback(int (*callback)(int, const char*, ...)) { adTestRecord().callback = callback; }

AudioDiagnoseLibrary adTestLibrary() {
  AudioDiagnoseLibrary library;
  library.process = &adTestProcess;
  library.processCommon = &adTestProcessCommon;
  library.setLogCallback = &adTestSetLogCallback;
  return library;
}

class AudioDiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level is shared by the whole process: lowered so that the captures also see debug
    // lines, and put back in TearDown() for the tests that follow.
    _level = KZPLAT::getLogLevel();
    KZPLAT::setLogLevel(KZPLAT::kLogDebug);
  }
  void TearDown() override { KZPLAT::setLogLevel(_level); }

 private:
  int _level = 0;
};

TEST_F(AudioDiagnoseTest, EachRequestRunsOnItsOwnQueue) {
  KZPLAT::LogCapture log;
  AdTestRecord& record = adTestRecord();
  record.clear();
  for (int round = 0; round < 2; ++round) {
    auto diagnose = std::make_unique<AudioDiagnose>(adTestLibrary());
    EXPECT_TRUE(diagnose->getResult().empty());
    // Waits for the queued call to finish, which is what lets the next line read the result.
    KZPLAT_POST_AND_WAIT(*diagnose->getWorkQueue(), true, diagnose.get(), &AudioDiagnose::audioDiagnoseProcess,
                         std::string("/rec/"), true, false, true);
    EXPECT_EQ(diagnose->getResult(), "{\"isClipping\":true}");
    // The new request is built before the assignment destroys the old one, so two requests with
    // their queues exist side by side for a moment.
    diagnose = std::make_unique<AudioDiagnose>(adTestLibrary());
    KZPLAT_POST_AND_WAIT(*diagnose->getWorkQueue(), true, diagnose.get(), &AudioDiagnose::audioDiagnoseProcessCommon,
                         std::string("/m.wav"), std::string("/s.wav"), false, true, false);
    EXPECT_EQ(diagnose->getResult(), "{}");
  }
  // The flag patterns 101 and 010 are opposites, so each flag is seen both on and off.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"process(/rec/,101)", "processCommon(/m.wav,/s.wav,010)",
                                                    "process(/rec/,101)", "processCommon(/m.wav,/s.wav,010)"}));
  for (const std::string& thread : record.threads) EXPECT_EQ(thread, "AUDIO_DIAGNOSE");
  EXPECT_EQ(record.callback, &AudioDiagnose::logSink);
  // One line per round. The match is on exact text, including the two spaces after the method
  // name.
  EXPECT_EQ(log.count("AudioDiagnose::audioDiagnoseProcess  wavPath = /rec/, isReverbEn = true, "
                      "isClockDriftEn = false, isInitDelayEn = true"),
            2u);
  EXPECT_EQ(log.count("AudioDiagnose::audioDiagnoseProcessCommon  micPath = /m.wav, spkPath = /s.wav, "
                      "isReverbEn = false, isClockDriftEn = true, isInitDelayEn = false"),
            2u);
}

TEST_F(AudioDiagnoseTest, LibraryLevelsAreMirroredAndLongLinesCut) {
  struct Case {
    int libraryLevel;
    int platformLevel;  // -1: dropped
  };
  // Levels 0 to 3 run the other way round on the platform, as 3 minus the library's level (1
  // becomes 2); the values just outside that range, 4 and -1, give no line.
  const Case cases[] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}, {4, -1}, {-1, -1}};
  for (const Case& c : cases) {
    // A fresh capture per case, so the line count below belongs to this level alone.
    KZPLAT::LogCapture log;
    AudioDiagnose::logSink(c.libraryLevel, "AudioDiagnose: line %d", c.libraryLevel);
    const std::vector<KZPLAT::LogCapture::Line> lines = log.lines();
    if (c.platformLevel < 0) {
      EXPECT_TRUE(lines.empty()) << c.libraryLevel;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.libraryLevel;
    EXPECT_EQ(lines[0].tag, "AUDIO_DIAGNOSE:");
    EXPECT_EQ(lines[0].level, c.platformLevel);
    EXPECT_NE(lines[0].text.find("AudioDiagnose: line " + std::to_string(c.libraryLevel)), std::string::npos);
  }

  KZPLAT::LogCapture log;
  // Well past the limit, at a level that is mirrored. The upper bound proves the cut; the lower
  // one proves that the line keeps its beginning and isn't dropped.
  const std::string longText(20000, 'x');
  AudioDiagnose::logSink(1, "%s", longText.c_str());
  const std::vector<KZPLAT::LogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].text.size(), 10239u);
  EXPECT_GE(lines[0].text.size(), 10000u);
}

// The real analysis of a sine pair recorded by sox, through the library's
// own folder convention.
TEST_F(AudioDiagnoseTest, RealLibraryAnalysesASinePair) {
  KZPLAT::test::TempDir dir("audiodiagnose");
  ASSERT_TRUE(dir.ok());
  for (const char* name : {"mic.wav", "spk.wav"}) {
    // One second of a 440 Hz tone, 16 kHz, 16 bit, mono. A volume of 0.3 keeps the peaks at about
    // a third of full scale, which is why the analysis must report no clipping. Without sox
    // installed the test fails here.
    ASSERT_EQ(KZPLAT::test::runCommand("sox -n -r 16000 -b 16 -c 1 '" + dir.file(name) + "' synth 1 sine 440 vol 0.3"),
              0);
  }
  KZPLAT::LogCapture log;
  AudioDiagnose diagnose;
  // The folder is handed over with its closing slash, in the same form as "/rec/" above.
  KZPLAT_POST_AND_WAIT(*diagnose.getWorkQueue(), true, &diagnose, &AudioDiagnose::audioDiagnoseProcess,
                       dir.path() + "/", false, false, false);
  EXPECT_NE(diagnose.getResult().find("\"isClipping\":false"), std::string::npos) << diagnose.getResult();
  EXPECT_TRUE(log.contains("AudioDiagnose: {")) << "the library's report reaches the platform log";
}

}  // namespace
}  // namespace KZSERVICE
