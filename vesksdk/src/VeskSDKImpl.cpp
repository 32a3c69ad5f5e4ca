/*
 * Carries the host's calls to the REST client, the call service and the device manager, and brings
 * their events back to the host's listener. Most host calls copy their arguments and post a task
 * to the "VeskSDk" queue, whose tasks drive the login and call state; some getters wait for such a
 * task. A login goes through the REST client, whose server configuration opens the websocket, and
 * the websocket carries call messages to and from the service. Service events are either posted to
 * the same queue or passed on at once. startup comes first; shutdown goes back to idle, so that
 * another start can follow.
 */
#include "vesksdk/src/VeskSDKImpl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/common/KZServiceProvider.h"
#include "service/src/conference/CallInfo.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/src/RestAPI.h"
#include "vesksdk/src/SdkStatistics.h"
#include "winnmedia/src/CrashHandler.h"

namespace VeskSDK {

// Also sent as the "version" parameter of the conference page's URL, so a new value changes what
// that page is told, not just the log.
const char kSdkVersion[] = "1.0.0";

namespace {

// The host's view of a video sample: its bytes, and the picture's geometry
// when the sample carries video parameters.
SDKVideoFrameInfo frameInfoOf(const KZPLAT::Sample& sample) {
  SDKVideoFrameInfo frame;
  // Points into the sample's own buffer, without a copy. The frame is good only while the sample
  // is held, which both callers do until the listener has returned.
  frame.data = sample.getData();
  frame.size = static_cast<int32_t>(sample.getUsedSize());
  // Missing parameters, or parameters of another kind, make the cast yield null; the geometry
  // fields then keep the record's defaults.
  if (const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample.getParam())) {
    frame.width = param->w;
    frame.height = param->h;
    frame.sarWidth = param->sarW;
    frame.sarHeight = param->sarH;
    frame.rotation = param->rotation;
    frame.flag = param->captureFlag;
  }
  return frame;
}

const char kSdkTag[] = "VeskSDK";

// Null outside tests.
std::atomic<VeskSDKImpl::CrashHandlerInstall> crashHandlerInstallForTest{nullptr};

// An owned copy of a host text; a null pointer counts as empty.
std::string hostText(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The log path as the crash handler takes it: UTF-8 decoded, or byte by byte
// when it is not UTF-8.
std::wstring widePath(const std::string& path) {
  std::wstring wide;
  if (path.empty() || utf8ToWide(path, &wide)) return wide;
  // Drops whatever a failed decoding may have left, before each byte is widened to one character
  // of its own.
  wide.clear();
  // unsigned char keeps a byte such as 0xE9 from being sign-extended: it becomes the character
  // 0x00E9.
  for (unsigned char c : path) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

// The lengths are compared first, so memcmp never reads past the shorter text, and a NUL inside a
// text does not end the comparison early.
bool sameText(const SDKText& a, const SDKText& b) {
  return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

// Every field the host reads, in the same order.
bool sameVideoStreams(const SDKArray<SDKVideoStreamInfo>& a, const SDKArray<SDKVideoStreamInfo>& b) {
  if (a.size() != b.size()) return false;
  for (uint32_t i = 0; i < a.size(); ++i) {
    const SDKVideoStreamInfo& x = a[i];
    const SDKVideoStreamInfo& y = b[i];
    // A field added to SDKVideoStreamInfo has to be added here too. Otherwise onVideoStreamChanged
    // takes a list that differs only in that field for the one already sent, and the host never
    // hears of it. Entries are compared by position, so the same streams in another order count as
    // a change.
    if (x.layoutState != y.layoutState || x.audioMuted != y.audioMuted || x.isSessionType1 != y.isSessionType1 ||
        x.feccOrientation != y.feccOrientation || x.reserved != y.reserved || x.sourceKey != y.sourceKey ||
        !sameText(x.dataSourceId, y.dataSourceId) || !sameText(x.displayName, y.displayName) ||
        !sameText(x.alias, y.alias) || !sameText(x.callUri, y.callUri)) {
      return false;
    }
  }
  return true;
}

// Turns the service's layout states into the host's numbers 0 to 8. The two audio-only states
// share 7. A state without a case of its own becomes 8, so a new service state reaches the host as
// 8 until it is listed here.
int32_t hostLayoutState(int32_t serviceState) {
  switch (serviceState) {
    case KZSERVICE::kLayoutStateObserving:
      return 0;
    case KZSERVICE::kLayoutStateMute:
      return 1;
    case KZSERVICE::kLayoutStateRequesting:
      return 2;
    case KZSERVICE::kLayoutStateNoBandwidth:
      return 3;
    case KZSERVICE::kLayoutStateNoDecoder:
      return 4;
    case KZSERVICE::kLayoutStateReceived:
      return 5;
    case KZSERVICE::kLayoutStateTelephone:
      return 6;
    case KZSERVICE::kLayoutStateAudioOnly:
    case KZSERVICE::kLayoutStateReceivedAudioOnly:
      return 7;
    default:
      return 8;
  }
}

// firstText receives the deviceId here, while copyRosterEntry puts the callUri there. The two
// helpers cannot be merged without keeping that difference.
void copyRosterEntries(const std::vector<KZSERVICE::UdpBulkRosterEntry>& from, SDKArray<SDKRosterEntry>* to) {
  to->resize(static_cast<uint32_t>(from.size()));
  for (uint32_t i = 0; i < to->size(); ++i) {
    const KZSERVICE::UdpBulkRosterEntry& element = from[i];
    SDKRosterEntry& entry = (*to)[i];
    entry.firstText = element.deviceId.c_str();
    entry.secondText = element.displayName.c_str();
    entry.thirdText = element.alias.c_str();
    entry.firstFlag = element.audioMute ? 1 : 0;
    entry.secondFlag = element.videoMute ? 1 : 0;
  }
}

// The caller has sized the array already and passes one slot at a time; nothing is resized here.
void copyRosterEntry(const KZSERVICE::RosterElement& element, SDKRosterEntry* entry) {
  entry->firstText = element.callUri.c_str();
  entry->secondText = element.displayName.c_str();
  entry->thirdText = element.alias.c_str();
  entry->firstFlag = element.audioMute ? 1 : 0;
  entry->secondFlag = element.videoMute ? 1 : 0;
}

// How a task's argument shows in the task observer's line.
std::string describeTaskArgument(const std::string& text) { return text; }
// runObserved picks one of these overloads by the argument's stored type. Since post and
// postAndWait build the observed form for each task, a new argument type that no overload accepts
// stops the build, even when no observer is set.
std::string describeTaskArgument(bool flag) { return flag ? "1" : "0"; }
std::string describeTaskArgument(int32_t value) { return std::to_string(value); }
std::string describeTaskArgument(uint32_t value) { return std::to_string(value); }
std::string describeTaskArgument(float value) {
  char text[32];
  // snprintf cuts a number that is too long for the buffer, so an extreme value loses digits in
  // the line but never overruns the array. 0.5 shows as "0.50".
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(value));
  return text;
}
// Each item shows as flag, id, first and second: two items may give "[0:a:1:2;1:b:3:4]". The size
// test finds the first item, because until then the text holds nothing but the bracket.
std::string describeTaskArgument(const std::vector<SDKLayoutItem>& items) {
  std::string text = "[";
  for (const SDKLayoutItem& item : items) {
    text += (text.size() > 1 ? ";" : "") + std::to_string(item.flag) + ":" + item.id.c_str() + ":" +
            std::to_string(item.first) + ":" + std::to_string(item.second);
  }
  return text + "]";
}
// Shows the lists by their sizes only. A change of kind 1 with a total of 5 and two added entries
// gives "1:5:2:0:0".
std::string describeTaskArgument(const KZSERVICE::BulkRosterChange& change) {
  return std::to_string(change.kind) + ":" + std::to_string(change.total) + ":" +
         std::to_string(change.added.size()) + ":" + std::to_string(change.changed.size()) + ":" +
         std::to_string(change.removedUris.size());
}
// Pointers among the arguments are places for a result. Nothing has been written there when the
// line is built, and an address would differ from run to run.
template <class P>
std::string describeTaskArgument(P* /*result*/) {
  return "&";
}

// Resolution and frame-rate texts of the host's video profile indexes.
const char* profileResolution(int32_t index) {
  static const char* const texts[] = {"160_90", "320_180", "640_360", "1280_720", "1920_1080", "3840_2160"};
  // Any index outside 0 to 5, negative ones included, falls back to the resolution that
  // _updateServiceSettings also sends. The bound 6 is the number of texts and has to change with
  // the table.
  return index >= 0 && index < 6 ? texts[index] : "1280_720";
}
const char* profileFrameRate(int32_t index) {
  static const char* const texts[] = {"3.75", "5.00", "7.50", "15.00", "30.00", "60.00"};
  return index >= 0 && index < 6 ? texts[index] : "30.00";
}

// What the getters hand to the host, one set per host thread: a record stays
// valid until the same thread calls the same getter again, whatever other
// threads do meanwhile. Freed when the thread ends.
struct HostThreadRecords {
  SDKArray<SDKMonitorInfo> monitors;
  std::map<_SDKMediaDevType, SDKArray<SDKMediaDevInfo>> devLists;
  SDKArray<SDKAudioMeterInfo> audioMeters;
  SDKStatistics statistics;
};

HostThreadRecords& hostThreadRecords() {
  thread_local HostThreadRecords records;
  return records;
}

void logRoster(const SDKRosterInfo& info) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onRosterChanged, type=%d, num=%d, add=%d,chg=%d,del=%d", info.type, info.num,
              static_cast<int>(info.added.size()), static_cast<int>(info.changed.size()),
              static_cast<int>(info.deleted.size()));
}

}  // namespace

// Starts nothing: the queue, the service and the devices wait for startup. The factory holds the
// create and destroy functions as a pair, so whatever replaces one has to supply the matching
// other.
VeskSDKImpl::VeskSDKImpl()
    : _workQueue("VeskSDk"),
      _serviceFactory{&KZSERVICE::createKZServiceProvider, &KZSERVICE::destroyKZServiceProvider} {}

