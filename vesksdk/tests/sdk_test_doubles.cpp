// The doubles' bodies: the service double, the host, and the device
// layer's managers. The video and audio halves and the crash handler's
// stand-in go in through seams.

#include "vesksdk/tests/SdkTestDoubles.h"

#include <chrono>
#include <sstream>

#include "compat/src/WinUser.h"
#include "winnmedia/src/WinNBase.h"

namespace sdktest {

namespace {

// The work queue takes an object and a member function to call on it. This static object serves
// both device halves and outlives the managers a test creates and destroys.
CallRunner g_doubleRunner;

std::string narrow(const std::wstring& text) { return WinNMedia::WideToUtf8(text); }

// Builds the text that tests compare: the name, then the parts in brackets, separated by commas
// without spaces. line("onRosterChanged", 5, 0) gives "onRosterChanged(5,0)". A bool prints as 1
// or 0, as the stream is left at its default format, so changing that would break the tests'
// expected strings.
template <class... Parts>
std::string line(const char* name, const Parts&... parts) {
  std::ostringstream out;
  out << name << "(";
  // Empty for the first part and a comma from then on, so there is no leading or trailing comma,
  // and a call without parts gives "name()".
  const char* separator = "";
  ((out << separator << parts, separator = ","), ...);
  out << ")";
  return out.str();
}

// Runs on the manager's thread; a wait from that thread runs inline. Posted
// operations are journaled when asked for, in the order the layer is asked.
void onThread(KZPLAT::WorkQueue* queue, const char* name, bool wait, std::function<void()> call) {
  // Only a waiting call may capture the caller's locals by reference, as GetDeviceList does with
  // its output vector. A posted one can run after the caller has returned.
  if (wait) {
    queue->postAndWait(name, false, &g_doubleRunner, &CallRunner::run, std::move(call));
  } else {
    queue->post(name, false, &g_doubleRunner, &CallRunner::run, std::move(call));
  }
}

}  // namespace

// ---- Journal ----------------------------------------------------------------------------------

void Journal::add(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back(text);
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex
  // that this thread still holds.
  _changed.notify_all();
}

// Returns a copy taken under the lock, so the caller can walk through it while other threads go on
// adding lines.
std::vector<std::string> Journal::lines() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lines;
}

std::vector<std::string> Journal::matching(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<std::string> found;
  for (const std::string& text : _lines) {
    // A plain prefix test: "onCallStateChanged(0," finds the reports with state 0 whatever
    // follows, a line shorter than the prefix does not match, and an empty prefix matches every
    // line.
    if (text.compare(0, prefix.size(), prefix) == 0) found.push_back(text);
  }
  return found;
}

// Counts matching lines since the last clear(), not since this call, so waiting for a second
// report means asking for 2. Returns at once if they are already there, and false if ten seconds
// pass without them.
bool Journal::waitForCount(const std::string& prefix, size_t count) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, std::chrono::seconds(10), [&] {
    size_t n = 0;
    for (const std::string& text : _lines) n += text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n >= count;
  });
}

void Journal::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _lines.clear();
}

// ---- Shared state -------------------------------------------------------------------------------

SdkDoubles& sdkDoubles() {
  // Constructed on the first call, which the language makes thread-safe, so it can be used from
  // the service and device threads as well as from the test.
  static SdkDoubles doubles;
  return doubles;
}

// Call this before the SDK object of a test starts. It leaves the provider, host and thread
// pointers alone: the factory and the device doubles set those when they are created and clear
// them when they are destroyed.
void SdkDoubles::reset() {
  journal.clear();
  cameras.clear();
  microphones.clear();
  speakers.clear();
  monitors.clear();
  audioInitResult = 0;
  speakerPeak = 0;
  micPeak = 0;
  speakerVolume = 0;
  onStopCapture = nullptr;
  videoManagersMade = 0;
  audioManagersMade = 0;
  providersMade = 0;
  providersDestroyed = 0;
  lastConfig = KZSERVICE::KZServiceConfig();
  crashDirectories.clear();
}

