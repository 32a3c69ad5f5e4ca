// The sample host: a program that uses the SDK exactly as a host does. It
// includes only the SDK's public header, loads libvesksdk.so at run time and
// reaches it through its one factory. Its virtual devices are described to
// the library's device layer through the file named by VESK_VDEV_FILE.
//
//   vesk_sample_host --config run.json
//
// It logs in, calls a conference (or waits for a call and accepts it), stays
// for the configured time taking the configured actions, hangs up and shuts
// the SDK down. Every listener call goes to <out>/timeline.jsonl as a JSON
// line with its time; at the end it writes the last picture of every remote
// stream, a contact sheet and the statistics the SDK returned.

#include <dlfcn.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "testbed/sample_host/HostPictures.h"
#include "vesksdk/include/VeskSDK.h"

namespace samplehost {
namespace {

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings are true durations.
int64_t monoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a signed char, the bytes of UTF-8 text above 127 would
  // be negative, pass the test for control characters and be escaped wrongly. As it is, they go
  // out unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One JSON object under construction: fields in the order added.
class Fields {
 public:
  Fields& add(const char* key, const std::string& value) { return raw(key, quoted(value)); }
  // Without this overload a string literal would pick the bool one, since pointer to bool is a
  // built-in conversion and beats the one to std::string. A null pointer is written as an empty
  // string.
  Fields& add(const char* key, const char* value) { return raw(key, quoted(value != nullptr ? value : "")); }
  // Callers wrap 32-bit values as int64_t{...}: a plain int32_t converts equally well to int64_t
  // and to bool, so the call would be ambiguous.
  Fields& add(const char* key, int64_t value) { return raw(key, std::to_string(value)); }
  Fields& add(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
  // Takes json as it is, so the caller must pass a complete JSON value. The leading comma is right
  // for the first field too, because Timeline::line() has already written "ev" before it.
  Fields& raw(const char* key, const std::string& json) {
    _text += ",";
    _text += quoted(key);
    _text += ":";
    _text += json;
    return *this;
  }
  const std::string& text() const { return _text; }

 private:
  std::string _text;
};

// Returns "[]" for an empty list, which keeps the result usable with Fields::raw().
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + quoted(items[i]);
  return out + "]";
}

// The host's log, shared by the main thread and the threads on which the SDK calls the listener.
// The mutex keeps a line whole; the object must outlive the Listener that points to it.
class Timeline {
 public:
  bool open(const std::string& path) {
    _file = std::fopen(path.c_str(), "w");
    return _file != nullptr;
  }
  ~Timeline() {
    if (_file != nullptr) std::fclose(_file);
  }
  // Milliseconds since the host started: the lines' "t".
  int64_t sinceStartMs() const { return monoMs() - _startMs; }
  void line(const char* event, const Fields& fields = Fields()) {
    // The time is taken before the lock, so it tells when the event came and not when the file was
    // free. Two threads that meet here can therefore write their lines slightly out of time order.
    const int64_t now = monoMs();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_file == nullptr) return;
    std::fprintf(_file, "{\"t\":%lld,\"mono_ms\":%lld,\"ev\":%s%s}\n", static_cast<long long>(now - _startMs),
                 static_cast<long long>(now), quoted(event).c_str(), fields.text().c_str());
    // Flushing hands the line to the kernel at once, so the timeline up to that point survives if
    // the process crashes.
    std::fflush(_file);
  }

 private:
  std::mutex _mutex;
  std::FILE* _file = nullptr;
  // Set when the object is built, before open(), so "t" also covers the time spent opening the
  // file.
  const int64_t _startMs = monoMs();
};

// One run's settings, filled by readConfig() and then only read by run(). The initial values hold
// for a Config built by hand; readConfig() names its own fallbacks for most members.
struct Config {
  std::string library;
  std::string server;
  std::string ca;
  std::string account;
  std::string password = "pw";
  std::string displayName;
  std::string call;
  bool waitForCall = false;
  double seconds = 10;
  std::string out = ".";
  std::string devicesJson;  // the device file's text
  // The microphone's enhancement the host asks for; the library's own
  // default when not given ("enhancement": false switches it off).
  bool setsEnhancement = false;
  uint32_t aecMode = 0;
  uint32_t audioFeatures = 0;
  int32_t echoSuppressLevel = -1;
  // The views the host shows: people views filled by the SDK's own order
  // (no call URI given) and content views, each with its resolution preset
  // (0 160x90 … 3 1280x720, 4 1920x1080) and quality preset.
  struct View {
    // True asks for a content view, false for a people view; run() turns it into the layout item's
    // flag.
    bool content = false;
    int resolution = 3;
    int quality = 0;
  };
  std::vector<View> views;
  struct Action {
    // Seconds after the call connected, not after the program started.
    double at = 0;
    std::string op;
  };
  std::vector<Action> actions;
};

// A missing key and a value of another type are treated alike: both give the fallback, so a number
// written where a string belongs raises no error here.
std::string member(const rapidjson::Value& object, const char* key, const std::string& fallback = "") {
  if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) return fallback;
  return object[key].GetString();
}