// shutdown keeps the device manager for a later restart, so it is deleted here, and only after
// shutdown has stopped the queue whose tasks hold a raw pointer to it.
VeskSDKImpl::~VeskSDKImpl() {
  shutdown();
  _deviceManager.reset();
}

// Observers see a task at two moments: _postObserver gets the name at once on the posting thread,
// even if the queue then refuses the task, and _taskObserver gets name and arguments later through
// runObserved. The argument types are decayed so that the wrapper names the stored copies and not
// references to the caller's variables.
template <class T, class Fn, class... Args>
int32_t VeskSDKImpl::post(const char* name, T* target, Fn member, Args&&... args) {
  if (_postObserver) _postObserver(name);
  if (_taskObserver) {
    return _workQueue.post(name, true, this, &VeskSDKImpl::runObserved<T, Fn, std::decay_t<Args>...>, name, target,
                           member, std::forward<Args>(args)...);
  }
  return _workQueue.post(name, true, target, member, std::forward<Args>(args)...);
}

// Routes a task like post, but waits for it, which is what lets the getters pass pointers to their
// own locals. They set those locals to null or empty first, so a task that never ran leaves that
// as the answer.
template <class T, class Fn, class... Args>
int32_t VeskSDKImpl::postAndWait(const char* name, T* target, Fn member, Args&&... args) {
  if (_postObserver) _postObserver(name);
  if (_taskObserver) {
    return _workQueue.postAndWait(name, true, this, &VeskSDKImpl::runObserved<T, Fn, std::decay_t<Args>...>, name,
                                  target, member, std::forward<Args>(args)...);
  }
  return _workQueue.postAndWait(name, true, target, member, std::forward<Args>(args)...);
}

// Builds a line such as "&VeskSDKImpl::_setMicMute(1)", hands it to _taskObserver and then calls
// the real member. The observer therefore runs on the queue's thread and before any effect of the
// task.
template <class T, class Fn, class... Args>
void VeskSDKImpl::runObserved(const char* name, T* target, Fn member, const Args&... args) {
  std::string line = name;
  line += "(";
  // Empty before the first argument and a comma after it. The fold expands from left to right, so
  // the arguments appear in the order in which they were posted.
  const char* separator = "";
  ((line += separator, line += describeTaskArgument(args), separator = ","), ...);
  (void)separator;  // unread for a task without arguments
  line += ")";
  _taskObserver(line);
  (target->*member)(args...);
}

// ---- Start-up and shut-down ---------------------------------------------------------------

void VeskSDKImpl::setCrashHandlerForTest(CrashHandlerInstall install) { crashHandlerInstallForTest.store(install); }

// While the queue runs, a further call only installs the crash handler with the new path and
// returns true; the listener, servers and key of the earlier call stay in force. On a fresh start
// the queue comes last, so that its first task finds the REST client and the device manager in
// place. The result is false when the queue did not start.
bool VeskSDKImpl::startup(IVeskSDKListener* listener, const char* logPath, const char* server,
                          const char* confControlServer, const char* confControlKey) {
  const std::string path = hostText(logPath);
  const std::wstring dumpDirectory = widePath(path);
  const CrashHandlerInstall installForTest = crashHandlerInstallForTest.load();
  if (installForTest != nullptr) {
    installForTest(dumpDirectory.c_str());
  } else {
    WinNMedia::InstallCrashHandler(dumpDirectory.c_str());
  }
  if (_workQueue.isRunning()) return true;

  _listener = listener;
  const std::string serverText = hostText(server);
  // The client reports to this object and works on this queue but owns neither. Both outlive it,
  // since shutdown resets the client and the destructor runs shutdown.
  _restApi = std::make_unique<RestAPI>(serverText, hostText(confControlServer), hostText(confControlKey), this,
                                       &_workQueue);

  KZSERVICE::KZServiceConfig config;
  // A log path of "C:/logs" makes the file "C:/logs/veskSdk.log"; the media debug output below is
  // given the directory itself.
  config.logFilePath = path + "/veskSdk.log";
  config.logLevel = 3;
  config.sysType = 10;
  config.machineType = "veskMachineType";
  config.deviceModel = "deviceMode";
  config.osVersion = "osVersion";
  config.swVersion = "swVersion";
  config.hwVersion = "hwVersion";
  config.mediaDebugPath = path;
  config.mediaDebugMask = 0;
  config.recordPath = "";
  config.sdkPath = ".";
  config.logFileCount = 15;
  // shutdown sets the pointer to null, so a restart creates a new provider. The test matters when
  // an earlier start made the provider but its queue failed to start: the retry keeps that
  // provider instead of leaving it behind without an owner.
  if (_serviceProvider == nullptr) _serviceProvider = _serviceFactory.create(config, this);
  // The engine reads these when the call's chains are made: without them a
  // call would send its microphone untouched, and every far party on
  // loudspeakers would hear itself back.
  _applyAudioEnhancement();

  KZPLAT::log(kSdkTag, 2, "in %s, server=%s, log=%s", "VeskSDK::VeskSDKImpl::startup", serverText.c_str(),
              path.c_str());
  // A restart keeps the device manager of the first start: a second one
  // would leave the first one's windows, threads and log hooks behind.
  if (!_deviceManager) {
    _deviceManager = std::make_unique<MediaDeviceManager>(listener);
  } else {
    // The kept manager still has the listener of the previous start, and shutdown stopped its
    // streams, so both have to be renewed.
    _deviceManager->setListener(listener);
    _deviceManager->restartStreams();
  }
  if (!_workQueue.isRunning()) _workQueue.start(1);
  KZPLAT::log(kSdkTag, 2, "Zanlor windows-cpp-sdk startup, version = %s", kSdkVersion);
  return _workQueue.isRunning();
}

// Can be called twice or without a start-up, because each part is tested before it is released.
// The destructor relies on this when the host has already shut down.
void VeskSDKImpl::shutdown() {
  // The queue goes first: a REST task that runs or waits there must not
  // outlive its client, and tasks still waiting behind a blocked request
  // (a second login) must not run once shutdown began. The service goes
  // before the REST client it reads on its own thread. A transfer in
  // progress is ended first: the stop would otherwise wait for its time-out.
  if (_restApi) _restApi->close();
  if (_workQueue.isRunning()) _workQueue.stop();
  // The preview timer's id is written on "VeskSDk": read only once that
  // thread has ended.
  _stopLocalPrewviewTimer();
  if (_serviceProvider != nullptr) {
    _serviceFactory.destroy(_serviceProvider);
    _serviceProvider = nullptr;
  }
  _restApi.reset();
  WebsocketClient* client = nullptr;
  {
    // The client is taken out under the lock and destroyed after it. A sender in
    // onCallMsgSendRequest thus either finishes first or finds null, and is not held up while the
    // connection closes.
    KZPLAT::AutoLock lock(&_wsMutex);
    std::swap(client, _wsClient);
  }
  if (client != nullptr) WebsocketManager::getInstance()->destroyConnection(client);
  // Nothing is left to ask for the devices: they close until the next
  // start-up.
  if (_deviceManager) _deviceManager->stopStreams();
  // The service's calls ended with it: a later start-up begins idle, so
  // that its first call is placed rather than answered with the old
  // state. The queue that owns these fields has stopped.
  _callIndex = -1;
  _invitationIndex = -1;
  _conferenceNo.clear();
  // Call state 1 means no call and login state 3 means logged out. These are the values _logout
  // tests for, so the idle object answers a logout without sending a request.
  _callStateInfo.state = 1;
  _callStateInfo.code = 0;
  _hostCallState = 1;
  _contentState = 0;
  _loginState = 3;
}

// ---- Host operations: posting -------------------------------------------------------------

void VeskSDKImpl::loginZanlorAccount(const char* account, const char* password) {
  // The host's texts become owned strings before the post. The task runs after this call may have
  // returned, when the host is free to release its buffers.
  post("&VeskSDKImpl::_loginZanlorAccount", this, &VeskSDKImpl::_loginZanlorAccount, hostText(account),
       hostText(password));
}

void VeskSDKImpl::loginExternalAccount(const char* extId, const char* externalUserId, const char* displayName) {
  post("&VeskSDKImpl::_loginExternalAccount", this, &VeskSDKImpl::_loginExternalAccount, hostText(extId),
       hostText(externalUserId), hostText(displayName));
}

void VeskSDKImpl::logout() {
  // A transfer in progress (a login chain, a look-up) would hold the logout
  // behind it until its time-out. During a call the logout is refused, and
  // the call's own requests go on.
  if (_restApi && _hostCallState == 1) _restApi->abortTransfers();
  post("&VeskSDKImpl::_logout", this, &VeskSDKImpl::_logout);
}

void* VeskSDKImpl::getLocalPreviewRender() {
  void* render = nullptr;
  // The result is written through the pointer while this thread waits. render stays null if the
  // task does not run or there is no device manager.
  postAndWait("&VeskSDKImpl::_getLocalPreviewRender", this, &VeskSDKImpl::_getLocalPreviewRender, &render);
  return render;
}

void VeskSDKImpl::makeCall(const char* uri, const char* password, _SDKCallMode mode, const char* displayName) {
  post("&VeskSDKImpl::_makeCall", this, &VeskSDKImpl::_makeCall, hostText(uri), hostText(password), mode,
       hostText(displayName));
}

void VeskSDKImpl::hangup() { post("&VeskSDKImpl::_hangup", this, &VeskSDKImpl::_hangup); }

void VeskSDKImpl::acceptCall() { post("&VeskSDKImpl::_acceptCall", this, &VeskSDKImpl::_acceptCall); }

void VeskSDKImpl::rejectCall() { post("&VeskSDKImpl::_rejectCall", this, &VeskSDKImpl::_rejectCall); }

void VeskSDKImpl::setVideoMute(bool mute) {
  post("&VeskSDKImpl::_setVideoMute", this, &VeskSDKImpl::_setVideoMute, mute);
}

void VeskSDKImpl::setMicMute(bool mute) { post("&VeskSDKImpl::_setMicMute", this, &VeskSDKImpl::_setMicMute, mute); }

