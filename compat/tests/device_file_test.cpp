#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libyuv/scale.h>

#include "compat/src/CameraPattern.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/DeviceFile.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/VirtualMonitors.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/MmScheduling.h"
#include "kzplat/tests/TestSupport.h"

using compat::ComPtr;
using compat::vdev::DeviceKind;
namespace pattern = compat::pattern;

namespace {

void writeTextFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

uint32_t littleEndianAt(const std::string& bytes, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// A 16-bit PCM WAV file of `frames` frames from `sample(frame, channel)`.
template <class Sample>
void writeWav16File(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames, Sample sample) {
  std::string out = "RIFF....WAVEfmt ";
  auto put = [&out](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  out += "data";
  put(frames * channels * 2, 4);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint16_t c = 0; c < channels; ++c) put(static_cast<uint16_t>(sample(f, c)), 2);
  }
  const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(riff >> (8 * i));
  writeTextFile(path, out);
}

size_t fileDeviceCount() {
  size_t n = 0;
  for (DeviceKind kind : {DeviceKind::kCamera, DeviceKind::kMicrophone, DeviceKind::kSpeaker, DeviceKind::kMonitor}) {
    n += compat::vdev::devices(kind).size();
  }
  return n;
}

}  // namespace

class DeviceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    ASSERT_TRUE(dir.ok());
  }
  void TearDown() override { compat::vdev::reset(); }

  bool load(const std::string& json, std::string* error = nullptr) {
    const std::string path = dir.file("devices.json");
    writeTextFile(path, json);
    return compat::vdev::loadDeviceFile(path, error);
  }

  KZPLAT::test::TempDir dir{"devfile"};
};

// A labelled, time-stamped picture keeps its counter and time through
// scaling to a smaller size and codec-like noise; the label is burnt in
// below the bands.
TEST(CameraOverlayTest, CounterAndTimeSurviveScalingAndNoise) {
  pattern::Overlay overlay;
  overlay.label = "Ann Lee";
  overlay.stampTime = true;
  overlay.timeMs = 0x89ABCDEFu;
  // Sizes whose width is a multiple of the cells and one that is not.
  for (auto source : {std::make_pair(1280u, 720u), std::make_pair(1398u, 786u)}) {
    const uint32_t width = source.first;
    const uint32_t height = source.second;
    std::vector<uint8_t> frame(pattern::frameBytes(pattern::kI420, width, height, width));
    ASSERT_TRUE(pattern::drawFrame(pattern::kI420, width, height, 0x12345678u, frame.data(), width, overlay));

    // The 'A' (columns 0x7E...) sits in the label box: its first column is
    // lit from the glyph's second row down, the column before it is dark.
    const uint32_t scale = height / 96;
    const uint32_t glyphTop = 2 * (height / 8) + scale + scale;
    const uint32_t glyphLeft = scale + scale;
    EXPECT_GT(frame[(glyphTop + 3 * scale) * width + glyphLeft + scale / 2], 200);
    EXPECT_LT(frame[(glyphTop + 3 * scale) * width + glyphLeft - scale / 2], 40);

    for (auto size : {std::make_pair(640, 360), std::make_pair(320, 180), std::make_pair(1280, 720)}) {
      const int w = size.first;
      const int h = size.second;
      SCOPED_TRACE(std::to_string(width) + " to " + std::to_string(w));
      std::vector<uint8_t> small(static_cast<size_t>(w) * h * 3 / 2);
      uint8_t* y = small.data();
      uint8_t* u = y + w * h;
      uint8_t* v = u + (w / 2) * (h / 2);
      const uint8_t* sy = frame.data();
      const uint8_t* su = sy + width * height;
      const uint8_t* sv = su + (width / 2) * (height / 2);
      ASSERT_EQ(libyuv::I420Scale(sy, width, su, width / 2, sv, width / 2, width, height, y, w, u, w / 2, v, w / 2, w,
                                  h, libyuv::kFilterBox),
                0);
      // Noise of +-16 levels, as a lossy codec leaves.
      uint32_t seed = 1;
      for (int i = 0; i < w * h; ++i) {
        seed = seed * 1664525u + 1013904223u;
        y[i] = static_cast<uint8_t>(std::min(255, std::max(0, y[i] + static_cast<int>(seed >> 27) - 16)));
      }
      uint32_t counter = 0;
      uint32_t time = 0;
      ASSERT_TRUE(pattern::readCounter(pattern::kI420, w, h, y, w, &counter));
      ASSERT_TRUE(pattern::readTime(pattern::kI420, w, h, y, w, &time));
      EXPECT_EQ(counter, 0x12345678u);
      EXPECT_EQ(time, 0x89ABCDEFu);
    }
  }

  // The plain pattern carries no time, at widths that are no multiple of the
  // cells too.
  for (uint32_t w : {1280u, 1366u, 4096u}) {
    std::vector<uint8_t> plain(pattern::frameBytes(pattern::kNV12, w, 768, w));
    ASSERT_TRUE(pattern::drawFrame(pattern::kNV12, w, 768, 7, plain.data(), w));
    uint32_t counter = 0;
    uint32_t time = 0;
    EXPECT_TRUE(pattern::readCounter(pattern::kNV12, w, 768, plain.data(), w, &counter));
    EXPECT_EQ(counter, 7u);
    EXPECT_FALSE(pattern::readTime(pattern::kNV12, w, 768, plain.data(), w, &time));
  }
}