// Accepts integers and fractions alike; callers that need an integer cast the result, which cuts
// the fraction.
double number(const rapidjson::Value& object, const char* key, double fallback) {
  if (!object.IsObject() || !object.HasMember(key) || !object[key].IsNumber()) return fallback;
  return object[key].GetDouble();
}

// Needs a real JSON true: the number 1 or the string "true" reads as false.
bool flag(const rapidjson::Value& object, const char* key) {
  return object.IsObject() && object.HasMember(key) && object[key].IsBool() && object[key].GetBool();
}

// The device file for the library's device layer, from the run's "devices".
std::string deviceFile(const rapidjson::Value& devices, const Config& config) {
  std::ostringstream out;
  out << "{";
  // Empty until a section has been written, then a comma. Sections can thus be missing in any
  // combination without leaving a stray comma.
  const char* separator = "";
  if (devices.IsObject() && devices.HasMember("camera") && devices["camera"].IsObject()) {
    const rapidjson::Value& camera = devices["camera"];
    // A camera object without members still gives a 1280x720 camera at 30 fps in NV12. The display
    // name becomes the camera's label, so config.displayName must be set before this function
    // runs.
    out << separator << "\"cameras\":[{\"id\":\"cam0\",\"name\":\"Sample Camera\",\"width\":"
        << static_cast<int>(number(camera, "width", 1280)) << ",\"height\":"
        << static_cast<int>(number(camera, "height", 720)) << ",\"fps\":" << static_cast<int>(number(camera, "fps", 30))
        << ",\"format\":" << quoted(member(camera, "format", "NV12")) << ",\"label\":" << quoted(config.displayName)
        << ",\"stamp_time\":true}]";
    separator = ",";
  }
  if (devices.IsObject() && devices.HasMember("microphone") && devices["microphone"].IsObject()) {
    const rapidjson::Value& mic = devices["microphone"];
    std::string source = member(mic, "source", "tone");
    std::string wav = member(mic, "wav");
    if (source == "speech") {
      // Speech comes from espeak-ng as a WAV file the microphone plays in a
      // loop; without espeak-ng the microphone falls back to its tone.
      wav = config.out + "/speech.wav";
      const std::string command = "espeak-ng -w " + quoted(wav) + " " +
                                  quoted(member(mic, "text", "This is the sample host speaking.")) + " >/dev/null 2>&1";
      // system() returns after the command has ended, so the WAV file is complete before the
      // device file names it. Any non-zero result, such as a missing program, selects the tone.
      source = std::system(command.c_str()) == 0 ? "wav" : "tone";
    }
    out << separator << "\"microphones\":[{\"id\":\"mic0\",\"name\":\"Sample Microphone\",\"source\":" << quoted(source)
        << ",\"frequency\":" << number(mic, "frequency", 440.0) << ",\"level_db\":" << number(mic, "level_db", -12.0);
    // source may have changed above: speech that fell back to the tone gets its marker here, while
    // speech that worked takes the WAV branch.
    if (source == "tone" && number(mic, "marker_frequency", 0) > 0) {
      out << ",\"marker_frequency\":" << number(mic, "marker_frequency", 0)
          << ",\"marker_level_db\":" << number(mic, "marker_level_db", -30.0);
    }
    if (source == "wav") out << ",\"wav\":" << quoted(wav) << ",\"loop\":true";
    // Turns and the room go to the device file as they are written.
    for (const char* key : {"on_ms", "off_ms", "syllable_ms"}) {
      // A key that is missing or not a number is left out of the file instead of being given a
      // default here.
      if (mic.HasMember(key) && mic[key].IsNumber()) out << ",\"" << key << "\":" << mic[key].GetDouble();
    }
    if (mic.HasMember("room") && mic["room"].IsObject()) {
      // Serialises the object again instead of copying its text, so whatever members it has pass
      // through without being known here.
      rapidjson::StringBuffer room;
      rapidjson::Writer<rapidjson::StringBuffer> writer(room);
      mic["room"].Accept(writer);
      out << ",\"room\":" << room.GetString();
    }
    out << "}]";
    separator = ",";
  }
  // Everything but an explicit false switches the speaker on: true, an object or even null. The
  // camera, microphone and monitor need an object instead.
  if (devices.IsObject() && devices.HasMember("speaker") && !(devices["speaker"].IsBool() && !devices["speaker"].GetBool())) {
    out << separator << "\"speakers\":[{\"id\":\"spk0\",\"name\":\"Sample Speaker\",\"wav\":"
        << quoted(config.out + "/speaker.wav") << "}]";
    separator = ",";
  }
  if (devices.IsObject() && devices.HasMember("monitor") && devices["monitor"].IsObject()) {
    const rapidjson::Value& monitor = devices["monitor"];
    // The backslashes are escaped for C++ and again for JSON: the eight in front of the dot become
    // four in the file and two once it is parsed, giving \\.\DISPLAY1.
    out << separator << "\"monitors\":[{\"id\":\"mon0\",\"name\":\"\\\\\\\\.\\\\DISPLAY1\",\"width\":"
        << static_cast<int>(number(monitor, "width", 1920)) << ",\"height\":"
        << static_cast<int>(number(monitor, "height", 1080)) << ",\"primary\":true}]";
    separator = ",";
  }
  // This section is written for each run, so it needs the separator but does not have to set it
  // for a follower.
  out << separator << "\"render_windows\":{\"png_folder\":" << quoted(config.out + "/windows") << "}}";
  return out.str();
}

