#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "winnmedia/src/AudioStreams.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/WinNLog.h"
#include "winnmedia/tests/WavTestSupport.h"

using WinNMedia::AudioStreams;
using WinNMedia::kDataFlowCapture;
using WinNMedia::kDataFlowRender;

// Stands for the service: accepts every request.
struct StreamsService : KZME::IAudioCaptureSourceCallback {
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioInputException(int32_t, bool) override {}
};

namespace {

const PCMFormat kStereoFloat48k = {PCM_FORMAT_IEEE_FLOAT, 48000, 2, 0x3, 32, 32};
const PCMFormat kMono16_48k = {PCM_FORMAT_PCM, 48000, 1, 0x4, 16, 16};
constexpr uint32_t kChunkBytes = 480 * 2 * 4;  // 10 ms of 48 kHz stereo float
constexpr uint32_t kChunkSamples = kChunkBytes / 4;

void quietLog(int, std::string, const char*) {}

// Counts what one capture handler received, per kind of input.
struct CaptureCounter : KZME::IAudioPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { ++data; }
  void onPutLoopbackData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { ++loopback; }
  int32_t getInputLevel() override { return 0; }
  int data = 0;
  int loopback = 0;
};

// Fills every request with one value.
struct ConstantSource : KZME::IAudioGetHandler {
  explicit ConstantSource(float v) : value(v) {}
  bool onGetData(const std::string&, float* buffer, uint32_t length, const PCMFormat&) override {
    ++pulls;
    for (uint32_t i = 0; i < length / sizeof(float); ++i) buffer[i] = value;
    return true;
  }
  float value;
  int pulls = 0;
};


// A 48 kHz stereo float tone of `frames` frames all at `value`.
std::string constantTone(const KZPLAT::test::TempDir& dir, const std::string& name, uint32_t frames, float value) {
  std::vector<float> samples(size_t(frames) * 2, value);
  const std::string path = dir.file(name);
  wavtest::writeWav(path, kStereoFloat48k, samples.data(), uint32_t(samples.size() * 4));
  return path;
}

}  // namespace

// The real engine sinks and sources, registered per test and dropped after.
class AudioStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    WinNMedia::LogCallback = quietLog;
    out.assign(kChunkSamples, -7.0f);
  }
  void TearDown() override {
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
  }
  void capture(const std::string& id, int32_t key, CaptureCounter* counter) {
    KZME::getAudioCaptureSink(0, key)->setCallback(&service);
    ASSERT_TRUE(KZME::getAudioCaptureSink(0, key)->registerHandler(id, counter));
  }
  void render(const std::string& id, int32_t key, ConstantSource* source) {
    ASSERT_TRUE(KZME::getAudioRenderSource(0, key)->registerHandler(id, source));
  }
  // One 10 ms render buffer; returns its first sample (all are equal here).
  float renderChunk() {
    streams.OnRenderData(out.data(), kChunkBytes, kStereoFloat48k);
    return out[0];
  }
  int64_t now() const { return int64_t(KZPLAT::currentTime100ns()); }

  StreamsService service;
  KZPLAT::test::TempDir dir;
  AudioStreams streams;
  std::vector<float> out;
  std::vector<uint8_t> pcm = std::vector<uint8_t>(960, 0);
};

// Add and remove against the registry: duplicates, absent streams, the
// types without lists.
TEST_F(AudioStreamsTest, RegistryMasksAndLists) {
  struct Step {
    bool add;
    uint32_t type;
    const char* id;
    int32_t key;
    uint32_t wantMask;
    size_t wantPeople;
  };
  const Step steps[] = {
      {true, WinNMedia::ST_People, "a", 1, 1, 1},
      {true, WinNMedia::ST_People, "a", 1, 1, 2},  // duplicates are kept
      {false, WinNMedia::ST_People, "a", 1, 1, 1},  // one copy removed, bit stays
      {false, WinNMedia::ST_People, "a", 2, 1, 1},  // another key is another stream
      {false, WinNMedia::ST_People, "b", 1, 1, 1},
      {true, WinNMedia::ST_RingTone, "", 0, 5, 1},
      {false, WinNMedia::ST_RingTone, "", 0, 1, 1},  // cleared at once
      {false, WinNMedia::ST_People, "a", 1, 0, 0},  // last copy: bit cleared
      {false, WinNMedia::ST_People, "a", 1, 0, 0},
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    const Step& s = steps[i];
    if (s.add) {
      streams.AddStream(s.type, s.id, s.key, kDataFlowRender);
    } else {
      streams.RemoveStream(s.type, s.id, s.key, kDataFlowRender);
    }
    EXPECT_EQ(streams.Mask(kDataFlowRender), s.wantMask) << "step " << i;
    EXPECT_EQ(streams.Streams(WinNMedia::ST_People, kDataFlowRender).size(), s.wantPeople) << "step " << i;
  }
  EXPECT_EQ(streams.Mask(kDataFlowCapture), 0u);
}