void VeskSDKImpl::setAudioPeakMeterEnabled(bool enable) {
  post("&VeskSDKImpl::_setAudioPeakMeterEnabled", this, &VeskSDKImpl::_setAudioPeakMeterEnabled, enable);
}

void VeskSDKImpl::startContentSharing(bool enable) {
  post("&VeskSDKImpl::_startContentSharing", this, &VeskSDKImpl::_startContentSharing, enable);
}

void VeskSDKImpl::stopContentSharing() {
  post("&VeskSDKImpl::_stopContentSharing", this, &VeskSDKImpl::_stopContentSharing);
}

void VeskSDKImpl::chooseDev(_SDKMediaDevType type, const char* deviceId) {
  // Device operations go to the manager without a wrapper task in this class. From the first
  // start-up the manager stays the same object across restarts, so the raw pointer in a waiting
  // task holds until the destructor, which stops the queue before deleting it.
  post("&MediaDeviceManager::chooseDev", _deviceManager.get(), &MediaDeviceManager::chooseDev, type,
       hostText(deviceId));
}

void VeskSDKImpl::requestLayout(const SDKLayoutReq* request) {
  // The entries are copied out of the host's array here, so the request need only live until this
  // call returns. A null array or a count of 0 or less posts an empty list. The request itself is
  // read without a test and must not be null.
  std::vector<SDKLayoutItem> entries;
  if (request->entries != nullptr && request->entryCount > 0) {
    entries.assign(request->entries, request->entries + request->entryCount);
  }
  post("&VeskSDKImpl::_requestLayoutImp", this, &VeskSDKImpl::_requestLayoutImp, request->pageIndex,
       request->maxViewCountPerPage, std::move(entries));
}

void VeskSDKImpl::setVideoProfile(const SDKVideoProfile* profile) {
  // Resolutions go first, then frame rates, each as send before receive. All four are plain
  // int32_t, so a swapped pair would still compile and quietly limit the wrong direction.
  post("&VeskSDKImpl::_setVideoProfile", this, &VeskSDKImpl::_setVideoProfile, profile->maxSendResolution,
       profile->maxRecvResolution, profile->maxSendFrameRate, profile->maxRecvFrameRate);
}

void VeskSDKImpl::startCamera() {
  post("&MediaDeviceManager::startCamera", _deviceManager.get(), &MediaDeviceManager::startCamera);
  // Queued behind the camera task, so the manager has been asked to start before the preview timer
  // begins to look for pictures.
  startLocalPreviewTimer();
}

void VeskSDKImpl::stopCamera() {
  post("&MediaDeviceManager::stopCamera", _deviceManager.get(), &MediaDeviceManager::stopCamera);
  stopLocalPreviewTimer();
}

void VeskSDKImpl::setChairman(const char* callUri) {
  post("&VeskSDKImpl::_setChairman", this, &VeskSDKImpl::_setChairman, hostText(callUri));
}

void VeskSDKImpl::dumpInfo(const char* text) {
  post("&VeskSDKImpl::_dumpInfo", this, &VeskSDKImpl::_dumpInfo, hostText(text));
}

// Returns what the queue answers to the posting, not the manager's own result, which nobody waits
// for. The same holds for stopPlayWavFile, enableListenerTest and setMicVolume.
int32_t VeskSDKImpl::setSpeakerVolume(int32_t level) {
  return post("&MediaDeviceManager::setSpeakerVolume", _deviceManager.get(), &MediaDeviceManager::setSpeakerVolume,
              level);
}

void VeskSDKImpl::startPlayWavFile(const char* filePath, int32_t loopCount) {
  const std::string path = hostText(filePath);
  KZPLAT::log(kSdkTag, 2, "in %s, file=%s", "VeskSDK::VeskSDKImpl::startPlayWavFile", path.c_str());
  post("&MediaDeviceManager::startPlayWavFile", _deviceManager.get(), &MediaDeviceManager::startPlayWavFile, path,
       loopCount);
}

int32_t VeskSDKImpl::stopPlayWavFile() {
  return post("&MediaDeviceManager::stopPlayWavfile", _deviceManager.get(), &MediaDeviceManager::stopPlayWavfile);
}

int32_t VeskSDKImpl::enableListenerTest(bool enable) {
  return post("&MediaDeviceManager::enableListnerTest", _deviceManager.get(), &MediaDeviceManager::enableListnerTest,
              enable);
}

int32_t VeskSDKImpl::setMicVolume(int32_t volume) {
  // The host counts in percent, the manager takes a factor: 50 becomes 0.5 and 100 becomes 1.0.
  // The value is not limited here.
  const float scale = static_cast<float>(volume) / 100.0f;
  KZPLAT::log(kSdkTag, 2, "in %s, value=%.2f", "VeskSDK::VeskSDKImpl::setMicVolume", static_cast<double>(scale));
  return post("&MediaDeviceManager::setMicVolumeScale", _deviceManager.get(), &MediaDeviceManager::setMicVolumeScale,
              scale);
}

// The public pair only posts. _localPreviewTimerId is changed by tasks on the queue, or by
// shutdown once the queue has stopped, and so gets along without a lock.
void VeskSDKImpl::startLocalPreviewTimer() {
  post("&VeskSDKImpl::_startLocalpreviewTimer", this, &VeskSDKImpl::_startLocalpreviewTimer);
}

void VeskSDKImpl::stopLocalPreviewTimer() {
  post("&VeskSDKImpl::_stopLocalPrewviewTimer", this, &VeskSDKImpl::_stopLocalPrewviewTimer);
}

// ---- Host operations: waiting getters -----------------------------------------------------

SDKArray<SDKMonitorInfo>* VeskSDKImpl::getMonitorList() {
  // The task fills a local vector, which is then copied into the calling thread's own record, so
  // the queue never writes to memory the host may be reading. Before the first start-up the host
  // gets an empty list, not null.
  std::vector<SDKMonitorInfo> monitors;
  if (_deviceManager) {
    postAndWait("&MediaDeviceManager::getMonitorList", _deviceManager.get(), &MediaDeviceManager::getMonitorList,
                &monitors);
  }
  SDKArray<SDKMonitorInfo>& list = hostThreadRecords().monitors;
  list.resize(static_cast<uint32_t>(monitors.size()));
  for (uint32_t i = 0; i < list.size(); ++i) list[i] = monitors[i];
  return &list;
}

SDKArray<SDKMediaDevInfo>* VeskSDKImpl::getDevList(_SDKMediaDevType type) {
  std::vector<SDKMediaDevInfo> devices;
  if (_deviceManager) {
    postAndWait("&MediaDeviceManager::getDevList", _deviceManager.get(), &MediaDeviceManager::getDevList, type,
                &devices);
  }
  // The entry is made on the first request for a type. std::map does not move its entries when
  // another is added, so a list handed out for a different type stays where it is.
  SDKArray<SDKMediaDevInfo>& list = hostThreadRecords().devLists[type];
  list.resize(static_cast<uint32_t>(devices.size()));
  for (uint32_t i = 0; i < list.size(); ++i) list[i] = devices[i];
  return &list;
}

SDKArray<SDKAudioMeterInfo>* VeskSDKImpl::getAudioPeakMeters() {
  // Waits with no lock held: "VeskSDk" may itself be waiting for the
  // service thread, which takes _streamsMutex to replace the stream list.
  std::vector<SDKAudioMeterInfo> meters;
  if (_deviceManager) {
    postAndWait("&MediaDeviceManager::getAudioPeakMeters", _deviceManager.get(),
                &MediaDeviceManager::getAudioPeakMeters, &meters);
  }
  KZPLAT::AutoLock lock(&_streamsMutex);
  // A meter is labelled with the call URI of the stream that has the same sourceKey. A meter
  // without such a stream keeps the label it came with. The inner loop does not stop at a match,
  // so several meters may share one stream; if two streams share a key, the later one wins.
  for (uint32_t s = 0; s < _videoStreams.size(); ++s) {
    const SDKVideoStreamInfo& stream = _videoStreams[s];
    for (SDKAudioMeterInfo& meter : meters) {
      if (meter.sourceKey == stream.sourceKey) meter.label = stream.callUri;
    }
  }
  SDKArray<SDKAudioMeterInfo>& list = hostThreadRecords().audioMeters;
  list.resize(static_cast<uint32_t>(meters.size()));
  for (uint32_t i = 0; i < list.size(); ++i) list[i] = meters[i];
  return &list;
}

// ---- Host operations: direct --------------------------------------------------------------

bool VeskSDKImpl::getVideoFrame(const char* sourceId, int32_t renderSourceKey, SDKVideoFrameInfo* frame) {
  // Runs on the caller's thread and past the queue, so fetching a picture does not wait behind a
  // long task such as a REST request.
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, renderSourceKey);
  std::shared_ptr<KZPLAT::Sample> sample;
  // The tests go from left to right, so getData is called only on a source that exists. The last
  // one covers a success that brought no sample.
  if (source == nullptr || frame == nullptr || !source->getData(hostText(sourceId), sample) || !sample) return false;
  const uint32_t size = sample->getUsedSize();
  // The host owns the copy and frees it with free().
  auto* data = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  // At least one byte is requested, because malloc(0) may return null. Null therefore means that
  // memory ran out, while an empty sample still gives the host a block to free and a size of 0.
  if (data == nullptr) return false;
  if (size > 0) std::memcpy(data, sample->getData(), size);
  // The host's record is written only from here on, after the last way to fail, so a false result
  // leaves it untouched.
  frame->data = data;
  frame->size = static_cast<int32_t>(size);
  if (const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam())) {
    frame->width = param->w;
    frame->height = param->h;
    frame->rotation = param->rotation;
    frame->flag = param->captureFlag;
  }
  return true;
}