// Returns false with a message in error; config may then be partly filled and should not be used.
// On success the output folder has been requested and, for a speech microphone, the WAV file may
// already exist.
bool readConfig(const std::string& path, Config* config, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  rapidjson::Document document;
  if (document.Parse(text.str().c_str()).HasParseError() || !document.IsObject()) {
    *error = path + " is not a JSON object";
    return false;
  }
  config->library = member(document, "library");
  config->server = member(document, "server");
  config->ca = member(document, "ca");
  config->account = member(document, "account");
  config->password = member(document, "password", "pw");
  // Falls back to the account, so the account must be read first.
  config->displayName = member(document, "display_name", config->account);
  config->call = member(document, "call");
  config->waitForCall = flag(document, "wait_for_call");
  config->seconds = number(document, "seconds", 10);
  config->out = member(document, "out", ".");
  if (config->library.empty() || config->server.empty() || config->account.empty()) {
    *error = "library, server and account are needed";
    return false;
  }
  // True when both are given or both are missing. With neither, call.empty() is true and
  // !waitForCall is true; with both, the two sides are false. Exactly one of them passes.
  if (config->call.empty() == !config->waitForCall) {
    *error = "give either call or wait_for_call";
    return false;
  }
  if (document.HasMember("views") && document["views"].IsArray()) {
    for (const auto& view : document["views"].GetArray()) {
      config->views.push_back({flag(view, "content"), static_cast<int>(number(view, "resolution", 3)),
                               static_cast<int>(number(view, "quality", 0))});
    }
  } else {
    // Used when "views" is missing or not an array: one people view at preset 3 and one content
    // view at preset 4. An empty array is respected and gives no views.
    config->views = {{false, 3, 0}, {true, 4, 0}};
  }
  if (document.HasMember("actions") && document["actions"].IsArray()) {
    for (const auto& action : document["actions"].GetArray()) {
      config->actions.push_back({number(action, "at", 0), member(action, "op")});
    }
  }
  if (document.HasMember("enhancement")) {
    const rapidjson::Value& enhancement = document["enhancement"];
    // Set by the mere presence of the key. For false, the zeros and the -1 from Config are what
    // run() hands to the SDK; for an object, members left out take the SDK's own defaults.
    config->setsEnhancement = true;
    if (enhancement.IsObject()) {
      config->aecMode = static_cast<uint32_t>(number(enhancement, "aec_mode", VeskSDK::SDK_AEC_MODE_DEFAULT));
      config->audioFeatures =
          static_cast<uint32_t>(number(enhancement, "features", VeskSDK::SDK_AUDIO_FEATURES_DEFAULT));
      config->echoSuppressLevel = static_cast<int32_t>(
          number(enhancement, "echo_suppress_level", VeskSDK::SDK_ECHO_SUPPRESS_LEVEL_DEFAULT));
    } else if (!(enhancement.IsBool() && !enhancement.GetBool())) {
      *error = "enhancement is false or an object";
      return false;
    }
  }
  ::mkdir(config->out.c_str(), 0755);
  const rapidjson::Value none;
  // Has to come last: deviceFile() reads displayName and out, and the speech file is written into
  // the folder that mkdir has just made. Without "devices" the null value above is passed, and
  // only the render_windows section results.
  config->devicesJson = deviceFile(document.HasMember("devices") ? document["devices"] : none, *config);
  return true;
}

// What the host waits for, as the listener sees it.
struct HostState {
  // Guards all the fields below. Listener::update() changes them under it and then signals
  // changed; waitUntil() tests its condition under it.
  std::mutex mutex;
  std::condition_variable changed;
  // No login state has been reported yet; run() waits for a value of 0 or more other than 1.
  int loginState = -1;
  int loginError = 0;
  // Starts at 1, the value counted as an ended call, so a first report of state 1 does not count
  // as a call that ended.
  int callState = 1;
  // Counters rather than flags of the present state: a call that connects and ends before the main
  // thread wakes still leaves both marks.
  int callsConnected = 0;
  int callsEnded = 0;
  int invitations = 0;
  int websocketState = 0;
};

// Receives the SDK's callbacks and does three things with them: logs them to the timeline, updates
// HostState for the waiting main thread, and collects pictures. Pictures have a mutex of their
// own, so storing a frame does not hold up a state change. The timeline and the state are borrowed
// and must outlive this object.
class Listener final : public VeskSDK::IVeskSDKListener {
 public:
  Listener(Timeline* timeline, HostState* state) : _timeline(timeline), _state(state) {}

