/*
 * Moves audio in 10 ms periods between virtual endpoints and the streams of their clients.
 * runPeriod is the clock: for a microphone it makes one period from the chosen source and queues
 * it on the running streams; for a speaker it mixes the render rings and passes the result to the
 * record, the writer and the loopback streams. A stream comes from newStream and must pass
 * initialize before getService or start. Endpoints, sessions and streams share the engine's one
 * lock, and COM notifications go out after it is released. After a reset or a format change,
 * clients need new streams.
 */
#include "compat/src/VirtualAudioEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/WinBase.h"
#include "kzplat/src/Clock.h"

namespace compat {
namespace vaudio {
namespace detail {

// Rates are divided by this as integers: 48000 Hz gives 480 frames a period, 44100 Hz 441, and
// 11025 Hz 110 with the remainder lost. A rate below 100 would give an empty period, so
// setMixFormat refuses it.
constexpr uint32_t kPeriodsPerSecond = 100;  // one period is 10 ms
constexpr uint8_t kGarbageByte = 0x5A;  // 0x5A5A5A5A is a large float, far from silence
constexpr double kTwoPi = 6.283185307179586476925;

// Volume, mute and listeners shared by the streams of one endpoint that were initialized with the
// same GUID. The volume scales render streams in the mix; a capture stream's packets are not
// scaled by its session.
struct Session {
  GUID guid{};
  float volume = 1.0f;
  bool muted = false;
  std::vector<ComPtr<IAudioSessionEvents>> events;
};

// State of one device, guarded by the engine's lock. The engine's list, the streams and the meters
// each hold a reference, so after a reset it lives on with `gone` set until the last of them lets
// go.
struct Endpoint {
  vdev::DeviceKind kind;
  std::string id;
  WAVEFORMATEXTENSIBLE mix{};
  // Not owned. ~Stream takes its own pointer out under the lock, so no entry outlives its stream.
  std::vector<Stream*> streams;
  // Held by pointer because streams keep a plain Session*, which must stay valid when this vector
  // grows. Sessions are not removed while the endpoint lives.
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<ComPtr<IAudioEndpointVolumeCallback>> volumeCallbacks;
  MicSource source;
  // Phases of tone and marker in radians, kept between periods so that the waves join without a
  // click.
  double phase = 0.0;
  double markerPhase = 0.0;
  // Interleaved samples waiting to be captured. Those before injectedRead are used up; both are
  // cleared once the last one is read.
  std::vector<float> injected;
  size_t injectedRead = 0;
  PcmReader reader;
  PcmWriter writer;
  bool stalled = false;
  int silentPackets = 0;
  float peak = 0.0f;
  std::vector<float> played;
  std::vector<float> period;  // one period of the mix, reused
  bool gone = false;          // forgotten by a reset
};

namespace {

// For 48000 Hz and 2 channels this gives 8 bytes a frame and 384000 bytes a second. The cbSize of
// 22 is what WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX.
WAVEFORMATEXTENSIBLE mixFormat(uint32_t rate, uint16_t channels, uint32_t mask) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = 32;
  f.Format.nBlockAlign = WORD(channels * 4);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = mask;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

}  // namespace

// One audio client's stream. Under the engine's lock except where noted.
struct Stream {
  std::shared_ptr<Endpoint> endpoint;
  bool initialized = false;
  bool running = false;
  bool loopback = false;
  bool eventDriven = false;
  bool invalidated = false;
  HANDLE event = nullptr;
  // Points into endpoint->sessions and is null until initialize sets it. The endpoint reference
  // above keeps it valid.
  Session* session = nullptr;
  uint32_t blockAlign = 0;
  uint32_t bufferFrames = 0;
  uint32_t periodFrames = 0;
  // Render: a ring of bufferFrames frames and the scratch that GetBuffer
  // hands out (written by the client outside the lock).
  std::vector<uint8_t> ring;
  // The next frame to mix. The client's data covers filledFrames frames from here, wrapping at
  // bufferFrames.
  uint32_t readFrame = 0;
  uint32_t filledFrames = 0;
  std::vector<uint8_t> scratch;
  uint32_t requestedFrames = 0;
  // True between GetBuffer and ReleaseBuffer. It lives in the stream and not in the client object,
  // because getService makes a new object at each call and all of them share these buffers.
  bool bufferOut = false;
  // Capture: a ring of period-sized packets; the head one may be handed out
  // (and is then read by the client outside the lock).
  struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    DWORD flags = 0;
    uint64_t qpc = 0;
    uint64_t position = 0;
  };
  std::vector<Packet> packets;
  // The oldest packet; `queued` packets from here on are filled. One that is lent to the client
  // stays counted, so the engine cannot overwrite it while it is being read.
  size_t head = 0;
  size_t queued = 0;
  bool discontinuity = false;
  // Frames produced for this stream while it ran, dropped ones included, so a jump between packet
  // positions shows how much was lost.
  uint64_t position = 0;