void SdkDoubles::raiseDeviceState(const WinNMedia::DeviceStateRecord& record) {
  // Types 0 and 1 go to the audio half and any other value to the video half, so a record with
  // deviceType 2 is reported on the video thread.
  const bool audio = record.deviceType == 0 || record.deviceType == 1;
  WinNMedia::INativeMediaCallbacksNative* host = audio ? audioHost : videoHost;
  // Waits for the host's handler to return, so a test can check the effect straight away. The
  // device half concerned must exist, since its destructor sets both the host and the thread
  // pointer to null.
  onThread(audio ? audioThread : videoThread, "deviceState", true, [host, record] { host->onDeviceStateChanged(record); });
}

namespace {

void recordCrashDirectory(const wchar_t* dumpDirectory) {
  // A null directory is stored as the text "<null>". A wide string cannot be built from a null
  // pointer, and this way a test can tell null from an empty path.
  sdkDoubles().crashDirectories.push_back(dumpDirectory != nullptr ? dumpDirectory : L"<null>");
}

// Every SDK object of the test program records the directory its start-up
// passes instead of installing the process's crash handler.
[[maybe_unused]] const bool crashDirectoriesRecorded =
    (VeskSDK::VeskSDKImpl::setCrashHandlerForTest(recordCrashDirectory), true);

}  // namespace

// Only the link and the friendly name are filled in; the other fields keep their defaults.
WinNMedia::MediaDeviceInfo deviceInfo(const std::wstring& id, const std::wstring& name) {
  WinNMedia::MediaDeviceInfo info;
  info.symbolicLink = id;
  info.friendlyName = name;
  return info;
}

// ---- Service double ------------------------------------------------------------------------------

RecordingProvider::RecordingProvider(KZSERVICE::IKZServiceListener* listener)
    : _listener(listener), _queue("KZSRV_PROC") {
  // The queue runs from construction on, so the SDK object can call the provider as soon as the
  // factory has returned it.
  _queue.start(1);
}

// Stopped in the destructor's body, before any member is destroyed, so that no queued call is left
// to use _runner or the hooks after they are gone.
RecordingProvider::~RecordingProvider() { _queue.stop(); }

void RecordingProvider::acceptCall(const KZPLAT::GenericMap& params) {
  // Waits, so the line is in the journal when the SDK's call returns. Only four of the map's
  // values are journaled, in a fixed order, with replace last as 1 or 0.
  _queue.postAndWait("&ConferenceManager::acceptCall", true, &_runner, &CallRunner::run,
                     std::function<void()>([params] {
                       sdkDoubles().journal.add(line("acceptCall", params.getInteger("call_index"),
                                                     params.getInteger("call_mode"), params.getString("callee_uri"),
                                                     params.getBoolean("replace")));
                     }));
}

void RecordingProvider::endCall(int32_t callIndex, std::string reason) {
  _queue.postAndWait("&ConferenceManager::endCall", true, &_runner, &CallRunner::run,
                     std::function<void()>([callIndex, reason] {
                       sdkDoubles().journal.add(line("endCall", callIndex, reason));
                     }));
}

// Runs the journaling call on "KZSRV_PROC" while the caller waits.
#define SDKTEST_ON_SERVICE(name, body)                                                             \
  _queue.postAndWait(name, true, &_runner, &CallRunner::run, std::function<void()>(body))

std::string RecordingProvider::getSigVersion() {
  std::string version;
  // The extra brackets around the lambda are needed: without them the preprocessor would split the
  // macro's argument at the comma in the capture list. Capturing version by reference works
  // because the call waits.
  SDKTEST_ON_SERVICE("&KZServiceProvider::getSigVersion", ([this, &version] {
                       // The hook runs on the service thread while the caller is blocked, and
                       // before sigVersion is read, so a hook that changes sigVersion changes the
                       // result of this very call.
                       if (duringSigVersion) duringSigVersion();
                       version = sigVersion;
                       sdkDoubles().journal.add("getSigVersion()");
                     }));
  return version;
}