  void onError(int32_t error) override { _timeline->line("onError", Fields().add("error", int64_t{error})); }
  void onLoginStateChanged(int32_t state, int32_t error, const VeskSDK::SDKLoginInfo* info) override {
    Fields fields;
    fields.add("state", int64_t{state}).add("error", int64_t{error});
    if (info != nullptr) fields.add("uri", info->callUri.c_str()).add("name", info->displayName.c_str());
    _timeline->line("onLoginStateChanged", fields);
    // The line is written before the state changes. The main thread can wake only after the
    // update, so its own lines about the result follow this one.
    update([&] {
      _state->loginState = state;
      _state->loginError = error;
    });
  }
  void onCallStateChanged(const VeskSDK::SDKCallStateInfo* info) override {
    if (info == nullptr) return;
    _timeline->line("onCallStateChanged", Fields()
                                               .add("state", int64_t{info->state})
                                               .add("code", int64_t{info->code})
                                               .add("reason", info->reason.c_str())
                                               .add("number", info->number.c_str()));
    update([&] {
      // Counts changes, not reports: from the initial 1, the states 0, 0, 1 give one connected and
      // one ended call. callState must be assigned after both tests, since they compare with the
      // previous value.
      if (info->state == 0 && _state->callState != 0) ++_state->callsConnected;
      if (info->state == 1 && _state->callState != 1) ++_state->callsEnded;
      _state->callState = info->state;
    });
  }
  void onCallInvitation(const VeskSDK::SDKCallInvitation* invitation) override {
    if (invitation == nullptr) return;
    _timeline->line("onCallInvitation", Fields()
                                             .add("mode", int64_t{invitation->callMode})
                                             .add("uri", invitation->callerUri.c_str())
                                             .add("name", invitation->callerName.c_str()));
    // A count that stays, so an invitation that arrives before run() starts waiting is still
    // found.
    update([&] { ++_state->invitations; });
  }
  void onWebsocketError(int32_t closeCode) override {
    _timeline->line("onWebsocketError", Fields().add("code", int64_t{closeCode}));
  }
  void onHowlingDetected(bool detected) override {
    _timeline->line("onHowlingDetected", Fields().add("detected", detected));
  }
  void onWebsocketStateChanged(int32_t state) override {
    _timeline->line("onWebsocketStateChanged", Fields().add("state", int64_t{state}));
    update([&] { _state->websocketState = state; });
  }
  void onConfInfoChanged(const VeskSDK::SDKConfInfo* info) override {
    if (info == nullptr) return;
    _timeline->line("onConfInfoChanged", Fields()
                                              .add("chairman", info->chairManUrl.c_str())
                                              .add("sid0", int64_t{info->sid0EndpointCount})
                                              .add("sid1", int64_t{info->sid1EndpointCount}));
  }
  void onConfMgmtPage(const VeskSDK::SDKConfMgmtInfo* info) override {
    if (info == nullptr) return;
    _timeline->line("onConfMgmtPage", Fields().add("url", info->url.c_str()).add("operation", info->operation.c_str()));
  }
  void onRosterChanged(const VeskSDK::SDKRosterInfo* info) override {
    if (info == nullptr) return;
    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> deleted;
    // Copies the SDK's strings into std::string for textArray(); deleted entries are plain
    // strings, while added and changed ones are records with a firstText.
    for (uint32_t i = 0; i < info->added.size(); ++i) added.push_back(info->added[i].firstText.c_str());
    for (uint32_t i = 0; i < info->changed.size(); ++i) changed.push_back(info->changed[i].firstText.c_str());
    for (uint32_t i = 0; i < info->deleted.size(); ++i) deleted.push_back(info->deleted[i].c_str());
    _timeline->line("onRosterChanged", Fields()
                                            .add("num", int64_t{info->num})
                                            .add("type", int64_t{info->type})
                                            .raw("added", textArray(added))
                                            .raw("changed", textArray(changed))
                                            .raw("deleted", textArray(deleted)));
  }
  void onVideoStreamsChanged(const VeskSDK::SDKArray<VeskSDK::SDKVideoStreamInfo>* streams) override {
    std::string list = "[";
    // A null list is handled like an empty one: the loop does not run and the line shows
    // "streams":[].
    for (uint32_t i = 0; streams != nullptr && i < streams->size(); ++i) {
      const VeskSDK::SDKVideoStreamInfo& s = (*streams)[i];
      list += std::string(i > 0 ? "," : "") + "{\"source\":" + quoted(s.dataSourceId.c_str()) +
              ",\"name\":" + quoted(s.displayName.c_str()) + ",\"uri\":" + quoted(s.callUri.c_str()) +
              ",\"layout\":" + std::to_string(s.layoutState) + ",\"key\":" + std::to_string(s.sourceKey) +
              ",\"audio_muted\":" + (s.audioMuted ? "true" : "false") +
              ",\"content\":" + (s.isSessionType1 ? "true" : "false") + "}";
    }
    _timeline->line("onVideoStreamsChanged", Fields().raw("streams", list + "]"));
    // Taken after the line has been written, so the file write does not hold up a thread that
    // wants to store a frame.
    std::lock_guard<std::mutex> lock(_picturesMutex);
    for (uint32_t i = 0; streams != nullptr && i < streams->size(); ++i) {
      const VeskSDK::SDKVideoStreamInfo& s = (*streams)[i];
      const std::string name = s.displayName.c_str();
      // Streams without a display name are labelled with their call URI. A stream that drops out
      // of the list keeps its last name, so the contact sheet can still label its pictures.
      _pictures.name(s.dataSourceId.c_str(), name.empty() ? std::string(s.callUri.c_str()) : name);
    }
  }
  void onVideoFrame(const char* sourceId, const VeskSDK::SDKVideoFrameInfo* frame) override {
    if (sourceId == nullptr || frame == nullptr) return;
    const std::string source = sourceId;
    // The host's own camera picture comes through the same callback. It is counted but neither
    // logged nor kept, so it does not appear among the remote streams' pictures.
    if (source == "LocalPreviewID") {
      ++_previewFrames;
      return;
    }
    Fields fields;
    fields.add("source", source).add("width", int64_t{frame->width}).add("height", int64_t{frame->height});
    // Widened before multiplying so that the product is computed in size_t. The counter is looked
    // for only when the data holds at least the whole luma plane.
    const size_t luma = static_cast<size_t>(frame->width) * frame->height;
    uint32_t counter = 0;
    if (frame->data != nullptr && frame->size > 0 && static_cast<size_t>(frame->size) >= luma &&
        compat::pattern::readCounter(compat::pattern::kI420, frame->width, frame->height, frame->data,
                                     static_cast<int32_t>(frame->width), &counter)) {
      fields.add("counter", int64_t{counter});
      uint32_t captured = 0;
      // The capture time is tried only once a counter has been found, so a frame line can have a
      // counter without capture_ms but not the reverse.
      if (compat::pattern::readTime(compat::pattern::kI420, frame->width, frame->height, frame->data,
                                    static_cast<int32_t>(frame->width), &captured)) {
        fields.add("capture_ms", int64_t{captured});
      }
    }
    _timeline->line("frame", fields);
    std::lock_guard<std::mutex> lock(_picturesMutex);
    if (frame->data != nullptr && frame->size > 0) {
      // Stamped with the timeline's own clock, so the time burnt into a thumbnail can be matched
      // with the "t" of the lines around it. Frames without data are logged above but not kept.
      _pictures.keep(source, frame->data, static_cast<size_t>(frame->size), static_cast<int>(frame->width),
                     static_cast<int>(frame->height), _timeline->sinceStartMs());
    }
  }
  void onContentStateChanged(int32_t state) override {
    _timeline->line("onContentStateChanged", Fields().add("state", int64_t{state}));
  }
  void onVideoStatusChanged(int32_t status) override {
    _timeline->line("onVideoStatusChanged", Fields().add("status", int64_t{status}));
  }
  void onNetworkIndicatorLevel(uint32_t level) override {
    _timeline->line("onNetworkIndicatorLevel", Fields().add("level", int64_t{level}));
  }
  void onDeviceStateChanged(const VeskSDK::SDKDeviceStateInfo* state) override {
    if (state == nullptr) return;
    _timeline->line("onDeviceStateChanged",
                    Fields().add("type", int64_t{state->deviceType}).add("state", int64_t{state->state}));
  }
  void onMicMuteChanged(bool muted) override { _timeline->line("onMicMuteChanged", Fields().add("muted", muted)); }
  void onMicEnergyReport(uint32_t energy) override {
    // Several a second: only the count goes to the timeline, with the usage.
    ++_energyReports;
    // The counts and this value are atomics because the main thread reads them for its usage line
    // while the SDK may be calling in. Each is read on its own; together they are not one
    // snapshot.
    _lastEnergy = energy;
  }