TEST_F(DeviceFileTest, AFullFileMakesEveryKindWithItsProperties) {
  const std::string speech = dir.file("speech.wav");
  writeWav16File(speech, 16000, 1, 1600, [](uint32_t f, uint16_t) { return static_cast<int16_t>(f * 10); });
  const std::string json = R"({
    "cameras": [{"id": "cam0", "name": "Sample Camera", "width": 640, "height": 360, "fps": 15,
                 "format": "YUY2", "label": "Ann Lee", "stamp_time": true}, {"id": "cam1"}],
    "microphones": [{"id": "mic0", "name": "Sample Microphone", "source": "tone", "frequency": 440.0, "level_db": -12.0},
                    {"id": "mic1", "name": "Speech", "source": "wav", "wav": ")" + speech + R"(", "loop": true}],
    "speakers": [{"id": "spk0", "name": "Sample Speaker", "wav": ")" + dir.file("out/spk.wav") + R"("}],
    "monitors": [{"id": "mon0", "width": 1280, "height": 1024},
                 {"id": "mon1", "name": "\\\\.\\DISPLAY2", "width": 1920, "height": 1080, "primary": true}],
    "render_windows": {"png_folder": ")" + dir.file("windows") + R"(", "every_ms": 20},
    "something_new": [1, 2, 3]
  })";
  // The speaker's folder must exist: the file names only the file.
  ASSERT_TRUE(std::filesystem::create_directories(dir.file("out")));
  std::string error;
  ASSERT_TRUE(load(json, &error)) << error;

  compat::vdev::CameraSetup cam;
  ASSERT_TRUE(compat::vdev::cameraSetup(DeviceKind::kCamera, "cam0", &cam));
  ASSERT_EQ(cam.types.size(), 1u);
  EXPECT_EQ(cam.types[0].subtype, pattern::kYUY2);
  EXPECT_EQ(cam.types[0].width, 640u);
  EXPECT_EQ(cam.types[0].height, 360u);
  EXPECT_EQ(cam.types[0].rateNum, 15u);
  EXPECT_EQ(cam.label, "Ann Lee");
  EXPECT_TRUE(cam.stampTime);
  ASSERT_TRUE(compat::vdev::cameraSetup(DeviceKind::kCamera, "cam1", &cam));
  EXPECT_EQ(cam.types[0].subtype, pattern::kNV12);
  EXPECT_EQ(cam.types[0].width, 1280u);
  EXPECT_EQ(cam.types[0].rateNum, 30u);
  EXPECT_FALSE(cam.stampTime);

  const auto mics = compat::vdev::devices(DeviceKind::kMicrophone);
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[1].name, "Speech");
  EXPECT_TRUE(compat::vdev::hasDevice(DeviceKind::kSpeaker, "spk0"));

  // The primary monitor comes first, the others to its right.
  const auto monitors = compat::vmon::monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].id, "mon1");
  EXPECT_EQ(monitors[0].deviceName, "\\\\.\\DISPLAY2");
  EXPECT_EQ(monitors[1].deviceName, "\\\\.\\DISPLAY1");
  EXPECT_EQ(monitors[1].rect.left, 1920);
  EXPECT_EQ(monitors[1].rect.right, 1920 + 1280);

  // A render window leaves its last picture behind when it goes.
  HWND window = compat::vdev::createRenderWindow(64, 32);
  ASSERT_NE(window, nullptr);
  compat::detail::withFramebuffer(window, [](compat::Framebuffer& fb) { std::fill(fb.bgra.begin(), fb.bgra.end(), 0x80); });
  // Snapshots of the live windows come every 20 ms.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("windows"))) {
      if (entry.path().filename().string().rfind("frame-1-", 0) == 0) return true;
    }
    return false;
  }));
  ASSERT_TRUE(DestroyWindow(window));
  const std::string png = KZPLAT::test::readFile(dir.file("windows/window-1.png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(littleEndianAt(png, 16, 4), 0x40000000u);  // the IHDR's width, big-endian
}

// Whatever is wrong with a file, one log line says so and no device is made.
TEST_F(DeviceFileTest, ABadFileMakesNothingAndSaysWhyOnce) {
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {"{\"cameras\": [", "not JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"cameras": {"id": "cam0"}})", "cameras is not a list"},
      {R"({"cameras": [{"fps": "thirty"}]})", "cameras[0].fps is not a number"},
      {R"({"microphones": [{"id": "m"}], "cameras": [{"fps": 0}]})", "cameras[0].fps is 0"},
      {R"({"cameras": [{"fps": 121}]})", "cameras[0].fps is 121"},
      {R"({"cameras": [{"width": 8192}]})", "cameras[0].width is 8192"},
      {R"({"cameras": [{"width": 641}]})", "odd width"},
      {R"({"cameras": [{"format": "MJPG"}]})", "not a picture format"},
      {R"({"cameras": [{"stamp_time": 1}]})", "not true or false"},
      {R"({"microphones": [{"source": "tone", "level_db": 3}]})", "level_db is 3"},
      {R"({"microphones": [{"source": "tone", "frequency": 5}]})", "frequency is 5"},
      {R"({"microphones": [{"source": "tone", "marker_frequency": -1}]})", "marker_frequency is -1"},
      {R"({"microphones": [{"source": "wav", "wav": "/nonexistent/speech.wav"}]})", "cannot read"},
      {R"({"microphones": [{"source": "wav"}]})", "names none"},
      {R"({"microphones": [{"source": "noise"}]})", "not silence, tone or wav"},
      {R"({"speakers": [{"id": "s"}, {"id": "s"}]})", "id s is taken"},
      {R"({"speakers": [{"wav": "/nonexistent/dir/out.wav"}]})", "cannot write"},
      {R"({"monitors": [{"primary": true}, {"primary": true}]})", "more than one"},
      {R"({"render_windows": {"every_ms": 1}})", "every_ms is 1"},
      {R"({"microphones": [{"off_ms": 100}]})", "off_ms needs on_ms"},
      {R"({"microphones": [{"room": {"speaker": "s9"}}], "speakers": [{"id": "s"}]})", "s9 is no speaker"},
      {R"({"microphones": [{"room": {}}]})", "(none) is no speaker"},
      {R"({"microphones": [{"room": {"delay_ms": 5}}], "speakers": [{}]})", "room.delay_ms is 5"},
      {R"({"microphones": [{"room": {"level_db": 1}}], "speakers": [{}]})", "room.level_db is 1"},
      {R"({"microphones": [{"room": {"talker": {"source": "noise"}}}], "speakers": [{}]})",
       "room.talker.source noise"},
      {R"({"microphones": [{"room": {"talker": []}}], "speakers": [{}]})", "talker is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    compat::vdev::reset();
    KZPLAT::LogCapture log;
    std::string error;
    EXPECT_FALSE(load(c.json, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(log.waitFor("virtual device file"));
    EXPECT_EQ(log.count("virtual device file"), 1u);
    EXPECT_EQ(fileDeviceCount(), 0u);
  }
  KZPLAT::LogCapture log;
  EXPECT_FALSE(compat::vdev::loadDeviceFile(dir.file("missing.json")));
  EXPECT_TRUE(log.waitFor("cannot read"));
  EXPECT_EQ(fileDeviceCount(), 0u);
}

TEST(WavSourceTest, ConvertsToTheMixFormat) {
  KZPLAT::test::TempDir dir("wav");
  const std::string path = dir.file("mono.wav");
  // 100 frames at 16 kHz, a ramp: three output frames per input frame.
  writeWav16File(path, 16000, 1, 100, [](uint32_t f, uint16_t) { return static_cast<int16_t>(f * 300); });
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(compat::vdev::readWavAs48kStereo(path, &out, &error)) << error;
  ASSERT_EQ(out.size(), 300u * 2);
  EXPECT_FLOAT_EQ(out[2 * 30], 10 * 300 / 32768.0f);
  EXPECT_FLOAT_EQ(out[2 * 30 + 1], out[2 * 30]);
  EXPECT_NEAR(out[2 * 31], (10 * 300 + 100) / 32768.0f, 1e-6);

  writeTextFile(dir.file("text.wav"), "RIFF....WAVEjunk");
  EXPECT_FALSE(compat::vdev::readWavAs48kStereo(dir.file("text.wav"), &out, &error));
  // A data length beyond the file's end counts only what the file holds.
  writeWav16File(path, 48000, 2, 10, [](uint32_t, uint16_t c) { return static_cast<int16_t>(c ? -1000 : 1000); });
  std::string cut = KZPLAT::test::readFile(path);
  cut[40] = cut[41] = cut[42] = '\xff';
  cut[43] = '\x7f';
  writeTextFile(path, cut);
  ASSERT_TRUE(compat::vdev::readWavAs48kStereo(path, &out, &error)) << error;
  EXPECT_EQ(out.size(), 20u);
  EXPECT_FLOAT_EQ(out[19], -1000 / 32768.0f);
}

namespace {

// One shared-mode stream on an endpoint of the file, as a WASAPI client
// opens it, with a second of buffer.
struct FileEndpointStream {
  ComPtr<IAudioClient> client;
  WAVEFORMATEXTENSIBLE mix{};

  explicit FileEndpointStream(DeviceKind kind, const char* id, DWORD flags = AUDCLNT_STREAMFLAGS_NOPERSIST) {
    ComPtr<IMMDevice> device;
    EXPECT_EQ(compat::coreaudio::getEndpointDevice(kind, id, device.ReleaseAndGetAddressOf()), S_OK);
    if (!device) return;
    EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                               reinterpret_cast<void**>(client.ReleaseAndGetAddressOf())),
              S_OK);
    WAVEFORMATEX* format = nullptr;
    EXPECT_EQ(client->GetMixFormat(&format), S_OK);
    mix = *reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format);
    CoTaskMemFree(format);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 10000000, 0, &mix.Format, nullptr), S_OK);
  }
  template <class T>
  ComPtr<T> service(REFIID iid) {
    ComPtr<T> p;
    EXPECT_EQ(client->GetService(iid, reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())), S_OK);
    return p;
  }
};

}  // namespace