void RecordingProvider::notifyCallMsgReceived(const uint8_t* data, const int32_t& length, bool flag) {
  // The bytes are copied here, on the caller's thread, so the queued call does not depend on the
  // caller's buffer.
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  SDKTEST_ON_SERVICE("&KZServiceProvider::notifyCallMsgReceived", ([bytes, flag] {
                       static const char digits[] = "0123456789abcdef";
                       std::string hex;
                       // The loop variable is unsigned, so bytes above 0x7f do not give a negative
                       // index. Byte 0xa5 splits into 10 and 5 and is written as "a5"; an empty
                       // message gives an empty first part.
                       for (unsigned char c : bytes) {
                         hex += digits[c >> 4];
                         hex += digits[c & 15];
                       }
                       sdkDoubles().journal.add(line("notifyCallMsgReceived", hex, flag));
                     }));
}

// The network type is journaled as its integer value, so tests expect a number between the address
// and the key.
void RecordingProvider::networkStateChanged(const std::string& address, KZSERVICE::NetWorkType type,
                                            std::string key) {
  SDKTEST_ON_SERVICE("&KZServiceProvider::networkStateChanged", ([address, type, key] {
                       sdkDoubles().journal.add(line("networkStateChanged", address, static_cast<int>(type), key));
                     }));
}

void RecordingProvider::applySettings(const std::string& json) {
  SDKTEST_ON_SERVICE("&KZServiceProvider::applySettings",
                     ([json] { sdkDoubles().journal.add(line("applySettings", json)); }));
}

void RecordingProvider::setAudioPeakMeterEnabled(bool enable) {
  SDKTEST_ON_SERVICE("&KZServiceProvider::setAudioPeakMeterEnabled",
                     ([enable] { sdkDoubles().journal.add(line("setAudioPeakMeterEnabled", enable)); }));
}

void RecordingProvider::setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) {
  SDKTEST_ON_SERVICE("&ConferenceManager::setAudioFeatures", ([aecMode, featureMask, initDelay] {
                       // The mask is written in hex without leading zeros: 10 becomes "0xa" and 0
                       // becomes "0x0". The longest result is "0x", eight digits and the
                       // terminating zero, 11 characters, which fits.
                       char mask[16];
                       std::snprintf(mask, sizeof mask, "0x%x", featureMask);
                       sdkDoubles().journal.add(line("setAudioFeatures", aecMode, std::string(mask), initDelay));
                     }));
}

void RecordingProvider::setNConsoleAudioConfig(const std::string& config) {
  SDKTEST_ON_SERVICE("&ConferenceManager::setNConsoleAudioConfig",
                     ([config] { sdkDoubles().journal.add(line("setNConsoleAudioConfig", config)); }));
}

void RecordingProvider::startCall(const KZPLAT::GenericMap& params) {
  // The whole map is journaled as JSON, unlike in acceptCall, so an additional or missing
  // parameter changes the line.
  SDKTEST_ON_SERVICE("&ConferenceManager::startCall",
                     ([params] { sdkDoubles().journal.add(line("startCall", KZPLAT::genericMapToJson(params))); }));
}

void RecordingProvider::mute(int32_t callIndex, KZSERVICE::MediaType mediaType, bool mute,
                             KZSERVICE::MuteReason reason) {
  // Everything is captured by value, and the two enums are written as integers, so a test for this
  // line compares four numbers.
  SDKTEST_ON_SERVICE("&ConferenceManager::mute", ([=] {
                       sdkDoubles().journal.add(line("mute", callIndex, static_cast<int>(mediaType), mute,
                                                     static_cast<int>(reason)));
                     }));
}

void RecordingProvider::dualStreamStart(int32_t callIndex, KZSERVICE::DualStreamMode mode,
                                        KZSERVICE::DualStreamType type, bool flag) {
  SDKTEST_ON_SERVICE("&ConferenceManager::dualStreamStart", ([=] {
                       sdkDoubles().journal.add(line("dualStreamStart", callIndex, static_cast<int>(mode),
                                                     static_cast<int>(type), flag));
                     }));
}

void RecordingProvider::dualStreamStop(int32_t callIndex, KZSERVICE::DualStreamMode mode,
                                       KZSERVICE::DualStreamType type) {
  SDKTEST_ON_SERVICE("&ConferenceManager::dualStreamStop", ([=] {
                       sdkDoubles().journal.add(
                           line("dualStreamStop", callIndex, static_cast<int>(mode), static_cast<int>(type)));
                     }));
}

