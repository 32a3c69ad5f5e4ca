/*
 * Captures audio from one endpoint, a microphone or, in loopback mode, the sound being played, and
 * hands each packet to the callbacks object. SetDevice has to come before every Start, because
 * Shutdown lets go of the device with everything else. Start builds a shared-mode client, creates
 * the capture thread and then starts the stream; the thread wakes on a samples event or, for
 * loopback, on a timer, and sends each buffer through DeliverBuffer. Stop ends that thread before
 * it stops the client and releases the interfaces the thread was using.
 */
#include "winnmedia/src/WASAPICapture.h"

#include "compat/src/Avrt.h"
#include "winnmedia/src/WASAPIFormat.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

constexpr const char* kCaptureTag = "WASAPICapture";
constexpr REFERENCE_TIME kCaptureBufferDuration = 2000000;  // 200 ms
constexpr DWORD kCaptureStallWaitMs = 2000;
// Packet times count units of 100 ns; two packets closer together than this are logged as having
// the same time.
constexpr uint64_t kSameTimestamp100ns = 10000;  // 1 ms
constexpr int kLoopbackStallRounds = 200;         // 2 s of 10 ms timer periods
// The loopback stream's own session, apart from the renderer's default one.
constexpr GUID kLoopbackSession = {0x7ed140f6, 0x3a95, 0x4146, {0x8b, 0xc7, 0xa0, 0x86, 0xd7, 0x3a, 0xac, 0x17}};

// Macros rather than functions, so that __LINE__ gives the line of the failing call.
#define CAPTURE_FAILED(hr, text)                                                                                \
  WriteLog(0, kCaptureTag, "0x%08x - %s at line %d", static_cast<unsigned>(hr), text, __LINE__)
#define CAPTURE_FAILED_PLAIN(text) WriteLog(0, kCaptureTag, "%s at line %d", text, __LINE__)

}  // namespace

WASAPICapture::WASAPICapture(int ordinal, IAudioClientCallbacks* callbacks, ISessionEventHandler* sessionHandler,
                             bool loopback)
    : ordinal_(ordinal), loopback_(loopback), callbacks_(callbacks) {
  WriteLog(2, kCaptureTag, "construct, loopbackMode=%s", loopback_ ? "true" : "false");
  // One listener serves the object's whole life: each Initialize registers it with the new
  // session, Shutdown unregisters it, and the destructor drops the reference held here.
  sessionEvents_ = new AudioSessionEvents(sessionHandler, 1, ordinal);
}

WASAPICapture::~WASAPICapture() {
  WriteLog(2, kCaptureTag, "destruct, loopbackMode=%s", loopback_ ? "true" : "false");
  sessionEvents_->Release();
  delete micControl_;
}

void WASAPICapture::SetDevice(IMMDevice* device, const MediaDeviceInfo& info, bool rawMode) {
  // Has to come first: Stop runs Shutdown, which resets device_, so a device assigned earlier
  // would be lost again.
  Stop();
  device_ = device;
  deviceInfo_ = info;
  // Converted once here, so that DeliverBuffer can pass the id with each packet without converting
  // it on the capture thread.
  deviceInstanceId_ = WideToUtf8(info.devInstanceId);
  rawMode_ = rawMode;
}

void WASAPICapture::SetMute(bool mute) {
  // micControl_ exists only between Initialize and Shutdown; outside that span the call does
  // nothing and the setting is not remembered.
  if (micControl_) micControl_->SetMicMute(mute);
}

compat::ComPtr<IAudioEndpointVolume> WASAPICapture::GetMicEndpointVolume() const {
  return micControl_ ? micControl_->GetEndpointVolume() : nullptr;
}