  ~Stream();
};

namespace {

struct Engine {
  std::mutex lock;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
};

Engine& engine() {
  static Engine* e = [] {
    auto* created = new Engine;  // outlives every thread that reads it
    vdev::addResetHook([created] {
      // Callbacks and events are released outside the lock: a release may
      // run code of its own.
      std::vector<ComPtr<IAudioEndpointVolumeCallback>> callbacks;
      std::vector<ComPtr<IAudioSessionEvents>> events;
      std::vector<std::shared_ptr<Endpoint>> forgotten;
      std::vector<PcmReader> readers;
      std::vector<PcmWriter> writers;
      {
        std::lock_guard<std::mutex> lock(created->lock);
        for (auto& ep : created->endpoints) {
          // Streams and meters may still hold the endpoint, so taking it off the list is not
          // enough: this flag is what their later calls check.
          ep->gone = true;
          readers.push_back(std::move(ep->reader));
          writers.push_back(std::move(ep->writer));
          // Cleared by hand, since a moved-from callable need not be empty.
          ep->reader = nullptr;
          ep->writer = nullptr;
          for (auto& c : ep->volumeCallbacks) callbacks.push_back(std::move(c));
          ep->volumeCallbacks.clear();
          for (auto& session : ep->sessions) {
            for (auto& ev : session->events) events.push_back(std::move(ev));
            session->events.clear();
          }
        }
        // This may be the last reference to some endpoints. `forgotten` is declared outside the
        // locked scope, so they are destroyed after unlocking.
        forgotten.swap(created->endpoints);
      }
    });
    return created;
  }();
  return *e;
}

// Under the lock: the endpoint's state, made on first use while the registry
// has the device; null otherwise.
std::shared_ptr<Endpoint> endpointLocked(Engine& e, vdev::DeviceKind kind, const std::string& id) {
  // A state that already exists is returned without asking the registry again.
  for (auto& ep : e.endpoints) {
    if (ep->kind == kind && ep->id == id) return ep;
  }
  // Asked with the engine's lock held, so any lock taken by hasDevice nests inside it.
  if (!vdev::hasDevice(kind, id)) return nullptr;
  auto ep = std::make_shared<Endpoint>();
  ep->kind = kind;
  ep->id = id;
  ep->mix = mixFormat(48000, 2, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
  e.endpoints.push_back(ep);
  return ep;
}

// Finds the session or makes it, under the lock. A volume set with setSessionVolume before the
// first stream is therefore still there when initialize looks up the same GUID. Sessions belong to
// one endpoint: the same GUID on two devices gives two sessions.
Session* sessionLocked(Endpoint& ep, const GUID& guid) {
  for (auto& s : ep.sessions) {
    if (s->guid == guid) return s.get();
  }
  ep.sessions.push_back(std::make_unique<Session>());
  ep.sessions.back()->guid = guid;
  return ep.sessions.back().get();
}

// The caller holds the lock. `invalidated` marks a stream ended by a format change, `gone` an
// endpoint ended by a reset; a stream that was never initialized reports that first. Success also
// means that `session` is set, which the session calls rely on.
HRESULT usable(const Stream& s) {
  if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (s.invalidated || s.endpoint->gone) return AUDCLNT_E_DEVICE_INVALIDATED;
  return S_OK;
}

bool isFloat32(const WAVEFORMATEX& f) {
  if (f.wBitsPerSample != 32) return false;
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // The size is checked before the cast: with a cbSize under 22, SubFormat would lie outside what
  // the caller passed.
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return false;
  const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
  return x.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Under the lock: queues one packet on a capture stream; a full queue drops
// it and flags the next one as a discontinuity.
void queuePacketLocked(Stream& s, const float* samples, uint32_t frames, bool silentGarbage, uint64_t qpc) {
  if (s.queued == s.packets.size()) {
    s.discontinuity = true;
    s.position += frames;
    return;
  }
  // With 20 packets, head 18 and 3 queued, the new one goes to slot 21 % 20 = 1. `frames` must
  // equal the stream's periodFrames, the size each slot was made for; setMixFormat keeps this true
  // by invalidating streams when it changes the period.
  Stream::Packet& p = s.packets[(s.head + s.queued) % s.packets.size()];
  const size_t bytes = size_t(frames) * s.blockAlign;
  if (silentGarbage) {
    memset(p.bytes.data(), kGarbageByte, bytes);
  } else {
    memcpy(p.bytes.data(), samples, bytes);
  }
  p.frames = frames;
  p.flags = (silentGarbage ? AUDCLNT_BUFFERFLAGS_SILENT : 0) |
            (s.discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0);
  p.qpc = qpc;
  p.position = s.position;
  s.discontinuity = false;
  s.position += frames;
  ++s.queued;
}

// The largest absolute sample, capped at 1 because the sum of several streams can go above full
// scale.
float peakOf(const std::vector<float>& samples) {
  float peak = 0.0f;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  return std::min(peak, 1.0f);
}

// Under the lock: the microphone's samples for one period, the one that
// ends at `qpc` (100 ns units).
void makeMicPeriod(Endpoint& ep, uint64_t qpc) {
  const uint32_t channels = ep.mix.Format.nChannels;
  const uint32_t rate = ep.mix.Format.nSamplesPerSec;
  const uint32_t frames = rate / kPeriodsPerSecond;
  // Silence is the base. It stays where the source has no samples, as with a reader kind that has
  // no reader set.
  std::fill(ep.period.begin(), ep.period.end(), 0.0f);
  if (ep.source.kind == MicSource::kTone) {
    const double step = kTwoPi * ep.source.toneHz / rate;
    const double markerStep = kTwoPi * ep.source.markerHz / rate;
    constexpr uint64_t kSecond = 10000000;
    const uint64_t periodLength = kSecond / kPeriodsPerSecond;
    // Guards the unsigned subtraction: a time within the first 10 ms starts at 0 instead of
    // wrapping to a huge value.
    const uint64_t start = qpc > periodLength ? qpc - periodLength : 0;
    const uint64_t markerLength = uint64_t(ep.source.markerMs) * 10000;
    for (uint32_t f = 0; f < frames; ++f) {
      float v = float(ep.source.amplitude * std::sin(ep.phase));
      // Wrapped to one turn so that the phase stays small and the sine exact over long runs.
      ep.phase = std::fmod(ep.phase + step, kTwoPi);
      if (ep.source.markerHz > 0) {
        // The time of this frame in 100 ns units. At 48000 Hz, frame 240 lies 240 * 10000000 /
        // 48000 = 50000 units, or 5 ms, after the start.
        const uint64_t at = start + uint64_t(f) * kSecond / rate;
        // The marker sounds at the start of each whole second of the clock, not of the stream.
        // With markerMs 100 it is added while at % 10000000 is below 1000000.
        if (at % kSecond < markerLength) v += float(ep.source.markerAmplitude * std::sin(ep.markerPhase));
        ep.markerPhase = std::fmod(ep.markerPhase + markerStep, kTwoPi);
      }
      for (uint32_t c = 0; c < channels; ++c) ep.period[f * channels + c] = v;
    }
  } else if (ep.source.kind == MicSource::kInjected) {
    // Counted in samples, not frames. With a stereo period of 960 samples and 1000 injected, the
    // first period takes 960 and the next takes 40, followed by 920 zeros.
    const size_t n = std::min(ep.period.size(), ep.injected.size() - ep.injectedRead);
    std::copy_n(ep.injected.begin() + ptrdiff_t(ep.injectedRead), n, ep.period.begin());
    ep.injectedRead += n;
    if (ep.injectedRead == ep.injected.size()) {
      ep.injected.clear();
      ep.injectedRead = 0;
    }
  } else if (ep.source.kind == MicSource::kReader && ep.reader) {
    // The reader runs under the engine's lock, so it must not call the functions of this
    // namespace, which would lock again. Its count is capped to the buffer, and the rest is zeroed
    // once more in case it wrote further than it reported.
    const size_t n = std::min(ep.reader(ep.period.data(), ep.period.size()), ep.period.size());
    std::fill(ep.period.begin() + ptrdiff_t(n), ep.period.end(), 0.0f);
  }
}

// Under the lock: mixes one period of every running render stream.
void mixSpeakerPeriod(Endpoint& ep) {
  const uint32_t frames = ep.mix.Format.nSamplesPerSec / kPeriodsPerSecond;
  const uint32_t channels = ep.mix.Format.nChannels;
  std::fill(ep.period.begin(), ep.period.end(), 0.0f);
  for (Stream* s : ep.streams) {
    // Loopback streams take the finished mix and add nothing to it. An empty ring belongs to a
    // stream that was not initialized for rendering.
    if (s->loopback || !s->running || s->invalidated || s->ring.empty()) continue;
    // A stream with too few frames is mixed as far as they go and is silent for the rest of the
    // period; nothing is reported to the client.
    const uint32_t take = std::min(frames, s->filledFrames);
    // A muted stream is still read, at gain 0, so its buffer drains at the usual pace.
    const float gain = s->session && !s->session->muted ? s->session->volume : 0.0f;
    for (uint32_t f = 0; f < take; ++f) {
      const auto* frame =
          reinterpret_cast<const float*>(s->ring.data() + size_t((s->readFrame + f) % s->bufferFrames) * s->blockAlign);
      for (uint32_t c = 0; c < channels; ++c) ep.period[f * channels + c] += frame[c] * gain;
    }
    // With a ring of 720 frames, readFrame 480 and 480 taken, frames 480 to 719 and then 0 to 239
    // were read, and the next read starts at 960 % 720 = 240.
    s->readFrame = (s->readFrame + take) % s->bufferFrames;
    s->filledFrames -= take;
  }
}

// Called under the lock, after the period's packets are queued or the rings drained, so a woken
// client finds the new state as soon as it gets the lock.
void signalStreams(const Endpoint& ep) {
  for (Stream* s : ep.streams) {
    if (s->running && s->eventDriven && s->event) SetEvent(s->event);
  }
}

}  // namespace

// Takes the engine's lock, so code that holds it must not drop the last reference to a stream. The
// `endpoint` member goes after this body, with the lock released; after a reset that may free the
// endpoint.
Stream::~Stream() {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  auto& list = endpoint->streams;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::shared_ptr<Stream> newStream(vdev::DeviceKind kind, const std::string& id) {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
  if (!ep) return nullptr;
  auto stream = std::make_shared<Stream>();
  stream->endpoint = ep;
  // Listed at once, though periods pass the stream over until initialize and start have set
  // `running`.
  ep->streams.push_back(stream.get());
  return stream;
}

// The checks come before the first change to the stream, so a refused first call leaves it
// uninitialized and can be repeated with other arguments.
HRESULT initialize(Stream& s, AUDCLNT_SHAREMODE shareMode, DWORD flags, REFERENCE_TIME bufferDuration,
                   const WAVEFORMATEX* format, LPCGUID sessionGuid) {
  if (!format) return E_POINTER;
  // Asked before the lock is taken; a failing result ends the call with the stream untouched.
  HRESULT hr = vdev::takeFault("IAudioClient::Initialize");
  if (FAILED(hr)) return hr;
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  Endpoint& ep = *s.endpoint;
  if (s.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (ep.gone) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  const bool loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
  if (loopback && ep.kind != vdev::DeviceKind::kSpeaker) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  // Nothing is converted later: mixing and capture take samples straight across, so sample type,
  // channel count and rate must be those of the mix.
  if (!isFloat32(*format) || format->nChannels != ep.mix.Format.nChannels ||
      format->nSamplesPerSec != ep.mix.Format.nSamplesPerSec) {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (bufferDuration < 0) return E_INVALIDARG;
  const uint32_t rate = ep.mix.Format.nSamplesPerSec;
  s.blockAlign = ep.mix.Format.nBlockAlign;
  s.periodFrames = rate / kPeriodsPerSecond;
  // The duration is in 100 ns units: 2000000 (200 ms) at 48000 Hz gives 9600 frames. Zero, or less
  // than one period, is raised to the 480 frames of a period.
  s.bufferFrames = std::max<uint32_t>(uint32_t(uint64_t(bufferDuration) * rate / 10000000), s.periodFrames);
  s.loopback = loopback;
  s.eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
  // Without a GUID the stream joins the endpoint's default session, the one that setSessionVolume
  // changes.
  s.session = sessionLocked(ep, sessionGuid ? *sessionGuid : GUID{});
  // The choice of buffers also tells render from capture later: getCurrentPadding, getService and
  // mixSpeakerPeriod test whether the ring is empty.
  if (ep.kind == vdev::DeviceKind::kSpeaker && !loopback) {
    s.ring.assign(size_t(s.bufferFrames) * s.blockAlign, 0);
    s.scratch.assign(s.ring.size(), 0);
  } else {
    // Whole periods only: 9600 frames at 480 a period give 20 packets, 720 frames give one.
    s.packets.resize(std::max<size_t>(1, s.bufferFrames / s.periodFrames));
    for (auto& p : s.packets) p.bytes.assign(size_t(s.periodFrames) * s.blockAlign, 0);
  }
  // Made here or in runPeriod, whichever comes first. setMixFormat replaces it together with the
  // format, so the two sizes agree.
  if (ep.period.empty()) ep.period.assign(size_t(s.periodFrames) * ep.mix.Format.nChannels, 0.0f);
  s.initialized = true;
  return S_OK;
}

HRESULT getBufferSize(Stream& s, UINT32* frames) {
  if (!frames) return E_POINTER;
  HRESULT hr = vdev::takeFault("IAudioClient::GetBufferSize");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(engine().lock);
  if (FAILED(hr = usable(s))) return hr;
  *frames = s.bufferFrames;
  return S_OK;
}

HRESULT getCurrentPadding(Stream& s, UINT32* frames) {
  if (!frames) return E_POINTER;
  HRESULT hr = vdev::takeFault("IAudioClient::GetCurrentPadding");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(engine().lock);
  if (FAILED(hr = usable(s))) return hr;
  if (s.ring.empty()) {
    // Capture: the frames of the next packet waiting.
    *frames = s.queued ? s.packets[s.head].frames : 0;
  } else {
    *frames = s.filledFrames;
  }
  return S_OK;
}

// Works before initialize, which needs this format as its input; here only a reset endpoint counts
// as invalidated. The caller owns the copy and frees it with CoTaskMemFree.
HRESULT getMixFormat(Stream& s, WAVEFORMATEX** format) {
  if (!format) return E_POINTER;
  *format = nullptr;
  HRESULT hr = vdev::takeFault("IAudioClient::GetMixFormat");
  if (FAILED(hr)) return hr;
  WAVEFORMATEXTENSIBLE mix;
  {
    // Copied out first, so that the allocation happens without the lock.
    std::lock_guard<std::mutex> lock(engine().lock);
    if (s.endpoint->gone) return AUDCLNT_E_DEVICE_INVALIDATED;
    mix = s.endpoint->mix;
  }
  auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
  if (!copy) return E_OUTOFMEMORY;
  *copy = mix;
  *format = &copy->Format;
  return S_OK;
}

HRESULT start(Stream& s) {
  HRESULT hr = vdev::takeFault("IAudioClient::Start");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(engine().lock);
  if (FAILED(hr = usable(s))) return hr;
  if (s.running) return AUDCLNT_E_NOT_STOPPED;
  // An event-driven stream needs setEventHandle before start, or its client would have nothing to
  // wait on.
  if (s.eventDriven && !s.event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  s.running = true;
  return S_OK;
}

HRESULT stop(Stream& s) {
  HRESULT hr = vdev::takeFault("IAudioClient::Stop");
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(engine().lock);
  if (FAILED(hr = usable(s))) return hr;
  if (!s.running) return S_FALSE;
  // Only the flag changes. Buffered frames and queued packets stay and are used after the next
  // start.
  s.running = false;
  return S_OK;
}

HRESULT setEventHandle(Stream& s, HANDLE event) {
  HRESULT hr = vdev::takeFault("IAudioClient::SetEventHandle");
  if (FAILED(hr)) return hr;
  if (!event) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(engine().lock);
  if (FAILED(hr = usable(s))) return hr;
  if (!s.eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  // The handle is kept as given, not duplicated, so the client must keep it open while the stream
  // runs.
  s.event = event;
  return S_OK;
}

namespace {

// Writing takes two steps: GetBuffer lends the scratch, and ReleaseBuffer copies it into the ring
// under the lock. The client never touches the ring, so it can fill its buffer while a period is
// being mixed.
class RenderClient final : public ComObject<IAudioRenderClient> {
 public:
  explicit RenderClient(std::shared_ptr<Stream> stream) : _s(std::move(stream)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IAudioRenderClient*>(this), iid, object, {IID_IAudioRenderClient});
  }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    HRESULT hr = vdev::takeFault("IAudioRenderClient::GetBuffer");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    Stream& s = *_s;
    if (FAILED(hr = usable(s))) return hr;
    if (s.bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    // The free room may wrap around the end of the ring, but the scratch is as large as the whole
    // ring, so a request that fits always gets one unbroken block.
    if (frames > s.bufferFrames - s.filledFrames) return AUDCLNT_E_BUFFER_TOO_LARGE;
    s.bufferOut = true;
    s.requestedFrames = frames;
    *data = s.scratch.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    HRESULT hr = vdev::takeFault("IAudioRenderClient::ReleaseBuffer");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    Stream& s = *_s;
    if (FAILED(hr = usable(s))) return hr;
    if (!s.bufferOut) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    // Releasing fewer frames than requested is allowed. After this refusal bufferOut stays set, so
    // the client can release again with a smaller count.
    if (frames > s.requestedFrames) return AUDCLNT_E_INVALID_SIZE;
    s.bufferOut = false;
    // With a ring of 720 frames, readFrame 480 and 300 filled, writing starts at 780 % 720 = 60.
    // The room needs no second check: since GetBuffer, periods can only have taken frames out.
    uint32_t write = (s.readFrame + s.filledFrames) % s.bufferFrames;
    for (uint32_t f = 0; f < frames; ++f) {
      uint8_t* to = s.ring.data() + size_t(write) * s.blockAlign;
      if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
        memset(to, 0, s.blockAlign);
      } else {
        memcpy(to, s.scratch.data() + size_t(f) * s.blockAlign, s.blockAlign);
      }
      write = (write + 1) % s.bufferFrames;
    }
    s.filledFrames += frames;
    return S_OK;
  }

 private:
  ~RenderClient() override = default;
  const std::shared_ptr<Stream> _s;
};

// Lends the head packet itself, without a copy. The client reads it outside the lock, which works
// because the packet stays in the queue until ReleaseBuffer.
class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(std::shared_ptr<Stream> stream) : _s(std::move(stream)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IAudioCaptureClient*>(this), iid, object, {IID_IAudioCaptureClient});
  }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition) override {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    HRESULT hr = vdev::takeFault("IAudioCaptureClient::GetBuffer");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    Stream& s = *_s;
    if (FAILED(hr = usable(s))) return hr;
    if (s.bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    // A success code, not a failure: callers must compare with it, or look at the zero frame
    // count, before using the data.
    if (s.queued == 0) return AUDCLNT_S_BUFFER_EMPTY;
    Stream::Packet& p = s.packets[s.head];
    s.bufferOut = true;
    *data = p.bytes.data();
    *frames = p.frames;
    *flags = p.flags;
    if (devicePosition) *devicePosition = p.position;
    if (qpcPosition) *qpcPosition = p.qpc;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    HRESULT hr = vdev::takeFault("IAudioCaptureClient::ReleaseBuffer");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    Stream& s = *_s;
    if (FAILED(hr = usable(s))) return hr;
    if (!s.bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    s.bufferOut = false;
    if (frames == 0) return S_OK;  // the packet stays for the next GetBuffer
    if (frames != s.packets[s.head].frames) return AUDCLNT_E_INVALID_SIZE;
    // Only now is the slot free for queuePacketLocked to fill again.
    s.head = (s.head + 1) % s.packets.size();
    --s.queued;
    return S_OK;
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    HRESULT hr = vdev::takeFault("IAudioCaptureClient::GetNextPacketSize");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    Stream& s = *_s;
    if (FAILED(hr = usable(s))) return hr;
    *frames = s.queued ? s.packets[s.head].frames : 0;
    return S_OK;
  }

 private:
  ~CaptureClient() override = default;
  const std::shared_ptr<Stream> _s;
};

// Notifies the session's events of a volume change, outside the lock.
void notifyVolume(std::vector<ComPtr<IAudioSessionEvents>> events, float level, bool muted, const GUID* context) {
  for (auto& e : events) e->OnSimpleVolumeChanged(level, muted ? TRUE : FALSE, context);
}

// Volume and control of the stream's session as one COM object with two interfaces. The values
// belong to the session, so objects made from different streams of the same session see and change
// the same ones.
class SessionObject final : public ComObject<ISimpleAudioVolume>, public IAudioSessionControl {
 public:
  explicit SessionObject(std::shared_ptr<Stream> stream) : _s(std::move(stream)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is always given through the same base, because COM compares that pointer to tell
    // whether two interfaces are one object.
    if (iid == IID_IUnknown || iid == IID_ISimpleAudioVolume) {
      *object = static_cast<ISimpleAudioVolume*>(this);
    } else if (iid == IID_IAudioSessionControl) {
      *object = static_cast<IAudioSessionControl*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Both bases declare the reference calls; sending them to one base gives the object a single
  // count.
  ULONG AddRef() override { return ComObject<ISimpleAudioVolume>::AddRef(); }
  ULONG Release() override { return ComObject<ISimpleAudioVolume>::Release(); }

  HRESULT SetMasterVolume(float level, LPCGUID context) override {
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    HRESULT hr = vdev::takeFault("ISimpleAudioVolume::SetMasterVolume");
    if (FAILED(hr)) return hr;
    std::vector<ComPtr<IAudioSessionEvents>> events;
    bool muted;
    {
      std::lock_guard<std::mutex> lock(engine().lock);
      if (FAILED(hr = usable(*_s))) return hr;
      _s->session->volume = level;
      muted = _s->session->muted;
      // Copied under the lock and called after it: a listener may call back into this object,
      // which locks again.
      events = _s->session->events;
    }
    notifyVolume(std::move(events), level, muted, context);
    return S_OK;
  }
  HRESULT GetMasterVolume(float* level) override {
    if (!level) return E_POINTER;
    HRESULT hr = vdev::takeFault("ISimpleAudioVolume::GetMasterVolume");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    if (FAILED(hr = usable(*_s))) return hr;
    *level = _s->session->volume;
    return S_OK;
  }
  HRESULT SetMute(BOOL mute, LPCGUID context) override {
    std::vector<ComPtr<IAudioSessionEvents>> events;
    float level;
    {
      std::lock_guard<std::mutex> lock(engine().lock);
      HRESULT hr = usable(*_s);
      if (FAILED(hr)) return hr;
      _s->session->muted = mute != 0;
      level = _s->session->volume;
      events = _s->session->events;
    }
    notifyVolume(std::move(events), level, mute != 0, context);
    return S_OK;
  }
  HRESULT GetMute(BOOL* mute) override {
    if (!mute) return E_POINTER;
    std::lock_guard<std::mutex> lock(engine().lock);
    HRESULT hr = usable(*_s);
    if (FAILED(hr)) return hr;
    *mute = _s->session->muted ? TRUE : FALSE;
    return S_OK;
  }

  HRESULT GetState(AudioSessionState* state) override {
    if (!state) return E_POINTER;
    std::lock_guard<std::mutex> lock(engine().lock);
    HRESULT hr = usable(*_s);
    if (FAILED(hr)) return hr;
    bool active = false;
    // The session is active when any of its streams on this endpoint runs, not just the one this
    // object was made from.
    for (Stream* other : _s->endpoint->streams) active = active || (other->session == _s->session && other->running);
    *state = active ? AudioSessionStateActive : AudioSessionStateInactive;
    return S_OK;
  }
  HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
    if (!events) return E_POINTER;
    HRESULT hr = vdev::takeFault("IAudioSessionControl::RegisterAudioSessionNotification");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    if (FAILED(hr = usable(*_s))) return hr;
    // A listener registered twice is listed and told twice, and each unregister removes one entry.
    _s->session->events.emplace_back(events);
    return S_OK;
  }
  HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
    if (!events) return E_POINTER;
    ComPtr<IAudioSessionEvents> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(engine().lock);
    // Tested directly and not through usable(), so a client can still take its listener back after
    // a format change has invalidated the stream.
    if (!_s->session) return AUDCLNT_E_NOT_INITIALIZED;
    auto& list = _s->session->events;
    auto it = std::find_if(list.begin(), list.end(), [events](const auto& e) { return e.Get() == events; });
    if (it == list.end()) return E_INVALIDARG;
    dropped = std::move(*it);
    list.erase(it);
    return S_OK;
  }

 private:
  ~SessionObject() override = default;
  const std::shared_ptr<Stream> _s;
};

// Reads the peak of the endpoint's latest period. It holds the endpoint and no stream, so it works
// with no client open and does not count in streamCount.
class Meter final : public ComObject<IAudioMeterInformation> {
 public:
  explicit Meter(std::shared_ptr<Endpoint> endpoint) : _ep(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IAudioMeterInformation*>(this), iid, object, {IID_IAudioMeterInformation});
  }
  HRESULT GetPeakValue(float* peak) override {
    if (!peak) return E_POINTER;
    HRESULT hr = vdev::takeFault("IAudioMeterInformation::GetPeakValue");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(engine().lock);
    if (_ep->gone) return AUDCLNT_E_DEVICE_INVALIDATED;
    *peak = _ep->peak;
    return S_OK;
  }

 private:
  ~Meter() override = default;
  const std::shared_ptr<Endpoint> _ep;
};

}  // namespace

// The new object shares ownership of the stream, which therefore outlives the client that asked
// for as long as any service object is held. Each call makes a separate object over the same
// state.
HRESULT getService(const std::shared_ptr<Stream>& stream, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  HRESULT hr = vdev::takeFault("IAudioClient::GetService");
  if (FAILED(hr)) return hr;
  bool render;
  {
    std::lock_guard<std::mutex> lock(engine().lock);
    if (FAILED(hr = usable(*stream))) return hr;
    // Loopback streams have packets and no ring, so on a speaker they get the capture client and
    // are refused the render one.
    render = !stream->ring.empty();
  }
  if (iid == IID_IAudioRenderClient) {
    if (!render) return E_NOINTERFACE;
    *object = static_cast<IAudioRenderClient*>(new RenderClient(stream));
  } else if (iid == IID_IAudioCaptureClient) {
    if (render) return E_NOINTERFACE;
    *object = static_cast<IAudioCaptureClient*>(new CaptureClient(stream));
  } else if (iid == IID_ISimpleAudioVolume) {
    *object = static_cast<ISimpleAudioVolume*>(new SessionObject(stream));
  } else if (iid == IID_IAudioSessionControl) {
    *object = static_cast<IAudioSessionControl*>(new SessionObject(stream));
  } else {
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT activateMeter(vdev::DeviceKind kind, const std::string& id, void** object) {
  std::shared_ptr<Endpoint> ep;
  {
    Engine& e = engine();
    std::lock_guard<std::mutex> lock(e.lock);
    ep = endpointLocked(e, kind, id);
  }
  if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
  *object = static_cast<IAudioMeterInformation*>(new Meter(std::move(ep)));
  return S_OK;
}

// Callbacks belong to the endpoint and need no stream. A callback added twice is called twice by
// setEndpointVolume until it is removed twice.
HRESULT registerVolumeCallback(vdev::DeviceKind kind, const std::string& id, IAudioEndpointVolumeCallback* callback) {
  if (!callback) return E_POINTER;
  HRESULT hr = vdev::takeFault("IAudioEndpointVolume::RegisterControlChangeNotify");
  if (FAILED(hr)) return hr;
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
  if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
  ep->volumeCallbacks.emplace_back(callback);
  return S_OK;
}

HRESULT unregisterVolumeCallback(vdev::DeviceKind kind, const std::string& id,
                                 IAudioEndpointVolumeCallback* callback) {
  if (!callback) return E_POINTER;
  ComPtr<IAudioEndpointVolumeCallback> dropped;  // released outside the lock
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
  if (!ep) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto& list = ep->volumeCallbacks;
  auto it = std::find_if(list.begin(), list.end(), [callback](const auto& c) { return c.Get() == callback; });
  if (it == list.end()) return E_INVALIDARG;
  dropped = std::move(*it);
  list.erase(it);
  return S_OK;
}

}  // namespace detail

using detail::endpointLocked;
using detail::engine;
using detail::Endpoint;

// Switches the mix and ends the initialized streams, whose buffers were sized for the old format.
// Clients have to open new ones. The call does nothing for an unknown device, a rate under 100 or
// zero channels.
void setMixFormat(vdev::DeviceKind kind, const std::string& id, uint32_t sampleRate, uint16_t channels,
                  uint32_t channelMask) {
  std::vector<ComPtr<IAudioSessionEvents>> told;
  {
    auto& e = engine();
    std::lock_guard<std::mutex> lock(e.lock);
    std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
    if (!ep || sampleRate < detail::kPeriodsPerSecond || channels == 0) return;
    ep->mix = detail::mixFormat(sampleRate, channels, channelMask);
    ep->period.assign(size_t(sampleRate / detail::kPeriodsPerSecond) * channels, 0.0f);
    for (detail::Stream* s : ep->streams) {
      // A stream that is not initialized holds no format yet and can still be opened with the new
      // one. The others keep their old buffers, so a pointer already lent to a client stays valid.
      if (!s->initialized || s->invalidated) continue;
      s->invalidated = true;
      s->running = false;
    }
    for (auto& session : ep->sessions) told.insert(told.end(), session->events.begin(), session->events.end());
  }
  // Told after unlocking, since a listener is likely to call back in to reopen its stream.
  for (auto& events : told) events->OnSessionDisconnected(DisconnectReasonFormatChanged);
}

// Restarts both waves at phase 0. Injected samples and a reader set earlier are kept, and are used
// again when the kind returns to them.
void setMicSource(const std::string& micId, const MicSource& source) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kMicrophone, micId);
  if (!ep) return;
  ep->source = source;
  ep->phase = 0.0;
  ep->markerPhase = 0.0;
}

// Appends interleaved samples in the mix's layout and switches the source to them. `count` is in
// samples, so 10 ms of stereo at 48000 Hz is 960. Repeated calls play one after the other.
void injectPcm(const std::string& micId, const float* samples, size_t count) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kMicrophone, micId);
  if (!ep) return;
  ep->source.kind = MicSource::kInjected;
  ep->injected.insert(ep->injected.end(), samples, samples + count);
}

void setMicReader(const std::string& micId, PcmReader reader) {
  {
    auto& e = engine();
    std::lock_guard<std::mutex> lock(e.lock);
    std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kMicrophone, micId);
    if (!ep) return;
    ep->source.kind = MicSource::kReader;
    // An exchange and not an assignment: destroying the old reader may run code of its own, which
    // must not happen under the lock.
    std::swap(ep->reader, reader);
  }
  // `reader` now holds the one replaced, destroyed here outside the lock.
}

// Sets the callable that runPeriod gives each mixed period. The swap leaves the old one in the
// parameter, so it is destroyed after unlocking.
void setSpeakerWriter(const std::string& speakerId, PcmWriter writer) {
  {
    auto& e = engine();
    std::lock_guard<std::mutex> lock(e.lock);
    std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kSpeaker, speakerId);
    if (!ep) return;
    std::swap(ep->writer, writer);
  }
}