void RecordingProvider::requestLayout(KZSERVICE::UILayoutReq request) {
  SDKTEST_ON_SERVICE("&ConferenceManager::requestLayout", ([request] {
                       std::string items;
                       for (const KZSERVICE::UICommonReqElement& e : request.commonReq.reqList) {
                         // Each element becomes sid:callUri:resolution:quality, joined by
                         // semicolons in list order. Two elements could read
                         // "1:a@vesk:3:0;2:b@vesk:2:0", and an empty list leaves just "[]" in the
                         // line.
                         items += (items.empty() ? "" : ";") + std::to_string(e.sid) + ":" + e.callUri + ":" +
                                  std::to_string(e.uiSubViewInfo.resolution) + ":" +
                                  std::to_string(e.uiSubViewInfo.quality);
                       }
                       sdkDoubles().journal.add(line("requestLayout", request.layoutMode, request.pageIndex,
                                                     request.maxViewCountPerPage, "[" + items + "]"));
                     }));
}

#undef SDKTEST_ON_SERVICE

// Runs on the caller's thread without the service queue. It returns the current value and then
// steps it: with nextCallIndex at 5 this call gives 5 and the next one 6.
int32_t RecordingProvider::generateCallIndex() {
  sdkDoubles().journal.add("generateCallIndex()");
  return nextCallIndex++;
}

// Neither queued nor journaled: it hands back whatever text the test has stored.
std::string RecordingProvider::getStatisticsInfo() { return statistics; }

// Plays the service reporting an event: the listener is called on "KZSRV_PROC" and the test waits
// until it returns. The test must not hold a lock that the callback needs.
void RecordingProvider::raise(const std::function<void(KZSERVICE::IKZServiceListener*)>& event) {
  KZSERVICE::IKZServiceListener* listener = _listener;
  _queue.postAndWait("event", true, &_runner, &CallRunner::run, std::function<void()>([event, listener] { event(listener); }));
}

// Like raise() but without the wait. The function itself is copied into the queue, but whatever it
// captured by reference must live until it has run.
void RecordingProvider::raiseLater(const std::function<void(KZSERVICE::IKZServiceListener*)>& event) {
  KZSERVICE::IKZServiceListener* listener = _listener;
  _queue.post("event", true, &_runner, &CallRunner::run, std::function<void()>([event, listener] { event(listener); }));
}

VeskSDK::VeskSDKImpl::ServiceFactory recordingServiceFactory() {
  VeskSDK::VeskSDKImpl::ServiceFactory factory;
  factory.create = [](const KZSERVICE::KZServiceConfig& config, KZSERVICE::IKZServiceListener* listener) {
    SdkDoubles& doubles = sdkDoubles();
    doubles.lastConfig = config;
    ++doubles.providersMade;
    // The SDK object owns the provider and gives it back through destroy. The pointer kept here is
    // only for tests to reach it while it lives.
    doubles.provider = new RecordingProvider(listener);
    return static_cast<KZSERVICE::IKZServiceProvider*>(doubles.provider);
  };
  factory.destroy = [](KZSERVICE::IKZServiceProvider* provider) {
    if (provider == nullptr) return;
    SdkDoubles& doubles = sdkDoubles();
    // The shared pointer is cleared only if it still names this provider, so destroying an older
    // one does not lose a newer one. A null provider returns earlier and is not counted.
    if (doubles.provider == provider) doubles.provider = nullptr;
    ++doubles.providersDestroyed;
    delete provider;
  };
  return factory;
}

// ---- Host double -----------------------------------------------------------------------------------

void RecordingHost::onError(int32_t error) { journal.add(line("onError", error)); }

// The info may be null, in which case lastLogin keeps the value of the previous report; the
// journal line is written either way.
void RecordingHost::onLoginStateChanged(int32_t state, int32_t error, const VeskSDK::SDKLoginInfo* info) {
  if (info != nullptr) {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastLogin = *info;
  }
  journal.add(line("onLoginStateChanged", state, error));
}