// The pacer runs the file's tone microphone in real time: a capture stream
// gets its frequency and level, and its marker.
TEST_F(DeviceFileTest, ToneMicrophoneRunsInRealTime) {
  ASSERT_TRUE(load(R"({"microphones": [{"id": "mic0", "source": "tone", "frequency": 1000, "level_db": -6,
                                        "marker_frequency": 2900, "marker_level_db": -12}]})"));
  FileEndpointStream stream(DeviceKind::kMicrophone, "mic0");
  ASSERT_TRUE(stream.client);
  auto capture = stream.service<IAudioCaptureClient>(IID_IAudioCaptureClient);
  ASSERT_EQ(stream.client->Start(), S_OK);
  std::vector<float> left;
  constexpr size_t kFrames = 48000;
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    while (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK && frames > 0) {
      const auto* samples = reinterpret_cast<const float*>(data);
      for (UINT32 f = 0; f < frames; ++f) left.push_back(samples[f * 2]);
      capture->ReleaseBuffer(frames);
    }
    return left.size() >= kFrames;
  }));
  stream.client->Stop();
  // Per 10 ms: the tone alone (peak 0.5, ten rises through zero) or with
  // the marker (peak above 0.5 + 0.25 * 0.8: the two drift through their
  // phases in 10 ms);
  // a window the marker begins or ends in may be neither.
  int marked = 0;
  int quiet = 0;
  int rises = 0;
  float quietPeak = 0;
  for (size_t w = 0; w + 480 <= kFrames; w += 480) {
    float peak = 0;
    int windowRises = 0;
    for (size_t i = w + 1; i < w + 480; ++i) {
      peak = std::max(peak, std::fabs(left[i]));
      if (left[i - 1] < 0 && left[i] >= 0) ++windowRises;
    }
    if (peak > 0.5f + 0.25f * 0.8f) ++marked;
    if (peak < 0.51f) {
      ++quiet;
      rises += windowRises;
      quietPeak = std::max(quietPeak, peak);
    }
  }
  EXPECT_NEAR(20 * std::log10(quietPeak), -6.0, 0.1);
  // 200 ms of any second (the engine's tests time it exactly; here a busy
  // machine may have the pacer skip periods).
  EXPECT_GT(marked, 0);
  EXPECT_GE(quiet, 50);
  EXPECT_NEAR(double(rises) / quiet, 10.0, 0.5);  // 1000 Hz
}