// Builds all that the capture thread uses, in the order WASAPI needs: activate the client, settle
// the format, initialize, and only then ask for the buffer size, event and services. The first
// fatal failure returns at once with the parts made so far, which Start releases through Shutdown.
bool WASAPICapture::Initialize() {
  WriteLog(2, kCaptureTag, "Initialize begin. isLoopback=%d", loopback_ ? 1 : 0);
  if (!device_) {
    WriteLog(0, kCaptureTag, "Initialize failed, endpoint is null.");
    return false;
  }
  // Without the manual-reset flag both events reset themselves, so one signal releases one wait.
  shutdownEvent_ = CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
  samplesReadyEvent_ = CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
  timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);

  HRESULT hr = device_->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                                 reinterpret_cast<void**>(audioClient_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioEndpoint Activate IAudioClient failed");
    return false;
  }
  // Raw mode is best effort: a failure is logged and the setup goes on. Loopback does not ask for
  // it.
  if (!loopback_ && rawMode_) {
    hr = DisableAudioEffects(audioClient_.Get());
    if (FAILED(hr)) CAPTURE_FAILED(hr, "Initialize: DisableAudioEffects failed");
  }
  WAVEFORMATEX* mix = nullptr;
  hr = audioClient_->GetMixFormat(&mix);
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioClient GetMixFormat failed");
    return false;
  }
  WriteLog(2, kCaptureTag, "Initialize: GetMixFormat mix format:");
  DumpWaveFormat(kCaptureTag, mix);
  format_ = FloatStreamFormat(kCaptureTag, mix);
  // GetMixFormat allocates the structure for its caller, so it is freed as soon as format_ has
  // been derived and the dump written.
  CoTaskMemFree(mix);

  WAVEFORMATEXTENSIBLE wave = DeviceWaveFormat(format_);
  WriteLog(2, kCaptureTag, "Initialize: SetupFormat format:");
  DumpWaveFormat(kCaptureTag, &wave.Format);

  // Only the microphone stream is event driven. SetEventHandle below is skipped for loopback to
  // match, since WASAPI rejects it on a stream initialized without the event flag.
  const DWORD flags = AUDCLNT_STREAMFLAGS_NOPERSIST |
                      (loopback_ ? AUDCLNT_STREAMFLAGS_LOOPBACK : AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
  const GUID session = loopback_ ? kLoopbackSession : GUID{};
  hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kCaptureBufferDuration, 0, &wave.Format, &session);
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioClient Initialize failed");
    return false;
  }
  hr = audioClient_->GetBufferSize(&bufferFrames_);
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioClient GetBufferSize failed");
    return false;
  }
  WriteLog(2, kCaptureTag, "Initialize: IAudioClient GetBufferSize bufferSize=%u", bufferFrames_);
  // A whole endpoint buffer of zeros, made now so that silent packets need no allocation on the
  // capture thread. A buffer of 9600 frames at 8 bytes each, for example, takes 76800 bytes.
  silence_.assign(size_t(bufferFrames_) * PcmFormat_BytesPerFrame(&format_), 0);
  if (!loopback_) {
    hr = audioClient_->SetEventHandle(samplesReadyEvent_);
    if (FAILED(hr)) {
      CAPTURE_FAILED(hr, "Initialize: IAudioClient SetEventHandle(samplesReadyEvent) failed");
      return false;
    }
  }
  hr = audioClient_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(captureClient_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioClient GetService(captureClient) failed");
    return false;
  }
  hr = audioClient_->GetService(IID_IAudioSessionControl,
                                reinterpret_cast<void**>(sessionControl_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioClient GetService(audioSessionControl) failed");
    return false;
  }
  hr = sessionControl_->RegisterAudioSessionNotification(sessionEvents_);
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: audioSessionControl RegisterAudioSessionNotification(sessionEvents) failed");
    return false;
  }
  hr = device_->Activate(IID_IAudioMeterInformation, CLSCTX_INPROC_SERVER, nullptr,
                         reinterpret_cast<void**>(meter_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Initialize: IAudioClient Activate IAudioMeterInformation failed");
    return false;
  }
  // Made in loopback mode too, since Start reads the boost and volume through it in both modes;
  // only a microphone is unmuted.
  micControl_ = new MicControl(device_.Get());
  if (!loopback_) {
    micControl_->GetEndpointVolumeScalar(&micVolume_);
    WriteLog(2, kCaptureTag, "Initialize: micControl GetEndpointVolumeScalar volue=%f(dB)", micVolume_);
    WriteLog(2, kCaptureTag, "unmute the microphone");
    micControl_->SetMicMute(false);
  }
  WriteLog(2, kCaptureTag, "Initialize end. isLoopback=%d", loopback_ ? 1 : 0);
  return true;
}