// Microphone 1 reaches the default people stream, not a content stream of
// that id; a named device reaches its own streams of both kinds; the played
// signal reaches every people stream with an id.
TEST_F(AudioStreamsTest, CaptureAndLoopbackRouting) {
  CaptureCounter peopleDefault, contentDefault, peopleDev, contentDev;
  capture("defaultAudioDevice", 1, &peopleDefault);
  capture("defaultAudioDevice", 2, &contentDefault);
  capture("dev2", 3, &peopleDev);
  capture("dev2", 4, &contentDev);
  streams.AddStream(WinNMedia::ST_People, "defaultAudioDevice", 1, kDataFlowCapture);
  streams.AddStream(WinNMedia::ST_Content, "defaultAudioDevice", 2, kDataFlowCapture);
  streams.AddStream(WinNMedia::ST_People, "dev2", 3, kDataFlowCapture);
  streams.AddStream(WinNMedia::ST_Content, "dev2", 4, kDataFlowCapture);

  struct Case {
    int ordinal;
    const char* device;
    int people, content, devPeople, devContent;
  };
  const Case cases[] = {
      {1, "dev1", 1, 0, 0, 0},
      {2, "dev2", 1, 0, 1, 1},
      {2, "defaultAudioDevice", 2, 1, 1, 1},  // an exact id match, any kind
      {1, nullptr, 3, 1, 1, 1},
  };
  int64_t ts = now();
  for (const Case& c : cases) {
    EXPECT_TRUE(streams.OnCaptureData(pcm.data(), uint32_t(pcm.size()), kMono16_48k, ts += 100000, c.ordinal, c.device));
    EXPECT_EQ(peopleDefault.data, c.people) << c.ordinal << " " << (c.device ? c.device : "null");
    EXPECT_EQ(contentDefault.data, c.content);
    EXPECT_EQ(peopleDev.data, c.devPeople);
    EXPECT_EQ(contentDev.data, c.devContent);
  }

  streams.AddStream(WinNMedia::ST_People, "", 5, kDataFlowCapture);
  EXPECT_TRUE(streams.OnLoopbackData(pcm.data(), uint32_t(pcm.size()), kMono16_48k, now()));
  EXPECT_EQ(peopleDefault.loopback, 1);
  EXPECT_EQ(peopleDev.loopback, 1);
  EXPECT_EQ(contentDefault.loopback + contentDev.loopback, 0);
}

// The mix of people and content sources, averaged when more than one
// sounds, with the ring tone over half of it.
TEST_F(AudioStreamsTest, RenderMixTable) {
  struct Source {
    uint32_t type;
    const char* id;
    float value;
  };
  struct Case {
    const char* name;
    std::vector<Source> sources;
    float ringTone;  // 0: none
    float want;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0.0f},
      {"two people", {{WinNMedia::ST_People, "p1", 0.8f}, {WinNMedia::ST_People, "p2", 0.8f}}, 0, 0.8f},
      {"one source passes unclamped", {{WinNMedia::ST_People, "p1", 1.5f}}, 0, 1.5f},
      {"two clamp", {{WinNMedia::ST_People, "p1", 1.5f}, {WinNMedia::ST_People, "p2", 1.5f}}, 0, 1.0f},
      {"people without id", {{WinNMedia::ST_People, "", 0.5f}}, 0, 0.0f},
      {"local content", {{WinNMedia::ST_Content, "duvoderev_1", 0.3f}}, 0, 0.3f},
      {"media file", {{WinNMedia::ST_Content, "media_file_audio_source_id7", 0.3f}}, 0, 0.3f},
      {"other content", {{WinNMedia::ST_Content, "screen", 0.3f}}, 0, 0.0f},
      {"prefix later", {{WinNMedia::ST_Content, "x_duvoderev_", 0.3f}}, 0, 0.0f},
      {"people and content",
       {{WinNMedia::ST_People, "p1", 0.2f}, {WinNMedia::ST_Content, "duvoderev_1", 0.6f}},
       0,
       0.4f},
      {"ring tone clamps", {{WinNMedia::ST_People, "p1", 0.4f}}, 0.9f, 1.0f},
      {"ring tone alone", {}, 0.25f, 0.25f},
  };
  int32_t key = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioStreams mix;
    std::vector<std::unique_ptr<ConstantSource>> handlers;
    std::vector<int> wantPulls;
    for (const Source& s : c.sources) {
      handlers.push_back(std::make_unique<ConstantSource>(s.value));
      wantPulls.push_back(s.id[0] != 0);
      render(s.id, ++key, handlers.back().get());
      mix.AddStream(s.type, s.id, key, kDataFlowRender);
    }
    if (c.ringTone != 0) {
      mix.StartPlayWavfile(constantTone(dir, std::to_string(key) + ".wav", 480, c.ringTone), 0);
      mix._ResetRender(kStereoFloat48k);
      mix.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
    }
    mix.OnRenderData(out.data(), kChunkBytes, kStereoFloat48k);
    EXPECT_FLOAT_EQ(out[0], c.want);
    EXPECT_FLOAT_EQ(out[kChunkSamples - 1], c.want);
    // Every source with an id is drained, mixed or not.
    for (size_t i = 0; i < handlers.size(); ++i) EXPECT_EQ(handlers[i]->pulls, wantPulls[i]);
  }
}