SDKStatistics* VeskSDKImpl::getStatistics() {
  SDKStatistics& copy = hostThreadRecords().statistics;
  // Callers take turns: the service's answer cache is not made for two
  // threads at once, and the shared record carries the network figures a
  // text leaves out from one call to the next, whichever thread made it.
  // "KZSRV_PROC", which the service waits for, never takes this lock.
  KZPLAT::AutoLock lock(&_statisticsMutex);
  if (_serviceProvider != nullptr) {
    const std::string text = _serviceProvider->getStatisticsInfo();
    KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::getStatistics '%s'", text.c_str());
    readStatistics(text, &_statistics);
  }
  // Copied while the lock is still held. What the host reads afterwards belongs to its own thread
  // and cannot change under it when another thread asks for statistics.
  copy = _statistics;
  return &copy;
}

// The volume and the two peak levels are asked from the manager directly, without the queue, so
// the host can poll them while a task is busy. They are 0 before the first start-up.
int32_t VeskSDKImpl::getSpeakerVolume() { return _deviceManager ? _deviceManager->getSpeakerVolume() : 0; }

int32_t VeskSDKImpl::getSpeakerPeakLevel() { return _deviceManager ? _deviceManager->getSpeakerPeakLevel() : 0; }

int32_t VeskSDKImpl::getMicPeakLevel() { return _deviceManager ? _deviceManager->getMicPeakLevel() : 0; }

// ---- Tasks on "VeskSDk" ------------------------------------------------------------------------

void VeskSDKImpl::_loginZanlorAccount(const std::string& account, const std::string& password) {
  KZPLAT::log(kSdkTag, 2, "in %s", "VeskSDK::VeskSDKImpl::_loginZanlorAccount");
  // Login states: 0 logged in, 1 login running, 2 logout running, 3 logged out. A login while
  // logged in only repeats the state to the host. One that meets a running login is dropped
  // without an answer, since the running one will report its own result.
  if (_loginState == 0) {
    if (_listener != nullptr) _listener->onLoginStateChanged(0, 0, &_loginInfo);
    return;
  }
  if (_loginState == 1) return;
  // Set before the listener is called and the request goes out, so that any login task that
  // follows finds a login in progress.
  _loginState = 1;
  if (_listener != nullptr) _listener->onLoginStateChanged(1, 0, &_loginInfo);
  // Remembered beyond the login: it decides which logout request _logout sends and whether
  // _setChairman does anything.
  _isExternalAccount = false;
  _extUserId.clear();
  if (_restApi) _restApi->sdkLogin(account, password);
}

void VeskSDKImpl::_loginExternalAccount(const std::string& extId, const std::string& externalUserId,
                                        const std::string& displayName) {
  KZPLAT::log(kSdkTag, 2, "in %s", "VeskSDK::VeskSDKImpl::_loginExternalAccount");
  if (_loginState == 0) {
    if (_listener != nullptr) _listener->onLoginStateChanged(0, 0, &_loginInfo);
    return;
  }
  if (_loginState == 1) return;
  _loginState = 1;
  if (_listener != nullptr) _listener->onLoginStateChanged(1, 0, &_loginInfo);
  _isExternalAccount = true;
  // Kept for _setChairman, which passes it on with each request.
  _extUserId = extId;
  // The first of two steps: the answer brings a user name and password, with which
  // onGetExUserIdResponse starts the real login. The display name goes before the external user id
  // here, the other way round than in this method's own parameters.
  if (_restApi) _restApi->getExUserId(extId, displayName, externalUserId);
}

void VeskSDKImpl::_logout() {
  KZPLAT::log(kSdkTag, 2, "in %s, _loginState=%d", "VeskSDK::VeskSDKImpl::_logout", _loginState);
  // What the host's logout aborted has ended by now; the requests from here
  // on (the server's logout among them) go out again.
  if (_restApi) _restApi->resumeTransfers();
  // Nothing is left to end, so the host just hears the present state again, with code 0.
  if (_loginState == 3 || _loginState == 2) {
    if (_listener != nullptr) _listener->onLoginStateChanged(_loginState, 0, &_loginInfo);
    return;
  }
  // The call has to be over first: any call state other than 1 refuses the logout with code 5, and
  // the login state stays as it was.
  if (_callStateInfo.state != 1) {
    if (_listener != nullptr) _listener->onLoginStateChanged(_loginState, 5, &_loginInfo);
    KZPLAT::log(kSdkTag, 0, "in %s, callState=%d", "VeskSDK::VeskSDKImpl::_logout", _callStateInfo.state);
    onError(5);
    return;
  }
  _loginState = 2;
  if (_listener != nullptr) _listener->onLoginStateChanged(2, 0, &_loginInfo);
  WebsocketClient* client = nullptr;
  {
    KZPLAT::AutoLock lock(&_wsMutex);
    // From here on the service finds no connection: onCallMsgSendRequest drops whatever it still
    // wants to send, before the server is told of the logout.
    std::swap(client, _wsClient);
  }
  if (client != nullptr) WebsocketManager::getInstance()->destroyConnection(client);
  if (_restApi) {
    if (_isExternalAccount) {
      _restApi->sdkLogout();
    } else {
      _restApi->logout();
    }
  }
  // Set whatever became of the server request, whose outcome is not looked at. The host is logged
  // out locally even if the server could not be reached.
  _loginState = 3;
  if (_listener != nullptr) _listener->onLoginStateChanged(3, 0, &_loginInfo);
}

void VeskSDKImpl::_getLocalPreviewRender(void** render) {
  *render = _deviceManager ? static_cast<void*>(_deviceManager->getLocalPreviewRender()) : nullptr;
}

void VeskSDKImpl::_makeCall(const std::string& uri, const std::string& password, _SDKCallMode mode,
                            const std::string& displayName) {
  if (_loginState != 0) {
    KZPLAT::log(kSdkTag, 0, "in %s, _loginState=%d", "VeskSDK::VeskSDKImpl::_makeCall", _loginState);
    onError(5);
    return;
  }
  // A call that is being set up (2) or connected (0) is left alone; the host only gets its present
  // state again.
  if (_callStateInfo.state == 0 || _callStateInfo.state == 2) {
    if (_listener != nullptr) _listener->onCallStateChanged(&_callStateInfo);
    return;
  }
  // Announced before the number is looked up, so audio and preview start at once and the host sees
  // the call begin while the REST request still runs.
  _callStateChange(2, 0, "OK", uri);
  // The service has no call yet; startLookedUpCall gives it an index later. Until then -1 keeps
  // hang-up and mute from addressing an earlier call.
  _callIndex = -1;
  // A number with a country prefix ("+86-...") is looked up without its
  // first four characters; one shorter than that has nothing left.
  std::string number = uri;
  if (!uri.empty() && uri[0] == '+' && uri.find('-') != std::string::npos) {
    // "+86-1001" becomes "1001", while "+1001" has no dash and is sent whole.
    number = uri.size() > 4 ? uri.substr(4) : std::string();
  }
  // The call goes on in onGetCallUriResponse once the look-up has succeeded.
  if (_restApi) _restApi->getCallUrlInfo(number, password, mode, displayName);
}

void VeskSDKImpl::_hangup() {
  KZPLAT::log(kSdkTag, 2, "in %s, _callIndex=%d", "VeskSDK::VeskSDKImpl::_hangup", _callIndex);
  // -1 means the service has no call to end. The call state is not changed here; it follows when
  // the service reports the end through onCallStateUpdated.
  if (_callIndex == -1 || _serviceProvider == nullptr) return;
  _serviceProvider->endCall(_callIndex, "STATE:200");
}

// Refuses the call on offer, never the one in progress.
void VeskSDKImpl::_rejectCall() {
  KZPLAT::log(kSdkTag, 2, "in %s, _invitationIndex=%d", "VeskSDK::VeskSDKImpl::_rejectCall", _invitationIndex);
  if (_invitationIndex == -1 || _serviceProvider == nullptr) return;
  _serviceProvider->endCall(_invitationIndex, "STATE:200");
}

// Answers the call on offer; it becomes the current call once the service
// reports it connected.
void VeskSDKImpl::_acceptCall() {
  if (_invitationIndex == -1 || _serviceProvider == nullptr) return;
  KZPLAT::GenericMap params;
  params.setInteger("call_index", _invitationIndex);
  params.setInteger("call_mode", _invitation.callMode);
  // For an offered call the far party is the caller, so the caller's address, stored with the
  // offer, goes under this key.
  params.setString("callee_uri", _invitation.callerUri.c_str());
  params.setBoolean("replace", false);
  _serviceProvider->acceptCall(params);
}

void VeskSDKImpl::_setVideoMute(bool mute) {
  if (_callIndex == -1 || _serviceProvider == nullptr) return;
  // Type 0 selects the video; _setMicMute passes 2 for the microphone.
  _serviceProvider->mute(_callIndex, static_cast<KZSERVICE::MediaType>(0), mute, KZSERVICE::MuteReason_ByUser);
}

void VeskSDKImpl::_setMicMute(bool mute) {
  if (_callIndex == -1 || _serviceProvider == nullptr) return;
  _serviceProvider->mute(_callIndex, static_cast<KZSERVICE::MediaType>(2), mute, KZSERVICE::MuteReason_ByUser);
  // Reached only after the mute was handed to the service. Without a call the method has returned
  // above, and the host hears nothing.
  if (_listener != nullptr) _listener->onMicMuteChanged(mute);
}

void VeskSDKImpl::setAudioEnhancement(uint32_t aecMode, uint32_t featureMask, int32_t echoSuppressLevel) {
  {
    // The host's thread writes these while the queue or startup may be reading them. The three
    // change together under the lock, so _applyAudioEnhancement never sees a mix of old and new
    // values.
    KZPLAT::AutoLock lock(&_audioEnhancementMutex);
    _audioEnhancement.aecMode = aecMode;
    _audioEnhancement.featureMask = featureMask;
    _audioEnhancement.echoSuppressLevel = echoSuppressLevel;
  }
  // Before start-up the queue refuses the task; start-up applies them.
  post("&VeskSDKImpl::_applyAudioEnhancement", this, &VeskSDKImpl::_applyAudioEnhancement);
}

