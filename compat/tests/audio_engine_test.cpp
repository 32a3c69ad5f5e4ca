/*
 * Drives a virtual speaker and microphone through the WASAPI interfaces and checks samples,
 * timing, error codes and notifications. Nothing plays by itself: a test opens a stream, starts
 * it, then calls runPeriod for each 10 ms of audio and moves the manual clock separately. Render
 * data goes from the client's buffer through the session volume into the played record, the meter
 * and the loopback stream; microphone data comes from a configured source as packets. The fixture
 * compares the count of live COM objects before and after each test, so a reference left behind
 * fails it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/WinBase.h"
#include "kzplat/src/Clock.h"

using compat::ComObject;
using compat::ComPtr;
using compat::vdev::DeviceKind;

namespace {

// Passed along with a volume change and handed back in its notification, which lets a listener
// tell whose change it was.
constexpr GUID kContext = {0x83c4ac17, 0x4f12, 0x4325, {0xa9, 0x2e, 0xa4, 0x6b, 0x28, 0x54, 0x82, 0xaa}};

class RecordingSessionEvents final : public ComObject<IAudioSessionEvents> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return compat::queryInterfaceOf(static_cast<IAudioSessionEvents*>(this), iid, object, {IID_IAudioSessionEvents});
  }
  HRESULT OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
  HRESULT OnSimpleVolumeChanged(float volume, BOOL, LPCGUID context) override {
    volumes.push_back(volume);
    // A change without a context is stored as a default GUID, so both vectors grow together and
    // one index describes one change in each.
    contexts.push_back(context ? *context : GUID{});
    return S_OK;
  }
  HRESULT OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
  HRESULT OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
  HRESULT OnStateChanged(AudioSessionState) override { return S_OK; }
  HRESULT OnSessionDisconnected(AudioSessionDisconnectReason reason) override {
    disconnects.push_back(reason);
    return S_OK;
  }
  std::vector<float> volumes;
  std::vector<GUID> contexts;
  std::vector<AudioSessionDisconnectReason> disconnects;
};

class RecordingVolumeCallback final : public ComObject<IAudioEndpointVolumeCallback> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return compat::queryInterfaceOf(static_cast<IAudioEndpointVolumeCallback*>(this), iid, object,
                                    {IID_IAudioEndpointVolumeCallback});
  }
  HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override {
    // The level is copied out during the call; the data pointer is not kept.
    levels.push_back(data->fMasterVolume);
    return S_OK;
  }
  std::vector<float> levels;
};

// One stream on a virtual endpoint, opened as the WASAPI clients open theirs.
struct OpenStream {
  ComPtr<IAudioClient> client;
  WAVEFORMATEXTENSIBLE mix{};
  HANDLE event = nullptr;
  ~OpenStream() {
    // The client goes first because it was given the event handle and may signal it while it
    // lives. Member destructors run only after this body, so without the explicit Reset the handle
    // would be closed before the client is released.
    client.Reset();
    if (event) CloseHandle(event);
  }
};

ComPtr<IMMDevice> device(DeviceKind kind, const char* id) {
  ComPtr<IMMDevice> d;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; a failure is
  // recorded and the caller still gets the pointer, which may be null.
  EXPECT_EQ(compat::coreaudio::getEndpointDevice(kind, id, d.ReleaseAndGetAddressOf()), S_OK);
  return d;
}

// Leaves the stream initialised but not started, and returns the first failing result. Whatever
// was obtained by then stays in s, whose destructor frees it. The duration is in 100 ns units, so
// the default 1000000 is 100 ms.
HRESULT open(IMMDevice* d, DWORD flags, OpenStream* s, REFERENCE_TIME duration = 1000000) {
  HRESULT hr = d->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                           reinterpret_cast<void**>(s->client.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(hr = s->client->GetMixFormat(&mix))) return hr;
  // This reads a whole WAVEFORMATEXTENSIBLE, so the returned mix format has to be in the
  // extensible form. The block belongs to the caller and is freed once copied.
  s->mix = *reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
  CoTaskMemFree(mix);
  if (FAILED(hr = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags | AUDCLNT_STREAMFLAGS_NOPERSIST, duration, 0,
                                        &s->mix.Format, nullptr))) {
    return hr;
  }
  if (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) {
    // No manual-reset flag is given, so a successful wait clears the event; later zero-timeout
    // waits therefore see only newer signals.
    s->event = CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
    if (FAILED(hr = s->client->SetEventHandle(s->event))) return hr;
  }
  return S_OK;
}

// T must be the interface that iid names, since the result is written through an untyped pointer.
template <class T>
ComPtr<T> service(IAudioClient* client, REFIID iid) {
  ComPtr<T> p;
  EXPECT_EQ(client->GetService(iid, reinterpret_cast<void**>(p.ReleaseAndGetAddressOf())), S_OK);
  return p;
}

}  // namespace

class AudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    // Taken after the reset, so that objects held by earlier device state are not part of the
    // count.
    baseline = compat::liveComObjects();
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "spk", "Speaker"}, {}));
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic", "Microphone"}, {}));
  }
  void TearDown() override {
    // The test's own pointers are gone by now; the reset drops what the virtual devices still hold
    // before the counts are compared.
    compat::vdev::reset();
    EXPECT_EQ(compat::liveComObjects(), baseline);  // every reference went back
  }
  long baseline = 0;
  // Platform time moves only when a test advances it, which lets packet times be compared exactly.
  KZPLAT::ManualClock clock;
};

TEST_F(AudioEngineTest, SpeakerMixesRenderStreamsAndFeedsLoopbackAndMeter) {
  auto spk = device(DeviceKind::kSpeaker, "spk");
  OpenStream render, loop;
  ASSERT_EQ(open(spk.Get(), AUDCLNT_STREAMFLAGS_EVENTCALLBACK, &render), S_OK);
  ASSERT_EQ(open(spk.Get(), AUDCLNT_STREAMFLAGS_LOOPBACK, &loop), S_OK);
  EXPECT_EQ(render.mix.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(render.mix.Format.nChannels, 2u);
  EXPECT_EQ(render.mix.dwChannelMask, 0x3u);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(render.client->GetBufferSize(&bufferFrames), S_OK);
  // 100 ms at 48000 frames per second.
  EXPECT_EQ(bufferFrames, 4800u);

  auto renderClient = service<IAudioRenderClient>(render.client.Get(), IID_IAudioRenderClient);
  auto volume = service<ISimpleAudioVolume>(render.client.Get(), IID_ISimpleAudioVolume);
  auto capture = service<IAudioCaptureClient>(loop.client.Get(), IID_IAudioCaptureClient);
  ASSERT_TRUE(renderClient && volume && capture);
  BYTE* data = nullptr;
  EXPECT_EQ(renderClient->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);

  // 15 ms of a ramp: one full period and half of the next, then silence.
  ASSERT_EQ(renderClient->GetBuffer(720, &data), S_OK);
  auto* samples = reinterpret_cast<float*>(data);
  // Two channels make 720 frames 1440 floats. Every value differs, so a shifted or repeated sample
  // shows, and the largest, 1439 / 2000, stays below full scale.
  for (int i = 0; i < 1440; ++i) samples[i] = float(i) / 2000.0f;
  ASSERT_EQ(renderClient->ReleaseBuffer(720, 0), S_OK);
  ASSERT_EQ(render.client->Start(), S_OK);
  ASSERT_EQ(loop.client->Start(), S_OK);
  UINT32 padding = 0;
  ASSERT_EQ(render.client->GetCurrentPadding(&padding), S_OK);
  // Starting consumes nothing by itself: all 720 frames still wait for the first period.
  EXPECT_EQ(padding, 720u);

  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
  // A zero timeout is enough because the event is already signalled when runPeriod returns.
  EXPECT_EQ(WaitForSingleObject(render.event, 0), WAIT_OBJECT_0);
  // Set between the two periods, so only the second one is scaled.
  ASSERT_EQ(volume->SetMasterVolume(0.5f, &kContext), S_OK);
  clock.advanceMs(10);
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
  ASSERT_EQ(render.client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);

  const std::vector<float> played = compat::vaudio::played("spk");
  ASSERT_EQ(played.size(), 1920u);
  for (int i = 0; i < 1920; ++i) {
    // Each period is 960 floats. Sample 1000 lies in the second, so 0.5 becomes 0.25; from 1440 on
    // the client had queued nothing and silence fills the rest.
    const float expected = i < 960 ? float(i) / 2000.0f : i < 1440 ? 0.5f * float(i) / 2000.0f : 0.0f;
    ASSERT_FLOAT_EQ(played[i], expected) << i;
  }
  ComPtr<IAudioMeterInformation> meter;
  ASSERT_EQ(spk->Activate(IID_IAudioMeterInformation, CLSCTX_INPROC_SERVER, nullptr,
                          reinterpret_cast<void**>(meter.ReleaseAndGetAddressOf())),
            S_OK);
  float peak = 0;
  ASSERT_EQ(meter->GetPeakValue(&peak), S_OK);
  // The last ramp sample at half volume, about 0.36. The first period peaked higher, at 959 / 2000
  // or about 0.48, so the meter shows the latest period and not the maximum since the start.
  EXPECT_FLOAT_EQ(peak, 0.5f * 1439.0f / 2000.0f);

  // The loopback stream got both periods, as played, with their QPC times.
  for (int period = 0; period < 2; ++period) {
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0, qpc = 0;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(position, uint64_t(period) * 480);
    // The clock moved 10 ms, or 100000 units, after the first period, so that packet's time lies
    // that far behind the present.
    EXPECT_EQ(qpc, KZPLAT::currentTime100ns() - (period == 0 ? 100000u : 0u));
    // 480 frames of two 4-byte floats are 3840 bytes.
    EXPECT_EQ(memcmp(data, played.data() + period * 960, 3840), 0);
    ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
  }
  UINT32 frames = 7;
  DWORD flags = 0;
  // An empty buffer is reported with a success code, so FAILED would not catch it. The count
  // starts at 7 to show that the call writes zero, and no ReleaseBuffer follows.
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(render.client->Start(), AUDCLNT_E_NOT_STOPPED);
}

TEST_F(AudioEngineTest, MicrophonePacketsSilentGarbageStallAndOverrun) {
  auto mic = device(DeviceKind::kMicrophone, "mic");
  // The format is set before the stream is opened, because changing it invalidates streams that
  // are already open.
  compat::vaudio::setMixFormat(DeviceKind::kMicrophone, "mic", 48000, 1, SPEAKER_FRONT_CENTER);
  compat::vaudio::setMicSource("mic", {compat::vaudio::MicSource::kTone, 1000.0, 0.5f});
  OpenStream s;
  ASSERT_EQ(open(mic.Get(), AUDCLNT_STREAMFLAGS_EVENTCALLBACK, &s, 2000000), S_OK);
  auto capture = service<IAudioCaptureClient>(s.client.Get(), IID_IAudioCaptureClient);
  ASSERT_TRUE(capture);
  ASSERT_EQ(s.client->Start(), S_OK);

  compat::vaudio::sendSilentPackets("mic", 1);
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  // Both periods have run, but this one wait clears the event, which the stall check below depends
  // on.
  EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_OBJECT_0);
  BYTE* data = nullptr;
  UINT32 frames = 0, next = 0;
  DWORD flags = 0;
  ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(frames, 480u);
  EXPECT_EQ(flags, DWORD(AUDCLNT_BUFFERFLAGS_SILENT));
  EXPECT_EQ(data[0], 0x5A);  // what the flag tells the client to ignore
  ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
  ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(flags, 0u);
  // The tone goes on from the period before (phase kept across packets).
  const auto* tone = reinterpret_cast<const float*>(data);
  // Sample 480 comes after exactly 10 cycles of 1000 Hz, so it is near 0; sample 492 is a quarter
  // cycle later, near the peak of 0.5.
  EXPECT_NEAR(tone[0], 0.5f * std::sin(6.283185307179586 * 1000.0 * 480 / 48000), 1e-5);
  EXPECT_NEAR(tone[12], 0.5f * std::sin(6.283185307179586 * 1000.0 * 492 / 48000), 1e-5);
  ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);

  compat::vaudio::setStalled(DeviceKind::kMicrophone, "mic", true);
  // A stalled endpoint still accepts the period, but neither signals the event nor queues a
  // packet.
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  EXPECT_EQ(WaitForSingleObject(s.event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  compat::vaudio::setStalled(DeviceKind::kMicrophone, "mic", false);

  // 200 ms hold 20 packets; the ones past that are lost, and the next packet
  // after the loss says so.
  for (int i = 0; i < 22; ++i) ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  int packets = 0;
  // Drains the queue until the next packet size is zero. The 20 packets kept carry no flag; of the
  // 22 periods, two found no room.
  for (;;) {
    ASSERT_EQ(capture->GetNextPacketSize(&next), S_OK);
    if (next == 0) break;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
    ++packets;
  }
  EXPECT_EQ(packets, 20);
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  EXPECT_EQ(flags, DWORD(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
  ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
}

// A tone's marker: a second tone added for the first 200 ms of every whole
// second of the platform clock, whichever period the second begins in (the
// packet's samples span the 10 ms before its QPC position), its phase going
// on across the periods it is off.
TEST_F(AudioEngineTest, MicrophoneToneMarksEveryWholeSecond) {
  auto mic = device(DeviceKind::kMicrophone, "mic");
  compat::vaudio::setMixFormat(DeviceKind::kMicrophone, "mic", 48000, 1, SPEAKER_FRONT_CENTER);
  compat::vaudio::MicSource source{compat::vaudio::MicSource::kTone, 1000.0, 0.25f};
  source.markerHz = 1500.0;
  source.markerAmplitude = 0.125f;
  compat::vaudio::setMicSource("mic", source);
  OpenStream s;
  // No event here: the test fetches each packet right after its period, so the two-second buffer
  // never fills.
  ASSERT_EQ(open(mic.Get(), 0, &s, 20000000), S_OK);
  auto capture = service<IAudioCaptureClient>(s.client.Get(), IID_IAudioCaptureClient);
  ASSERT_TRUE(capture);
  ASSERT_EQ(s.client->Start(), S_OK);

  // The first period ends 5 ms into a whole second; then 19 periods on (to
  // 195 ms), the one across 200 ms, and the one 3 ms into the next second.
  const uint64_t nowUs = KZPLAT::currentTimeUs();
  // Moves to the next whole second and 5 ms beyond. If the clock stands at 12.3 s, it advances
  // 0.705 s to 13.005 s, and the first packet covers 12.995 s to 13.005 s.
  clock.advanceUs(1000000 - nowUs % 1000000 + 5000);
  std::vector<float> got;
  for (int period = 0; period < 22; ++period) {
    // Period 20 ends at 205 ms, so a step of 798 ms puts the end of the last one at 1003 ms.
    if (period > 0) clock.advanceMs(period == 21 ? 798 : 10);
    ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    ASSERT_EQ(frames, 480u);
    const auto* samples = reinterpret_cast<const float*>(data);
    got.insert(got.end(), samples, samples + frames);
    ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
  }
  constexpr double kTwoPi = 6.283185307179586;
  for (size_t i = 0; i < got.size(); ++i) {
    // Sample i lies i / 48 ms after the first period's start, 5 ms before
    // the whole second.
    const double ms = double(i) / 48.0 - 5.0 + (i >= 21 * 480 ? 788.0 : 0.0);
    // The marker starts at sample 240 and stops at sample 9840, midway through period 20. The last
    // packet begins at sample 10080, which is 210 - 5 + 788 = 993 ms, so the marker returns 7 ms
    // or 336 samples into it.
    const bool marked = (ms >= 0 && ms < 200) || ms >= 1000;
    // Both phases follow i, the count of samples delivered, and not the clock, so the jump before
    // the last packet does not shift them.
    const double expected =
        0.25 * std::sin(kTwoPi * 1000.0 * double(i) / 48000) + (marked ? 0.125 * std::sin(kTwoPi * 1500.0 * double(i) / 48000) : 0.0);
    ASSERT_NEAR(got[i], expected, 1e-4) << "sample " << i << " at " << ms << " ms";
  }
}

TEST_F(AudioEngineTest, RefusesWhatARealClientRefuses) {
  auto spk = device(DeviceKind::kSpeaker, "spk");
  auto mic = device(DeviceKind::kMicrophone, "mic");
  // The fields are tag, channels, rate, bytes per second, bytes per frame, bits per sample and
  // extra size; here 2 channels of 2 bytes give 4 bytes per frame and 192000 per second.
  WAVEFORMATEX pcm16{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  WAVEFORMATEX float44{WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 352800, 8, 32, 0};
  WAVEFORMATEX floatMono{WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 192000, 4, 32, 0};
  WAVEFORMATEX floatStereo{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  struct Case {
    const char* name;
    IMMDevice* device;
    DWORD flags;
    const WAVEFORMATEX* format;
    HRESULT expected;
  } cases[] = {
      {"16-bit samples", spk.Get(), 0, &pcm16, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"other rate", spk.Get(), 0, &float44, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"other channel count", spk.Get(), 0, &floatMono, AUDCLNT_E_UNSUPPORTED_FORMAT},
      {"loopback of a microphone", mic.Get(), AUDCLNT_STREAMFLAGS_LOOPBACK, &floatStereo,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {"plain float", spk.Get(), 0, &floatStereo, S_OK},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh client, because one that has been initialised refuses a second
    // Initialize, as checked below.
    ComPtr<IAudioClient> client;
    ASSERT_EQ(c.device->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                                 reinterpret_cast<void**>(client.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, c.flags, 1000000, 0, c.format, nullptr), c.expected)
        << c.name;
  }

  ComPtr<IAudioClient> client;
  ASSERT_EQ(spk->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                          reinterpret_cast<void**>(client.ReleaseAndGetAddressOf())),
            S_OK);
  UINT32 frames = 0;
  EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, &floatStereo,
                               nullptr),
            S_OK);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &floatStereo, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  // The stream asked for event callbacks but was given no handle, so it cannot start.
  EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  // Starts out non-null to show that a refused GetService clears the pointer. A render stream has
  // no capture service.
  void* none = &frames;
  EXPECT_EQ(client->GetService(IID_IAudioCaptureClient, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // Fault sites, as the table's entries.
  auto render = service<IAudioRenderClient>(client.Get(), IID_IAudioRenderClient);
  BYTE* data = nullptr;
  for (const char* site : {"IAudioClient::GetBufferSize", "IAudioRenderClient::GetBuffer"}) {
    // A fault fails one call at its site and is then used up: the first GetBuffer below fails and
    // the second succeeds.
    compat::vdev::setFault(site, E_OUTOFMEMORY);
  }
  EXPECT_EQ(client->GetBufferSize(&frames), E_OUTOFMEMORY);
  EXPECT_EQ(render->GetBuffer(10, &data), E_OUTOFMEMORY);
  ASSERT_EQ(render->GetBuffer(10, &data), S_OK);
  compat::vdev::setFault("IAudioRenderClient::ReleaseBuffer", E_FAIL);
  // The failed release leaves the 10 frames acquired. That is why 11 is then too many, while
  // releasing 10 still succeeds.
  EXPECT_EQ(render->ReleaseBuffer(10, 0), E_FAIL);
  EXPECT_EQ(render->ReleaseBuffer(11, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(render->ReleaseBuffer(10, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  compat::vdev::setFault("IAudioClient::Initialize", E_OUTOFMEMORY);
  OpenStream failed;
  // Activation and the mix format succeed before the fault strikes, so the half-opened client is
  // left for the destructor to release.
  EXPECT_EQ(open(spk.Get(), 0, &failed), E_OUTOFMEMORY);
}

TEST_F(AudioEngineTest, OutsideChangesReachSessionEventsAndVolumeCallbacks) {
  auto spk = device(DeviceKind::kSpeaker, "spk");
  OpenStream s;
  ASSERT_EQ(open(spk.Get(), AUDCLNT_STREAMFLAGS_EVENTCALLBACK, &s), S_OK);
  auto control = service<IAudioSessionControl>(s.client.Get(), IID_IAudioSessionControl);
  auto volume = service<ISimpleAudioVolume>(s.client.Get(), IID_ISimpleAudioVolume);
  ComPtr<RecordingSessionEvents> events;
  // Attach takes over the reference a new object starts with instead of adding one; an extra one
  // would never go back and TearDown would fail.
  events.Attach(new RecordingSessionEvents);
  ComPtr<RecordingVolumeCallback> callback;
  callback.Attach(new RecordingVolumeCallback);
  ComPtr<IAudioEndpointVolume> endpointVolume;
  ASSERT_EQ(spk->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(endpointVolume.ReleaseAndGetAddressOf())),
            S_OK);
  ASSERT_EQ(control->RegisterAudioSessionNotification(events.Get()), S_OK);
  ASSERT_EQ(endpointVolume->RegisterControlChangeNotify(callback.Get()), S_OK);

  // The stream's own change is reported too, with its context; the outside change after it passes
  // none and arrives with a default GUID.
  ASSERT_EQ(volume->SetMasterVolume(1.0f, &kContext), S_OK);
  compat::vaudio::setSessionVolume(DeviceKind::kSpeaker, "spk", 0.25f, nullptr);
  float level = 0;
  ASSERT_EQ(volume->GetMasterVolume(&level), S_OK);
  EXPECT_FLOAT_EQ(level, 0.25f);
  EXPECT_EQ(events->volumes, (std::vector<float>{1.0f, 0.25f}));
  ASSERT_EQ(events->contexts.size(), 2u);
  EXPECT_TRUE(events->contexts[0] == kContext);
  EXPECT_TRUE(events->contexts[1] == GUID{});

  compat::vaudio::setEndpointVolume(DeviceKind::kSpeaker, "spk", 0.5f, nullptr);
  EXPECT_EQ(callback->levels, (std::vector<float>{0.5f}));
  float db = 0;
  ASSERT_EQ(endpointVolume->GetMasterVolumeLevel(&db), S_OK);
  // 20 * log10(0.5) is about -6.02 dB.
  EXPECT_NEAR(db, -6.0206f, 1e-3);
  ASSERT_EQ(endpointVolume->UnregisterControlChangeNotify(callback.Get()), S_OK);
  compat::vaudio::setEndpointVolume(DeviceKind::kSpeaker, "spk", 0.75f, nullptr);
  // The change to 0.75 came after unregistering, so the count stays at one.
  EXPECT_EQ(callback->levels.size(), 1u);

  // A new mix format cuts the stream off.
  ASSERT_EQ(s.client->Start(), S_OK);
  compat::vaudio::setMixFormat(DeviceKind::kSpeaker, "spk", 44100, 2, 0x3);
  EXPECT_EQ(events->disconnects, (std::vector<AudioSessionDisconnectReason>{DisconnectReasonFormatChanged}));
  UINT32 padding = 0;
  // The old stream cannot recover; the client has to open a new one, which then gets the 44100 Hz
  // mix format.
  EXPECT_EQ(s.client->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  OpenStream reopened;
  ASSERT_EQ(open(spk.Get(), AUDCLNT_STREAMFLAGS_EVENTCALLBACK, &reopened), S_OK);
  EXPECT_EQ(reopened.mix.Format.nSamplesPerSec, 44100u);
  // The cut-off stream still counts while its client is held. Unregistering through it also still
  // succeeds.
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kSpeaker, "spk"), 2u);
  ASSERT_EQ(control->UnregisterAudioSessionNotification(events.Get()), S_OK);
}