bool WASAPICapture::Start() {
  WriteLog(2, kCaptureTag, "Start begin. isLoopback=%d", loopback_ ? 1 : 0);
  if (!Initialize()) {
    Shutdown();
    return false;
  }
  // Created before the stream starts, so that a thread is there to take the first packets.
  // Initialize has already made the events, the timer and the capture client it uses.
  thread_ = CreateThread(nullptr, 0, &WASAPICapture::CaptureThreadProc, this, 0, nullptr);
  if (!thread_) {
    CAPTURE_FAILED_PLAIN("Start: CreateThread failed");
    return false;
  }
  HRESULT hr = audioClient_->Start();
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "Start: audioClient Start failed");
    return false;
  }
  WriteLog(2, kCaptureTag, "Start: capture started. isloopback=%s", loopback_ ? "true" : "false");

  // The boost and volume readings serve only the log: a failed one is logged and capture goes on.
  float minimum = 0, maximum = 0, step = 0, value = 0;
  compat::ComPtr<IAudioVolumeLevel> boost = micControl_->GetBoostVolumeLevel();
  if (!boost) {
    WriteLog(2, kCaptureTag, "Start: Has no mic boost");
  } else {
    hr = boost->GetLevelRange(0, &minimum, &maximum, &step);
    if (FAILED(hr)) CAPTURE_FAILED(hr, "Start: boostVol GetLevelRange failed");
    WriteLog(2, kCaptureTag, "Start: MicBoost GetLevelRange: min=%f(db) max=%f(db) step=%f(db)", minimum, maximum,
             step);
    hr = boost->GetLevel(0, &value);
    if (FAILED(hr)) CAPTURE_FAILED(hr, "Start: boostVol GetLevel failed");
    WriteLog(2, kCaptureTag, "Start: MicBoost GetLevel: val=%f(db)", value);
  }
  compat::ComPtr<IAudioEndpointVolume> endpointVolume = micControl_->GetEndpointVolume();
  if (endpointVolume) {
    hr = endpointVolume->GetVolumeRange(&minimum, &maximum, &step);
    if (FAILED(hr)) CAPTURE_FAILED(hr, "Start: epVol GetVolumeRange failed");
    WriteLog(2, kCaptureTag, "EndpointVolume GetVolumeRange: min=%f(db) max=%f(db) step=%f(db)", minimum, maximum,
             step);
    hr = endpointVolume->GetMasterVolumeLevel(&value);
    if (FAILED(hr)) CAPTURE_FAILED(hr, "Start: epVol GetMasterVolumeLevel failed");
    WriteLog(2, kCaptureTag, "EndpointVolume GetMasterVolumeLevel: val=%f(db)", value);
  }
  callbacks_->OnAudioClientEvent(1, kAudioClientStarted, loopback_ ? 1 : 0, ordinal_);
  if (!loopback_ && endpointVolume) {
    hr = endpointVolume->RegisterControlChangeNotify(this);
    if (FAILED(hr)) CAPTURE_FAILED(hr, "Start: epVol RegisterControlChangeNotify failed");
    // The registration reports only later changes, so this call tells the host to take up the
    // volume as it is at the start.
    callbacks_->OnEndpointVolumeChanged(1, ordinal_);
  }
  WriteLog(2, kCaptureTag, "Start end. isLoopback=%d", loopback_ ? 1 : 0);
  return true;
}