void setStalled(vdev::DeviceKind kind, const std::string& id, bool stalled) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
  if (ep) ep->stalled = stalled;
}

// Replaces the count still left and does not add to it; a negative count becomes 0. Each
// microphone period that runs uses up one, even with no stream open.
void sendSilentPackets(const std::string& micId, int count) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kMicrophone, micId);
  if (ep) ep->silentPackets = std::max(0, count);
}

// Changes the endpoint's default session, making it if needed, so the level also holds for streams
// opened later without a GUID. Levels are clamped: 1.5 becomes 1 and -0.2 becomes 0.
void setSessionVolume(vdev::DeviceKind kind, const std::string& id, float level, const GUID* eventContext) {
  std::vector<ComPtr<IAudioSessionEvents>> events;
  bool muted;
  {
    auto& e = engine();
    std::lock_guard<std::mutex> lock(e.lock);
    std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
    if (!ep) return;
    detail::Session* session = detail::sessionLocked(*ep, GUID{});
    session->volume = std::min(1.0f, std::max(0.0f, level));
    muted = session->muted;
    events = session->events;
  }
  detail::notifyVolume(std::move(events), level, muted, eventContext);
}

// Stores the level in the endpoint's setup and tells the volume callbacks. The samples are not
// scaled by it; in the mix only session volumes count.
void setEndpointVolume(vdev::DeviceKind kind, const std::string& id, float level, const GUID* eventContext) {
  level = std::min(1.0f, std::max(0.0f, level));
  vdev::AudioEndpointSetup setup;
  // Both calls take the endpoint table's lock for themselves and are finished before the engine's
  // lock is taken, so the two are not nested here. The second call fetches the mute state for the
  // notification.
  if (!vdev::updateAudioEndpoint(kind, id, [level](vdev::AudioEndpointSetup& s) { s.volume = level; }) ||
      !vdev::audioEndpointSetup(kind, id, &setup)) {
    return;
  }
  std::vector<ComPtr<IAudioEndpointVolumeCallback>> callbacks;
  {
    auto& e = engine();
    std::lock_guard<std::mutex> lock(e.lock);
    std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
    if (ep) callbacks = ep->volumeCallbacks;
  }
  AUDIO_VOLUME_NOTIFICATION_DATA data{};
  if (eventContext) data.guidEventContext = *eventContext;
  data.bMuted = setup.muted ? TRUE : FALSE;
  data.fMasterVolume = level;
  // One channel is reported whatever the mix has, with the master level as its volume.
  data.nChannels = 1;
  data.afChannelVolumes[0] = level;
  for (auto& c : callbacks) c->OnNotify(&data);
}

