/*
 * Runs audio between WAV files and the virtual endpoints, in both directions, with a manual clock
 * and periods run by the test. For capture, a file made by sox is converted to the mix format, fed
 * to the microphone and collected by the callbacks, then compared with sox's own conversion. For
 * playback, a render stream's samples go through a writer into a WAV file that is loaded again and
 * compared with what the speaker played. Reader and writer are closures that own their file
 * objects, so dropping the closure is what frees or closes them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/WASAPICapture.h"
#include "winnmedia/src/WavFileContent.h"
#include "winnmedia/tests/CaptureTestSupport.h"
#include "winnmedia/tests/EndpointTestSupport.h"

using compat::ComPtr;
using compat::vdev::DeviceKind;
using KZPLAT::test::waitUntil;

namespace wasapiwavtest {

// The endpoints' default mix: 48 kHz stereo float.
PCMFormat stereoFloat48k() {
  PCMFormat f = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, 48000, 2);
  // Set by hand, since the maker is given just the encoding, rate and channel count.
  f.channelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  return f;
}

// A microphone source that plays a WAV file, converted once to the mix
// format by the ring tones' own loader.
class WavMicReader {
 public:
  static compat::vaudio::PcmReader open(const std::string& path) {
    std::shared_ptr<WinNMedia::WavFileContent> content(WinNMedia::WavFileContent_new(path.c_str()),
                                                       WinNMedia::WavFileContent_free);
    const PCMFormat mix = stereoFloat48k();
    // Loading and converting both happen here, so a bad file gives a null reader at once, which
    // the test asserts on, and not a failure in the middle of a stream.
    if (!content || !WinNMedia::WavFileContent_resample(content.get(), &mix)) return nullptr;
    // Held through a shared pointer, so copies of the reader go on from one common position.
    auto read = std::make_shared<size_t>(0);  // samples handed out
    return [content, read](float* samples, size_t count) {
      const size_t total = content->convertedBytes / sizeof(float);
      // Counts are single samples, not frames. The position cannot pass the total, so the
      // subtraction does not wrap; at the end of the file it gives 0 and the reader returns 0
      // samples.
      const size_t n = std::min(count, total - *read);
      memcpy(samples, content->convertedData + *read * sizeof(float), n * sizeof(float));
      *read += n;
      return n;
    };
  }
};

// A speaker output that appends each period to a WAV file in the mix
// format; the file is complete once the writer is let go.
compat::vaudio::PcmWriter wavSpeakerWriter(const std::string& path) {
  const PCMFormat mix = stereoFloat48k();
  WAVEFORMATEXTENSIBLE wfx{};
  PcmFormat_ToWaveFormatExtensible(&mix, &wfx);
  std::shared_ptr<WavFileIO> wav(WavFile_Create(), WavFile_Destroy);
  // A failed create or open gives a null writer, which callers must check before installing it.
  if (!wav || WavFile_Open(wav.get(), path.c_str(), &wfx.Format, sizeof(wfx), WAVFILE_MODE_WRITE) != WAVFILE_OK) {
    return nullptr;
  }
  return [wav](const float* samples, size_t count) {
    // The length is in bytes: a stereo period of 960 samples is 3840.
    WavFile_Write(wav.get(), samples, uint32_t(count * sizeof(float)));
  };
}

std::vector<float> readF32(const std::string& path) {
  const std::string bytes = KZPLAT::test::readFile(path);
  // Whole floats only: bytes left over at the end are dropped, so 10 bytes would give 2 values.
  std::vector<float> out(bytes.size() / sizeof(float));
  memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

class Callbacks : public WinNMedia::IAudioClientCallbacks {
 public:
  void OnAudioClientEvent(int, int, int, int) override {}
  void OnEndpointVolumeChanged(int, int) override {}
  void OnCaptureData(const uint8_t* data, uint32_t bytes, const PCMFormat* format, int64_t, int,
                     const char*) override {
    // Samples and packet count change under one lock, so a test that sees packet n counted can
    // rely on its samples being stored.
    std::lock_guard<std::mutex> lock(m);
    lastFormat = *format;
    // Valid just for float packets, which is why the test checks the format type before it uses
    // the samples.
    const auto* f = reinterpret_cast<const float*>(data);
    samples.insert(samples.end(), f, f + bytes / sizeof(float));
    ++packets;
  }
  void OnLoopbackData(const uint8_t*, uint32_t, const PCMFormat*, int64_t, int, const char*) override {}
  void OnRenderData(float*, uint32_t, const PCMFormat*, int) override {}

  size_t packetCount() {
    std::lock_guard<std::mutex> lock(m);
    return packets;
  }

  std::mutex m;
  std::vector<float> samples;
  PCMFormat lastFormat{};
  size_t packets = 0;
};

class WasapiWavFileTest : public capturetest::EndpointTest {
 protected:
  KZPLAT::ManualClock clock;
  KZPLAT::test::TempDir dir;
};

}  // namespace wasapiwavtest

using namespace wasapiwavtest;

// A sox-made file played by the microphone reaches the capture callback as
// sox's own conversion to the mix format: sample for sample where no rate
// change is involved, above a tight SNR through the resampler.
TEST_F(WasapiWavFileTest, MicrophoneFileArrivesThroughCapture) {
  ASSERT_EQ(KZPLAT::test::runCommand("sox --version"), 0) << "sox is one of the project's dependencies";
  struct Case {
    int rate;
    int channels;
    const char* encoding;
    bool exact;
  };
  const Case cases[] = {{48000, 2, "-e floating-point -b 32", true},
                        {48000, 1, "-e signed -b 16", true},
                        {44100, 2, "-e signed -b 16", false}};
  constexpr int kPeriods = 25;  // 250 ms: the 200 ms file, then silence
  for (const Case& c : cases) {
    // The cases share one temporary directory, so the name must differ for each. It joins rate,
    // channels and six letters of the encoding, as in 48000_2_floati.
    const std::string name =
        std::to_string(c.rate) + "_" + std::to_string(c.channels) + "_" + std::string(c.encoding).substr(3, 6);
    SCOPED_TRACE(name);
    const std::string src = dir.file(name + ".wav"), ref = dir.file(name + "_ref.f32");
    ASSERT_EQ(KZPLAT::test::runCommand("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                                       " " + c.encoding + " " + src + " synth 0.2 sine 440 vol 0.5"),
              0);
    ASSERT_EQ(KZPLAT::test::runCommand("sox " + src + " -t f32 -r 48000 -c 2 " + ref), 0);
    const std::vector<float> want = readF32(ref);
    // 0.2 s at 48 kHz is 9600 frames of two samples.
    ASSERT_EQ(want.size(), 2u * 9600);

    compat::vaudio::PcmReader reader = WavMicReader::open(src);
    ASSERT_TRUE(reader);
    compat::vaudio::setMicReader("mic", std::move(reader));
    Callbacks callbacks;
    capturetest::NoSessionEvents sessions;
    {
      WinNMedia::WASAPICapture capture(1, &callbacks, &sessions, false);
      capture.SetDevice(device(DeviceKind::kMicrophone, "mic").Get(), info, false);
      ASSERT_TRUE(capture.Start());
      for (int p = 0; p < kPeriods; ++p) {
        clock.advanceMs(10);
        ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
        // Waiting for exactly one more packet keeps test and capture thread in step, so the clock
        // and engine do not run ahead of it.
        ASSERT_TRUE(waitUntil([&] { return callbacks.packetCount() == size_t(p + 1); })) << p;
      }
      capture.Stop();
    }
    // Takes the file's reader off the microphone before the next case installs its own.
    compat::vaudio::setMicReader("mic", nullptr);

    EXPECT_EQ(callbacks.lastFormat.formatType, uint32_t(PCM_FORMAT_IEEE_FLOAT));
    EXPECT_EQ(callbacks.lastFormat.numChannels, 2u);
    const std::vector<float>& got = callbacks.samples;
    ASSERT_EQ(got.size(), size_t(kPeriods) * 960);
    // 25 periods give 24000 samples against 19200 from the file, so the last 4800 must be zero.
    // This holds for the resampled case too, whose converted data may therefore not run longer
    // than the reference.
    for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << "past the file's end, " << i;
    if (c.exact) {
      // Compares bits, not values within a tolerance; the channel or encoding change alone must
      // add no error.
      EXPECT_EQ(memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
      continue;
    }
    // Compare the middle, past both resamplers' edges, at the best lag.
    double best = -1e9;
    // The lag counts interleaved samples, so a step of 2 moves by a whole frame and keeps left
    // against left. With i from 2400 to 16799 the index stays between 2144 and 17055, inside the
    // file's 19200 samples.
    for (int lag = -256; lag <= 256; lag += 2) {
      double signal = 0, noise = 0;
      for (size_t i = 2400; i < 16800; ++i) {
        const double w = want[i], g = got[size_t(int(i) + lag)];
        signal += w * w;
        noise += (w - g) * (w - g);
      }
      // The floor on the noise avoids a division by zero when both signals match exactly.
      best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-12)));
    }
    // 40 dB means that the error's energy is below one ten-thousandth of the signal's.
    EXPECT_GT(best, 40.0);
  }
}

// What a render stream plays lands in the speaker's WAV file, as played()
// kept it, and the file reads back complete once the writer is let go.
TEST_F(WasapiWavFileTest, RenderStreamLandsInSpeakerFile) {
  const std::string out = dir.file("played.wav");
  compat::vaudio::PcmWriter writer = wavSpeakerWriter(out);
  ASSERT_TRUE(writer);
  // The writer is moved in so that the test keeps no share in the open file, and clearing it later
  // can close the file.
  compat::vaudio::setSpeakerWriter("spk", std::move(writer));

  ComPtr<IAudioClient> render;
  ASSERT_EQ(device(DeviceKind::kSpeaker, "spk")
                ->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                           reinterpret_cast<void**>(render.ReleaseAndGetAddressOf())),
            S_OK);
  WAVEFORMATEX format{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  ASSERT_EQ(render->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &format, nullptr), S_OK);
  ComPtr<IAudioRenderClient> renderClient;
  ASSERT_EQ(render->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(renderClient.ReleaseAndGetAddressOf())),
            S_OK);
  // 25 ms of a ramp: two full periods, half a period, then silence.
  BYTE* data = nullptr;
  // 1200 frames are 25 ms and fit in the 100 ms buffer asked for above.
  ASSERT_EQ(renderClient->GetBuffer(1200, &data), S_OK);
  std::vector<float> ramp(2400);
  // Values run from -100/128 to 100/128, which floats hold exactly, so bitwise comparison is fair.
  // The odd cycle of 201 makes left and right trade values from one cycle to the next.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(int(i % 201) - 100) / 128.0f;
  memcpy(data, ramp.data(), ramp.size() * sizeof(float));
  ASSERT_EQ(renderClient->ReleaseBuffer(1200, 0), S_OK);
  ASSERT_EQ(render->Start(), S_OK);
  // Four periods take 3840 samples: the 2400 of the ramp, then 1440 of silence after the stream
  // has run dry.
  for (int p = 0; p < 4; ++p) {
    clock.advanceMs(10);
    ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
  }
  ASSERT_EQ(render->Stop(), S_OK);
  // Must come before the file is loaded below, as it is complete only after the writer is gone.
  compat::vaudio::setSpeakerWriter("spk", nullptr);  // closes the file

  const std::vector<float> played = compat::vaudio::played("spk");
  ASSERT_EQ(played.size(), 4u * 960);
  EXPECT_EQ(memcmp(played.data(), ramp.data(), ramp.size() * sizeof(float)), 0);
  for (size_t i = ramp.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;

  std::unique_ptr<WinNMedia::WavFileContent, void (*)(WinNMedia::WavFileContent*)> file(
      WinNMedia::WavFileContent_new(out.c_str()), WinNMedia::WavFileContent_free);
  ASSERT_NE(file, nullptr);
  const PCMFormat mix = stereoFloat48k();
  EXPECT_TRUE(PcmFormat_Equal(&file->fileFormat, &mix));
  // Asserted first, so that the comparison of dataBytes bytes cannot read past the end of played.
  ASSERT_EQ(file->dataBytes, played.size() * sizeof(float));
  EXPECT_EQ(memcmp(file->data, played.data(), file->dataBytes), 0);
}