// The record is stored before the line is journaled, here as in the other callbacks that keep one.
// A test that has waited for the line therefore finds at least that report in the last... field.
// The info must not be null.
void RecordingHost::onCallStateChanged(const VeskSDK::SDKCallStateInfo* info) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastCallState = *info;
  }
  journal.add(line("onCallStateChanged", info->state, info->code, info->reason.c_str(), info->number.c_str()));
}

void RecordingHost::onCallInvitation(const VeskSDK::SDKCallInvitation* invitation) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastInvitation = *invitation;
  }
  journal.add(line("onCallInvitation", invitation->callMode, invitation->callerUri.c_str(),
                   invitation->callerName.c_str(), invitation->callerNumber.c_str(),
                   invitation->callerType.c_str()));
}

void RecordingHost::onWebsocketError(int32_t closeCode) { journal.add(line("onWebsocketError", closeCode)); }

void RecordingHost::onHowlingDetected(bool detected) { journal.add(line("onHowlingDetected", detected)); }

void RecordingHost::onWebsocketStateChanged(int32_t state) { journal.add(line("onWebsocketStateChanged", state)); }

void RecordingHost::onConfInfoChanged(const VeskSDK::SDKConfInfo* info) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastConfInfo = *info;
  }
  journal.add(line("onConfInfoChanged", info->chairManUrl.c_str(), info->sid0EndpointCount, info->sid1EndpointCount));
}

void RecordingHost::onConfMgmtPage(const VeskSDK::SDKConfMgmtInfo* info) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastConfMgmt = *info;
  }
  journal.add(line("onConfMgmtPage", info->url.c_str()));
}

void RecordingHost::onRosterChanged(const VeskSDK::SDKRosterInfo* info) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastRoster = *info;
  }
  // Only the total and the type go into the line. The added, changed and deleted entries have to
  // be read from lastRoster.
  journal.add(line("onRosterChanged", info->num, info->type));
}

void RecordingHost::onVideoStreamsChanged(const VeskSDK::SDKArray<VeskSDK::SDKVideoStreamInfo>* streams) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastStreams = *streams;
  }
  // The hook runs inside the SDK's callback, after the record is stored and its lock released, so
  // it may call back into the SDK or take that lock. The line follows it, so a test that sees the
  // line knows the hook has finished.
  if (duringStreams) duringStreams();
  journal.add(line("onVideoStreamsChanged", streams->size()));
}

void RecordingHost::onVideoFrame(const char* sourceId, const VeskSDK::SDKVideoFrameInfo* frame) {
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    lastFrame = *frame;
  }
  // Only the source id is journaled, so a test can wait for a number of frames from one source;
  // the frame's details are in lastFrame.
  journal.add(line("onVideoFrame", sourceId));
}

void RecordingHost::onContentStateChanged(int32_t state) { journal.add(line("onContentStateChanged", state)); }

void RecordingHost::onVideoStatusChanged(int32_t status) { journal.add(line("onVideoStatusChanged", status)); }

void RecordingHost::onNetworkIndicatorLevel(uint32_t level) { journal.add(line("onNetworkIndicatorLevel", level)); }

// No record is kept for this callback, so the type and state in the line are all a test can check.
void RecordingHost::onDeviceStateChanged(const VeskSDK::SDKDeviceStateInfo* state) {
  journal.add(line("onDeviceStateChanged", state->deviceType, state->state));
}

void RecordingHost::onMicMuteChanged(bool muted) { journal.add(line("onMicMuteChanged", muted)); }

void RecordingHost::onMicEnergyReport(uint32_t energy) { journal.add(line("onMicEnergyReport", energy)); }

// ---- Audio half of the device layer ----------------------------------------------------------------

namespace {

// Stands in for the audio manager with a real queue of its own but no devices. Waiting operations
// write their line on that queue, posted ones on the caller's thread. Queue and host are published
// in the shared state, which has room for one such object at a time.
class RecordingAudioDevices final : public VeskSDK::MediaDeviceManager::AudioDevices {
 public:
  explicit RecordingAudioDevices(WinNMedia::INativeMediaCallbacksNative* host) {
    SdkDoubles& doubles = sdkDoubles();
    doubles.audioHost = host;
    doubles.audioThread = new KZPLAT::WorkQueue("AudioManagerDispatcher");
    doubles.audioThread->start(1);
    ++doubles.audioManagersMade;
    doubles.journal.add("AudioManager()");
  }