// The pacer runs the periods as a system's audio engine does, in the
// real-time class the clients' own audio threads ask for ("Pro Audio",
// raised): at an ordinary priority a loaded machine held it back behind the
// clients' decoders, and the periods it skipped were gaps no device makes.
TEST_F(DeviceFileTest, ThePacerRunsInTheAudioThreadsRealTimeClass) {
  ASSERT_TRUE(load(R"({"microphones": [{"id": "mic0", "source": "tone"}]})"));
  // What the same request gives this thread (nothing where the system
  // refuses real-time scheduling).
  KZPLAT::MmThreadHandle* own = KZPLAT::mmEnterClass("Pro Audio");
  KZPLAT::mmSetHighPriority(own);
  int ownPolicy = 0;
  sched_param ownParam{};
  pthread_getschedparam(pthread_self(), &ownPolicy, &ownParam);
  KZPLAT::mmRevert(own);

  struct Seen {
    std::atomic<bool> taken{false};
    std::atomic<int> policy{0};
    std::atomic<int> priority{0};
  };
  auto seen = std::make_shared<Seen>();
  compat::vaudio::setMicReader("mic0", [seen](float*, size_t) {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    seen->policy = policy;
    seen->priority = param.sched_priority;
    seen->taken = true;
    return size_t(0);
  });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return seen->taken.load(); }));
  compat::vaudio::setMicReader("mic0", nullptr);
  EXPECT_EQ(seen->policy.load(), ownPolicy);
  EXPECT_EQ(seen->priority.load(), ownParam.sched_priority);
  if (geteuid() == 0) {
    EXPECT_EQ(ownPolicy, SCHED_RR);
  }
}