// Ends the capture thread and closes its handle once: the handle is cleared
// so that Shutdown after Stop neither waits on nor closes it again.
void WASAPICapture::EndThread() {
  if (!thread_) return;
  // The wait has no time limit. Stop must therefore not be called on the capture thread, for
  // example from inside a data callback, as the thread would wait for its own end.
  SetEvent(shutdownEvent_);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

void WASAPICapture::Stop() {
  WriteLog(2, kCaptureTag, "Stop begin. isLoopback=%d", loopback_ ? 1 : 0);
  // Done while micControl_ still exists, because it is the way to the endpoint volume and Shutdown
  // deletes it.
  if (!loopback_ && micControl_) {
    compat::ComPtr<IAudioEndpointVolume> endpointVolume = micControl_->GetEndpointVolume();
    if (endpointVolume) endpointVolume->UnregisterControlChangeNotify(this);
  }
  // Joined before the client stops and its interfaces are released, so that no GetBuffer or
  // ReleaseBuffer call is still under way on them.
  EndThread();
  if (audioClient_) {
    const HRESULT hr = audioClient_->Stop();
    if (FAILED(hr)) WriteLog(0, kCaptureTag, "failed to stop auido client hr=0x%x", static_cast<unsigned>(hr));
  }
  Shutdown();
  // Sent on every call, even when nothing was running, so SetDevice on a fresh object reports a
  // stop as well.
  callbacks_->OnAudioClientEvent(1, kAudioClientStopped, loopback_ ? 1 : 0, ordinal_);
  WriteLog(2, kCaptureTag, "Stop end. isLoopback=%d", loopback_ ? 1 : 0);
}

// Works on a half-built object and when repeated: each member is tested or may be null, and is
// cleared once released.
void WASAPICapture::Shutdown() {
  WriteLog(2, kCaptureTag, "Shutdown begin");
  if (sessionControl_) {
    const HRESULT hr = sessionControl_->UnregisterAudioSessionNotification(sessionEvents_);
    if (FAILED(hr)) {
      CAPTURE_FAILED(hr, "Shutdown: audioSessionControl UnregisterAudioSessionNotification sessionEvents failed");
    }
    sessionControl_.Reset();
  }
  // The thread waits on the handles closed next, so it has to be gone first. After Stop, thread_
  // is already null and this returns at once.
  EndThread();
  for (HANDLE* h : {&shutdownEvent_, &samplesReadyEvent_, &timer_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  meter_.Reset();
  device_.Reset();
  audioClient_.Reset();
  captureClient_.Reset();
  WriteLog(2, kCaptureTag, "Shutdown end");
  delete micControl_;
  micControl_ = nullptr;
}

// Returns 0 without a meter and on a failed reading too, so a caller cannot tell these from
// silence.
float WASAPICapture::GetPeakMeter() {
  if (!meter_) return 0.0f;
  float peak = 0.0f;
  const HRESULT hr = meter_->GetPeakValue(&peak);
  if (FAILED(hr)) {
    CAPTURE_FAILED(hr, "GetPeakMeter: audioMeterInfo GetPeakValue failed");
    return 0.0f;
  }
  return peak;
}

HRESULT WASAPICapture::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IAudioEndpointVolumeCallback) {
    AddRef();
    *object = static_cast<IAudioEndpointVolumeCallback*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG WASAPICapture::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

// Counts but never deletes: a COM reference does not keep this object alive. Its owner decides its
// lifetime and has to call Stop, which unregisters the volume callback, before destroying it.
ULONG WASAPICapture::Release() { return ULONG(InterlockedDecrement(&refs_)); }

// Passes on only the fact of a change, not the values in the notification.
HRESULT WASAPICapture::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) {
  if (!loopback_) callbacks_->OnEndpointVolumeChanged(1, ordinal_);
  return S_OK;
}

DWORD WINAPI WASAPICapture::CaptureThreadProc(LPVOID self) { return static_cast<WASAPICapture*>(self)->CaptureThread(); }

// COM initialization and the "Pro Audio" scheduling class belong to the thread, so both are set up
// and undone here around the loop. The scheduling class is optional: without it the loop runs at
// normal priority.
DWORD WASAPICapture::CaptureThread() {
  WriteLog(2, kCaptureTag, "CaptureThread begin. loopbackCapMode=%s", loopback_ ? "true" : "false");
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return DWORD(hr);
  DWORD taskIndex = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  if (task && !AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
    CAPTURE_FAILED_PLAIN("CaptureThread: AvSetMmThreadPriority AVRT_PRIORITY_CRITICAL failed");
  }
  if (loopback_) {
    LoopbackCaptureLoop();
  } else {
    CaptureLoop();
  }
  if (task) AvRevertMmThreadCharacteristics(task);
  CoUninitialize();
  WriteLog(2, kCaptureTag, "CaptureThread end");
  return 0;
}

// Only logs; the packet is delivered either way. Packets 10 ms apart differ by 100000 and pass,
// while a difference of 9999 is logged. Each loop first sets lastTimestamp_ to 0, so the first
// packet is not compared with one from an earlier run.
void WASAPICapture::CheckTimestamp(uint64_t qpc) {
  if (qpc - lastTimestamp_ < kSameTimestamp100ns) WriteLog(0, kCaptureTag, "same TS for two frames detected!");
  lastTimestamp_ = qpc;
}

void WASAPICapture::CaptureLoop() {
  WriteLog(2, kCaptureTag, "CaptureLoop begin");
  lastTimestamp_ = 0;
  // The shutdown event stands first because the wait reports the lowest signalled index, so a stop
  // wins over samples that are ready as well.
  HANDLE waits[] = {shutdownEvent_, samplesReadyEvent_};
  bool running = true;
  while (running) {
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, kCaptureStallWaitMs);
    if (r == WAIT_OBJECT_0) break;
    // A stall is reported after every 2 s without samples, but the loop keeps waiting, so a stream
    // that resumes is picked up again.
    if (r == WAIT_TIMEOUT) {
      callbacks_->OnAudioClientEvent(1, kAudioClientStalled, 0, ordinal_);
      continue;
    }
    if (r != WAIT_OBJECT_0 + 1) continue;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpc = 0;
    HRESULT hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
    // Drains every waiting packet, as one event can stand for several. The empty result is a
    // success code, so SUCCEEDED alone would not end the loop.
    while (SUCCEEDED(hr) && hr != AUDCLNT_S_BUFFER_EMPTY) {
      CheckTimestamp(qpc);
      DeliverBuffer(data, frames, flags, qpc);
      hr = captureClient_->ReleaseBuffer(frames);
      if (FAILED(hr)) {
        WriteLog(0, kCaptureTag, "failed to release buffer to audio engine hr=0x%x", static_cast<unsigned>(hr));
      }
      hr = captureClient_->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
    }
    // A failed GetBuffer, as after the device is removed, ends the thread; its handle and the
    // interfaces stay until Stop.
    if (FAILED(hr)) {
      WriteLog(0, kCaptureTag, "failed to get data from audio engine hr=0x%x", static_cast<unsigned>(hr));
      running = false;
    }
  }
  WriteLog(2, kCaptureTag, "CaptureLoop end");
}

int WASAPICapture::LoopbackCaptureLoop() {
  WriteLog(2, kCaptureTag, "LoopbackCaptureLoop begin");
  lastTimestamp_ = 0;
  LARGE_INTEGER due;
  // A negative due time is relative and counts 100 ns units, whereas the period passed below is in
  // milliseconds.
  due.QuadPart = -100000;  // 10 ms from now
  if (!SetWaitableTimer(timer_, &due, 10, nullptr, nullptr, FALSE)) return -1;
  HANDLE waits[] = {shutdownEvent_, timer_};
  int emptyRounds = 0;
  bool running = true;
  while (running) {
    // Counted up before the packets are read and set back to 0 by each one, so it holds the number
    // of consecutive rounds without a packet.
    ++emptyRounds;
    UINT32 packetFrames = 0;
    HRESULT hr = captureClient_->GetNextPacketSize(&packetFrames);
    while (SUCCEEDED(hr) && packetFrames > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 qpc = 0;
      if (FAILED(captureClient_->GetBuffer(&data, &frames, &flags, nullptr, &qpc))) {
        // hr still holds the success of GetNextPacketSize here, so running has to carry the
        // failure out of the inner loop.
        running = false;
        break;
      }
      emptyRounds = 0;
      CheckTimestamp(qpc);
      DeliverBuffer(data, frames, flags, qpc);
      const HRESULT released = captureClient_->ReleaseBuffer(frames);
      if (FAILED(released)) WriteLog(1, kCaptureTag, "Unable to release capture buffer: %x!", unsigned(released));
      hr = captureClient_->GetNextPacketSize(&packetFrames);
    }
    // Reports at 200, 400, 600 empty rounds and so on, about every 2 s. The test for more than 0
    // matters because 0 % 200 is also 0 and would report a stall right after a packet.
    if (emptyRounds > 0 && emptyRounds % kLoopbackStallRounds == 0) {
      callbacks_->OnAudioClientEvent(1, kAudioClientStalled, 1, ordinal_);
    }
    if (FAILED(hr)) running = false;
    if (!running) break;
    // Anything but the timer ends the loop, a failed wait included. With both signalled, the
    // shutdown event wins by its lower index.
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) running = false;
  }
  CancelWaitableTimer(timer_);
  WriteLog(2, kCaptureTag, "LoopbackCaptureLoop end");
  return 0;
}