  ~RecordingAudioDevices() override {
    SdkDoubles& doubles = sdkDoubles();
    // The queue is stopped before it is deleted and the pointers are cleared, so the closing
    // journal line means that no audio call is still running.
    doubles.audioThread->stop();
    delete doubles.audioThread;
    doubles.audioThread = nullptr;
    doubles.audioHost = nullptr;
    doubles.journal.add("~AudioManager()");
  }

  HRESULT Init() override {
    sdkDoubles().journal.add("AudioManager::Init()");
    // A test sets audioInitResult before start-up to make this step fail; reset() puts it back to
    // 0, which is success.
    return sdkDoubles().audioInitResult;
  }

  HRESULT GetDeviceList(int dataFlow, std::vector<WinNMedia::MediaDeviceInfo>& devices) override {
    onThread(sdkDoubles().audioThread, "GetDeviceList", true, [dataFlow, &devices] {
      // Data flow 1 selects the microphones and any other value the speakers. The assignment
      // replaces what the caller's vector held, and it may write through the reference because the
      // call waits.
      devices = dataFlow == 1 ? sdkDoubles().microphones : sdkDoubles().speakers;
      sdkDoubles().journal.add(line("GetDeviceList", dataFlow));
    });
    return 0;
  }

  HRESULT ChooseRenderDev(const std::wstring& endpointId) override {
    onThread(sdkDoubles().audioThread, "ChooseRenderDev", true,
             [endpointId] { sdkDoubles().journal.add(line("ChooseRenderDev", narrow(endpointId))); });
    return 0;
  }

  HRESULT ChooseCaptureDev(const std::wstring& endpointId, int ordinal) override {
    onThread(sdkDoubles().audioThread, "ChooseCaptureDev", true, [endpointId, ordinal] {
      sdkDoubles().journal.add(line("ChooseCaptureDev", narrow(endpointId), ordinal));
    });
    return 0;
  }

  HRESULT StartRender() override {
    onThread(sdkDoubles().audioThread, "StartRender", true, [] { sdkDoubles().journal.add("StartRender()"); });
    return 0;
  }

  void StopRender() override {
    onThread(sdkDoubles().audioThread, "StopRender", true, [] { sdkDoubles().journal.add("StopRender()"); });
  }

  HRESULT StartCapture(int ordinal) override {
    onThread(sdkDoubles().audioThread, "StartCapture", true,
             [ordinal] { sdkDoubles().journal.add(line("StartCapture", ordinal)); });
    return 0;
  }

  void StopCapture(int ordinal) override {
    onThread(sdkDoubles().audioThread, "StopCapture", true, [ordinal] {
      // The hook runs on the audio thread while the caller is blocked in the stop, and before the
      // line is written, so a test can make something happen in the middle of stopping.
      if (sdkDoubles().onStopCapture) sdkDoubles().onStopCapture();
      sdkDoubles().journal.add(line("StopCapture", ordinal));
    });
  }

  void AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) override {
    // Written on the caller's thread, so the line is there when the method returns even though the
    // audio thread has not been waited for. The call posted after it is empty.
    sdkDoubles().journal.add(line("AddAudioStream", sourceId, isContent, sourceKey, dataFlow));
    onThread(sdkDoubles().audioThread, "AddAudioStream", false, [] {});
  }