void VeskSDKImpl::_applyAudioEnhancement() {
  if (_serviceProvider == nullptr) return;
  AudioEnhancementSettings settings;
  {
    KZPLAT::AutoLock lock(&_audioEnhancementMutex);
    // Copied out so that the service calls below run without the lock, and a host that sets new
    // values meanwhile does not wait for them.
    settings = _audioEnhancement;
  }
  KZPLAT::log(kSdkTag, 2, "audio enhancement: aecMode=%u, features=0x%x, echoSuppressLevel=%d", settings.aecMode,
              settings.featureMask, static_cast<int>(settings.echoSuppressLevel));
  // The level first: the features reset a running enhancement, which then
  // reads the level too.
  KZPLAT::GenericMap level;
  level.setInteger("echoSuppressLevel", settings.echoSuppressLevel);
  _serviceProvider->setNConsoleAudioConfig(KZPLAT::genericMapToJson(level));
  _serviceProvider->setAudioFeatures(settings.aecMode, settings.featureMask, 0);
}

void VeskSDKImpl::_setAudioPeakMeterEnabled(bool enable) {
  if (_serviceProvider != nullptr) _serviceProvider->setAudioPeakMeterEnabled(enable);
}

void VeskSDKImpl::_startContentSharing(bool enable) {
  // Without a call nothing can be shared. The host is told 4, the same number an unknown service
  // state gives in onDualStreamStateChanged.
  if (_callIndex == -1) {
    _contentState = 4;
    if (_listener != nullptr) _listener->onContentStateChanged(4);
    return;
  }
  if (_contentState == 1) {
    if (_listener != nullptr) _listener->onContentStateChanged(1);
    return;
  }
  // Capture is started here and again when the service reports the stream as running, so
  // startContentCapture has to bear being called while it already captures.
  if (_deviceManager) _deviceManager->startContentCapture();
  if (_serviceProvider != nullptr) {
    // enable does not switch sharing on or off: both values start it, true in mode 3 and false in
    // mode 2.
    _serviceProvider->dualStreamStart(_callIndex, static_cast<KZSERVICE::DualStreamMode>(enable ? 3 : 2),
                                      static_cast<KZSERVICE::DualStreamType>(0), false);
  }
}

void VeskSDKImpl::_stopContentSharing() {
  if (_callIndex == -1) {
    _contentState = 0;
    if (_listener != nullptr) _listener->onContentStateChanged(0);
    return;
  }
  // Only a share that runs (1) is stopped. In any other state the host just hears that state
  // again.
  if (_contentState != 1) {
    if (_listener != nullptr) _listener->onContentStateChanged(_contentState);
    return;
  }
  if (_serviceProvider != nullptr) {
    _serviceProvider->dualStreamStop(_callIndex, static_cast<KZSERVICE::DualStreamMode>(2),
                                     static_cast<KZSERVICE::DualStreamType>(0));
  }
  KZPLAT::log(kSdkTag, 2, "Enter %s", "VeskSDK::MediaDeviceManager::stopContentCapture");
  // _contentState is not changed here. It follows from the service's report in
  // onDualStreamStateChanged, which stops the capture once more.
  if (_deviceManager) _deviceManager->stopContentCapture();
}

void VeskSDKImpl::_requestLayoutImp(int32_t pageIndex, int32_t maxViewCountPerPage,
                                    const std::vector<SDKLayoutItem>& entries) {
  KZPLAT::log(kSdkTag, 2, "in %s, pageIndex=%d, maxPerPage=%d, listSize=%d", "VeskSDK::VeskSDKImpl::_requestLayoutImp",
              pageIndex, maxViewCountPerPage, static_cast<int>(entries.size()));
  KZSERVICE::UILayoutReq request;
  request.layoutMode = 0;
  request.pageIndex = pageIndex;
  request.maxViewCountPerPage = maxViewCountPerPage;
  request.commonReq.reqList.reserve(entries.size());
  for (const SDKLayoutItem& item : entries) {
    KZSERVICE::UICommonReqElement element;
    // sid is either 0 or 1 here: any flag other than 0 counts as 1.
    element.sid = item.flag != 0 ? 1 : 0;
    element.callUri = item.id.c_str();
    element.uiSubViewInfo.resolution = item.first;
    element.uiSubViewInfo.quality = item.second;
    request.commonReq.reqList.push_back(std::move(element));
  }
  if (_serviceProvider != nullptr) _serviceProvider->requestLayout(std::move(request));
}

void VeskSDKImpl::_setVideoProfile(int32_t maxSendResolution, int32_t maxRecvResolution, int32_t maxSendFrameRate,
                                   int32_t maxRecvFrameRate) {
  KZPLAT::GenericMap settings;
  // The host's indexes are turned into the service's texts: 3, 4, 4 and 5 become "1280_720",
  // "1920_1080", "30.00" and "60.00". Tx keys take the send values, Rx keys the receive values.
  settings.setString("maxResolutionTx", profileResolution(maxSendResolution));
  settings.setString("maxResolutionRx", profileResolution(maxRecvResolution));
  settings.setString("maxFrameRateTx", profileFrameRate(maxSendFrameRate));
  settings.setString("maxFrameRateRx", profileFrameRate(maxRecvFrameRate));
  const std::string json = KZPLAT::genericMapToJson(settings);
  KZPLAT::log(kSdkTag, 2, "update kzservice settings : %s", json.c_str());
  if (_serviceProvider != nullptr) _serviceProvider->applySettings(json);
}

void VeskSDKImpl::_setChairman(const std::string& callUri) {
  // _extUserId is filled only by an external login, and the request needs it.
  if (!_isExternalAccount) {
    KZPLAT::log(kSdkTag, 1, "VeskSDKImpl::setChairMain, KZ account, ignore it");
    return;
  }
  if (_callStateInfo.state != 0) {
    KZPLAT::log(kSdkTag, 1, "VeskSDKImpl::setChairMain, not in call, ignore it");
    return;
  }
  // The number in the call state is the one _handleCallStateUpdated stored when the call
  // connected, which is why state 0 is required above.
  if (_restApi) _restApi->setChairman(_extUserId, callUri, _callStateInfo.number.c_str());
}

// The host's text is the line itself, never a format.
void VeskSDKImpl::_dumpInfo(const std::string& text) { KZPLAT::log("VeskAPP", 2, "%s", text.c_str()); }

void VeskSDKImpl::_startLocalpreviewTimer() {
  // 0 stands for no timer. startCamera and the start of a call may both ask for one, and the
  // second request keeps the timer that runs instead of losing its id.
  if (_localPreviewTimerId != 0) return;
  // A tick every 33 ms gives the host about 30 preview pictures a second.
  _localPreviewTimerId = _workQueue.postTimer("&VeskSDKImpl::_localpreviewTimerExpire", 33, true, this,
                                              &VeskSDKImpl::_localpreviewTimerExpire);
}

void VeskSDKImpl::_stopLocalPrewviewTimer() {
  // Also called at the end of each call and by shutdown, often with no timer running; it then does
  // nothing.
  if (_localPreviewTimerId == 0) return;
  _workQueue.cancelTimer(_localPreviewTimerId);
  _localPreviewTimerId = 0;
}

void VeskSDKImpl::_localpreviewTimerExpire() {
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, 0);
  std::shared_ptr<KZPLAT::Sample> sample;
  // A tick that finds no source or no picture passes silently; the next one tries again.
  if (source == nullptr || !source->getData(kLocalPreviewSourceId, sample) || !sample) return;
  SDKVideoFrameInfo frame = frameInfoOf(*sample);
  if (_listener != nullptr) _listener->onVideoFrame(kLocalPreviewSourceId, &frame);
}

// ---- Server-channel results (REST answers on "VeskSDk") ---------------------------------------

void VeskSDKImpl::onGetExUserIdResponse(int32_t code, RestExUserIdResponse response) {
  if (code != 0) {
    // The login has ended: a later login call must not be taken for one
    // that still runs.
    _loginState = 3;
    if (_listener != nullptr) _listener->onLoginStateChanged(3, code, &_loginInfo);
    return;
  }
  // The second step of an external login. The state has stayed 1 since the first, so another login
  // task is still turned away in between.
  if (_restApi) _restApi->sdkLogin(response.extId, response.userName, response.password);
}

void VeskSDKImpl::onLoginResponse(int32_t code, RestLoginResponse response) {
  KZPLAT::log(kSdkTag, 2, "in %s, retCode=%d", "VeskSDK::VeskSDKImpl::onLoginResponse", code);
  if (code != 0) {
    _loginState = 3;
  } else {
    // Filled before the state changes and the listener is called, because the listener is handed a
    // pointer to this very record. A failed login leaves the earlier values in it.
    _loginInfo.callUri = response.callUri.c_str();
    _loginInfo.displayName = response.displayName.c_str();
    _loginInfo.userProfileId = response.userProfileId;
    _loginInfo.userDeviceId = response.userDeviceId;
    KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onLoginResponse success, callUri=%s, dn=%s, devId=%ld",
                response.callUri.c_str(), response.displayName.c_str(), static_cast<long>(response.userDeviceId));
    _loginState = 0;
  }
  if (_listener != nullptr) _listener->onLoginStateChanged(_loginState, code, &_loginInfo);
}

void VeskSDKImpl::onServerConfigResponse(RestServerConfigResponse response) {
  // The configuration is not taken from the argument: _reconnectWebsocket reads it from the REST
  // client. Being posted, it runs after the REST task that brought the answer has ended, and it
  // opens a connection only if the login state is 0 by then.
  post("&VeskSDKImpl::_reconnectWebsocket", this, &VeskSDKImpl::_reconnectWebsocket);
}

void VeskSDKImpl::onUserConfigChanged(RestUserConfig config) {
  KZPLAT::log(kSdkTag, 2, "in %s, enableFaceDetect=%d, enableBulkRoster=%d",
              "VeskSDK::VeskSDKImpl::onUserConfigChanged", config.enableFaceDetect ? 1 : 0,
              config.enableBulkRoster ? 1 : 0);
  // Only the media settings go on to the service. The two flags are logged and have no other
  // effect here.
  if (config.mediaConfig.empty() || _serviceProvider == nullptr) return;
  // The service unescapes and loads the nested text itself.
  KZPLAT::GenericMap settings;
  settings.setString("mediaConfig", config.mediaConfig);
  const std::string json = KZPLAT::genericMapToJson(settings);
  KZPLAT::log(kSdkTag, 2, "update kzservice settings : %s", json.c_str());
  _serviceProvider->applySettings(json);
}

