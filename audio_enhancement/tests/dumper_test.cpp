/*
 * Drives AudioDumper through its C functions and judges it by what it leaves on disk and in the
 * log. A test creates a dumper over a fresh temporary folder, writes audio blocks for the
 * microphone, speaker or output level, then reads back WAV data, timestamp records and the text
 * log. Tests that compare a WAV file still in use free the dumper first, while rotation and
 * AudioDumper_Save leave finished files that can be read with the dumper alive. The configuration
 * parser is tested apart from this, on text held in memory.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "kzplat/tests/TestSupport.h"

namespace fs = std::filesystem;
using KZPLAT::test::readFile;
using KZPLAT::test::TempDir;

namespace {

// Runs at the end of a test body or on reset(). The fixture's members outlive the body's locals,
// so the folder and the log capture still exist when the dumper is freed.
struct AudioDumperDeleter {
  void operator()(AudioDumper* d) const { AudioDumper_Free(d); }
};
using AudioDumperPtr = std::unique_ptr<AudioDumper, AudioDumperDeleter>;

PCMFormat dumperPcm(uint32_t rate, uint32_t channels) {
  return PCMFormat{PCM_FORMAT_PCM, rate, channels, PcmFormat_DefaultChannelMask(channels), 16, 16};
}

PCMFormat dumperFloat(uint32_t rate, uint32_t channels) {
  return PCMFormat{PCM_FORMAT_IEEE_FLOAT, rate, channels, PcmFormat_DefaultChannelMask(channels), 32, 32};
}

// Settings start at 60 s, 5 files and no scrambling, so a case that gives no accepted value for a
// key expects to find that default still there. The stream covers exactly text.size() bytes, which
// lets a case end without a newline.
AudioDumperSettings dumperParse(const std::string& text, AudioDumper* logTo = nullptr) {
  AudioDumperSettings settings = {60, 5, false};
  FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  AudioDumper_ParseConfig(stream, "audiodump.config", &settings, logTo);
  fclose(stream);
  return settings;
}

// The sample bytes of a WAV file written by the dumper (18-byte format).
std::string dumperWavData(const std::string& path) { return readFile(path).substr(46); }

}  // namespace

// Captures the library's log route for one test.
class DumperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.ok()); }

  // The dumper is created on the parent folder and puts its files in audiodump below it.
  // audiodump.config and audiodump.save sit beside that folder, so tests reach them through
  // _dir.file instead.
  std::string dumpFile(const std::string& name) const { return _dir.file("audiodump/" + name); }

  TempDir _dir{"ae-dumper"};
  aetest::AeLogCapture _log;
};

// Eight letters are enough to name secondsperfile: secondspXYZ sets it to 11, while second stops
// two letters short and changes nothing. Numbers out of range are not treated alike: below 1 they
// are ignored, so filecount -3 leaves 5, but too large ones are clamped, so filecount 1001 gives
// 1000. A later line for the same key wins, as encrypt true followed by encrypt 0 shows.
TEST(AudioDumperConfig, LinesAndKeys) {
  struct Case {
    const char* name;
    std::string text;
    int32_t seconds, count;
    bool encrypt;
  } cases[] = {
      {"example", "secondsperfile = 120\nfilecount 3\n", 120, 3, false},
      {"capitals joined by =", "SECONDSPERFILE=30\nFILECOUNT=2\nENCRYPT=TRUE\n", 30, 2, true},
      {"comment naming a key", "#filecount 9\n\nfilecount 4", 60, 4, false},
      {"last line without newline", "encrypt 1\nsecondsperfile 7", 7, 5, true},
      {"only eight letters of secondsperfile count", "secondspXYZ 11\n", 11, 5, false},
      {"value ends at space or #", "filecount 8#x\nsecondsperfile 9 10\n", 9, 8, false},
      {"encrypt cleared", "encrypt true\nencrypt 0\n", 60, 5, false},
      {"unknown encrypt value keeps it", "encrypt 1\nencrypt yes\n", 60, 5, true},
      {"values below 1 are ignored", "secondsperfile 0\nfilecount -3\nfilecount abc\n", 60, 5, false},
      {"unknown key", "files 3\nsecond 4\n", 60, 5, false},
      {"CRLF lines", "encrypt TRUE\r\nfilecount 2\r\n", 60, 2, true},
      {"huge number", "secondsperfile 99999999999999999999\n", INT32_MAX, 5, false},
      {"file count up to 1000", "filecount 1000\n", 60, 1000, false},
      {"file count above 1000", "filecount 1001\n", 60, 1000, false},
      {"huge file count", "filecount 99999999999999999999\n", 60, 1000, false},
  };
  for (const Case& c : cases) {
    const AudioDumperSettings s = dumperParse(c.text);
    EXPECT_EQ(s.secondsPerFile, c.seconds) << c.name;
    EXPECT_EQ(s.fileCount, c.count) << c.name;
    EXPECT_EQ(s.encrypt, c.encrypt) << c.name;
  }
}

TEST_F(DumperTest, CreateClearsFolderAppliesConfigAndLogs) {
  EXPECT_EQ(AudioDumper_Create(_dir.file("missing").c_str(), 60, 5, true), nullptr);

  // A leftover tree with a nested folder, which Create has to remove as a whole. The config lies
  // next to audiodump, not in it, so clearing leaves it alone. Its encrypt value is not
  // understood, so the true passed to Create stays.
  fs::create_directories(_dir.file("audiodump/old"));
  std::ofstream(_dir.file("audiodump/old/mic.wav")) << "old";
  std::ofstream(_dir.file("audiodump.config")) << "# dump settings\nsecondsperfile = 120\nfilecount 3\nencrypt maybe";
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, true));
  ASSERT_TRUE(dumper);
  EXPECT_FALSE(fs::exists(_dir.file("audiodump/old")));
  AudioDumper_Log(dumper.get(), "line %d\n", 42);

  const std::string log = readFile(dumpFile("aedump.log"));
  // The header gives the values passed to Create, 60 and 5, although the config says 120 and 3: it
  // is written before the config is parsed, and the parse messages follow it.
  const std::string header = "AE Dumper Basic Info:\n    path: " + _dir.path() +
                             "\n    secondsPerFile:60s\n    fileCount:5\n    encrypt:1\n\n";
  EXPECT_EQ(log.substr(0, header.size()), header);
  for (const char* line :
       {"begin parse config file: ", "parse line:# dump settings\n",
        "skip config file comment line or empty line(# dump settings)\n", "seconds per file value: 120\n",
        "file count value: 3\n", "unknown encrypt value:maybe\n", "end parse config file\n\n", "line 42\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // The parsed settings are in force: a new log after a save shows them.
  AudioDumper_Save(dumper.get());
  AudioDumper_Log(dumper.get(), "again\n");
  EXPECT_NE(readFile(dumpFile("aedump.log")).find("secondsPerFile:120s\n    fileCount:3\n    encrypt:1\n"),
            std::string::npos);
}

TEST_F(DumperTest, LevelsFormatsAndTimestamps) {
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, false));
  ASSERT_TRUE(dumper);
  // mic: float stereo in, 16-bit mono out at the input's rate.
  PCMFormat micOut = dumperPcm(8000, 1);
  AudioDumper_SetFormat(dumper.get(), AUDIO_DUMP_MIC, &micOut);
  // spk: no format set, written as it comes. out: 16-bit in, float out.
  PCMFormat outOut = dumperFloat(16000, 1);
  AudioDumper_SetFormat(dumper.get(), AUDIO_DUMP_OUT, &outOut);

  const PCMFormat floatStereo = dumperFloat(16000, 2);
  // Frames are left, right pairs. The right channel holds 9.0 throughout, so mixing it in would
  // spoil the mono result: the expected values show that the first channel alone is kept. On the
  // left, 0.5 x 32768 = 16384, -1.5 clamps to -32768, 1.6 truncates to 1 and NaN becomes 0.
  const float mic[] = {0.5f, 9.0f, -1.5f, 9.0f, 1.6f / 32768, 9.0f, NAN, 9.0f};
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &floatStereo, mic, 4, 0x0102030405060708LL);
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &floatStereo, mic, 2, -1);
  const PCMFormat pcmMono = dumperPcm(16000, 1);
  const int16_t out[] = {16384, -32768};
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_OUT, &pcmMono, out, 2, 7);
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_SPK, &floatStereo, mic, 1, 9);

  // Out-of-range level and over-long blocks are skipped and logged.
  AudioDumper_Write(dumper.get(), 3, &pcmMono, out, 2, 0);
  EXPECT_TRUE(_log.contains("level 3 out of range"));
  std::vector<int16_t> twoSeconds(32001);
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_OUT, &pcmMono, twoSeconds.data(), 16001, 0);
  EXPECT_TRUE(_log.contains("over one second"));
  AudioDumper_Write(nullptr, AUDIO_DUMP_MIC, &pcmMono, out, 2, 0);
  dumper.reset();

  const int16_t micExpected[] = {16384, -32768, 1, 0, 16384, -32768};  // truncated, clamped, NaN as 0
  EXPECT_EQ(dumperWavData(dumpFile("mic.wav")), std::string(reinterpret_cast<const char*>(micExpected), 12));
  const std::string micWav = readFile(dumpFile("mic.wav"));
  WAVEFORMATEX wfx;
  // The format block starts at byte 20, after the 12-byte RIFF header and the 8-byte fmt chunk
  // header. Its 18 bytes and the 8-byte data chunk header bring the samples to byte 46, where
  // dumperWavData cuts.
  memcpy(&wfx, micWav.data() + 20, 18);
  EXPECT_EQ(wfx.nSamplesPerSec, 16000u);  // the input's rate replaces the set one
  EXPECT_EQ(wfx.nChannels, 1);

  const std::string ts = readFile(dumpFile("mic.ts"));
  ASSERT_EQ(ts.size(), 24u);
  // A record is 12 bytes: the 64-bit timestamp, low byte first, then a 32-bit count of sample
  // bytes. The count is taken after conversion: 4 mono samples x 2 bytes = 8 for the first block
  // and 2 x 2 = 4 for the second.
  EXPECT_EQ(ts.substr(0, 12), std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x08\x00\x00\x00", 12));
  EXPECT_EQ(ts.substr(12, 12), std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x04\x00\x00\x00", 12));

  const float outExpected[] = {0.5f, -1.0f};
  EXPECT_EQ(dumperWavData(dumpFile("out.wav")), std::string(reinterpret_cast<const char*>(outExpected), 8));
  // One record only: the 16001-frame block left no timestamp.
  EXPECT_EQ(readFile(dumpFile("out.ts")).size(), 12u);
  EXPECT_EQ(dumperWavData(dumpFile("spk.wav")).size(), 8u);  // one float stereo frame as given

  const std::string log = readFile(dumpFile("aedump.log"));
  EXPECT_NE(log.find("file name: mic\ninput format: formatType(float), sampleRate(16000), numChannels(2), "
                     "bitsPerSample(32), containerSize(32)\noutput format: formatType(pcm), sampleRate(16000), "
                     "numChannels(1), bitsPerSample(16), containerSize(16)\n"),
            std::string::npos)
      << log;
}

TEST_F(DumperTest, Scrambling) {
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, true));
  ASSERT_TRUE(dumper);
  const PCMFormat floatMono = dumperFloat(8000, 1);
  const float floats[] = {0.2f, 0.4f, 0.6f, 0.8f};
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &floatMono, floats, 4, 0);
  const PCMFormat pcmMono = dumperPcm(8000, 1);
  const int16_t ints[] = {100, 200, 300, 400, -2};
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_OUT, &pcmMono, ints, 5, 0);
  dumper.reset();

  const std::string scrambled = dumperWavData(dumpFile("mic.wav"));
  ASSERT_EQ(scrambled.size(), 16u);
  float got[4];
  memcpy(got, scrambled.data(), 16);
  // Samples are paired from both ends. The front one gets the sum of the two halves and the back
  // one their difference: 0.2 and 0.8 give 0.1 + 0.4 = 0.5 and 0.1 - 0.4 = -0.3, then 0.4 and 0.6
  // give 0.5 and -0.1.
  const float expected[] = {0.5f, 0.5f, -0.1f, -0.3f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;

  // 16-bit: halves taken as unsigned, sums and differences modulo 2^16; the
  // middle sample of an odd count stays.
  const int16_t intsExpected[] = {int16_t(50 + 32767), 100 + 200, 300, 100 - 200, int16_t(50 - 32767)};
  // In the pair 100 and -2, the second is read as 65534, whose half is 32767: 50 + 32767 = 32817
  // wraps to -32719, and 50 - 32767 = -32717. The pair 200 and 400 gives 300 and -100, next to the
  // untouched 300 in the middle.
  EXPECT_EQ(dumperWavData(dumpFile("out.wav")), std::string(reinterpret_cast<const char*>(intsExpected), 10));
}

TEST_F(DumperTest, RotationKeepsFileCount) {
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 1, 3, false));
  ASSERT_TRUE(dumper);
  const PCMFormat format = dumperPcm(8000, 1);
  // 80 frames at 8000 Hz are 10 ms or 160 bytes, so 100 blocks make up the 16000 bytes of a
  // one-second file.
  std::vector<int16_t> block(80);
  int64_t blocks = 0;
  auto writeMicSeconds = [&](int seconds) {
    for (int i = 0; i < seconds * 100; ++i, ++blocks) {
      for (int16_t& s : block) s = int16_t(blocks);
      AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, block.data(), 80, blocks);
    }
  };
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_SPK, &format, block.data(), 80, 0);
  writeMicSeconds(1);
  // One second of 16-bit mono (16000 bytes) filled the microphone file: every
  // open level rotated.
  EXPECT_FALSE(fs::exists(dumpFile("mic.wav")));
  EXPECT_FALSE(fs::exists(dumpFile("spk.wav")));
  EXPECT_TRUE(fs::exists(dumpFile("1-mic.wav")));
  EXPECT_TRUE(fs::exists(dumpFile("1-spk.wav")));
  EXPECT_EQ(readFile(dumpFile("1-mic.ts")).size(), 1200u);
  EXPECT_EQ(readFile(dumpFile("1-spk.ts")).size(), 12u);
  writeMicSeconds(4);
  // The four further seconds rotated four more times, and this extra block opens a new current
  // file. The count of 3 includes that file, so numbers 1 and 2 are what remains. The speaker
  // level got no more data, so the later rotations leave its 1-spk.wav in place.
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, block.data(), 80, blocks);
  for (const char* name : {"mic.wav", "mic.ts", "1-mic.wav", "2-mic.wav", "1-mic.ts", "2-mic.ts", "1-spk.wav"}) {
    EXPECT_TRUE(fs::exists(dumpFile(name))) << name;
  }
  EXPECT_FALSE(fs::exists(dumpFile("3-mic.wav")));
  EXPECT_FALSE(fs::exists(dumpFile("3-mic.ts")));
  // The newest closed file is number 1: it holds the fifth second.
  const std::string newest = dumperWavData(dumpFile("1-mic.wav"));
  ASSERT_EQ(newest.size(), 16000u);
  int16_t first;
  memcpy(&first, newest.data(), 2);
  // Samples carry their block's running number, and the first four seconds used blocks 0 to 399.
  EXPECT_EQ(first, 400);
  // Rotated files are complete WAV files.
  WavFileIO wav = {};
  ASSERT_EQ(WavFile_Open(&wav, dumpFile("2-mic.wav").c_str(), nullptr, 0, WAVFILE_MODE_READ), 0);
  EXPECT_EQ(WavFile_GetDataSize(&wav), 16000u);
  WavFile_Close(&wav);
}

// The file count given at creation is kept within 1..1000 as the
// configuration's is: a rotation never walks billions of names.
TEST_F(DumperTest, FileCountIsBounded) {
  struct Case {
    int32_t given, kept;
  } cases[] = {{INT32_MAX, 1000}, {-3, 1}, {0, 1}, {7, 7}};
  const PCMFormat format = dumperPcm(8000, 1);
  std::vector<int16_t> second(8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 1, c.given, false));
    ASSERT_TRUE(dumper);
    AudioDumper_Log(dumper.get(), "start\n");
    ASSERT_NE(readFile(dumpFile("aedump.log")).find("fileCount:" + std::to_string(c.kept) + "\n"), std::string::npos);
    // Two full files, two rotations.
    AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, second.data(), 8000, 0);
    AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, second.data(), 8000, 1);
    // The current file counts as one of those kept, so a count of 1 leaves no numbered file. A
    // count of 7 still shows just two, because there were two rotations.
    EXPECT_EQ(fs::exists(dumpFile("1-mic.wav")), c.kept > 1);
    EXPECT_EQ(fs::exists(dumpFile("2-mic.wav")), c.kept > 2);
    EXPECT_FALSE(fs::exists(dumpFile("3-mic.wav")));
  }
}

// A disk that refuses the dump's bytes: each level's failure is logged
// once, and the byte count grows only by what the files took.
TEST_F(DumperTest, WriteFailuresAreLoggedOnceAndNotCounted) {
  // A 60-second file holds 960,000 bytes here, and at most 2100 blocks x 160 = 336,000 bytes go to
  // a level, so no rotation disturbs the count.
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, false));
  ASSERT_TRUE(dumper);
  // /dev/full can be opened but fails writes with "no space left". The links have to come after
  // Create, which clears the folder. The microphone loses its samples and the speaker its
  // timestamps, so both kinds of stream fail while the other half of each level keeps working.
  fs::create_symlink("/dev/full", dumpFile("mic.wav"));
  fs::create_symlink("/dev/full", dumpFile("spk.ts"));
  const PCMFormat format = dumperPcm(8000, 1);
  std::vector<int16_t> block(80);
  int64_t blocks = 0;
  auto writeBoth = [&] {
    AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, block.data(), 80, blocks);
    AudioDumper_Write(dumper.get(), AUDIO_DUMP_SPK, &format, block.data(), 80, blocks++);
  };
  // Buffered bytes seem written until their stream first flushes them.
  const std::string micFailed = "writing the mic samples failed", spkFailed = "writing the spk timestamps failed";
  while (!(_log.contains(micFailed) && _log.contains(spkFailed)) && blocks < 2000) writeBoth();
  ASSERT_TRUE(_log.contains(micFailed));
  ASSERT_TRUE(_log.contains(spkFailed));
  const uint64_t counted = AudioDumper_GetBytesWritten(dumper.get());
  for (int i = 0; i < 100; ++i) writeBoth();
  // Microphone timestamps and speaker samples still reach their files.
  EXPECT_EQ(AudioDumper_GetBytesWritten(dumper.get()), counted + 100 * (12 + 160));
  EXPECT_EQ(_log.count(micFailed), 1u);
  EXPECT_EQ(_log.count(spkFailed), 1u);
  EXPECT_EQ(_log.count("failed"), 2u);
  EXPECT_EQ(AudioDumper_GetBytesWritten(nullptr), 0u);
}

// Rotation that cannot remove or move a file (a folder holds the name) is
// logged once, however often it fails; a missing numbered file is no failure.
TEST_F(DumperTest, RotationFailuresAreLoggedOnce) {
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 1, 2, false));
  ASSERT_TRUE(dumper);
  const PCMFormat format = dumperPcm(8000, 1);
  std::vector<int16_t> second(8000);
  // One call fills the one-second file and rotates it to number 1, the only number a count of 2
  // keeps. There was no older 1-spk.wav to remove, and that is not reported.
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_SPK, &format, second.data(), 8000, 0);
  EXPECT_TRUE(fs::exists(dumpFile("1-spk.wav")));
  EXPECT_FALSE(_log.contains("AudioDumper: cannot"));

  fs::remove(dumpFile("1-spk.wav"));
  // The folder is not empty, so neither a plain remove nor renaming a file onto it can succeed.
  // Each of the three writes below fills a file and runs into it again.
  fs::create_directories(dumpFile("1-spk.wav/kept"));
  for (int i = 1; i <= 3; ++i) AudioDumper_Write(dumper.get(), AUDIO_DUMP_SPK, &format, second.data(), 8000, i);
  EXPECT_EQ(_log.count("AudioDumper: cannot"), 1u);
  EXPECT_TRUE(_log.contains("1-spk.wav"));
  // The timestamp files moved all the same.
  EXPECT_EQ(readFile(dumpFile("1-spk.ts")).size(), 12u);
}

TEST_F(DumperTest, RotatesAfterConfiguredBytesAt48kHz) {
  // 48 kHz 16-bit mono for 60 s: 5,760,000 data bytes per file.
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, false));
  ASSERT_TRUE(dumper);
  const PCMFormat format = dumperPcm(48000, 1);
  std::vector<int16_t> block(480);
  // A block is 960 bytes, so 6000 of them reach 5,760,000. After 5999 the file is one block short
  // and must still be the current one.
  for (int i = 0; i < 5999; ++i) AudioDumper_Write(dumper.get(), AUDIO_DUMP_OUT, &format, block.data(), 480, i);
  EXPECT_FALSE(fs::exists(dumpFile("1-out.wav")));
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_OUT, &format, block.data(), 480, 5999);
  EXPECT_EQ(fs::file_size(dumpFile("1-out.wav")), 46u + 5760000u);
}

TEST_F(DumperTest, SaveMovesTheSetAside) {
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, false));
  ASSERT_TRUE(dumper);
  const PCMFormat format = dumperPcm(8000, 1);
  const int16_t first[] = {1, 2}, second[] = {3, 4};
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, first, 2, 0);
  AudioDumper_Save(dumper.get());
  EXPECT_EQ(dumperWavData(_dir.file("audiodump.save/mic.wav")), std::string("\1\0\2\0", 4));
  EXPECT_TRUE(fs::exists(_dir.file("audiodump.save/aedump.log")));
  EXPECT_TRUE(fs::is_empty(_dir.file("audiodump")));

  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, second, 2, 0);
  AudioDumper_Save(dumper.get());  // the second save replaces the first
  EXPECT_EQ(dumperWavData(_dir.file("audiodump.save/mic.wav")), std::string("\3\0\4\0", 4));
  // A single record: the second set started from nothing and was not added to the first.
  EXPECT_EQ(readFile(_dir.file("audiodump.save/mic.ts")).size(), 12u);
}

TEST_F(DumperTest, UnopenableFilesSkipTheBlock) {
  AudioDumperPtr dumper(AudioDumper_Create(_dir.path().c_str(), 60, 5, false));
  ASSERT_TRUE(dumper);
  // Takes the folder away under a live dumper. No block has been written yet, so the level's files
  // are first opened by the next write, which has nowhere to put them.
  fs::remove_all(_dir.file("audiodump"));
  const PCMFormat format = dumperPcm(8000, 1);
  const int16_t samples[] = {1, 2};
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, samples, 2, 0);
  EXPECT_TRUE(_log.contains("cannot open"));
  // Once the folder is back, the level starts normally.
  fs::create_directory(_dir.file("audiodump"));
  AudioDumper_Write(dumper.get(), AUDIO_DUMP_MIC, &format, samples, 2, 0);
  dumper.reset();
  // Two samples of 2 bytes: the block that failed is dropped, not kept for later.
  EXPECT_EQ(dumperWavData(dumpFile("mic.wav")).size(), 4u);
}