  void RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) override {
    sdkDoubles().journal.add(line("RemoveAudioStream", sourceId, isContent, sourceKey, dataFlow));
    onThread(sdkDoubles().audioThread, "RemoveAudioStream", false, [] {});
  }

  void EnableListenerTest(int input, bool on) override {
    sdkDoubles().journal.add(line("EnableListenerTest", input, on));
    onThread(sdkDoubles().audioThread, "EnableListenerTest", false, [] {});
  }

  void StartPlayWavfile(const std::string& filePath, int loopCount) override {
    sdkDoubles().journal.add(line("StartPlayWavfile", filePath, loopCount));
    onThread(sdkDoubles().audioThread, "StartPlayWavfile", false, [] {});
  }

  void StopPlayWavfile() override {
    sdkDoubles().journal.add("StopPlayWavfile()");
    onThread(sdkDoubles().audioThread, "StopPlayWavfile", false, [] {});
  }

  void SetSpeakerVolume(int level) override {
    onThread(sdkDoubles().audioThread, "SetSpeakerVolume", true,
             [level] { sdkDoubles().journal.add(line("SetSpeakerVolume", level)); });
  }

  // Read directly on the caller's thread and not journaled, as are the two peak meters below, so
  // repeated polling adds no lines.
  int GetSpeakerVolume() override { return sdkDoubles().speakerVolume; }

  float GetSpeakerPeakMeter() override { return sdkDoubles().speakerPeak; }

  // Only ordinal 1 yields the level set by the test. Any other gives -1, which shows up a caller
  // that asks for the wrong microphone.
  float GetMicPeakMeter(int ordinal) override { return ordinal == 1 ? sdkDoubles().micPeak : -1.0f; }

  void SetMicVolumeScale(float scale) override {
    // The scale is printed in the stream's default format, so 1.0 appears as "1" and 0.5 as "0.5".
    onThread(sdkDoubles().audioThread, "SetMicVolumeScale", true,
             [scale] { sdkDoubles().journal.add(line("SetMicVolumeScale", scale)); });
  }
};

// Every device manager of the test program gets the recording audio half
// unless a test puts the device layer's own in for a while.
[[maybe_unused]] const bool recordingAudioDevicesSet =
    (VeskSDK::MediaDeviceManager::setAudioDevicesFactoryForTest(recordingAudioDevicesFactory()), true);

}  // namespace

// Each call of the returned function makes a new double, owned by the caller. Tests that have used
// the real audio layer pass this factory in again to restore the recording one.
VeskSDK::MediaDeviceManager::AudioDevicesFactory recordingAudioDevicesFactory() {
  return [](WinNMedia::INativeMediaCallbacksNative* host) {
    return std::unique_ptr<VeskSDK::MediaDeviceManager::AudioDevices>(new RecordingAudioDevices(host));
  };
}

// ---- Video half of the device layer ----------------------------------------------------------------

namespace {

// The video counterpart of the audio double, with its own queue and the same split: a waiting
// operation writes its line on the queue, a posted one on the caller's thread. The screen capture,
// renderer and monitor calls do not use the queue at all.
class RecordingVideoDevices final : public VeskSDK::MediaDeviceManager::VideoDevices {
 public:
  explicit RecordingVideoDevices(WinNMedia::INativeMediaCallbacksNative* host) {
    SdkDoubles& doubles = sdkDoubles();
    doubles.videoHost = host;
    doubles.videoThread = new KZPLAT::WorkQueue("VideoManagerDispatcher");
    doubles.videoThread->start(1);
    ++doubles.videoManagersMade;
    doubles.journal.add("VideoManager()");
  }

  ~RecordingVideoDevices() override {
    SdkDoubles& doubles = sdkDoubles();
    // Stopping comes first, so no queued video call is running when the queue is deleted and the
    // host pointer cleared.
    doubles.videoThread->stop();
    delete doubles.videoThread;
    doubles.videoThread = nullptr;
    doubles.videoHost = nullptr;
    doubles.journal.add("~VideoManager()");
  }

  int Init(HWND w1, HWND w2, HWND w3, HWND w4, HWND w5, bool createDxvaPool) override {
    // Window handles differ from run to run, so the line says only whether all five are live
    // windows: "Init(5 windows,1)", or "Init(missing window,1)" if even one is not. The result is
    // 0 in both cases.
    const bool allWindows = IsWindow(w1) && IsWindow(w2) && IsWindow(w3) && IsWindow(w4) && IsWindow(w5);
    sdkDoubles().journal.add(line("Init", allWindows ? "5 windows" : "missing window", createDxvaPool));
    return 0;
  }