void VeskSDKImpl::onGetCallUriResponse(int32_t code, RestGetCallUriResponse response) {
  KZPLAT::log(kSdkTag, 2, "in %s, retCode=%d", "VeskSDK::VeskSDKImpl::onGetCallUriResponse", code);
  if (response.enablePwd) {
    // The call does not start yet: onValidateCalleePasswordResponse starts it once the server has
    // accepted the password.
    if (_restApi) _restApi->validateCalleePassword(response);
    return;
  }
  startLookedUpCall(response, false);
}

void VeskSDKImpl::onValidateCalleePasswordResponse(int32_t code, RestGetCallUriResponse response) {
  startLookedUpCall(response, true);
}

void VeskSDKImpl::startLookedUpCall(const RestGetCallUriResponse& response, bool withPassword) {
  if (_serviceProvider == nullptr) return;
  // Taken before startCall, so that the service's reports about the new call match _callIndex when
  // their tasks run.
  _callIndex = _serviceProvider->generateCallIndex();
  KZPLAT::GenericMap params;
  params.setInteger("call_index", _callIndex);
  params.setInteger("call_mode", response.callMode);
  params.setString("callee_uri", response.callUrl);
  params.setString("append", "");
  params.setString("local_type", "");
  params.setString("live_id", "");
  // For a call without a password the key is left out altogether, not sent empty.
  if (withPassword) params.setString("password", response.password);
  _serviceProvider->startCall(params);
}

void VeskSDKImpl::onError(int32_t error) {
  KZPLAT::log(kSdkTag, 0, "in %s, code=%d", "VeskSDK::VeskSDKImpl::onError", error);
  // The host hears of the error first and of the call state it leads to after that.
  if (_listener != nullptr) _listener->onError(error);
  // Errors 5, 6 and 7 also set the call state to 1. Without this, a call that _makeCall announced
  // as state 2 would stay there after a refused password or number. Other errors leave the call
  // state alone.
  switch (error) {
    case 5:
      _callStateChange(1, 5, "WrongStateMachine", "");
      break;
    case 6:
      _callStateChange(1, 6, "InvalidConfPasswd", "");
      break;
    case 7:
      _callStateChange(1, 7, "InvalidConfNumber", "");
      break;
    default:
      break;
  }
}

// ---- The websocket's life ------------------------------------------------------------------------

void VeskSDKImpl::_reconnectWebsocket() {
  KZPLAT::log(kSdkTag, 2, "in %s, _loginState=%d", "VeskSDK::VeskSDKImpl::_reconnectWebsocket", _loginState);
  WebsocketClient* old = nullptr;
  {
    KZPLAT::AutoLock lock(&_wsMutex);
    // The old connection goes even if the tests below then stop the method. A retry timer that
    // fires after a logout therefore opens nothing.
    std::swap(old, _wsClient);
  }
  if (old != nullptr) WebsocketManager::getInstance()->destroyConnection(old);
  if (_loginState != 0 || !_restApi || _serviceProvider == nullptr) return;

  const std::string sigVersion = _serviceProvider->getSigVersion();
  // Used as the server configuration gave it: nothing is escaped.
  const std::string url = _restApi->getServerConfig().accessServer + "/en/websocket/message?securityKey=" +
                          _restApi->getLoginResponse().securityKey + "&sigver=" + sigVersion + "&start=true";
  // Waits for the websocket queue, which never waits for this one: its
  // events come here as posts.
  WebsocketClient* client = WebsocketManager::getInstance()->createConnection(url, this);
  {
    KZPLAT::AutoLock lock(&_wsMutex);
    // Stored before the test for null, so a failed attempt leaves no connection, and
    // onCallMsgSendRequest drops messages until a later attempt succeeds.
    _wsClient = client;
  }
  if (client == nullptr) {
    // Each failure arranges the next attempt a second later. The chain ends when one succeeds, or
    // when a logout or shutdown has changed the login state.
    _workQueue.postTimer("&VeskSDKImpl::_reconnectWebsocket", 1000, false, this, &VeskSDKImpl::_reconnectWebsocket);
  }
}

void VeskSDKImpl::onWsMessage(int32_t kind, const char* payload, int32_t length) {
  KZPLAT::log(kSdkTag, 2, "%s, receive msg type(%d) : %d", "VeskSDK::VeskSDKImpl::onWsMessage", kind, length);
  // Only frames the service takes are copied and queued.
  if (kind != 1 && kind != 225) return;
  if (payload == nullptr || length <= 0) return;
  // Copied with an explicit length, so NUL bytes inside a binary frame survive, and the copy
  // outlives the websocket's buffer. Websocket events go to the queue directly, and the post and
  // task observers do not see them.
  _workQueue.post("&VeskSDKImpl::_onWsMessage", true, this, &VeskSDKImpl::_onWsMessage, kind,
                  std::string(payload, static_cast<size_t>(length)));
}

void VeskSDKImpl::_onWsMessage(int32_t kind, const std::string& bytes) {
  if ((kind != 1 && kind != 225) || _serviceProvider == nullptr) return;
  _serviceProvider->notifyCallMsgReceived(reinterpret_cast<const uint8_t*>(bytes.data()),
                                          static_cast<int32_t>(bytes.size()), false);
}

void VeskSDKImpl::onWsClose(bool retry) {
  KZPLAT::log(kSdkTag, 2, "in %s, retry=%d", "VeskSDK::VeskSDKImpl::onWsClose", retry ? 1 : 0);
  _workQueue.post("&VeskSDKImpl::_onWsClose", true, this, &VeskSDKImpl::_onWsClose, retry);
}

void VeskSDKImpl::_onWsClose(bool retry) {
  if (_serviceProvider != nullptr) {
    // The empty address tells the service that the channel is gone; _onWsConnect later gives it
    // the new local address.
    _serviceProvider->networkStateChanged("", static_cast<KZSERVICE::NetWorkType>(6), "");
  }
  // A connection is reopened only while logged in. After a logout this task finds another login
  // state and lets the connection rest, even if the close asked for a retry.
  if (retry && _loginState == 0) {
    _workQueue.postTimer("&VeskSDKImpl::_reconnectWebsocket", 1000, false, this, &VeskSDKImpl::_reconnectWebsocket);
  }
  if (_listener != nullptr) _listener->onWebsocketStateChanged(0);
}

void VeskSDKImpl::onWsError(int32_t code) {
  KZPLAT::log(kSdkTag, 2, "%s, code : %d", "VeskSDK::VeskSDKImpl::onWsError", code);
  // Queued like the open before it and the close after it, so that the
  // host hears the three in the order they happened.
  if (code == 4000 || code == 4001 || code == 4003) {
    // Other codes are written to the log and go no further.
    _workQueue.post("&VeskSDKImpl::_onWsError", true, this, &VeskSDKImpl::_onWsError, code);
  }
}

void VeskSDKImpl::_onWsError(int32_t code) {
  if (_listener != nullptr) _listener->onWebsocketError(code);
}

void VeskSDKImpl::onWsConnect(const std::string& localAddress) {
  KZPLAT::log(kSdkTag, 2, "in %s, localIp=%s", "VeskSDK::VeskSDKImpl::onWsConnect", localAddress.c_str());
  _workQueue.post("&VeskSDKImpl::_onWsConnect", true, this, &VeskSDKImpl::_onWsConnect, localAddress);
}

void VeskSDKImpl::_onWsConnect(const std::string& localAddress) {
  if (_serviceProvider != nullptr) {
    // The service gets the address first and its settings next, and the host is told last. A host
    // that acts on the open connection thus finds the service already set up.
    _serviceProvider->networkStateChanged(localAddress, static_cast<KZSERVICE::NetWorkType>(6), "");
  }
  _updateServiceSettings();
  if (_listener != nullptr) _listener->onWebsocketStateChanged(1);
}

void VeskSDKImpl::_updateServiceSettings() {
  if (!_restApi || _serviceProvider == nullptr) return;
  // The identity comes from the latest login, so the service follows a change of account when the
  // next connection opens.
  const RestLoginResponse login = _restApi->getLoginResponse();
  KZPLAT::GenericMap settings;
  settings.setString("uri", login.callUri);
  settings.setString("userId", KZPLAT::int64ToString(login.userProfileId));
  settings.setString("displayName", login.displayName);
  settings.setInteger("maxRecvVideo", 16);
  settings.setString("maxResolutionTx", "1280_720");
  settings.setString("maxFrameRateTx", "30.0");
  settings.setString("maxResolutionRx", "1280_720");
  settings.setString("maxFrameRateRx", "30.0");
  // Asks for the participants as bulk changes, which come in through onBulkRosterChanged, rather
  // than as whole lists.
  settings.setBoolean("uiNeedRoster", false);
  settings.setBoolean("uiNeedBulkRoster", true);
  settings.setBoolean("enablePreLayout", true);
  settings.setBoolean("pushVideoToRender", true);
  const std::string json = KZPLAT::genericMapToJson(settings);
  KZPLAT::log(kSdkTag, 2, "update kzservice settings : %s", json.c_str());
  _serviceProvider->applySettings(json);
}

// ---- Call state ------------------------------------------------------------------------------------