// Runs on the capture thread between GetBuffer and ReleaseBuffer, so a callback must finish with
// the data before it returns. The format and device id it receives point into this object; they
// hold still during capture because SetDevice stops the thread before changing them.
void WASAPICapture::DeliverBuffer(const BYTE* data, UINT32 frames, DWORD flags, uint64_t timestamp) {
  // For example, 480 frames of 8 bytes make 3840 bytes. A packet without data or frames is not
  // passed on.
  const uint32_t bytes = frames * PcmFormat_BytesPerFrame(&format_);
  if (!data || bytes == 0) return;
  // A silent packet's bytes are undefined: its length and time go on, as
  // zeros. A packet larger than the endpoint buffer cannot come; were it to,
  // it is dropped rather than read past the zeros.
  if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
    data = silence_.data();
    if (bytes > silence_.size()) return;
  }
  if (loopback_) {
    callbacks_->OnLoopbackData(data, bytes, &format_, int64_t(timestamp), ordinal_, deviceInstanceId_.c_str());
  } else {
    callbacks_->OnCaptureData(data, bytes, &format_, int64_t(timestamp), ordinal_, deviceInstanceId_.c_str());
  }
}

#undef CAPTURE_FAILED
#undef CAPTURE_FAILED_PLAIN

}  // namespace WinNMedia