  void GetCameraList(std::vector<WinNMedia::MediaDeviceInfo>& devices) override {
    // Waits for the video thread, which is what allows the lambda to fill the caller's vector by
    // reference.
    onThread(sdkDoubles().videoThread, "GetCameraList", true, [&devices] {
      devices = sdkDoubles().cameras;
      sdkDoubles().journal.add("GetCameraList()");
    });
  }

  void ChooseCamera(int slotId, const std::wstring& devicePath) override {
    sdkDoubles().journal.add(line("ChooseCamera", slotId, narrow(devicePath)));
    onThread(sdkDoubles().videoThread, "ChooseCamera", false, [] {});
  }

  int CreateRenderer(const std::vector<HWND>& windows) override {
    size_t live = 0;
    // Counts the handles that are live windows at this moment: three handles of which one has been
    // destroyed give "CreateRenderer(2)".
    for (HWND window : windows) live += IsWindow(window) ? 1 : 0;
    sdkDoubles().journal.add(line("CreateRenderer", live));
    return 0;
  }

  // The caller's map is left untouched, so success comes with no renderers added, and callers have
  // to cope with finding none.
  int GetRenderers(std::map<HWND, WinNMedia::D3D9Renderer*>&) override {
    sdkDoubles().journal.add("GetRenderers()");
    return 0;
  }

  void AddVideoCapRequest(const std::string& sourceId, bool isContent, int width, int height,
                          int frameRate) override {
    sdkDoubles().journal.add(line("AddVideoCapRequest", sourceId, isContent, width, height, frameRate));
    onThread(sdkDoubles().videoThread, "AddVideoCapRequest", false, [] {});
  }

  void RemoveVideoCapRequest(const std::string& sourceId, bool isContent) override {
    sdkDoubles().journal.add(line("RemoveVideoCapRequest", sourceId, isContent));
    onThread(sdkDoubles().videoThread, "RemoveVideoCapRequest", false, [] {});
  }

  void StartCamera(int slotId) override {
    sdkDoubles().journal.add(line("StartCamera", slotId));
    onThread(sdkDoubles().videoThread, "StartCamera", false, [] {});
  }

  void StopCamera(int slotId) override {
    // Unlike StartCamera this waits for the video thread. Its line is written there, yet for a
    // single calling thread the journal still shows start and stop in the order they were called.
    onThread(sdkDoubles().videoThread, "StopCamera", true,
             [slotId] { sdkDoubles().journal.add(line("StopCamera", slotId)); });
  }

  void StartScreenCapture() override { sdkDoubles().journal.add("StartScreenCapture()"); }

  void StopScreenCapture() override { sdkDoubles().journal.add("StopScreenCapture()"); }

  bool GetMonitorList(std::vector<WinNMedia::MonitorListEntry>& monitors) override {
    const std::vector<WinNMedia::MonitorListEntry>& known = sdkDoubles().monitors;
    // Appends to the caller's vector, whereas GetCameraList replaces it, so entries already there
    // stay. The result is true even when no monitors are set.
    monitors.insert(monitors.end(), known.begin(), known.end());
    sdkDoubles().journal.add("GetMonitorList()");
    return true;
  }

  void SelectCaptureMonitor(const std::string& deviceName) override {
    sdkDoubles().journal.add(line("SelectCaptureMonitor", deviceName));
  }
};

// Every device manager of the test program gets the recording video half
// unless a test puts the device layer's own in for a while.
[[maybe_unused]] const bool recordingVideoDevicesSet =
    (VeskSDK::MediaDeviceManager::setVideoDevicesFactoryForTest(recordingVideoDevicesFactory()), true);

}  // namespace

// Works like the audio factory: a new double for each call, owned by the caller. Each new one
// overwrites the shared video pointers, so the previous one should be gone by then.
VeskSDK::MediaDeviceManager::VideoDevicesFactory recordingVideoDevicesFactory() {
  return [](WinNMedia::INativeMediaCallbacksNative* host) {
    return std::unique_ptr<VeskSDK::MediaDeviceManager::VideoDevices>(new RecordingVideoDevices(host));
  };
}

}  // namespace sdktest