  // Holds the pictures' lock for the whole encoding, so a frame callback would wait that long.
  // run() calls it after shutdown().
  std::vector<std::string> writePictures(const std::string& folder) {
    std::lock_guard<std::mutex> lock(_picturesMutex);
    return _pictures.write(folder);
  }
  int64_t previewFrames() const { return _previewFrames; }
  int64_t energyReports() const { return _energyReports; }
  int64_t lastEnergy() const { return _lastEnergy; }

 private:
  // The change is made under the mutex so that it cannot slip between a waiter's test and its
  // going to sleep. The inner block releases the mutex before the signal, so the woken thread need
  // not wait for it.
  void update(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      change();
    }
    _state->changed.notify_all();
  }

  Timeline* _timeline;
  HostState* _state;
  std::mutex _picturesMutex;
  PictureBook _pictures;
  std::atomic<int64_t> _previewFrames{0};
  std::atomic<int64_t> _energyReports{0};
  std::atomic<int64_t> _lastEnergy{0};
};

// Waits until `done` holds or the bound passes; its last answer.
bool waitUntil(HostState* state, std::chrono::milliseconds bound, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(state->mutex);
  // The condition is tested first, so one that already holds returns at once. It runs with the
  // mutex held and must neither lock it again nor call anything that does.
  return state->changed.wait_for(lock, bound, done);
}