// What the speaker plays reaches its WAV file, with a header that is right
// once the pacer stops, and a timeline beside it.
TEST_F(DeviceFileTest, SpeakerFileHoldsWhatItPlayedAndThePacerStops) {
  const std::string wav = dir.file("speaker.wav");
  auto monotonicNowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = monotonicNowMs();
  ASSERT_TRUE(load(R"({"speakers": [{"id": "spk0", "wav": ")" + wav + R"("}],
                       "microphones": [{"id": "mic0", "source": "tone"}]})"));
  FileEndpointStream stream(DeviceKind::kSpeaker, "spk0");
  ASSERT_TRUE(stream.client);
  auto render = stream.service<IAudioRenderClient>(IID_IAudioRenderClient);
  // A quarter second of a ramp, queued before the stream starts.
  constexpr UINT32 kFrames = 12000;
  BYTE* data = nullptr;
  ASSERT_EQ(render->GetBuffer(kFrames, &data), S_OK);
  auto* samples = reinterpret_cast<float*>(data);
  for (UINT32 f = 0; f < kFrames; ++f) samples[2 * f] = samples[2 * f + 1] = (f % 100) / 200.0f;
  ASSERT_EQ(render->ReleaseBuffer(kFrames, 0), S_OK);
  ASSERT_EQ(stream.client->Start(), S_OK);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return std::filesystem::file_size(wav) > 44 + 4 * 2 * kFrames; }));
  stream.client->Stop();
  const int64_t after = monotonicNowMs();

  compat::vdev::reset();  // stops the pacer and finishes the file
  const std::string bytes = KZPLAT::test::readFile(wav);
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(littleEndianAt(bytes, 4, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(littleEndianAt(bytes, 20, 2), 1u);  // PCM
  EXPECT_EQ(littleEndianAt(bytes, 22, 2), 2u);
  EXPECT_EQ(littleEndianAt(bytes, 24, 4), 48000u);
  EXPECT_EQ(littleEndianAt(bytes, 34, 2), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(littleEndianAt(bytes, 40, 4), bytes.size() - 44);
  // The ramp, once the first played period came (silence before the start).
  size_t first = 44;
  while (first < bytes.size() && littleEndianAt(bytes, first, 2) == 0) first += 4;
  ASSERT_LT(first + 4 * kFrames, bytes.size() + 4);
  for (UINT32 f = 1; f < kFrames; f += 37) {
    const auto value = static_cast<int16_t>(littleEndianAt(bytes, first + 4 * (f - 1), 2));
    EXPECT_NEAR(value, std::lrint((f % 100) / 200.0 * 32767), 1) << f;
  }
  const std::string timeline = KZPLAT::test::readFile(wav + ".json");
  const auto at = timeline.find("\"start_mono_ms\": ");
  ASSERT_NE(at, std::string::npos) << timeline;
  const int64_t start = std::stoll(timeline.substr(at + 17));
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_NE(timeline.find("\"rate\": 48000, \"channels\": 2"), std::string::npos) << timeline;

}

namespace {

// Reads a running capture stream until `enough` says so: the left channel
// and, per sample, its time on the platform clock in ms (a packet's
// position stamps the end of its 10 ms) and the stamp of its packet.
struct CapturedStream {
  std::vector<float> left;
  std::vector<double> timeMs;
  std::vector<UINT64> packetQpc;

  template <class Enough>
  bool readUntil(IAudioCaptureClient* capture, Enough enough) {
    return KZPLAT::test::waitUntil([&] {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 qpc = 0;
      while (capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc) == S_OK && frames > 0) {
        const auto* samples = reinterpret_cast<const float*>(data);
        for (UINT32 f = 0; f < frames; ++f) {
          left.push_back(samples[f * 2]);
          timeMs.push_back(qpc / 1e4 - 10.0 + f / 48.0);
          packetQpc.push_back(qpc);
        }
        capture->ReleaseBuffer(frames);
      }
      return enough();
    });
  }
};

}  // namespace

// In a room the microphone hears its speaker: what the speaker played comes
// back the room's delay later and its level weaker, sample for sample.
TEST_F(DeviceFileTest, ARoomReturnsTheSpeakerIntoTheMicrophone) {
  ASSERT_TRUE(load(R"({"speakers": [{"id": "spk0"}],
                       "microphones": [{"id": "mic0", "room": {"delay_ms": 50, "level_db": -6}}]})"));
  FileEndpointStream mic(DeviceKind::kMicrophone, "mic0");
  FileEndpointStream speaker(DeviceKind::kSpeaker, "spk0");
  // What the speaker plays, stamped as the microphone's packets are.
  FileEndpointStream played(DeviceKind::kSpeaker, "spk0", AUDCLNT_STREAMFLAGS_LOOPBACK);
  ASSERT_TRUE(mic.client && speaker.client && played.client);
  auto capture = mic.service<IAudioCaptureClient>(IID_IAudioCaptureClient);
  auto loopback = played.service<IAudioCaptureClient>(IID_IAudioCaptureClient);
  auto render = speaker.service<IAudioRenderClient>(IID_IAudioRenderClient);
  ASSERT_EQ(mic.client->Start(), S_OK);
  ASSERT_EQ(played.client->Start(), S_OK);
  CapturedStream heard;
  CapturedStream out;
  // The speaker starts once the microphone has a packet: the engine runs a
  // round's microphone period, lets go of its lock, then runs the speaker's,
  // and a microphone started in between (a loaded machine holds the engine
  // there) first captures in the next round, after the speaker's first
  // packet, which then has no microphone packet to pair with.
  ASSERT_TRUE(heard.readUntil(capture.Get(), [&] { return !heard.left.empty(); }));
  // A tenth of a second of a ramp.
  constexpr UINT32 kFrames = 4800;
  auto ramp = [](UINT32 f) { return (f % 100) / 200.0f; };
  BYTE* data = nullptr;
  ASSERT_EQ(render->GetBuffer(kFrames, &data), S_OK);
  auto* samples = reinterpret_cast<float*>(data);
  for (UINT32 f = 0; f < kFrames; ++f) samples[2 * f] = samples[2 * f + 1] = ramp(f);
  ASSERT_EQ(render->ReleaseBuffer(kFrames, 0), S_OK);
  ASSERT_EQ(speaker.client->Start(), S_OK);

  auto firstSound = [](const CapturedStream& c) {
    size_t first = 0;
    while (first < c.left.size() && c.left[first] == 0.0f) ++first;
    return first;
  };
  // The loopback stream is read along: its queue holds one second.
  ASSERT_TRUE(heard.readUntil(capture.Get(), [&] {
    out.readUntil(loopback.Get(), [] { return true; });
    return firstSound(heard) + kFrames < heard.left.size();
  }));
  mic.client->Stop();
  speaker.client->Stop();
  played.client->Stop();

  const size_t first = firstSound(heard);
  const float gain = std::pow(10.0f, -6.0f / 20.0f);
  for (UINT32 f = 1; f < kFrames; f += 7) {
    ASSERT_NEAR(heard.left[first + f - 1], ramp(f) * gain, 1e-5) << f;
  }
  EXPECT_EQ(heard.left[first + kFrames], 0.0f);
  // How much later, counted in the microphone's samples: the engine runs the
  // microphone's period and then the speaker's, so the speaker's packet
  // pairs with the last microphone packet stamped no later (timing it by
  // the clock would read a pacer catching up on a loaded machine).
  const size_t playedFirst = firstSound(out);
  ASSERT_LT(playedFirst, out.left.size());
  const size_t playedPacketStart = playedFirst - playedFirst % 480;
  size_t paired = heard.left.size();
  for (size_t m = 0; m < heard.left.size() && heard.packetQpc[m] <= out.packetQpc[playedPacketStart]; m += 480) {
    paired = m;
  }
  ASSERT_LT(paired, heard.left.size());
  EXPECT_EQ(first - (paired + playedFirst % 480), 2400u);
}

// A microphone's own source and a talker near it take turns on the
// platform clock, each at its level, the talker in syllables.
TEST_F(DeviceFileTest, VoicesInARoomTakeTurnsOnTheClock) {
  ASSERT_TRUE(load(R"({"speakers": [{"id": "spk0"}],
                       "microphones": [{"id": "mic0", "source": "tone", "frequency": 1000, "level_db": -6,
                                        "on_ms": 100, "off_ms": 100,
                                        "room": {"talker": {"frequency": 3000, "level_db": -20,
                                                            "on_ms": 400, "off_ms": 400,
                                                            "syllable_ms": 50}}}]})"));
  FileEndpointStream mic(DeviceKind::kMicrophone, "mic0");
  ASSERT_TRUE(mic.client);
  auto capture = mic.service<IAudioCaptureClient>(IID_IAudioCaptureClient);
  ASSERT_EQ(mic.client->Start(), S_OK);
  CapturedStream heard;
  ASSERT_TRUE(heard.readUntil(capture.Get(), [&] { return heard.left.size() >= 48000; }));
  mic.client->Stop();
  // Levels over 10 ms that lie well inside one phase of every voice.
  const float own = 0.5f;
  const float talker = std::pow(10.0f, -20.0f / 20.0f);
  int seen[4] = {};
  int windows = 0;
  std::string misread;
  for (size_t w = 0; w + 480 <= heard.left.size(); w += 480) {
    const auto phaseOf = [&](double ms, int cycle) { return std::fmod(ms, cycle); };
    const double start = heard.timeMs[w];
    const double end = heard.timeMs[w + 479];
    const double ownPhase = phaseOf(start, 200);
    // The talker's syllables (50 ms of every 100) within its turns (400 of 800).
    const double talkerPhase = phaseOf(start, 100);
    const bool talkerTurn = phaseOf(start, 800) < 400;
    // Skip windows near a change of either voice (and its 5 ms ramp).
    auto inside = [](double phase, double length, double on) {
      return (phase >= 6 && phase + length <= on) || (phase >= on + 6 && phase + length <= 2 * on);
    };
    if (!inside(ownPhase, end - start, 100) || !inside(talkerPhase, end - start, 50) ||
        !inside(phaseOf(start, 800), end - start, 400)) {
      continue;
    }
    double power = 0;
    for (size_t i = w; i < w + 480; ++i) power += double(heard.left[i]) * heard.left[i];
    const bool ownOn = ownPhase < 100;
    const bool talkerOn = talkerTurn && talkerPhase < 50;
    // Whole periods of both tones in 10 ms: their powers add.
    const double expected = std::sqrt(((ownOn ? own * own : 0.0f) + (talkerOn ? talker * talker : 0.0f)) / 2.0);
    ++windows;
    if (std::fabs(std::sqrt(power / 480) - expected) <= 0.01 * expected + 1e-6) {
      ++seen[(ownOn ? 2 : 0) + (talkerOn ? 1 : 0)];
    } else {
      std::ostringstream line;
      line << "own " << ownOn << ", talker " << talkerOn << " at " << start << ": level " << std::sqrt(power / 480)
           << ", expected " << expected << "\n";
      misread += line.str();
    }
  }
  // A period's samples are made a moment after the engine stamps it: on a
  // loaded machine a window near a change can be made a few ms late.
  EXPECT_LE(std::count(misread.begin(), misread.end(), '\n') * 10, windows) << misread;
  for (int kind = 0; kind < 4; ++kind) EXPECT_GT(seen[kind], 3) << kind;
}

// A process whose environment names a file gets its devices at the
// registry's first use (the loader using the registry itself), keeps them
// through nothing but reset(), which does not load the file again, and
// exits with the pacer running. Each case runs in a fresh process.
TEST(DeviceFileFirstUseTest, TheEnvironmentsFileLoadsAtFirstUseOnly) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child processes run this body again: they find the parent's file
  // through the variable they inherit.
  std::unique_ptr<KZPLAT::test::TempDir> made;
  std::string folder;
  if (const char* inherited = getenv("VESK_VDEV_FILE")) {
    folder = std::filesystem::path(inherited).parent_path().string();
  } else {
    compat::vdev::hasDevice(DeviceKind::kCamera, "cam0");  // this process's first use is over
    made = std::make_unique<KZPLAT::test::TempDir>("devfile");
    folder = made->path();
    const std::string path = folder + "/devices.json";
    writeTextFile(path, R"({"cameras": [{"id": "cam0"}], "microphones": [{"id": "mic0", "source": "tone"}],
                        "speakers": [{"id": "spk0", "wav": ")" + folder + R"(/spk.wav"}],
                        "render_windows": {"png_folder": ")" + folder + R"("}})");
    setenv("VESK_VDEV_FILE", path.c_str(), 1);
  }
  const std::string speakerFile = folder + "/spk.wav";
  EXPECT_EXIT(
      {
        const bool loaded = compat::vdev::devices(DeviceKind::kCamera).size() == 1 &&
                            compat::vdev::hasDevice(DeviceKind::kMicrophone, "mic0");
        compat::vdev::reset();
        exit(loaded && fileDeviceCount() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        // Static destructors join the pacer, finish the speaker's file and
        // keep the window still open.
        const bool loaded = compat::vdev::hasDevice(DeviceKind::kSpeaker, "spk0");
        compat::vdev::createRenderWindow(32, 16);
        KZPLAT::test::waitUntil([&] {
          std::error_code ec;
          return std::filesystem::file_size(speakerFile, ec) > 44 + 4 * 960 && !ec;
        });
        exit(loaded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("VESK_VDEV_FILE");
  const std::string wav = KZPLAT::test::readFile(speakerFile);
  ASSERT_GT(wav.size(), 44u + 4 * 960);
  EXPECT_EQ(littleEndianAt(wav, 40, 4), wav.size() - 44);
  EXPECT_TRUE(std::filesystem::exists(speakerFile + ".json"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/window-1.png"));
}