void VeskSDKImpl::_callStateChange(int32_t state, int32_t code, const std::string& reason,
                                   const std::string& number) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::_callStateChange, state=%d, err=%d, reason=%s, number=%s", state, code,
              reason.c_str(), number.c_str());
  // Call states: 0 connected, 1 no call, 2 being set up. Apart from shutdown, changes of the call
  // state all pass through here, on the queue: first the record, then the devices, then the
  // listener, which therefore finds the devices already switched.
  _callStateInfo.state = state;
  _callStateInfo.code = code;
  _callStateInfo.reason = reason.c_str();
  _callStateInfo.number = number.c_str();
  // The copy for other threads: logout reads it on the host's thread and onVideoSourceReleased on
  // the service's. _callStateInfo itself is left to the queue.
  _hostCallState = state;
  // Only 2 and 1 switch audio and preview. State 0 leaves them as they are, so what was started
  // for a call goes on when it connects.
  if (state == 2) {
    if (_deviceManager) {
      _deviceManager->startAudioCapture();
      _deviceManager->startAudioRender();
    }
    // Already on "VeskSDk": the timer task runs here and now.
    _startLocalpreviewTimer();
  } else if (state == 1) {
    if (_deviceManager) {
      _deviceManager->stopAudioCapture();
      _deviceManager->stopAudioRender();
    }
    _stopLocalPrewviewTimer();
  }
  if (_listener != nullptr) _listener->onCallStateChanged(&_callStateInfo);
}

void VeskSDKImpl::onCallException(int32_t callIndex, const std::string& exception, int32_t value) {
  KZPLAT::log(kSdkTag, 0, "VeskSDKImpl::onCallException, callIndex=%d, exception=%s", callIndex, exception.c_str());
  post("&VeskSDKImpl::_handleCallException", this, &VeskSDKImpl::_handleCallException, callIndex, exception);
}

void VeskSDKImpl::_handleCallException(int32_t callIndex, const std::string& exception) {
  // A failure of the current call is reported to the host with code 8. One that hits an offer made
  // during another call only drops the offer, and an index that matches neither is ignored.
  if (callIndex == _callIndex) {
    _callStateChange(1, 8, exception, "");
  } else if (callIndex == _invitationIndex) {
    _invitationIndex = -1;
  }
}

void VeskSDKImpl::onCallStateUpdated(int32_t callIndex, int32_t callState, const std::string& reason,
                                     const std::string& meetingId, const std::string& remoteUri,
                                     const std::string& vc, const std::string& commonText) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onCallStateUpdated, callIndex=%d, callState=%d, reason=%s", callIndex,
              callState, reason.c_str());
  // Only the reason and vc travel on; _handleCallStateUpdated takes the latter as the conference
  // number.
  post("&VeskSDKImpl::_handleCallStateUpdated", this, &VeskSDKImpl::_handleCallStateUpdated, callIndex, callState,
       reason, vc);
}

void VeskSDKImpl::_handleCallStateUpdated(int32_t callIndex, int32_t callState, const std::string& reason,
                                          const std::string& number) {
  // Both can be true at once: an offer that arrives while no call runs is given both indexes by
  // _handleCallInvitation.
  const bool current = callIndex == _callIndex;
  const bool offered = _invitationIndex != -1 && callIndex == _invitationIndex;
  if (!current && !offered) return;
  // Of the service's states only 4 (connected) and 5 (ended) have an effect; others are passed
  // over.
  if (callState == 4) {
    if (offered) {
      // An answered offer becomes the current call here and takes the place of any earlier index,
      // so later reports about the earlier call match nothing and are ignored.
      _callIndex = callIndex;
      _invitationIndex = -1;
    }
    // Kept for the conference page, whose URL _handleConfMgmtStateChanged builds.
    _conferenceNo = number;
    _callStateChange(0, 0, "OK", number);
  } else if (callState == 5) {
    if (offered) _invitationIndex = -1;
    // An offered call that ends while another call runs leaves the host's
    // call alone.
    if (!current) return;
    _conferenceNo.clear();
    _callIndex = -1;
    // The reason is the service's own text. Code 0 marks an ordinary end, unlike 5 to 8, which
    // stand for errors.
    _callStateChange(1, 0, reason, "");
  }
}

void VeskSDKImpl::onCallInvitation(int32_t index, const KZSERVICE::CallInfo& info) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onCallInvitation, index=%d, name=%s, uri=%s, number=%s", index,
              info.remoteName.c_str(), info.remoteUri.c_str(), info.remoteNumber.c_str());
  post("&VeskSDKImpl::_handleCallInvitation", this, &VeskSDKImpl::_handleCallInvitation, index, info.callMode,
       info.remoteUri, info.remoteName, info.remoteNumber, info.remoteType);
}

void VeskSDKImpl::_handleCallInvitation(int32_t index, int32_t callMode, const std::string& uri,
                                        const std::string& name, const std::string& number,
                                        const std::string& remoteType) {
  // The offer is kept apart from a call in progress, which goes on until
  // the offer is answered and connects.
  _invitationIndex = index;
  // With no call running, the offer also counts as the current call: _hangup can end it, and its
  // end is reported to the host. An offer during a call gets only the invitation index.
  if (_callIndex == -1) _callIndex = index;
  // Kept after the listener has returned, because _acceptCall reads the call mode and the caller's
  // address from here. A newer offer overwrites an older one.
  _invitation.callMode = callMode;
  _invitation.callerUri = uri.c_str();
  _invitation.callerName = name.c_str();
  _invitation.callerNumber = number.c_str();
  _invitation.callerType = remoteType.c_str();
  if (_listener != nullptr) _listener->onCallInvitation(&_invitation);
}

// ---- Service events passed on at once ------------------------------------------------------

void VeskSDKImpl::onCallMsgSendRequest(const uint8_t* data, const int32_t& length, int32_t context, bool isSurv) {
  // Held across sendMessage as well. Logout, reconnect and shutdown take the client out under this
  // lock before destroying it, so it cannot vanish in the middle of a send.
  KZPLAT::AutoLock lock(&_wsMutex);
  KZPLAT::log(kSdkTag, 2, "in %s, data length=%d, isSurv=%d, websocket=%p",
              "VeskSDK::VeskSDKImpl::onCallMsgSendRequest", length, isSurv ? 1 : 0, static_cast<void*>(_wsClient));
  // A message that cannot go out now is dropped and not kept for the next connection. Messages
  // marked isSurv never go over this websocket.
  if (isSurv || _wsClient == nullptr || data == nullptr || length <= 0) return;
  _wsClient->sendMessage(reinterpret_cast<const char*>(data), length);
}

void VeskSDKImpl::onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                                         const KZSERVICE::ConfMgmtState& state) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onConfMgmtStateChanged, callIndex=%d, operation=%s, chirman=%s", callIndex,
              operation.c_str(), state.chairmanUri.c_str());
  // The page carries the conference number, which the call-state reports
  // queued before this one set on "VeskSDk": it is built there after them.
  post("&VeskSDKImpl::_handleConfMgmtStateChanged", this, &VeskSDKImpl::_handleConfMgmtStateChanged, operation,
       state.isMuteSpeaker, state.chairmanUri, state.dmute, state.drec, state.dcontent);
}

void VeskSDKImpl::_handleConfMgmtStateChanged(const std::string& operation, const std::string& muteSpeaker,
                                              const std::string& chairmanUri, bool dmute, bool drec, bool dcontent) {
  SDKConfMgmtInfo info;
  info.operation = operation.c_str();
  info.muteSpeaker = muteSpeaker.c_str();
  info.chairmanUri = chairmanUri.c_str();
  info.dmute = dmute ? 1 : 0;
  info.drec = drec ? 1 : 0;
  info.dcontent = dcontent ? 1 : 0;
  std::string url;
  // Without a REST client the URL stays empty, but the host still gets the operation and the
  // flags.
  if (_restApi) {
    // With the number 900 the query begins "?conferenceNo=900&securityKey=". The values are joined
    // as they are, without escaping.
    url = _restApi->getServerConfig().conferenceControlUrl + "?conferenceNo=" + _conferenceNo +
          "&securityKey=" + _restApi->getLoginResponse().securityKey +
          "&locale=zh-CN&platform=pc&version=" + kSdkVersion;
  }
  info.url = url.c_str();
  // The record lives on this stack only until the call returns, so a listener has to copy what it
  // wants to keep.
  if (_listener != nullptr) _listener->onConfMgmtPage(&info);
}

void VeskSDKImpl::onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason,
                                           int32_t type) {
  KZPLAT::log(kSdkTag, 2, "Enter %s", "VeskSDK::VeskSDKImpl::onDualStreamStateChanged");
  // The service's numbers are not the host's: 1 and 2 change places, and so do 3 and 4, while 0
  // stays and an unknown state becomes 4. Capture starts when the service reports 2 and stops at 0
  // and 3; the other states leave it alone.
  int32_t contentState = 4;
  switch (state) {
    case 0:
      if (_deviceManager) _deviceManager->stopContentCapture();
      contentState = 0;
      break;
    case 1:
      contentState = 2;
      break;
    case 2:
      if (_deviceManager) _deviceManager->startContentCapture();
      contentState = 1;
      break;
    case 3:
      if (_deviceManager) _deviceManager->stopContentCapture();
      contentState = 4;
      break;
    case 4:
      contentState = 3;
      break;
    default:
      contentState = 4;
      break;
  }
  _contentState = contentState;
  if (_listener != nullptr) _listener->onContentStateChanged(contentState);
}

void VeskSDKImpl::onDualStreamStateChanged(int32_t first, int32_t state, int32_t third, int32_t fourth,
                                           int32_t fifth) {
  // This form of the event carries no reason text, so an empty one is passed. The fourth number is
  // not used.
  onDualStreamStateChanged(first, state, third, std::string(), fifth);
}

void VeskSDKImpl::onVideoSourceRequested(const std::string& sourceId, int32_t datasourceKey, int32_t width,
                                         int32_t height, float frameRate) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onVideoSourceRequested, sourceId=%s, datasourceKey=%d, width=%d, height=%d",
              sourceId.c_str(), datasourceKey, width, height);
  if (_deviceManager) {
    // While a call uses the camera it feeds the call's source, not the preview.
    if (datasourceKey == 0) _deviceManager->releaseVideoCapture(kLocalPreviewSourceId, 0);
    _deviceManager->requestVideoCapture(sourceId, datasourceKey, width, height, frameRate);
  }
  KZPLAT::log(kSdkTag, 2, "Exit %s", "VeskSDK::VeskSDKImpl::onVideoSourceRequested");
}