// The ring tone plays its loop count through and then falls silent while
// still registered; a count of 0 keeps playing.
TEST_F(AudioStreamsTest, RingToneLoopCount) {
  const std::string second = constantTone(dir, "one_second.wav", 48000, 0.5f);
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
  for (uint32_t count : {2u, 0u}) {
    SCOPED_TRACE(count);
    streams.StartPlayWavfile(second, count);
    streams._ResetRender(kStereoFloat48k);
    for (int chunk = 0; chunk < 200; ++chunk) ASSERT_EQ(renderChunk(), 0.5f) << chunk;
    EXPECT_EQ(renderChunk(), count == 2 ? 0.0f : 0.5f);
  }
  streams.StartPlayWavfile(dir.file("missing.wav"), 1);  // keeps the current tone
  EXPECT_EQ(renderChunk(), 0.5f);
}

// A tone over 2 s of 48 kHz stereo float times the default count passes 32
// bits; the tone must still play.
TEST_F(AudioStreamsTest, LongRingToneKeepsPlaying) {
  // 859080 bytes x 9999 wraps in 32 bits to just above one 10 ms buffer.
  streams.StartPlayWavfile(constantTone(dir, "long.wav", 107385, 0.5f), 0);
  streams._ResetRender(kStereoFloat48k);
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
  for (int chunk = 0; chunk < 10; ++chunk) ASSERT_EQ(renderChunk(), 0.5f) << chunk;
}

// A converted tone of less than one sample gives no ring tone (and no
// division by zero); a request larger than the scratch buffer gets silence
// without any source writing past it.
TEST_F(AudioStreamsTest, DegenerateToneAndOversizedRequest) {
  const int16_t one = 1000;
  const std::string tiny = dir.file("tiny.wav");
  wavtest::writeWav(tiny, kMono16_48k, &one, sizeof(one));
  streams.StartPlayWavfile(tiny, 0);
  streams._ResetRender(kMono16_48k);
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
  EXPECT_TRUE(streams.OnRenderData(out.data(), kChunkBytes, kMono16_48k));
  EXPECT_EQ(out[0], 0.0f);

  ConstantSource loud(0.5f);
  render("p1", 1, &loud);
  streams.AddStream(WinNMedia::ST_People, "p1", 1, kDataFlowRender);
  std::vector<float> big(AudioStreams::kScratchBytes / 4 + 480, 3.0f);
  EXPECT_TRUE(streams.OnRenderData(big.data(), uint32_t(big.size() * 4), kStereoFloat48k));
  for (float v : big) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(renderChunk(), 0.5f);  // a normal request still mixes
}

// Microphone 1 is heard once 100 ms have gathered; microphone 2 is not
// heard while input 1 is monitored; switching off stops it.
TEST_F(AudioStreamsTest, ListenToInput) {
  std::vector<float> mic(480 * 2, 0.25f);  // 10 ms of the render format
  const auto* bytes = reinterpret_cast<const uint8_t*>(mic.data());
  streams.EnableListenToInput(1, true);
  EXPECT_EQ(streams.Mask(kDataFlowCapture), uint32_t(WinNMedia::ST_ListenToInput1));
  for (int i = 0; i < 9; ++i) {
    streams.OnCaptureData(bytes, kChunkBytes, kStereoFloat48k, now(), 1, "mic");
    EXPECT_EQ(renderChunk(), 0.0f) << i;
  }
  streams.OnCaptureData(bytes, kChunkBytes, kStereoFloat48k, now(), 2, "other");
  EXPECT_EQ(renderChunk(), 0.0f);
  for (int i = 0; i < 2; ++i) streams.OnCaptureData(bytes, kChunkBytes, kStereoFloat48k, now(), 1, "mic");
  EXPECT_NEAR(renderChunk(), 0.25f, 1e-4);
  streams.EnableListenToInput(1, false);
  streams.OnCaptureData(bytes, kChunkBytes, kStereoFloat48k, now(), 1, "mic");
  EXPECT_EQ(renderChunk(), 0.0f);
  EXPECT_EQ(streams.Mask(kDataFlowCapture), 0u);
}

