/*
 * Builds synthetic microphone and speaker signals and checks what the audio diagnosis reports
 * about clipping, initial delay, reverberation time and clock drift. The first tests feed sample
 * buffers straight to the single detectors. The process tests write a WAV pair to a temporary
 * folder, run the diagnosis on it and compare the returned JSON and the captured log lines. Scene
 * describes such a recording, dgWriteScene renders it and dgProcess returns the report as a
 * string. The last test feeds hand-made results to the report builder alone, to pin its keys and
 * thresholds.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "audio_enhancement/tests/SignalKit.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using aetest::AeLogCapture;

PCMFormat dgFormat(uint32_t type, uint32_t rate, uint32_t channels) { return PcmFormat_Make(type, rate, channels); }

// Writes interleaved float frames with our WAV writer, as 16-bit or float.
void dgWriteWav(const std::string& path, const PCMFormat& format, const std::vector<float>& samples) {
  // The helper returns void because ASSERT_EQ needs that. A failed assertion leaves only this
  // function, so the calling test runs on with the failure recorded.
  WAVEFORMATEX wfx{};
  PcmFormat_ToWaveFormat(&format, &wfx);
  WavFileIO wav{};
  ASSERT_EQ(WavFile_Open(&wav, path.c_str(), &wfx, sizeof(wfx), WAVFILE_MODE_WRITE), 0) << path;
  if (format.formatType == PCM_FORMAT_PCM) {
    std::vector<int16_t> pcm(samples.size());
    // The upper limit is one step below 1.0, so an input of 1.0 becomes 32767 and does not wrap to
    // -32768. An input of -1.0 still reaches -32768.
    for (size_t i = 0; i < samples.size(); ++i)
      pcm[i] = int16_t(lrintf(std::max(-1.0f, std::min(samples[i], 32767.0f / 32768.0f)) * 32768.0f));
    ASSERT_EQ(WavFile_Write(&wav, pcm.data(), uint32_t(pcm.size() * 2)), int32_t(pcm.size() * 2));
  } else {
    ASSERT_EQ(WavFile_Write(&wav, samples.data(), uint32_t(samples.size() * 4)), int32_t(samples.size() * 4));
  }
  ASSERT_EQ(WavFile_Close(&wav), 0);
}

// The first channel sets the frame count, so there must be at least one channel and none may be
// longer than the first. A shorter channel leaves zeros at its end. With two channels, frame 3 of
// channel 1 lands at index 3 * 2 + 1 = 7.
std::vector<float> dgInterleave(const std::vector<std::vector<float>>& channels) {
  std::vector<float> out(channels[0].size() * channels.size());
  for (size_t c = 0; c < channels.size(); ++c)
    for (size_t i = 0; i < channels[c].size(); ++i) out[i * channels.size() + c] = channels[c][i];
  return out;
}

// The sweeps the RT60 meter deconvolves: 5 s from 50 to 4000 Hz,
// logarithmic or linear.
std::vector<float> dgSweep(uint32_t rate, float amplitude, bool logSweep = true) {
  // L is about 1.141 s. The derivative of the logarithmic phase gives 50 * exp(t / L) Hz, which
  // reaches 50 * 80 = 4000 Hz at t = 5 s. The linear phase gives 790 * t + 50 Hz, also 4000 Hz at
  // 5 s.
  const double L = 5.0 / log(4000.0 / 50.0);
  std::vector<float> x(5 * rate);
  for (size_t n = 0; n < x.size(); ++n) {
    const double t = double(n + 1) / rate;
    const double phase = logSweep ? 2.0 * M_PI * 50.0 * L * (exp(t / L) - 1.0)
                                  : M_PI * 790.0 * t * t + 2.0 * M_PI * 50.0 * t;
    x[n] = float(amplitude * sin(phase));
  }
  return x;
}

// Mixes x into the target and drops whatever runs past its end, so the target keeps its length. A
// start beyond the end adds nothing, which lets a short scene go through the same steps as a full
// one.
void dgAddAt(std::vector<float>& to, const std::vector<float>& x, size_t at, float gain = 1.0f) {
  for (size_t i = 0; i < x.size() && at + i < to.size(); ++i) to[at + i] += gain * x[i];
}

// Integer value of "key" in a flat JSON text; INT32_MIN when absent.
int64_t dgJsonInt(const std::string& json, const std::string& key) {
  // The quotes and the colon are part of the search, so a key is not found inside a longer one.
  // They are also the 3 extra characters skipped below. strtoll then stops at the comma or brace
  // after the number.
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return INT32_MIN;
  return strtoll(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// The three deleters let unique_ptr own handles that come from C-style create functions, so they
// are released even when an ASSERT leaves the test early.
struct ClipDeleter {
  void operator()(ClipDetector* d) const { Clip_Destroy(d); }
};
struct DelayDeleter {
  void operator()(InitDelayDetector* d) const { InitDelay_Destroy(d); }
};
struct Rt60Deleter {
  void operator()(Rt60Meter* m) const { Rt60_Destroy(m); }
};

// ---- clipping ----

TEST(DiagnosisClip, ThreeOfTheLastFiveSamplesOfAChannel) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t channels;
    std::vector<std::vector<int>> blocks;  // per block: frames x channels of 0/1 (over the threshold)
    std::vector<bool> expected;
  };
  // In the case with history, the first block ends in two hits and the first sample of the second
  // block is the third within five, so only the second block reports. In the cleared case the
  // second block brings two hits of its own, which would be enough for a report if the three
  // before it still counted.
  const std::vector<Case> cases = {
      {"three in a row", PCM_FORMAT_PCM, 1, {{0, 1, 1, 1, 0}}, {true}},
      {"two of five", PCM_FORMAT_PCM, 1, {{1, 0, 0, 1, 0, 0, 0}}, {false}},
      {"third one six samples later", PCM_FORMAT_IEEE_FLOAT, 1, {{1, 1, 0, 0, 0, 0, 1}}, {false}},
      {"three within five", PCM_FORMAT_IEEE_FLOAT, 1, {{1, 0, 1, 0, 1}}, {true}},
      {"history carries over blocks", PCM_FORMAT_PCM, 1, {{0, 0, 1, 1}, {1, 0}}, {false, true}},
      {"cleared after a report", PCM_FORMAT_PCM, 1, {{1, 1, 1}, {1, 1, 0}}, {true, false}},
      // Channels keep their own history: alternating hits are two per channel.
      {"stereo, spread over channels", PCM_FORMAT_PCM, 2, {{1, 0, 0, 1, 1, 0, 0, 1}}, {false}},
      {"stereo, one channel", PCM_FORMAT_IEEE_FLOAT, 2, {{0, 1, 0, 1, 0, 1}}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PCMFormat format = dgFormat(c.type, 48000, c.channels);
    // One detector serves all blocks of a case, because the history between calls is part of what
    // is tested.
    std::unique_ptr<ClipDetector, ClipDeleter> clip(Clip_Create(&format, 5));
    ASSERT_TRUE(clip);
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      const std::vector<int>& flags = c.blocks[b];
      // Just at and just over each threshold: 31129 and 0.95 do not count.
      std::vector<int16_t> pcm(flags.size());
      std::vector<float> flt(flags.size());
      for (size_t i = 0; i < flags.size(); ++i) {
        // The alternating sign makes the hits depend on magnitude. In the stereo cases it puts
        // channel 0 on the positive side and channel 1 on the negative side.
        const int sign = i % 2 ? -1 : 1;
        // 0.95 * 32768 is 31129.6, so 31130 is the first 16-bit value above the threshold and
        // 31129 the last one below it.
        pcm[i] = int16_t(sign * (flags[i] ? 31130 : 31129));
        flt[i] = sign * (flags[i] ? 0.9501f : 0.95f);
      }
      // The cast gives both branches a common type, since int16_t and float pointers have none.
      // The count passed below is in frames: 8 flags in stereo are 4 frames.
      const void* data = c.type == PCM_FORMAT_PCM ? static_cast<const void*>(pcm.data()) : flt.data();
      EXPECT_EQ(Clip_Check(clip.get(), data, uint32_t(flags.size() / c.channels)), c.expected[b]) << "block " << b;
    }
  }
}

TEST(DiagnosisClip, OtherFormatTagsAreNotScanned) {
  PCMFormat format = dgFormat(PCM_FORMAT_PCM, 48000, 1);
  // The tag is changed after the format is made, so the other fields still describe 16-bit mono.
  // The full-scale samples below would count as hits under the PCM tag, so the tag alone has to
  // stop the scan.
  format.formatType = 2;
  std::unique_ptr<ClipDetector, ClipDeleter> clip(Clip_Create(&format, 5));
  ASSERT_TRUE(clip);
  const int16_t full[8] = {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
  EXPECT_FALSE(Clip_Check(clip.get(), full, 8));
}

// ---- initial delay by correlation ----

TEST(DiagnosisInitDelay, CorrelationFindsTheLagLessTheOffset) {
  const PCMFormat format = dgFormat(PCM_FORMAT_IEEE_FLOAT, 48000, 1);
  std::unique_ptr<InitDelayDetector, DelayDeleter> detector(InitDelay_Create(&format, &format));
  ASSERT_TRUE(detector);
  // 480 frames are 10 ms at 48 kHz. The microphone holds 572 blocks and the speaker window 500,
  // which leaves 72 blocks of lag to search. With the offset of -22 blocks, that covers delays
  // from -220 ms to about 500 ms.
  const uint32_t a = 480, b = 572, c = 500;
  const std::vector<float> talk = aetest::speechLike(48000, 7.0, 3);
  struct Case {
    double delayMs;
    bool correlated;
    int32_t expected;
  };
  // The last case has no match to find and expects -220, which is the offset alone: -22 blocks of
  // 10 ms.
  const Case cases[] = {{40, true, 40}, {0, true, 0}, {-100, true, -100}, {333, true, 333}, {40, false, -220}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.delayMs);
    // The speaker window starts 22 blocks after the microphone signal.
    const long lag = lround(k.delayMs * 48.0);
    // The score is normalised by the microphone's energy only: an
    // uncorrelated microphone stays below the threshold with a speaker
    // signal of a few percent of full scale.
    const std::vector<float> other = aetest::whiteNoise(talk.size(), -30.0, 11);
    std::vector<float> mic(a * b), spk(a * c);
    for (size_t i = 0; i < mic.size(); ++i) {
      // The index is signed because a positive lag makes it negative at the start, where the talk
      // has not yet arrived and the microphone stays silent. A lag of -100 ms reads 4800 frames
      // ahead, which the 7 s of talk cover.
      const long src = long(i) - lag;
      mic[i] = src >= 0 ? 0.5f * (k.correlated ? talk[size_t(src)] : other[size_t(src)]) : 0.0f;
    }
    for (size_t i = 0; i < spk.size(); ++i) spk[i] = talk[i + 22 * a] * (k.correlated ? 1.0f : 0.2f);
    const int32_t got = InitDelay_Correlate(detector.get(), mic.data(), spk.data(), a, b, c, -22);
    if (k.correlated) {
      EXPECT_NEAR(got, k.expected, 1);
    } else {
      EXPECT_EQ(got, k.expected);
    }
  }
  std::vector<float> mic(a * b, 0.0f), spk(a * c, 0.0f);
  EXPECT_EQ(InitDelay_Correlate(detector.get(), mic.data(), spk.data(), a, b, c, -22), INIT_DELAY_NONE) << "silence";
  EXPECT_EQ(InitDelay_Correlate(detector.get(), mic.data(), spk.data(), a, c, c, -22), INIT_DELAY_NONE)
      << "window as long as the signal";
}

TEST(DiagnosisInitDelay, RefusesFormatsItCannotAnalyse) {
  // The good pair is created first, so the two refusals can be put down to the one format that
  // differs. One bad format is passed as the first argument and the other as the second, so both
  // are checked. At 22050 Hz, 10 ms would be 220.5 frames.
  const PCMFormat good = dgFormat(PCM_FORMAT_PCM, 16000, 2);
  PCMFormat pcm24 = good;
  pcm24.bitsPerSample = pcm24.containerSize = 24;
  const PCMFormat odd = dgFormat(PCM_FORMAT_PCM, 22050, 1);
  InitDelayDetector* d = InitDelay_Create(&good, &good);
  EXPECT_TRUE(d);
  InitDelay_Destroy(d);
  EXPECT_FALSE(InitDelay_Create(&pcm24, &good));
  EXPECT_FALSE(InitDelay_Create(&good, &odd));
}

// ---- reverberation time ----

TEST(DiagnosisRt60, DecayOfASweptRoom) {
  struct Case {
    uint32_t type;
    double rt60Ms;
    bool logSweep;
  };
  for (const Case& k : {Case{PCM_FORMAT_IEEE_FLOAT, 320, true}, Case{PCM_FORMAT_PCM, 600, true},
                        Case{PCM_FORMAT_PCM, 150, true}, Case{PCM_FORMAT_IEEE_FLOAT, 320, false}}) {
    SCOPED_TRACE(k.rt60Ms);
    SCOPED_TRACE(k.logSweep ? "log sweep" : "linear sweep");
    const uint32_t rate = 48000;
    const std::vector<float> room = aetest::roomResponse(rate, 4.0, k.rt60Ms, 5);
    const std::vector<float> recorded = aetest::convolve(dgSweep(rate, 0.1f, k.logSweep), room);
    // Channel 1 holds the room, channel 0 only noise.
    const std::vector<float> noise = aetest::whiteNoise(recorded.size(), -30.0, 8);
    // The order in this list sets the channel numbers that Rt60_Measure is asked for below.
    const std::vector<float> stereo = dgInterleave({noise, recorded});
    const PCMFormat format = dgFormat(k.type, rate, 2);
    std::vector<int16_t> pcm(stereo.size());
    // Full scale maps to 32767 on both sides, so neither limit overflows. The 16-bit copy is made
    // in the float cases too, but there the pointer below selects the float data.
    for (size_t i = 0; i < stereo.size(); ++i) pcm[i] = int16_t(lrintf(std::max(-1.0f, std::min(stereo[i], 1.0f)) * 32767.0f));
    const void* data = k.type == PCM_FORMAT_PCM ? static_cast<const void*>(pcm.data()) : stereo.data();
    // The meter is told which sweep was played, so this flag has to match the one given to
    // dgSweep.
    std::unique_ptr<Rt60Meter, Rt60Deleter> meter(Rt60_Create(&format, k.logSweep));
    ASSERT_TRUE(meter);
    // This counts frames, not samples: the stereo buffer holds twice as many values.
    const uint32_t frames = uint32_t(recorded.size());
    // The tolerance grows with the room: 15 ms at 150 ms, 60 ms at 600 ms. A result of exactly
    // zero, as in the next two checks, stands for no measurement.
    EXPECT_NEAR(Rt60_Measure(meter.get(), data, frames, 1), k.rt60Ms, 0.1 * k.rt60Ms);
    EXPECT_EQ(Rt60_Measure(meter.get(), data, frames, 0), 0.0f) << "noise has no decay";
    EXPECT_EQ(Rt60_Measure(meter.get(), data, frames, 2), 0.0f) << "no such channel";
  }
}

TEST(DiagnosisRt60, RefusesRatesBelowOneKilohertz) {
  const PCMFormat slow = dgFormat(PCM_FORMAT_PCM, 800, 1);
  EXPECT_FALSE(Rt60_Create(&slow, true));
}

// ---- the diagnosis ----

// A recorded device test: talk for the initial delay, a 15 kHz pilot from
// 13.5 s, then the sweep through a room where the reverberation phase begins
// (the pilot is found in block 1351; that phase begins 1098 blocks later).
struct Scene {
  // The defaults leave room for the whole test. The sweep starts at 24.49 s and lasts 5 s, so it
  // ends at 29.49 s and about half a second of the 30 s is left for its decay.
  uint32_t rate = 48000;
  uint32_t type = PCM_FORMAT_PCM;
  uint32_t micChannels = 2;
  double seconds = 30.0;
  double spkSeconds = 0.0;  // 0: as long as the microphone file
  double echoMs = 40.0;
  // The extra 0.25 Hz is the simulated drift. 48000 * 15000.25 / 15000 is 48000.8 Hz, which the
  // report gives in hundredths as 4800080. A pilot of exactly 15000 Hz means no drift.
  double pilotHz = 15000.25;
  bool pilot = true;
  double rt60Ms = 320.0;
};

// AudioDiagnose_Process gets only the folder, ending in a slash, and looks for these two file
// names in it. The object has to outlive the run, because it holds the directory.
struct SceneFiles {
  KZPLAT::test::TempDir dir{"vesk-aediag"};
  std::string mic() const { return dir.file("mic.wav"); }
  std::string spk() const { return dir.file("spk.wav"); }
  std::string folder() const { return dir.path() + "/"; }
};

// Renders both files of a scene. The speaker file carries the dry talk, and the microphone gets
// the same talk through a room response as its echo, which is what ties the two files together for
// the delay search. Pilot and sweep go into the microphone channels only. Each part is mixed in
// with dgAddAt, so parts beyond a short scene are cut or left out.
void dgWriteScene(const Scene& s, const SceneFiles& files) {
  const size_t n = size_t(s.seconds * s.rate);
  const size_t talkLength = size_t(7.0 * s.rate);
  std::vector<float> talk = aetest::speechLike(s.rate, 7.0, 21, -20.0);
  std::vector<float> spk(s.spkSeconds > 0 ? size_t(s.spkSeconds * s.rate) : n, 0.0f);
  dgAddAt(spk, talk, 0);
  // The louder talker (the echo) is on the last channel, a quiet other talker on the first.
  std::vector<std::vector<float>> mic(s.micChannels);
  for (uint32_t c = 0; c < s.micChannels; ++c) {
    mic[c] = aetest::whiteNoise(n, -66.0, 30 + c);
    // The last channel carries the echo, so with a single microphone channel that one gets it and
    // the quiet other talker is absent.
    const bool echo = c + 1 == s.micChannels;
    if (echo) {
      dgAddAt(mic[c], aetest::convolve(talk, aetest::roomResponse(s.rate, s.echoMs, 150.0, 60)), 0);
    } else {
      dgAddAt(mic[c], aetest::speechLike(s.rate, 7.0, 40 + c, -45.0), 0);
    }
  }
  (void)talkLength;
  // Blocks are 10 ms, so the sweep starts at block 2449, or 24.49 s, which is frame 1175520 at 48
  // kHz. The pilot fills the 10.99 s before it and stops where the sweep begins.
  const size_t pilotStart = size_t(13.5 * s.rate), reverbStart = size_t((1351 + 1098) * s.rate / 100);
  if (s.pilot) {
    const std::vector<float> tone = aetest::sine(reverbStart - pilotStart, s.rate, s.pilotHz, 0.3);
    for (auto& channel : mic) dgAddAt(channel, tone, pilotStart);
  }
  const std::vector<float> swept = dgSweep(s.rate, 0.25f);
  for (uint32_t c = 0; c < s.micChannels; ++c)
    dgAddAt(mic[c], aetest::convolve(swept, aetest::roomResponse(s.rate, 3.0, s.rt60Ms, 50 + c)), reverbStart);
  // Only the microphone file follows the scene's sample type and channel count. The speaker file
  // is 16-bit mono in every scene.
  dgWriteWav(files.mic(), dgFormat(s.type, s.rate, s.micChannels), dgInterleave(mic));
  dgWriteWav(files.spk(), dgFormat(PCM_FORMAT_PCM, s.rate, 1), spk);
}

std::string dgProcess(const SceneFiles& files, bool reverb = true, bool drift = true, bool delay = true) {
  char result[AUDIO_DIAGNOSE_RESULT_SIZE];
  // The buffer starts without any zero byte, so the string returned is right only if the diagnosis
  // writes its own terminator.
  memset(result, 'x', sizeof(result));
  AudioDiagnose_Process(files.folder().c_str(), result, reverb, drift, delay);
  return result;
}

// Asks sox for one header field and returns its first output line without the line end, so it can
// be compared with plain text such as "48000". The result is empty when sox cannot be started or
// prints nothing.
std::string dgSox(const std::string& path, const char* option) {
  const std::string command = "sox --i " + std::string(option) + " '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[128] = {};
  const bool got = fgets(line, sizeof(line), pipe) != nullptr;
  pclose(pipe);
  std::string text = got ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(DiagnosisProcess, DriftingSpeakerInAModestRoom) {
  SceneFiles files;
  dgWriteScene(Scene{}, files);
  // The header is also read by a program independent of the WAV code under test. Where sox is not
  // installed, these checks are skipped and the rest of the test still runs.
  if (system("command -v sox >/dev/null 2>&1") == 0) {
    EXPECT_EQ(dgSox(files.mic(), "-r"), "48000");
    EXPECT_EQ(dgSox(files.mic(), "-c"), "2");
    EXPECT_EQ(dgSox(files.mic(), "-b"), "16");
  }
  AeLogCapture log;
  const std::string json = dgProcess(files);
  EXPECT_NE(json.find("\"isClipping\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"isReverberation\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"isClockDrift\":true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"initDelayStatus\":true"), std::string::npos) << json;
  // 48000.8 Hz in hundredths, from the pilot of 15000.25 Hz. The tolerance of 1 is therefore 0.01
  // Hz.
  EXPECT_NEAR(dgJsonInt(json, "spkSampleRate"), 4800080, 1) << json;
  EXPECT_NEAR(dgJsonInt(json, "gccInitDelay"), 40, 1) << json;
  EXPECT_NEAR(dgJsonInt(json, "adaptiveInitDelay"), 40, 10) << json;
  EXPECT_TRUE(log.contains("1:AudioDiagnose: " + json)) << json;

  // The room itself, through the record: the report shows RT60 only from 550 ms.
  AudioDiagnoseRecord* record = AudioDiagnose(files.mic().c_str(), files.spk().c_str(), true, false, false);
  ASSERT_TRUE(record);
  // The results are read through a pointer obtained from the record, so the order is run, read,
  // then free. The 320 ms of this room are below the report's limit, so the JSON cannot show them.
  AudioDiagnose_Run(record);
  EXPECT_NEAR(double(AudioDiagnose_GetResults(record)->rt60Ms), 320.0, 32.0);
  AudioDiagnose_Free(record);
}

TEST(DiagnosisProcess, DriftFreePairGivesTheCleanReport) {
  SceneFiles files;
  Scene scene;
  // A pilot at its nominal frequency has to give exactly 4800000. Comparing the whole string also
  // fixes the order of the keys and shows that no Rt60 value appears for this room.
  scene.pilotHz = 15000.0;
  dgWriteScene(scene, files);
  EXPECT_EQ(dgProcess(files),
            "{\"isClipping\":false,\"isReverberation\":false,\"isClockDrift\":false,\"spkSampleRate\":4800000,"
            "\"isInitDelayEn\":true,\"initDelayStatus\":true,\"gccInitDelay\":40,\"adaptiveInitDelay\":40}");
}

TEST(DiagnosisProcess, PartialRecordings) {
  struct Case {
    const char* name;
    Scene scene;
    int64_t gcc;           // INT32_MIN: not checked
    // The sample rate in hundredths of a hertz, so 1600000 is 16 kHz. Zero means that the drift
    // was not measured.
    int64_t spkRate100;
    const char* contains;
  };
  Scene shortRecording;
  // The recording ends before the pilot at 13.5 s, so only the delay can be found.
  shortRecording.seconds = 13.0;
  Scene shortSpeaker;
  shortSpeaker.spkSeconds = 5.0;
  // A 16 kHz device cannot carry the pilot: the drift phase starts on the
  // measured delays and finds the nominal rate.
  Scene narrowMono;
  narrowMono.rate = 16000;
  narrowMono.micChannels = 1;
  narrowMono.pilot = false;
  narrowMono.seconds = 25.0;
  // 10 s of 22050 Hz are no whole number of transform blocks: the clock
  // drift is left unmeasured, and 220-frame blocks are no 10 ms for the
  // delay detector either.
  Scene oddRate;
  oddRate.rate = 22050;
  oddRate.micChannels = 1;
  oddRate.seconds = 25.0;
  oddRate.pilotHz = 15000.0;
  const Case cases[] = {
      {"shorter than 13.5 s", shortRecording, 40, 0, "\"isClockDrift\":false"},
      {"22050 Hz", oddRate, -220, 0, "\"isClockDrift\":false"},
      {"speaker file ends first", shortSpeaker, -220, 0, "\"initDelayStatus\":false"},
      {"mono at 16 kHz", narrowMono, 40, 1600000, "\"isClockDrift\":false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneFiles files;
    dgWriteScene(c.scene, files);
    // Reverberation is switched off here; drift and delay stay on.
    const std::string json = dgProcess(files, false);
    EXPECT_EQ(dgJsonInt(json, "spkSampleRate"), c.spkRate100) << json;
    EXPECT_NEAR(dgJsonInt(json, "gccInitDelay"), c.gcc, 1) << json;
    // A value of -220 stands for no delay found, so only the cases with a real delay have an
    // adaptive result to compare.
    if (c.gcc > 0) {
      EXPECT_NEAR(dgJsonInt(json, "adaptiveInitDelay"), c.gcc, 10) << json;
    }
    EXPECT_NE(json.find(c.contains), std::string::npos) << json;
  }
}

TEST(DiagnosisProcess, ClippingCountsOnlyAfterTheFirstHalfSecond) {
  struct Case {
    double at;
    int hits;
    bool clipping;
  };
  // Three hits at 1.0 s are reported, and two are too few for the detector. The same three at 0.3
  // s fall in the first half second and are ignored.
  for (const Case& c : {Case{1.0, 3, true}, Case{1.0, 2, false}, Case{0.3, 3, false}}) {
    SCOPED_TRACE(c.at);
    SCOPED_TRACE(c.hits);
    SceneFiles files;
    std::vector<float> mic = aetest::whiteNoise(2 * 16000, -40.0, 2);
    // 0.99 is above the clipping threshold of 0.95, while the noise at -40 dB stays far below it,
    // so only these neighbouring samples count.
    for (int i = 0; i < c.hits; ++i) mic[size_t(c.at * 16000) + size_t(i)] = 0.99f;
    dgWriteWav(files.mic(), dgFormat(PCM_FORMAT_PCM, 16000, 1), mic);
    char result[AUDIO_DIAGNOSE_RESULT_SIZE];
    // With the three optional analyses off, no speaker path is needed and clipping is the only key
    // left in the report.
    EXPECT_TRUE(AudioDiagnose_ProcessCommon(files.mic().c_str(), nullptr, result, false, false, false));
    EXPECT_EQ(std::string(result), c.clipping ? "{\"isClipping\":true}" : "{\"isClipping\":false}");
  }
}

TEST(DiagnosisProcess, FilesItCannotUse) {
  SceneFiles files;
  const std::vector<float> noise = aetest::whiteNoise(16000, -40.0, 2);
  PCMFormat pcm24 = dgFormat(PCM_FORMAT_PCM, 16000, 1);
  pcm24.bitsPerSample = pcm24.containerSize = 24;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<bool(char*)> run;
    // Each case has to produce this line, return false and leave an empty JSON object. The run
    // differs per case because the folder form asks for the speaker file even with every flag off,
    // while the other form asks for it only when the delay is wanted.
    std::string line;  // the level-3 line
  };
  const std::string mic = files.mic(), spk = files.spk();
  auto writeGood = [&](const std::string& path) { dgWriteWav(path, dgFormat(PCM_FORMAT_PCM, 16000, 1), noise); };
  auto process = [&](char* r) { return AudioDiagnose_Process(files.folder().c_str(), r, false, false, false); };
  const Case cases[] = {
      {"no microphone file", [] {}, process, "3:AudioDiagnose: wav file(" + mic + ") dose not exist"},
      // The folder form wants the speaker file whatever the flags.
      {"no speaker file", [&] { writeGood(mic); }, process, "3:AudioDiagnose: wavSpk file(" + spk + ") dose not exist"},
      {"no speaker file for the delay",
       [&] { writeGood(mic); },
       [&](char* r) { return AudioDiagnose_ProcessCommon(mic.c_str(), spk.c_str(), r, false, false, true); },
       "3:AudioDiagnose: wavSpk file(" + spk + ") dose not exist"},
      {"not a WAV file",
       [&] {
         FILE* f = fopen(mic.c_str(), "wb");
         fputs("not a wave file at all", f);
         fclose(f);
         writeGood(spk);
       },
       process, "3:AudioDiagnose: wav file(" + mic + ") can not be opened"},
      {"24-bit samples",
       [&] {
         // dgWriteWav writes only 16-bit or float samples, so this file is written by hand. The
         // 48000 bytes are 16000 frames of 3 bytes, one second of mono.
         WAVEFORMATEX wfx{};
         PcmFormat_ToWaveFormat(&pcm24, &wfx);
         WavFileIO wav{};
         std::vector<uint8_t> bytes(3 * 16000, 0x10);
         WavFile_Open(&wav, mic.c_str(), &wfx, sizeof(wfx), WAVFILE_MODE_WRITE);
         WavFile_Write(&wav, bytes.data(), uint32_t(bytes.size()));
         WavFile_Close(&wav);
         writeGood(spk);
       },
       process, "3:AudioDiagnose: wav file(" + mic + ") has a format the analysis cannot take"},
      {"800 Hz",
       [&] {
         // The rate is refused although the reverberation flag is off, so the format check does
         // not depend on the analyses asked for.
         dgWriteWav(mic, dgFormat(PCM_FORMAT_PCM, 800, 1), noise);
         writeGood(spk);
       },
       process, "3:AudioDiagnose: wav file(" + mic + ") has a format the analysis cannot take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so that a good file left by one case cannot stand in for the
    // one the next case expects to be missing.
    remove(mic.c_str());
    remove(spk.c_str());
    c.prepare();
    AeLogCapture log;
    char result[AUDIO_DIAGNOSE_RESULT_SIZE];
    // The fill makes sure that the "{}" checked below was written by this call.
    memset(result, 'x', sizeof(result));
    EXPECT_FALSE(c.run(result));
    EXPECT_STREQ(result, "{}");
    EXPECT_EQ(log.count("3:"), 1u);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_FALSE(log.contains("1:AudioDiagnose: ")) << "no analysis";
  }
}

TEST(DiagnosisProcess, TheTwoEntryPointsLogTheirOwnFormatLines) {
  SceneFiles files;
  const std::vector<float> noise = aetest::whiteNoise(16000, -40.0, 2);
  dgWriteWav(files.mic(), dgFormat(PCM_FORMAT_PCM, 16000, 1), noise);
  // 96000 interleaved samples in stereo are 48000 frames, one second like the microphone file.
  // Rate, width and channel count differ between the two files, so swapped values would show in
  // the log lines.
  dgWriteWav(files.spk(), dgFormat(PCM_FORMAT_IEEE_FLOAT, 48000, 2), aetest::whiteNoise(96000, -40.0, 3));
  char result[AUDIO_DIAGNOSE_RESULT_SIZE];
  {
    AeLogCapture log;
    // One second is too short to measure delay, drift or decay. The call still succeeds and
    // reports every requested key, with a rate of 0 and delays of -220.
    EXPECT_TRUE(AudioDiagnose_Process(files.folder().c_str(), result, true, true, true));
    const std::vector<std::string> expected = {
        "1:Open wav file(" + files.mic() + ")\n",
        "1:WavFormat: sampleRate = 16000, bitperSample = 16, channelNum = 1, formatType = 0\n",
        "1:Open wavSpk file(" + files.spk() + ")\n",
        "1:WavFormatSpk: sampleRateSpk = 48000, bitperSampleSpk = 32, channelNumSpk = 2, formatTypeSpk = 1\n",
        "1:isInitDelayEn = true\n",
        "1:isReverbEn = true\n",
        "1:isClockDriftEn = true\n",
        "1:AudioDiagnose: {\"isClipping\":false,\"isReverberation\":false,\"isClockDrift\":false,\"spkSampleRate\":0,"
        "\"isInitDelayEn\":true,\"initDelayStatus\":false,\"gccInitDelay\":-220,\"adaptiveInitDelay\":-220}\n",
    };
    // The whole list is compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(log.lines(), expected);
  }
  {
    AeLogCapture log;
    EXPECT_TRUE(AudioDiagnose_ProcessCommon(files.mic().c_str(), files.spk().c_str(), result, false, false, true));
    // Only this entry point adds the data size in bytes: 16000 frames * 2 bytes are 32000 here,
    // and 48000 frames * 2 channels * 4 bytes are 384000 for the speaker.
    EXPECT_TRUE(log.contains("WavFormat: sampleRate = 16000, bitperSample = 16, channelNum = 1, formatType = 0, "
                             "size = 32000"));
    EXPECT_TRUE(log.contains("WavFormatSpk: sampleRateSpk = 48000, bitperSampleSpk = 32, channelNumSpk = 2, "
                             "formatTypeSpk = 1, size = 384000"));
  }
  {
    // Without the delay the speaker file is neither needed nor opened.
    AeLogCapture log;
    EXPECT_TRUE(AudioDiagnose_ProcessCommon(files.mic().c_str(), "/nonexistent/spk.wav", result, false, true, false));
    EXPECT_STREQ(result, "{\"isClipping\":false,\"isClockDrift\":false,\"spkSampleRate\":0}");
    EXPECT_FALSE(log.contains("wavSpk"));
  }
}

TEST(DiagnosisReport, KeysAndThresholds) {
  struct Case {
    AudioDiagnoseResults results;
    bool reverb, drift, delay;
    const char* expected;
  };
  // The first two cases sit on either side of the reverberation limit: 549 gives false and no Rt60
  // key, 550 gives true and adds it. The third takes 44100 Hz as a nominal rate without drift.
  // Analyses that are switched off leave out their whole group of keys, while isClipping is
  // present in each case.
  const Case cases[] = {
      {{0, 549, 4800000, 40, 40, true}, true, true, false,
       "{\"isClipping\":false,\"isReverberation\":false,\"isClockDrift\":false,\"spkSampleRate\":4800000}"},
      {{1, 550, 4800080, -220, -220, false}, true, true, false,
       "{\"isClipping\":true,\"isReverberation\":true,\"Rt60\":550,\"isClockDrift\":true,\"spkSampleRate\":4800080}"},
      {{0, 0, 4410000, -220, -150, true}, false, true, true,
       "{\"isClipping\":false,\"isClockDrift\":false,\"spkSampleRate\":4410000,\"isInitDelayEn\":true,"
       "\"initDelayStatus\":true,\"gccInitDelay\":-220,\"adaptiveInitDelay\":-150}"},
      {{0, 0, 0, 0, 0, false}, false, false, false, "{\"isClipping\":false}"},
  };
  for (const Case& c : cases) {
    char out[AUDIO_DIAGNOSE_RESULT_SIZE];
    const size_t length = AudioDiagnose_BuildReport(&c.results, c.reverb, c.drift, c.delay, out, sizeof(out));
    EXPECT_STREQ(out, c.expected);
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(length, strlen(c.expected));
  }
  // The longest report fits the documented size.
  const AudioDiagnoseResults widest{UINT32_MAX, UINT32_MAX, UINT32_MAX, INT32_MIN, INT32_MIN, false};
  char out[AUDIO_DIAGNOSE_RESULT_SIZE];
  const size_t length = AudioDiagnose_BuildReport(&widest, true, true, true, out, sizeof(out));
  // A report cut off to fill the buffer would have length sizeof(out) - 1 with its terminator, so
  // the strict comparison rules that out. The closing brace below confirms that the text is
  // complete.
  EXPECT_LT(length, sizeof(out) - 1);
  EXPECT_EQ(out[length - 1], '}');
}

}  // namespace
