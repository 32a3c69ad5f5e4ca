/*
 * Tests two sides of the library's logging: where a log line goes when the callback is installed,
 * swapped or removed, and which text a failed precondition check writes. The concurrency test
 * shares two global recorders between four logging threads and the main thread, which swaps the
 * callback. It starts with a recorder installed, joins the threads before removing the callback,
 * and then compares what was sent with what both recorders hold. The last test breaks one
 * precondition at a time and looks for its condition text in a fresh capture.
 */
#include <gtest/gtest.h>
#include <stdarg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "kzplat/tests/TestSupport.h"

namespace {

// Two recorders of which logger's which line reached them. Lines are
// "<logger> <sequence>".
struct RouteRecord {
  std::mutex mutex;
  std::vector<std::vector<int>> seen;  // per logger, the sequence numbers
};
// Global because the callback is a plain function pointer and carries no context; the template
// argument of routeRecord picks the element instead.
RouteRecord g_routeRecords[2];

// The callback of recorder `Which`.
template <int Which>
int routeRecord(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The two ints are read without looking at the format, so this recorder fits only calls that
  // pass exactly two ints after it, as "%d %d\n" does. Any other argument list would be undefined
  // behaviour.
  const int logger = va_arg(args, int);
  const int sequence = va_arg(args, int);
  va_end(args);
  RouteRecord& record = g_routeRecords[Which];
  std::lock_guard<std::mutex> lock(record.mutex);
  // The concurrency test sizes `seen` beforehand, so this growth covers only a logger number past
  // that size.
  if (size_t(logger) >= record.seen.size()) record.seen.resize(logger + 1);
  record.seen[logger].push_back(sequence);
  return 0;
}

}  // namespace

TEST(AELogRoute, ProcessWideCallback) {
  // The default drops lines; an installed callback gets the formatted call.
  AE_LOG_ROUTE(1, "dropped %d\n", 1);
  {
    aetest::AeLogCapture log;
    AE_LOG_ROUTE(2, "value %d %s\n", 5, "x");
    // Clearing the callback while the capture is still alive shows that the next line goes
    // nowhere: the capture must hold the second line alone.
    AudioEnhancement_SetLogCallback(nullptr);
    AE_LOG_ROUTE(1, "dropped again\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"2:value 5 x\n"});
  }
}

// Threads log numbered lines while the callback is swapped between two
// recorders: swaps happen while lines are on their way, and every line
// reaches exactly one of the two, exactly once.
TEST(AELogRouteConcurrency, EveryLineReachesOneCallbackOnce) {
  constexpr int kLoggers = 4;
  for (RouteRecord& record : g_routeRecords) record.seen.assign(kLoggers, {});
  // A recorder has to be installed before the first thread starts. With no callback a line is
  // dropped, yet its sender would still count it, and the totals at the end would differ.
  AudioEnhancement_SetLogCallback(&routeRecord<0>);
  std::atomic<bool> stop{false};
  std::atomic<int> inFlight{0};
  std::vector<int> sent(kLoggers, 0);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&, t] {
      int sequence = 0;
      while (!stop.load()) {
        // The counter brackets the log call, so a value above zero tells the swapping thread that
        // some line is between its start and its return.
        inFlight.fetch_add(1);
        AE_LOG_ROUTE(1, "%d %d\n", t, sequence);
        inFlight.fetch_sub(1);
        ++sequence;
      }
      // Every thread writes its own element, and the main thread reads them after the join, so the
      // vector needs no lock.
      sent[t] = sequence;
    });
  }
  // Swap until many swaps met a line on its way and both recorders had lines
  // from every logger (bounded).
  auto bothHeardEveryone = [] {
    // Runs while the loggers still append, hence the lock per recorder. The outer vectors keep
    // their size of kLoggers, so an empty inner vector means that this logger has not reached the
    // recorder yet.
    for (RouteRecord& record : g_routeRecords) {
      std::lock_guard<std::mutex> lock(record.mutex);
      for (const std::vector<int>& seen : record.seen) {
        if (seen.empty()) return false;
      }
    }
    return true;
  };
  int swaps = 0, swapsDuringLines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((swapsDuringLines < 1000 || !bothHeardEveryone()) && std::chrono::steady_clock::now() < deadline) {
    const bool busy = inFlight.load() > 0;
    // Odd swap counts install recorder 1 and even ones recorder 0, so the first swap moves away
    // from the recorder installed above.
    AudioEnhancement_SetLogCallback(++swaps % 2 ? &routeRecord<1> : &routeRecord<0>);
    // Counts a swap only if a line was in flight both before and after it. The bool adds 0 or 1.
    swapsDuringLines += busy && inFlight.load() > 0;
  }
  stop.store(true);
  for (std::thread& logger : loggers) logger.join();
  // Removed after the join, since a line logged without a callback would be counted as sent but
  // recorded nowhere.
  AudioEnhancement_SetLogCallback(nullptr);

  EXPECT_GE(swapsDuringLines, 1000);
  ASSERT_TRUE(bothHeardEveryone());
  for (int t = 0; t < kLoggers; ++t) {
    // Merged and sorted, the two lists must read 0, 1, 2 and so on. With three lines sent, {0, 2}
    // in one recorder and {1} in the other pass; a lost or doubled line changes the size or breaks
    // the sequence.
    std::vector<int> all = g_routeRecords[0].seen[t];
    all.insert(all.end(), g_routeRecords[1].seen[t].begin(), g_routeRecords[1].seen[t].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(sent[t])) << "logger " << t;
    for (int i = 0; i < sent[t]; ++i) ASSERT_EQ(all[i], i) << "logger " << t;
  }
}