// Ring tones from sox-made files of several formats sound as sox's own
// conversion to the render format does.
TEST_F(AudioStreamsTest, RingToneMatchesSoxConversion) {
  ASSERT_EQ(KZPLAT::test::runCommand("sox --version"), 0) << "sox is one of the project's dependencies";
  struct Case {
    int rate;
    int channels;
    const char* encoding;
  };
  const Case cases[] = {{8000, 1, "-e signed -b 16"}, {44100, 2, "-e floating-point -b 32"},
                        {48000, 1, "-e floating-point -b 32"}, {48000, 2, "-e signed -b 16"},
                        {44100, 1, "-e signed -b 16"}, {8000, 2, "-e floating-point -b 32"}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rate) + "_" + std::to_string(c.channels) + "_" +
                             std::string(c.encoding).substr(3, 6);
    SCOPED_TRACE(name);
    const std::string src = dir.file(name + ".wav"), ref = dir.file(name + "_ref.f32");
    ASSERT_EQ(KZPLAT::test::runCommand("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                                       " " + c.encoding + " " + src + " synth 0.5 sine 300 vol 0.5"),
              0);
    ASSERT_EQ(KZPLAT::test::runCommand("sox " + src + " -t f32 -r 48000 -c 2 " + ref), 0);
    std::vector<float> want(48000);
    FILE* file = fopen(ref.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    want.resize(fread(want.data(), 4, want.size(), file));
    fclose(file);

    AudioStreams player;
    player.StartPlayWavfile(src, 1);
    player._ResetRender(kStereoFloat48k);
    player.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
    std::vector<float> got;
    for (int chunk = 0; chunk < 40; ++chunk) {
      player.OnRenderData(out.data(), kChunkBytes, kStereoFloat48k);
      got.insert(got.end(), out.begin(), out.end());
    }
    // Compare the middle, past both converters' edges, at the best lag.
    double best = -1e9;
    for (int lag = -512; lag <= 512; lag += 2) {
      double signal = 0, noise = 0;
      for (size_t i = 4800; i < 37800; ++i) {
        const double w = want[i], g = got[size_t(int(i) + lag)];
        signal += w * w;
        noise += (w - g) * (w - g);
      }
      best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-12)));
    }
    EXPECT_GT(best, 30.0);
  }
}

// The steady-state data paths allocate nothing of their own: capture and
// the played signal walking stream lists that deliver nowhere (the engine's
// sink makes a sample per delivered buffer), and a render buffer with two
// people sources, listen-to-input and the ring tone.
TEST_F(AudioStreamsTest, DataPathsAllocateNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  ConstantSource a(0.1f), b(0.2f);
  render("p1", 1, &a);
  render("p2", 2, &b);
  streams.AddStream(WinNMedia::ST_People, "p1", 1, kDataFlowRender);
  streams.AddStream(WinNMedia::ST_People, "p2", 2, kDataFlowRender);
  streams.AddStream(WinNMedia::ST_People, "nobody", 3, kDataFlowCapture);
  streams.AddStream(WinNMedia::ST_People, "", 5, kDataFlowCapture);
  streams.AddStream(WinNMedia::ST_Content, "nobody", 4, kDataFlowCapture);
  streams.StartPlayWavfile(constantTone(dir, "tone.wav", 4800, 0.3f), 0);
  streams._ResetRender(kStereoFloat48k);
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
  streams.EnableListenToInput(1, true);
  std::vector<float> mic(480 * 2, 0.25f);
  const auto* bytes = reinterpret_cast<const uint8_t*>(mic.data());
  auto period = [&] {
    streams.OnCaptureData(bytes, kChunkBytes, kStereoFloat48k, now(), 1, "mic");
    streams.OnRenderData(out.data(), kChunkBytes, kStereoFloat48k);
  };
  for (int i = 0; i < 20; ++i) period();  // warm: the listen-to-input fill
  streams.RemoveStream(WinNMedia::ST_People, "nobody", 3, kDataFlowCapture);
  auto loopback = [&] { streams.OnLoopbackData(bytes, kChunkBytes, kStereoFloat48k, now()); };
  EXPECT_EQ(KZPLAT::test::allocationsOnThisThreadDuring([&] {
              for (int i = 0; i < 50; ++i) {
                period();
                loopback();
              }
            }),
            0u);
  EXPECT_GT(out[0], 0.3f);  // the sources and the tone were mixed
}