// Builds the text from three nested helpers: audio and video turn one list into an array, and
// streams joins four such arrays for one direction pair. People and content share the same shape.
// The result goes unchanged into both the timeline and stats.json.
std::string statisticsJson(const VeskSDK::SDKStatistics& s) {
  auto audio = [](const VeskSDK::SDKArray<VeskSDK::SDKAudioStats>& list) {
    std::string out = "[";
    for (uint32_t i = 0; i < list.size(); ++i) {
      out += std::string(i > 0 ? "," : "") + "{\"codec\":" + quoted(list[i].codecType.c_str()) +
             ",\"name\":" + quoted(list[i].disName.c_str()) + ",\"actBw\":" + std::to_string(list[i].actBw) + "}";
    }
    return out + "]";
  };
  auto video = [](const VeskSDK::SDKArray<VeskSDK::SDKVideoStats>& list) {
    std::string out = "[";
    for (uint32_t i = 0; i < list.size(); ++i) {
      out += std::string(i > 0 ? "," : "") + "{\"codec\":" + quoted(list[i].codecType.c_str()) +
             ",\"name\":" + quoted(list[i].disName.c_str()) + ",\"actBw\":" + std::to_string(list[i].actBw) +
             ",\"frameRate\":" + std::to_string(list[i].frameRate) +
             ",\"resolution\":" + quoted(list[i].resolution.c_str()) + "}";
    }
    return out + "]";
  };
  auto streams = [&](const VeskSDK::SDKStreamStats& st) {
    return "{\"audioRx\":" + audio(st.audioRx) + ",\"audioTx\":" + audio(st.audioTx) + ",\"videoRx\":" +
           video(st.videoRx) + ",\"videoTx\":" + video(st.videoTx) + "}";
  };
  return "{\"people\":" + streams(s.people) + ",\"content\":" + streams(s.content) +
         ",\"rtt\":" + std::to_string(s.rtt) + ",\"rxDetectBw\":" + std::to_string(s.rxDetectBw) +
         ",\"rxJitter\":" + std::to_string(s.rxJitter) + ",\"rxLost\":" + std::to_string(s.rxLost) +
         ",\"txDetectBw\":" + std::to_string(s.txDetectBw) + ",\"txJitter\":" + std::to_string(s.txJitter) +
         ",\"txLost\":" + std::to_string(s.txLost) + "}";
}

// CPU time of the whole process, resident memory and threads.
// rssAnonKib: the resident pages no file backs. The rest of the resident
// size is the libraries' pages, which the kernel drops and reads again as the
// machine's memory runs short: in a soak beside busy builds they swung by
// 4 MB while the process kept the same memory.
void usage(int64_t* cpuMs, int64_t* rssKib, int64_t* rssAnonKib, int64_t* threads) {
  rusage ru{};
  // User and system time are added across all threads, so the figure can grow faster than real
  // time. With 1.6 s user and 0.7 s system: 1 * 1000 + 1300000 / 1000 = 2300 ms.
  getrusage(RUSAGE_SELF, &ru);
  *cpuMs = (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
  *rssKib = 0;
  *rssAnonKib = 0;
  *threads = 0;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    // The file is read word by word. After a matched key the number is taken, and the unit "kB" is
    // then read as a key that matches nothing. A key the kernel does not list leaves its result at
    // 0.
    if (key == "VmRSS:") status >> *rssKib;
    if (key == "RssAnon:") status >> *rssAnonKib;
    if (key == "Threads:") status >> *threads;
  }
}