void VeskSDKImpl::onVideoSourceReleased(const std::string& sourceId, int32_t datasourceKey) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onVideoSourceReleased, sourceId=%s, datasourceKey=%d", sourceId.c_str(),
              datasourceKey);
  if (!_deviceManager) return;
  _deviceManager->releaseVideoCapture(sourceId, datasourceKey);
  // Read once, so that both comparisons see the same value although a task on the queue may change
  // it meanwhile.
  const int32_t callState = _hostCallState;
  // The counterpart of onVideoSourceRequested: the preview that gave way to the call gets its
  // source back while a call is being set up (2) or connected (0). With no call, nothing is
  // requested.
  if (datasourceKey == 0 && (callState == 2 || callState == 0)) {
    _deviceManager->requestVideoCapture(kLocalPreviewSourceId, 0, 1280, 720, 30.0f);
  }
}

void VeskSDKImpl::onAudioSourceRequested(const std::string& sourceId, int32_t datasourceKey) {
  // The audio requests and releases go straight to the manager. On the first start-up the service
  // is created before the manager, so an event may arrive while there is none; the null test
  // covers that.
  if (_deviceManager) _deviceManager->requestAudioCapture(sourceId, datasourceKey);
}

void VeskSDKImpl::onAudioSourceReleased(const std::string& sourceId, int32_t datasourceKey) {
  if (_deviceManager) _deviceManager->releaseAudioCapture(sourceId, datasourceKey);
}

void VeskSDKImpl::onAudioSinkRequested(const std::string& sinkId, int32_t datasourceKey) {
  if (_deviceManager) _deviceManager->requestAudioRender(sinkId, datasourceKey);
}

void VeskSDKImpl::onAudioSinkReleased(const std::string& sinkId, int32_t datasourceKey) {
  if (_deviceManager) _deviceManager->releaseAudioRender(sinkId, datasourceKey);
}

void VeskSDKImpl::onHowlingDetected(bool detected) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onHowlingDetected, detected=%d", detected ? 1 : 0);
  if (_listener != nullptr) _listener->onHowlingDetected(detected);
}

void VeskSDKImpl::onVideoStatusChange(uint32_t status) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onVideoStatusChange status=%u", status);
  // 1 to 5 pass unchanged and everything else becomes 0: 3 stays 3, while 6 gives 0.
  if (_listener != nullptr) _listener->onVideoStatusChanged(status >= 1 && status <= 5 ? static_cast<int32_t>(status) : 0);
}

void VeskSDKImpl::onNetworkIndicatorLevel(uint32_t level) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onNetworkIndicatorLevel level=%u", level);
  if (_listener != nullptr) _listener->onNetworkIndicatorLevel(level);
}

void VeskSDKImpl::onMicOutEnergyReport(int32_t energy) {
  if (_listener != nullptr) _listener->onMicEnergyReport(static_cast<uint32_t>(energy));
}

void VeskSDKImpl::onVideoFrameReady(std::string sourceId, int32_t sourceKey,
                                    const std::shared_ptr<KZPLAT::Sample>& sample, uint32_t width, uint32_t height,
                                    uint64_t ptsMs, int32_t format) {
  // Tested before any work, since this runs for each picture; without a listener the picture is
  // simply dropped.
  if (!sample || _listener == nullptr) return;
  // The size, time and format arguments are not used. The host's geometry comes from the sample's
  // own parameters.
  SDKVideoFrameInfo frame = frameInfoOf(*sample);
  _listener->onVideoFrame(sourceId.c_str(), &frame);
}

void VeskSDKImpl::onRosterChanged(const KZSERVICE::RosterInfo& roster) {
  SDKRosterInfo info;
  info.num = roster.participantsNum;
  // Type 0 goes with a whole list: everyone is placed in added, and changed and deleted stay
  // empty.
  info.type = 0;
  info.added.resize(static_cast<uint32_t>(roster.contentElements.size() + roster.peopleElements.size()));
  uint32_t i = 0;
  // One running index fills the array across both groups, content first. With 2 content and 3
  // people entries, the former take slots 0 and 1 and the latter 2 to 4.
  for (const auto& entry : roster.contentElements) copyRosterEntry(entry.second, &info.added[i++]);
  for (const auto& entry : roster.peopleElements) copyRosterEntry(entry.second, &info.added[i++]);
  logRoster(info);
  if (_listener != nullptr) _listener->onRosterChanged(&info);
}

// The roster by session: every session's participants, sessions in id order.
void VeskSDKImpl::onRosterChanged(const KZSERVICE::RosterInfoEx& roster) {
  SDKRosterInfo info;
  info.num = roster.participantsNum;
  info.type = 0;
  // Counted in a first pass because the array is sized once. The second pass has to visit the same
  // entries, or it would write past the end or leave empty slots.
  size_t total = 0;
  for (const auto& session : roster.sessionElements) total += session.second.size();
  info.added.resize(static_cast<uint32_t>(total));
  uint32_t i = 0;
  for (const auto& session : roster.sessionElements) {
    for (const auto& entry : session.second) copyRosterEntry(entry.second, &info.added[i++]);
  }
  logRoster(info);
  if (_listener != nullptr) _listener->onRosterChanged(&info);
}

void VeskSDKImpl::onBulkRosterChanged(const KZSERVICE::BulkRosterChange& change) {
  // The whole change is copied into the task, as the service's own record need not last until the
  // task runs.
  post("&VeskSDKImpl::_handleBulkRosterChanged", this, &VeskSDKImpl::_handleBulkRosterChanged, change);
}

void VeskSDKImpl::_handleBulkRosterChanged(const KZSERVICE::BulkRosterChange& change) {
  SDKRosterInfo info;
  info.num = change.total;
  // Unlike in onRosterChanged, the kind comes from the service, and the lists hold what was added,
  // changed and removed.
  info.type = change.kind;
  copyRosterEntries(change.added, &info.added);
  copyRosterEntries(change.changed, &info.changed);
  info.deleted.resize(static_cast<uint32_t>(change.removedUris.size()));
  for (uint32_t i = 0; i < info.deleted.size(); ++i) info.deleted[i] = change.removedUris[i].c_str();
  logRoster(info);
  if (_listener != nullptr) _listener->onRosterChanged(&info);
}

void VeskSDKImpl::onVideoStreamChanged(const std::vector<KZSERVICE::UILayoutInfo>& streams) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onVideoStreamChanged size=%u", static_cast<unsigned>(streams.size()));
  // Built apart from _videoStreams, so the comparison below is made before anything the host was
  // given is touched.
  SDKArray<SDKVideoStreamInfo> fresh;
  fresh.resize(static_cast<uint32_t>(streams.size()));
  std::vector<char> decoded;
  for (uint32_t i = 0; i < fresh.size(); ++i) {
    const KZSERVICE::UILayoutInfo& record = streams[i];
    SDKVideoStreamInfo& entry = fresh[i];
    entry.layoutState = hostLayoutState(record.layoutState);
    entry.dataSourceId = record.dataSourceId.c_str();
    entry.alias = record.alias.c_str();
    entry.callUri = record.callUri.c_str();
    // The name arrives in base64. Decoding turns four characters into at most three bytes, so the
    // encoded size plus one is always room enough. The buffer is reused from stream to stream.
    decoded.assign(record.name.size() + 1, '\0');
    const size_t length = KZPLAT::base64Decode(record.name, decoded.data(), decoded.size());
    // Assigned by length, so the text does not depend on a closing NUL in the buffer.
    entry.displayName.assign(decoded.data(), length);
    entry.audioMuted = record.aMute ? 1 : 0;
    entry.isSessionType1 = record.sType == 1 ? 1 : 0;
    entry.feccOrientation = static_cast<int32_t>(record.feccOri);
    // The key by which getAudioPeakMeters finds the stream that belongs to a meter.
    entry.sourceKey = static_cast<int32_t>(record.pid);
  }
  // The service sends its list again whenever any of its fields moves (tile
  // sizes, the active speaker, a mute reason), which in a call of three or
  // more is about once a second; the host sees none of those fields, and a
  // list it already has would only make it lay out its tiles again.
  if (_videoStreamsNotified && sameVideoStreams(fresh, _videoStreams)) return;
  // Until this is set, the comparison is skipped. A first list that is empty would otherwise equal
  // the empty starting list, and the host would never be told of it.
  _videoStreamsNotified = true;
  // Only the swap happens under the lock: the meters' labelling may wait
  // for it, never the other way round. The host reads the list after, on
  // this thread, the only one that replaces it.
  {
    KZPLAT::AutoLock lock(&_streamsMutex);
    // After the swap, fresh holds the previous list, which is freed when the method ends, outside
    // the lock.
    std::swap(_videoStreams, fresh);
  }
  if (_listener != nullptr) _listener->onVideoStreamsChanged(&_videoStreams);
}

void VeskSDKImpl::onConfInfoChanged(const KZSERVICE::ConfInfo& info) {
  KZPLAT::log(kSdkTag, 2, "VeskSDKImpl::onConfInfoChanged, cm=%s, pc=%u, sc=%u", info.chairManUrl.c_str(),
              info.participantCount, static_cast<unsigned>(info.sessionInfos.size()));
  SDKConfInfo host;
  host.chairManUrl = "";
  host.chairManUrl = info.chairManUrl.c_str();
  // The host's record has room for sessions 0 and 1 only; others show just in the logged count. A
  // session the service does not list keeps the record's default.
  for (const KZSERVICE::ConfInfo::SessionInfo& session : info.sessionInfos) {
    if (session.sid == 0) host.sid0EndpointCount = session.endpointCount;
    if (session.sid == 1) host.sid1EndpointCount = session.endpointCount;
  }
  if (_listener != nullptr) _listener->onConfInfoChanged(&host);
}

}  // namespace VeskSDK

// C linkage gives the function an unmangled name by which a host can look it up. Each call returns
// the same object, so startup and shutdown act for the whole process, and the host must not delete
// it.
extern "C" VeskSDK::IVeskSDK* getVeskSdkInstance() {
  // Made once, on whichever thread comes first; never deleted.
  static VeskSDK::VeskSDKImpl* const instance = new VeskSDK::VeskSDKImpl();
  return instance;
}