// Streams come and go on one thread while the capture, loopback and render
// threads run: every buffer sees a whole list (ASan, TSan).
TEST_F(AudioStreamsTest, ChangesDuringDataPaths) {
  ConstantSource a(0.5f);
  render("p1", 1, &a);
  std::atomic<bool> stop{false};
  std::vector<float> mic(480 * 2, 0.25f);
  const auto* bytes = reinterpret_cast<const uint8_t*>(mic.data());
  std::thread renderer([&] {
    std::vector<float> buffer(kChunkSamples);
    while (!stop) {
      streams.OnRenderData(buffer.data(), kChunkBytes, kStereoFloat48k);
      ASSERT_TRUE(buffer[0] == 0.0f || buffer[0] == 0.5f);
    }
  });
  std::thread capturer([&] {
    while (!stop) {
      streams.OnCaptureData(bytes, kChunkBytes, kStereoFloat48k, now(), 1, "none");
      streams.OnLoopbackData(bytes, kChunkBytes, kStereoFloat48k, now());
    }
  });
  for (int i = 0; i < 200; ++i) {
    streams.AddStream(WinNMedia::ST_People, "p1", 1, kDataFlowRender);
    streams.AddStream(WinNMedia::ST_People, "", 2, kDataFlowCapture);
    streams.EnableListenToInput(2, i % 2 == 0);
    streams.RemoveStream(WinNMedia::ST_People, "p1", 1, kDataFlowRender);
    streams.RemoveStream(WinNMedia::ST_People, "", 2, kDataFlowCapture);
  }
  stop = true;
  renderer.join();
  capturer.join();
  EXPECT_EQ(streams.Mask(kDataFlowRender), 0u);
}

// A ring tone is read and converted without the lock the render thread
// takes every 10 ms: here its file is a pipe whose writer holds the read
// up, and playback goes on meanwhile.
TEST_F(AudioStreamsTest, RingToneReadDoesNotHoldUpPlayback) {
  const std::string pipePath = dir.file("slow.wav");
  ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
  ConstantSource voice(0.25f);
  render("p1", 1, &voice);
  streams.AddStream(WinNMedia::ST_People, "p1", 1, kDataFlowRender);
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
  std::thread player([&] { streams.StartPlayWavfile(pipePath, 0); });
  // The writer's open succeeds once the player has the pipe open; the read
  // then waits for bytes that do not come yet.
  int writer = -1;
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    writer = ::open(pipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  std::atomic<bool> rendered{false};
  std::thread renderer([&] {
    std::vector<float> buffer(kChunkSamples);
    streams.OnRenderData(buffer.data(), kChunkBytes, kStereoFloat48k);
    rendered = buffer[0] == 0.25f;
  });
  const bool played = KZPLAT::test::waitUntil([&] { return rendered.load(); });
  ::close(writer);  // the read ends (with no tone: a pipe has no size)
  player.join();
  renderer.join();
  EXPECT_TRUE(played);
}

// The files played last stay read; one played before them is read again.
TEST_F(AudioStreamsTest, RingToneFilesKeptAreBounded) {
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, kDataFlowRender);
  std::vector<std::string> files;
  for (size_t i = 0; i <= AudioStreams::kRingToneFiles; ++i) {
    files.push_back(constantTone(dir, "tone" + std::to_string(i) + ".wav", 480, 0.1f * float(i + 1)));
    streams.StartPlayWavfile(files.back(), 0);
  }
  for (const std::string& file : files) ASSERT_EQ(std::remove(file.c_str()), 0);
  struct Case {
    size_t file;
    float heard;  // the previous tone goes on when the file is read again and is gone
  } cases[] = {{AudioStreams::kRingToneFiles, 0.1f * float(AudioStreams::kRingToneFiles + 1)},
               {1, 0.2f},
               {0, 0.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    streams.StartPlayWavfile(files[c.file], 0);
    streams._ResetRender(kStereoFloat48k);
    EXPECT_FLOAT_EQ(renderChunk(), c.heard);
  }
}