// Takes the run through its stages: prepare the environment, load the library, start up, log in,
// call, stay, hang up, shut down. Failures before startup() has succeeded return at once; later
// ones set status, so the following stages are skipped but logout and shutdown still run. Returns
// 0 or 1.
int run(const Config& config) {
  Timeline timeline;
  if (!timeline.open(config.out + "/timeline.jsonl")) {
    std::fprintf(stderr, "sample host: cannot write %s/timeline.jsonl\n", config.out.c_str());
    return 1;
  }
  const std::string devicePath = config.out + "/devices.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the library is loaded.
  std::ofstream(devicePath) << config.devicesJson;
  ::setenv("VESK_VDEV_FILE", devicePath.c_str(), 1);
  if (!config.ca.empty()) {
    // Both names the TLS clients consult, so an inherited bundle does not win.
    ::setenv("SSL_CERT_FILE", config.ca.c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", config.ca.c_str(), 1);
  }
  timeline.line("host.start", Fields().add("account", config.account).add("server", config.server));

  // RTLD_NOW makes an unresolved function fail here, with a message, and not in the middle of a
  // call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
  // later.
  void* library = dlopen(config.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() clears its message when read, so the text is fetched once and kept; a second call
    // could return null.
    const char* error = dlerror();
    timeline.line("host.error", Fields().add("what", std::string("dlopen: ") + (error ? error : "")));
    return 1;
  }
  using Factory = VeskSDK::IVeskSDK* (*)();
  // The lookup is by plain name, so it depends on the factory being exported without C++ name
  // mangling.
  auto factory = reinterpret_cast<Factory>(dlsym(library, "getVeskSdkInstance"));
  VeskSDK::IVeskSDK* sdk = factory != nullptr ? factory() : nullptr;
  if (sdk == nullptr) {
    timeline.line("host.error", Fields().add("what", "no SDK factory"));
    return 1;
  }

  // Done before startup(), and only on request; otherwise the setter is not called and the
  // library's default stays.
  if (config.setsEnhancement) {
    sdk->setAudioEnhancement(config.aecMode, config.audioFeatures, config.echoSuppressLevel);
    timeline.line("host.enhancement", Fields()
                                          .add("aec_mode", int64_t{config.aecMode})
                                          .add("features", int64_t{config.audioFeatures})
                                          .add("echo_suppress_level", int64_t{config.echoSuppressLevel}));
  }
  HostState state;
  // Declared after the timeline and the state it points to, so it is destroyed before them. The
  // SDK receives its address in startup(), and shutdown() is called while it is still alive.
  Listener listener(&timeline, &state);
  const std::string logFolder = config.out + "/sdk-log";
  ::mkdir(logFolder.c_str(), 0755);
  if (!sdk->startup(&listener, logFolder.c_str(), config.server.c_str(), config.server.c_str(), "")) {
    timeline.line("host.error", Fields().add("what", "startup failed"));
    return 1;
  }
  int status = 0;
  // Records the failure without leaving run(), because from here on the SDK is started and has to
  // be shut down.
  auto fail = [&](const std::string& what) {
    timeline.line("host.error", Fields().add("what", what));
    status = 1;
  };

  sdk->loginZanlorAccount(config.account.c_str(), config.password.c_str());
  // -1 means no report yet and 1 is treated as still under way, so the wait ends with any other
  // state. Of those only 0 counts as success; a timeout and a refusal end in the same message.
  if (!waitUntil(&state, std::chrono::seconds(20), [&] { return state.loginState >= 0 && state.loginState != 1; }) ||
      state.loginState != 0) {
    fail("login did not succeed");
  }
  // The status test comes first, so after a failed login the run does not spend another 20 seconds
  // waiting here.
  if (status == 0 && !waitUntil(&state, std::chrono::seconds(20), [&] { return state.websocketState == 1; })) {
    fail("the websocket did not open");
  }
  if (status == 0) {
    sdk->startCamera();
    if (config.waitForCall) {
      // Waiting for a caller gets 60 seconds, longer than the other stages, because the call
      // depends on someone else.
      if (!waitUntil(&state, std::chrono::seconds(60), [&] { return state.invitations > 0; })) {
        fail("no call came");
      } else {
        sdk->acceptCall();
      }
    } else {
      sdk->makeCall(config.call.c_str(), "", 0, config.displayName.c_str());
    }
  }
  // Also wakes when the call ends without having connected, so a refused call is reported at once
  // and not after 30 seconds. The next test tells the two cases apart.
  if (status == 0 &&
      !waitUntil(&state, std::chrono::seconds(30), [&] { return state.callsConnected > 0 || state.callsEnded > 0; })) {
    fail("the call did not connect");
  }
  if (status == 0 && state.callsConnected == 0) fail("the call ended before it connected");

  if (status == 0) {
    timeline.line("host.connected");
    std::vector<VeskSDK::SDKLayoutItem> items(config.views.size());
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].flag = config.views[i].content ? 1 : 0;
      // An empty id names no participant, which leaves the choice of people to the SDK's order.
      items[i].id = "";
      items[i].first = config.views[i].resolution;
      items[i].second = config.views[i].quality;
    }
    VeskSDK::SDKLayoutReq layout;
    layout.pageIndex = 0;
    layout.maxViewCountPerPage = static_cast<int32_t>(items.size());
    // layout points into items, which stays in scope until the call has been hung up.
    layout.entries = items.data();
    layout.entryCount = static_cast<int32_t>(items.size());
    sdk->requestLayout(&layout);
    const auto connectedAt = std::chrono::steady_clock::now();
    // Converted through milliseconds so that fractions count: 2.5 seconds become 2500 ms.
    const auto end = connectedAt + std::chrono::milliseconds(static_cast<int64_t>(config.seconds * 1000));
    std::vector<Config::Action> actions = config.actions;
    // Marks by position which actions have run, so that the list can be in any order and an action
    // runs once.
    std::vector<bool> taken(actions.size(), false);
    // The first usage line is due at once, as a baseline, while statistics start two seconds into
    // the call.
    auto nextUsage = connectedAt;
    auto nextStats = connectedAt + std::chrono::seconds(2);
    // Every statistics record of the call, written as it is taken (a JSON
    // array of {"elapsed_s", "stats"}), so that a long call keeps none of
    // them in memory and the file holds the whole call, not its last moment.
    std::ofstream statsFile(config.out + "/stats.json");
    // Doubles as the record of whether anything has been written: it stays "[\n" until the first
    // record and is ",\n" afterwards.
    const char* statsSeparator = "[\n";
    auto keepStats = [&](const std::string& json) {
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt).count();
      char head[64];
      snprintf(head, sizeof head, "{\"elapsed_s\":%.1f,\"stats\":", at);
      statsFile << statsSeparator << head << json << "}";
      // With the flush, the records so far are in the file even if the run is cut short; only the
      // closing bracket is then absent.
      statsFile.flush();
      statsSeparator = ",\n";
    };
    while (std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = std::chrono::duration<double>(now - connectedAt).count();
      for (size_t i = 0; i < actions.size(); ++i) {
        // An action runs in the first round at or after its time, so it can be late by about the
        // 100 ms a round waits. Several that are due in one round run in the order of the
        // configuration; one set later than the end of the stay does not run.
        if (taken[i] || elapsed < actions[i].at) continue;
        taken[i] = true;
        const std::string& op = actions[i].op;
        timeline.line("action", Fields().add("op", op));
        // An op that matches none of these is logged but does nothing.
        if (op == "mute") sdk->setMicMute(true);
        if (op == "unmute") sdk->setMicMute(false);
        if (op == "share") sdk->startContentSharing(true);
        if (op == "unshare") sdk->stopContentSharing();
        if (op == "video_mute") sdk->setVideoMute(true);
        if (op == "video_unmute") sdk->setVideoMute(false);
        if (op == "hangup") sdk->hangup();
      }
      if (now >= nextUsage) {
        // Steps from the due time and not from now, so small delays do not add up. After a long
        // stall the missed lines follow one per round until the schedule has caught up.
        nextUsage += std::chrono::seconds(1);
        int64_t cpu = 0, rss = 0, rssAnon = 0, threads = 0;
        usage(&cpu, &rss, &rssAnon, &threads);
        // What the allocator holds for the process, in use and free: tells a
        // resident size that grows with live data from one the heap keeps.
        const struct mallinfo2 heap = mallinfo2();
        // hblkhd is added because large blocks that malloc maps directly are not part of uordblks.
        // For the preview and energy counters the totals are written, so a rate is the difference
        // between two lines.
        timeline.line("usage", Fields()
                                   .add("cpu_ms", cpu)
                                   .add("rss_kib", rss)
                                   .add("rss_anon_kib", rssAnon)
                                   .add("threads", threads)
                                   .add("heap_used_kib", static_cast<int64_t>((heap.uordblks + heap.hblkhd) / 1024))
                                   .add("heap_free_kib", static_cast<int64_t>(heap.fordblks / 1024))
                                   .add("preview_frames", listener.previewFrames())
                                   .add("energy_reports", listener.energyReports())
                                   .add("energy", listener.lastEnergy()));
      }
      if (now >= nextStats) {
        nextStats += std::chrono::seconds(2);
        // A null result skips this turn; the next attempt still comes two seconds after this one
        // was due.
        if (VeskSDK::SDKStatistics* stats = sdk->getStatistics()) {
          const std::string json = statisticsJson(*stats);
          timeline.line("stats", Fields().raw("stats", json));
          keepStats(json);
        }
      }
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        // Tested under the same lock the wait uses, so an end reported between the two cannot be
        // missed. Leaving the loop early also leaves later actions untaken.
        if (state.callsEnded > 0) break;
        // Has no condition on purpose of the loop: any state change or 100 ms starts the next
        // round, which looks at the clock and all schedules again.
        state.changed.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    // One last record before hanging up, so that even a stay shorter than two seconds can have
    // statistics.
    if (VeskSDK::SDKStatistics* stats = sdk->getStatistics()) keepStats(statisticsJson(*stats));
    // When no record was written, the opening bracket is still owed; adding it here makes the file
    // an empty array and not a lone "]".
    statsFile << (*statsSeparator == '[' ? "[" : "") << "\n]\n";
    statsFile.close();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.callsEnded > 0) timeline.line("host.remote_hangup");
    }
    sdk->hangup();
    // If the call is already over, callsEnded is above 0 and this returns at once. Otherwise the
    // SDK has ten seconds to report the end.
    if (!waitUntil(&state, std::chrono::seconds(10), [&] { return state.callsEnded > 0; })) fail("hang-up did not end the call");
  }
  sdk->logout();
  const auto shutdownStart = std::chrono::steady_clock::now();
  // The time around this call is logged as host.shutdown; picture encoding comes afterwards and is
  // not part of it.
  sdk->shutdown();
  timeline.line("host.shutdown", Fields().add("ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                               std::chrono::steady_clock::now() - shutdownStart)
                                                                               .count())));
  // Logs the paths that were really written, since PictureBook::write() leaves out files it could
  // not write.
  for (const std::string& file : listener.writePictures(config.out)) timeline.line("host.wrote", Fields().add("file", file));
  timeline.line("exit", Fields().add("code", int64_t{status}));
  // The library stays loaded to the end, as a host keeps it.
  return status;
}

}  // namespace
}  // namespace samplehost

int main(int argc, char** argv) {
  // Usage and configuration errors give exit code 64, while a run that started and failed gives 1,
  // so a calling script can tell them apart.
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    std::fprintf(stderr, "usage: %s --config run.json\n", argv[0]);
    return 64;
  }
  samplehost::Config config;
  std::string error;
  if (!samplehost::readConfig(argv[2], &config, &error)) {
    std::fprintf(stderr, "sample host: %s\n", error.c_str());
    return 64;
  }
  return samplehost::run(config);
}