// Advances one endpoint by one period; samples move nowhere else, so the caller sets the pace.
// False means there is no such device. A stalled endpoint returns true.
bool runPeriod(vdev::DeviceKind kind, const std::string& id) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
  if (!ep) return false;
  // Nothing moves while stalled: no packets, no events, no frames taken from the rings, and the
  // peak keeps its last value.
  if (ep->stalled) return true;
  const uint32_t frames = ep->mix.Format.nSamplesPerSec / detail::kPeriodsPerSecond;
  if (ep->period.empty()) ep->period.assign(size_t(frames) * ep->mix.Format.nChannels, 0.0f);
  // Read once, so the packets of one period carry the same time on all streams.
  const uint64_t qpc = KZPLAT::currentTime100ns();
  if (kind == vdev::DeviceKind::kMicrophone) {
    detail::makeMicPeriod(*ep, qpc);
    // The source has already advanced by this period, so a tone or injected audio goes on after
    // the silent packets as if it had been heard meanwhile.
    const bool garbage = ep->silentPackets > 0;
    if (garbage) --ep->silentPackets;
    for (detail::Stream* s : ep->streams) {
      if (s->running && !s->invalidated) detail::queuePacketLocked(*s, ep->period.data(), frames, garbage, qpc);
    }
    // The peak follows what the packets claim: 0 for a period flagged silent, whatever the source
    // made.
    ep->peak = garbage ? 0.0f : detail::peakOf(ep->period);
    detail::signalStreams(*ep);
  } else if (kind == vdev::DeviceKind::kSpeaker) {
    detail::mixSpeakerPeriod(*ep);
    // Grows by one period at each call, silent ones included, until clearPlayed. At 48000 Hz
    // stereo that is 96000 samples a second.
    ep->played.insert(ep->played.end(), ep->period.begin(), ep->period.end());
    // Called with the engine's lock held, so the writer must not call the functions of this
    // namespace. It must copy what it wants to keep, as the next period reuses the buffer.
    if (ep->writer) ep->writer(ep->period.data(), ep->period.size());
    for (detail::Stream* s : ep->streams) {
      // Loopback comes after the mix, so these streams receive the same period that was just
      // played, with session volumes applied.
      if (s->loopback && s->running && !s->invalidated) {
        detail::queuePacketLocked(*s, ep->period.data(), frames, false, qpc);
      }
    }
    ep->peak = detail::peakOf(ep->period);
    detail::signalStreams(*ep);
  }
  return true;
}

// Returns a copy, so the caller can read it while further periods run.
std::vector<float> played(const std::string& speakerId) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kSpeaker, speakerId);
  return ep ? ep->played : std::vector<float>();
}

void clearPlayed(const std::string& speakerId) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, vdev::DeviceKind::kSpeaker, speakerId);
  if (ep) ep->played.clear();
}

// Counts streams that are not initialized or were invalidated as well. A stream leaves the count
// when its last holder, which may be a service object, lets it go.
size_t streamCount(vdev::DeviceKind kind, const std::string& id) {
  auto& e = engine();
  std::lock_guard<std::mutex> lock(e.lock);
  std::shared_ptr<Endpoint> ep = endpointLocked(e, kind, id);
  return ep ? ep->streams.size() : 0;
}

}  // namespace vaudio
}  // namespace compat