// A violated precondition is logged with the condition as the library names
// it; the call then returns safely (release builds go on).
TEST(AudioUtilityChecks, NameTheViolatedCondition) {
#ifndef NDEBUG
  GTEST_SKIP() << "the checks stop debug builds";
#endif
  KZPLAT::test::TempDir dir("ae-checks");
  const PCMFormat pcm12{PCM_FORMAT_PCM, 8000, 1, 4, 12, 16};
  const PCMFormat pcm16{PCM_FORMAT_PCM, 8000, 1, 4, 16, 16};
  const PCMFormat nineChannels{PCM_FORMAT_PCM, 48000, 9, 0, 16, 16};
  const PCMFormat invalid{PCM_FORMAT_PCM, 48000, 0, 0, 16, 16};
  // A fresh dumper, its folder changed by `prepare`, then used by `act`.
  auto dumperAfter = [&](const std::function<void()>& prepare, const std::function<void(AudioDumper*)>& act) {
    // The dumper is created before `prepare` runs, so its folder exists by then and the damage
    // hits the later write or log call instead of the creation.
    AudioDumper* dumper = AudioDumper_Create(dir.path().c_str(), 60, 5, false);
    ASSERT_NE(dumper, nullptr);
    prepare();
    act(dumper);
    AudioDumper_Free(dumper);
  };
  auto removeDumpFolder = [&] { std::filesystem::remove_all(dir.file("audiodump")); };
  auto writeBlock = [&](AudioDumper* d) {
    const int16_t samples[2] = {};
    AudioDumper_Write(d, AUDIO_DUMP_MIC, &pcm16, samples, 2, 0);
  };
  struct Case {
    // Must match the library's condition text character for character, so rewording a check there
    // means changing it here.
    const char* condition;
    std::function<void()> violate;
  } cases[] = {
      {"wfx->wBitsPerSample % 8 == 0",
       [] {
         WAVEFORMATEX wfx = {WAVE_FORMAT_PCM, 1, 8000, 24000, 2, 12, 0};
         PCMFormat out;
         PcmFormat_FromWaveFormat(&wfx, &out);
       }},
      {"pFormat->bitsPerSample % 8 == 0",
       [&] {
         WAVEFORMATEX wfx;
         PcmFormat_ToWaveFormat(&pcm12, &wfx);
       }},
      {"cbBuf % pwfio->m_pFormat->nBlockAlign == 0",
       [&] {
         WAVEFORMATEX wfx;
         PcmFormat_ToWaveFormat(&pcm16, &wfx);
         WavFileIO wav = {};
         ASSERT_EQ(WavFile_Open(&wav, dir.file("odd.wav").c_str(), &wfx, sizeof(wfx), WAVFILE_MODE_WRITE), 0);
         // 16-bit mono has a block align of 2, so 3 bytes leave a remainder of 1.
         const char bytes[3] = {};
         WavFile_Write(&wav, bytes, 3);
         WavFile_Close(&wav);
       }},
      {"ValidatePCMFormat(pFormat)", [&] { EXPECT_EQ(ClockDrift_Create(&invalid, 10, 15000, true), nullptr); }},
      {"pFormat->numChannels <= MAX_CHANNEL",
       [&] { EXPECT_EQ(ClockDrift_Create(&nineChannels, 10, 15000, true), nullptr); }},
      {"duration >= DATA_DURATION && duration <= 10 * DATA_DURATION",
       [&] { EXPECT_EQ(ClockDrift_Create(&pcm16, 5, 15000, true), nullptr); }},
      {"frameLen == 10 || frameLen == 20", [&] { EXPECT_EQ(Vad_Create(15, &pcm16), nullptr); }},
      {"hr == HR_S_OK",
       [] {
         const PCMFormat rate7999{PCM_FORMAT_PCM, 7999, 1, 4, 16, 16};
         EXPECT_EQ(Vad_Create(10, &rate7999), nullptr);
       }},
      {"pFormat->numChannels <= kMaxChannels", [&] { EXPECT_EQ(Drc_Create(&nineChannels, 1.f, 0.9f), nullptr); }},
      {"wfioIsOpened(&pThis->info[level].wfio)", [&] { dumperAfter([&] { removeDumpFolder(); }, writeBlock); }},
      {"pThis->info[level].fpTs != NULL",
       [&] { dumperAfter([&] { std::filesystem::create_directory(dir.file("audiodump/mic.ts")); }, writeBlock); }},
      {"pThis->fpText != NULL",
       [&] { dumperAfter([&] { removeDumpFolder(); }, [](AudioDumper* d) { AudioDumper_Log(d, "line\n"); }); }},
  };
  for (const Case& c : cases) {
    // A new capture per case keeps a message from an earlier case from satisfying this one.
    aetest::AeLogCapture log;
    c.violate();
    // The trailing " (" pins the end of the condition, so a longer condition that merely begins
    // with the same text does not match.
    EXPECT_TRUE(log.contains("assertion failed: " + std::string(c.condition) + " ("))
        << c.condition << "; logged:\n"
        << ::testing::PrintToString(log.lines());
  }
}
