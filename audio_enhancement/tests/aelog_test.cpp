/*
 * Drives the logger through its public calls and judges it by what it leaves on disk. The parser
 * test feeds settings text straight to AELog_ParseConfig. The fixture tests write an aelog.config
 * into a fresh temporary folder, create a logger from it, send it text lines and dumps, and read
 * back the resulting files and the messages caught by the log capture. USERPROFILE and HOME also
 * steer the choice of folder, so each fixture test fixes or clears them before it creates a
 * logger. Where a test needs finished files, it frees the logger first.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio_enhancement/source/AELog.h"
#include "audio_enhancement/source/WavFile.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "kzplat/tests/TestSupport.h"

namespace fs = std::filesystem;
using KZPLAT::test::commandOutput;
using KZPLAT::test::readFile;
using KZPLAT::test::TempDir;

namespace {

// unique_ptr skips its deleter for a null pointer, so a refused AELog_Init needs no special
// handling in the tests.
struct AELogDeleter {
  void operator()(AELog* l) const { AELog_Free(l); }
};
using AELogPtr = std::unique_ptr<AELog, AELogDeleter>;

// Parses text as if it were the settings file and returns whether a logger is wanted. Empty text
// is passed as a null stream, because fmemopen may refuse a buffer of size zero; the "empty" case
// therefore covers a null stream. The stream is closed here, so the parser must leave it open.
// Mode "r" never writes to the buffer, which makes the const_cast harmless.
bool aelogParse(const std::string& text, AELogConfig* config) {
  FILE* stream = text.empty() ? nullptr : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  const bool wanted = AELog_ParseConfig(stream, config);
  if (stream) fclose(stream);
  return wanted;
}

// Sets USERPROFILE and HOME for one test and puts the old values back.
class AELogEnvironment {
 public:
  // Both old values are saved before either variable is changed. A null argument unsets the
  // variable, while "" sets it to an empty value.
  AELogEnvironment(const char* profile, const char* home) {
    save("USERPROFILE", &_profile);
    save("HOME", &_home);
    set("USERPROFILE", profile);
    set("HOME", home);
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests in the process see the
  // old environment.
  ~AELogEnvironment() {
    set("USERPROFILE", _profile.first ? _profile.second.c_str() : nullptr);
    set("HOME", _home.first ? _home.second.c_str() : nullptr);
  }

 private:
  // Copies the value, since the pointer from getenv may not survive the setenv that follows. The
  // flag keeps an unset variable apart from one set to an empty string.
  static void save(const char* name, std::pair<bool, std::string>* to) {
    const char* value = getenv(name);
    *to = {value != nullptr, value ? value : ""};
  }
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // first tells whether the variable was set, second holds its old value.
  std::pair<bool, std::string> _profile, _home;
};

// Float samples get 32 bits and others 16, with the same number in both bit fields.
PCMFormat aelogFormat(uint32_t type, uint32_t rate, uint32_t channels) {
  const uint32_t bits = type == PCM_FORMAT_IEEE_FLOAT ? 32 : 16;
  return PCMFormat{type, rate, channels, PcmFormat_DefaultChannelMask(channels), bits, bits};
}

// Size of the sample data according to the WAV reader. A file that cannot be opened gives
// UINT32_MAX, which matches none of the expected sizes, so the comparison fails instead of passing
// by chance.
uint32_t wavDataBytes(const std::string& path) {
  WavFileIO wav{};
  if (WavFile_Open(&wav, path.c_str(), nullptr, 0, WAVFILE_MODE_READ) != WAVFILE_OK) return UINT32_MAX;
  const uint32_t bytes = WavFile_GetDataSize(&wav);
  WavFile_Close(&wav);
  return bytes;
}

}  // namespace

// Each case checks the returned decision and every listed setting, since the two can differ:
// "Enabled 0" after "DumpMask 3" refuses the logger but leaves the mask at 3.
TEST(AELogConfig, Lines) {
  // The level of a category that no accepted line has set.
  const int none = -1;
  const uint64_t mb = uint64_t(1) << 20;
  // A reader taking 255 characters at a time would meet the tail "Enabled 0" as a line of its own
  // and stop there. The case expects the later "Enabled 1" and "DumpMask 1" to count, so the tail
  // must be dropped with its line.
  const std::string longLine = std::string(255, 'x') + "Enabled 0\n";
  struct Case {
    const char* name;
    std::string text;
    bool wanted;
    uint32_t mask;
    bool textLog;
    int state, all;
    // In bytes. The file gives megabytes: no line means 2048, 100 is raised to 512, 1000 stays,
    // and both 0 and 40000 give 32768.
    uint64_t size;
  } cases[] = {
      {"dumps only", "Enabled 1\nDumpMask 3\n", true, 3, false, none, none, 2048 * mb},
      {"State messages only", "Enabled 1\nState 2\n", true, 0, true, 2, none, 2048 * mb},
      {"Enabled 0 after settings", "Enabled 1\nDumpMask 3\nEnabled 0\n", false, 3, false, none, none, 2048 * mb},
      {"Enabled 0 stops reading", "Enabled 0\nDumpMask 3\nEnabled 1\n", false, 0, false, none, none, 2048 * mb},
      {"no Enabled line", "DumpMask 3\nState 1\n", false, 3, true, 1, none, 2048 * mb},
      {"Enabled without a number", "Enabled\nDumpMask 1\n", false, 1, false, none, none, 2048 * mb},
      {"nothing asked for", "Enabled 1\n", false, 0, false, none, none, 2048 * mb},
      {"a level of 5 is ignored", "Enabled 1\nState 5\n", false, 0, false, none, none, 2048 * mb},
      {"MaxLogSize 100", "Enabled 1\nDumpMask 1\nMaxLogSize 100\n", true, 1, false, none, none, 512 * mb},
      {"MaxLogSize 0", "Enabled 1\nDumpMask 1\nMaxLogSize 0\n", true, 1, false, none, none, 32768 * mb},
      {"MaxLogSize 40000", "Enabled 1\nDumpMask 1\nMaxLogSize 40000\n", true, 1, false, none, none, 32768 * mb},
      {"MaxLogSize 1000", "Enabled 1\nDumpMask 1\nMaxLogSize 1000\n", true, 1, false, none, none, 1000 * mb},
      {"keys by prefix, any case", "ENABLEDNESS 7\ndumpmaskx 4\nall 3\n", true, 4, true, none, 3, 2048 * mb},
      {"comments and leading blanks", "#Enabled 0\n Enabled 0\nEnabled 1\n#All 2\nAll 1\n", true, 0, true, none, 1,
       2048 * mb},
      {"CRLF, no final newline", "Enabled 1\r\nDumpMask 2\r\nState 4", true, 2, true, 4, none, 2048 * mb},
      {"the rest of an over-long line", longLine + "Enabled 1\nDumpMask 1\n", true, 1, false, none, none, 2048 * mb},
      {"negative mask", "Enabled 1\nDumpMask -1\n", true, 0xFFFFFFFFu, false, none, none, 2048 * mb},
      {"empty", "", false, 0, false, none, none, 2048 * mb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that no case inherits settings from the one before.
    AELogConfig config;
    EXPECT_EQ(aelogParse(c.text, &config), c.wanted);
    EXPECT_EQ(config.dumpMask, c.mask);
    EXPECT_EQ(config.textLog, c.textLog);
    EXPECT_EQ(config.levels[AELOG_STATE], c.state);
    EXPECT_EQ(config.levels[AELOG_ALL], c.all);
    // No case names General, so it stays unset even where All is given: the parser must not copy
    // the All level into the other categories.
    EXPECT_EQ(config.levels[AELOG_GENERAL], none);
    EXPECT_EQ(config.maxLogSize, c.size);
  }
}

class AELogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.ok()); }

  // Creates missing parent folders and replaces settings already there. The temporary stream is
  // closed at the end of the statement, so the text is complete on disk before a logger reads it.
  void writeConfig(const std::string& folder, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder + "/aelog.config") << text;
  }
  // Returns null when the settings ask for nothing or the logger cannot be set up. Every call in
  // one test uses the same folder, so later loggers meet the files of earlier ones.
  AELogPtr init(const std::string& text) {
    writeConfig(_dir.path(), text);
    return AELogPtr(AELog_Init(_dir.path().c_str()));
  }

  TempDir _dir{"ae-aelog"};
  aetest::AeLogCapture _log;
};

TEST_F(AELogTest, FolderChoice) {
  const std::string profile = _dir.file("profile"), home = _dir.file("home");
  writeConfig(profile, "Enabled 1\nDumpMask 1\n");
  writeConfig(home, "Enabled 1\nDumpMask 1\n");
  std::ofstream(_dir.file("plain")) << "a file, not a folder";
  // A folder whose dump folder would not fit in 259 characters.
  std::string deep = _dir.path();
  while (deep.size() < 250) deep += "/abcdefghij";
  // The loop leaves at least 250 characters, and the ten of "/aelogging" bring that to 260 or
  // more. The folder itself exists and has valid settings, so only the length can rule it out.
  writeConfig(deep, "Enabled 1\nDumpMask 1\n");
  // A path that cannot be used as a folder falls back to the environment. An existing folder that
  // is merely too long for its dump folder does not: that case expects no logger although HOME is
  // usable.
  struct Case {
    const char* name;
    std::string path;
    const char* profile;
    const char* home;
    std::string expectHome;  // empty: no logger
  } cases[] = {
      {"missing path, HOME when USERPROFILE is unset", "", nullptr, home.c_str(), home},
      {"unusable path, USERPROFILE first", _dir.file("missing"), profile.c_str(), home.c_str(), profile},
      {"a file is no folder", _dir.file("plain"), nullptr, home.c_str(), home},
      {"an empty USERPROFILE counts as unset", _dir.file("missing"), "", home.c_str(), home},
      {"no folder at all", _dir.file("missing"), nullptr, nullptr, ""},
      {"a usable path wins", profile, nullptr, home.c_str(), profile},
      {"too long for the dump folder", deep, nullptr, home.c_str(), ""},
      {"longer than a path may be", deep + "/" + std::string(20, 'x'), nullptr, home.c_str(), home},
      {"no settings file", _dir.path(), nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AELogEnvironment env(c.profile, c.home);
    // Without this, a message left by an earlier case could satisfy the checks below.
    _log.clear();
    AELogPtr logger(AELog_Init(c.path.empty() ? nullptr : c.path.c_str()));
    EXPECT_EQ(logger != nullptr, !c.expectHome.empty());
    if (!logger) continue;
    EXPECT_EQ(AELog_GetDumpFolder(logger.get()), c.expectHome + "/aelogging");
    EXPECT_TRUE(fs::is_directory(c.expectHome + "/aelogging"));
    EXPECT_TRUE(_log.contains("1:AELog_Init: pHomeFolder:" + c.expectHome + "\n"));
    // The settings name no level, so the text log is off and only the dump mask is set.
    EXPECT_TRUE(_log.contains("1:AELog_Init: logEnabled:0, dumpMask:0x1\n"));
  }
  // The length has to be checked before the dump folder is created.
  EXPECT_FALSE(fs::exists(deep + "/aelogging"));
}

TEST_F(AELogTest, SettingsFileDecidesWhatExists) {
  // With both variables unset, a refused folder cannot be replaced by the settings of whoever runs
  // the test.
  AELogEnvironment env(nullptr, nullptr);
  EXPECT_FALSE(init("Enabled 0\nDumpMask 3\n"));
  // Level 5 is ignored, which leaves nothing to log or dump.
  EXPECT_FALSE(init("Enabled 1\nState 5\n"));

  AELogPtr dumps = init("Enabled 1\nDumpMask 3\n");
  ASSERT_TRUE(dumps);
  EXPECT_FALSE(AELog_GetConfig(dumps.get())->textLog);
  EXPECT_FALSE(fs::exists(_dir.file("aelogging/audio_enhancement.log")));
  dumps.reset();

  // A text log that cannot be opened: without dumps there is no logger.
  fs::create_directories(_dir.file("aelogging/audio_enhancement.log"));
  EXPECT_FALSE(init("Enabled 1\nState 2\n"));
  EXPECT_TRUE(_log.contains("2:AELog_Init: open text log (" + _dir.file("aelogging/audio_enhancement.log") +
                            ") failed\n"));
  // The text log still cannot be opened, but the dump mask keeps the logger alive, with textLog
  // cleared in its configuration.
  AELogPtr withDumps = init("Enabled 1\nState 2\nDumpMask 1\n");
  ASSERT_TRUE(withDumps);
  EXPECT_FALSE(AELog_GetConfig(withDumps.get())->textLog);
}

TEST_F(AELogTest, TextLogLevelsAndSuffix) {
  AELogEnvironment env(nullptr, nullptr);
  AELogPtr logger = init("Enabled 1\nState 2\nTimestamp 0\n");
  ASSERT_TRUE(logger);
  AELog* l = logger.get();
  // State 2 admits levels 0, 1 and 2; levels 3 and 4 must leave no line.
  for (int level = 0; level <= 4; ++level) AELog_Write(l, "src/a.cpp", 10 + level, AELOG_STATE, level, "state %d", level);
  // Buffer has no level in the settings, so even level 0 is refused.
  AELog_Write(l, "b.cpp", 1, AELOG_BUFFER, 0, "buffer");
  AELog_Write(l, "c.cpp", 2, AELOG_TIMESTAMP, 0, "timestamp %s", "zero");
  AELog_Write(l, "d.cpp", 3, AELOG_ALL, 0, "category 7");
  // The suffix keeps only what follows the last separator, and a backslash counts as one on every
  // platform.
  AELog_Write(l, "..\\..\\..\\source\\data_preprocess\\timestamp_process.cpp", 42, AELOG_STATE, 1, "windows path");
  // The next statement derives this line's number from its own, so the two must stay on adjacent
  // lines.
  AELOG_TEXT(l, AELOG_STATE, 1, "here");
  const int here = __LINE__ - 1;
  AELog_Write(nullptr, "e.cpp", 4, AELOG_STATE, 0, "no logger");

  // Read while the logger is still alive, so each line must reach the file without waiting for
  // AELog_Free.
  EXPECT_EQ(readFile(_dir.file("aelogging/audio_enhancement.log")),
            "state 0 -- a.cpp(10)\nstate 1 -- a.cpp(11)\nstate 2 -- a.cpp(12)\n"
            "timestamp zero -- c.cpp(2)\nwindows path -- timestamp_process.cpp(42)\n"
            "here -- aelog_test.cpp(" +
                std::to_string(here) + ")\n");
  // Frees the old logger first; assigning directly would create the new one while the old still
  // held the same file.
  logger.reset();

  // The All level admits every category.
  logger = init("Enabled 1\nAll 1\n");
  ASSERT_TRUE(logger);
  AELog_Write(logger.get(), "f.cpp", 5, AELOG_PERF, 1, "perf");
  AELog_Write(logger.get(), "f.cpp", 6, AELOG_GENERAL, 2, "general 2");
  // The lines of the first logger are gone: a new logger starts the text log afresh.
  EXPECT_EQ(readFile(_dir.file("aelogging/audio_enhancement.log")), "perf -- f.cpp(5)\n");
}

TEST_F(AELogTest, DumpsReadableAndTimestampRecords) {
  AELogEnvironment env(nullptr, nullptr);
  AELogPtr logger = init("Enabled 1\nDumpMask 7\n");  // in, out, c1
  ASSERT_TRUE(logger);
  AELog* l = logger.get();
  const PCMFormat stereo16 = aelogFormat(PCM_FORMAT_PCM, 48000, 2);
  const PCMFormat monoFloat = aelogFormat(PCM_FORMAT_IEEE_FLOAT, 16000, 1);
  // 960 stereo frames are 20 ms at 48 kHz and 3840 bytes; three buffers give the 0.06 s expected
  // below.
  std::vector<int16_t> pcm(960 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 7);
  std::vector<float> out(160, 0.25f);
  for (int buffer = 0; buffer < 3; ++buffer) {
    const uint32_t bytes = uint32_t(pcm.size() * sizeof(int16_t));
    // The first time is -5, which checks that the sign survives in the stored 64 bits.
    AELog_DumpTsRecord(l, AELOG_DUMP_IN, 0, "MicIn.Ts", 1000000LL * buffer - 5, bytes);
    AELog_DumpWav(l, AELOG_DUMP_IN, 0, "MicIn.wav", &stereo16, pcm.data(), bytes);
    AELog_DumpWav(l, AELOG_DUMP_OUT, 0, "MicOut.wav", &monoFloat, out.data(), uint32_t(out.size() * 4));
  }
  // Ignored: a mask bit not set, a port above 7, a type above 3, no name, no format.
  AELog_DumpWav(l, AELOG_DUMP_C2, 0, "MicIn_L3.wav", &monoFloat, out.data(), 4);
  AELog_DumpTsRecord(l, AELOG_DUMP_C2, 0, "MicIn_L3.Ts", 1, 4);
  AELog_DumpWav(l, AELOG_DUMP_C1, 8, "Port8.wav", &monoFloat, out.data(), 4);
  AELog_DumpWav(l, 4, 0, "Type4.wav", &monoFloat, out.data(), 4);
  AELog_DumpWav(l, AELOG_DUMP_C1, 0, nullptr, &monoFloat, out.data(), 4);
  AELog_DumpWav(l, AELOG_DUMP_C1, 0, "NoFormat.wav", nullptr, out.data(), 4);
  // Closes the files, so that their headers are final before ffprobe reads them.
  logger.reset();

  const std::string folder = _dir.file("aelogging");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"MicIn.Ts", "MicIn.wav", "MicOut.wav"}));

  const std::string probe = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration "
                            "-of csv=p=0 ";
  EXPECT_EQ(commandOutput(probe + folder + "/MicIn.wav"), "pcm_s16le,48000,2\n0.060000\n");
  EXPECT_EQ(commandOutput(probe + folder + "/MicOut.wav"), "pcm_f32le,16000,1\n0.030000\n");

  const std::string ts = readFile(folder + "/MicIn.Ts");
  // Three records of 12 bytes with no file header: 8 for the time, then 4 for the byte count.
  ASSERT_EQ(ts.size(), 36u);
  for (int buffer = 0; buffer < 3; ++buffer) {
    int64_t time = 0;
    uint32_t bytes = 0;
    // Builds the little-endian value from its highest byte down, whatever the host's byte order.
    // The uint8_t cast keeps a negative char from filling the upper bits with ones.
    for (int i = 7; i >= 0; --i) time = (time << 8) | uint8_t(ts[size_t(12 * buffer + i)]);
    for (int i = 3; i >= 0; --i) bytes = (bytes << 8) | uint8_t(ts[size_t(12 * buffer + 8 + i)]);
    EXPECT_EQ(time, 1000000LL * buffer - 5);
    EXPECT_EQ(bytes, 3840u);
  }
}

TEST_F(AELogTest, RotationAlternatesFolders) {
  AELogEnvironment env(nullptr, nullptr);
  AELogPtr logger = init("Enabled 1\nDumpMask 1\nGeneral 1\n");
  ASSERT_TRUE(logger);
  AELog* l = logger.get();
  AELog_SetMaxLogSizeForTest(l, 4000);  // rotate after 2000 bytes
  const PCMFormat mono16 = aelogFormat(PCM_FORMAT_PCM, 8000, 1);
  const std::vector<int16_t> block(500, 3);  // 1000 bytes
  // The record goes first on purpose. On the second call the total is 1024 after the record and
  // 2024 after the samples, so the switch comes once both are in the same folder; in the reverse
  // order the samples would reach 2012 and the record would land in the next folder.
  auto dump = [&] {
    AELog_DumpTsRecord(l, AELOG_DUMP_IN, 0, "MicIn.Ts", 0, 1000);
    AELog_DumpWav(l, AELOG_DUMP_IN, 0, "MicIn.wav", &mono16, block.data(), 1000);
  };
  dump();  // 1012 bytes
  EXPECT_EQ(AELog_GetDumpFolder(l), _dir.file("aelogging"));
  dump();  // 2024 > 2000: the next files go to the other folder
  EXPECT_EQ(AELog_GetDumpFolder(l), _dir.file("aelogging-1"));
  // The logger is still running, so the switch itself must have closed this file with a correct
  // size in its header.
  EXPECT_EQ(wavDataBytes(_dir.file("aelogging/MicIn.wav")), 2000u);
  dump();
  // Written while dumps go to the second folder, to show that the text log does not move with
  // them.
  AELog_Write(l, "g.cpp", 7, AELOG_GENERAL, 1, "still here");
  dump();
  EXPECT_EQ(AELog_GetDumpFolder(l), _dir.file("aelogging"));
  EXPECT_EQ(wavDataBytes(_dir.file("aelogging-1/MicIn.wav")), 2000u);
  EXPECT_EQ(readFile(_dir.file("aelogging-1/MicIn.Ts")).size(), 24u);
  dump();  // a new turn starts the files of that folder afresh
  logger.reset();
  // One block and not three: returning to this folder replaced its earlier files instead of
  // appending to them.
  EXPECT_EQ(wavDataBytes(_dir.file("aelogging/MicIn.wav")), 1000u);
  EXPECT_EQ(readFile(_dir.file("aelogging/MicIn.Ts")).size(), 12u);
  // The text log stays in the first folder.
  EXPECT_EQ(readFile(_dir.file("aelogging/audio_enhancement.log")), "still here -- g.cpp(7)\n");
  EXPECT_FALSE(fs::exists(_dir.file("aelogging-1/audio_enhancement.log")));
}

// A WAV file that cannot be opened or written (the writer's refusal at the
// 4 GB RIFF limit takes the same path) switches WAV dumps of its type off;
// the other outputs go on.
TEST_F(AELogTest, FileFailuresSwitchOnlyThatOutputOff) {
  AELogEnvironment env(nullptr, nullptr);
  AELogPtr logger = init("Enabled 1\nDumpMask 3\n");
  ASSERT_TRUE(logger);
  AELog* l = logger.get();
  const std::string folder = _dir.file("aelogging");
  fs::create_directories(folder + "/MicIn.wav");  // a folder in the way
  // The Linux device /dev/full opens normally but fails every write for lack of space, which
  // separates a write failure from the open failure above.
  fs::create_symlink("/dev/full", folder + "/MicOut.wav");
  const PCMFormat mono16 = aelogFormat(PCM_FORMAT_PCM, 8000, 1);
  // 65536 bytes, because a small block could wait in a write buffer and fail only on closing,
  // after the messages have been checked.
  const std::vector<int16_t> block(32768, 1);
  const uint32_t bytes = uint32_t(block.size() * 2);

  AELog_DumpWav(l, AELOG_DUMP_IN, 0, "MicIn.wav", &mono16, block.data(), bytes);
  AELog_DumpWav(l, AELOG_DUMP_IN, 1, "SpkIn.wav", &mono16, block.data(), bytes);  // same type: off
  // Type 0 has lost its WAV dumps by now, but its timestamp records must still be written.
  AELog_DumpTsRecord(l, AELOG_DUMP_IN, 1, "SpkIn.Ts", 5, bytes);
  AELog_DumpWav(l, AELOG_DUMP_OUT, 0, "MicOut.wav", &mono16, block.data(), bytes);  // fails writing
  AELog_DumpWav(l, AELOG_DUMP_OUT, 1, "Other.wav", &mono16, block.data(), bytes);
  EXPECT_TRUE(_log.contains("2:AELog: cannot open WAV dump MicIn.wav, dump type 0 off\n"));
  EXPECT_TRUE(_log.contains("2:AELog: writing WAV dump MicOut.wav failed, dump type 1 off\n"));
  logger.reset();
  EXPECT_FALSE(fs::exists(folder + "/SpkIn.wav"));
  EXPECT_FALSE(fs::exists(folder + "/Other.wav"));
  EXPECT_EQ(readFile(folder + "/SpkIn.Ts").size(), 12u);
}
