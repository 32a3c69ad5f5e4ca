/*
 * Turns a JSON file into virtual cameras, microphones, speakers and monitors, and keeps their
 * audio running in real time. Loading parses the file into a plan, checks it and opens the output
 * files before it adds the first device, then hands the audio endpoints to one process-wide run
 * object. Its pacer thread runs the periods: microphones take samples from reader callbacks, and
 * speakers feed writer callbacks that fill WAV files and echo lines. A second thread may snapshot
 * render windows. Both threads are joined before the endpoint lists change or the WAV files are
 * finished.
 */
#include "compat/src/DeviceFile.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <rapidjson/document.h>

#include "compat/src/CameraPattern.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/VirtualMonitors.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/MmScheduling.h"

namespace compat {
namespace vdev {
namespace {

constexpr const char* kDeviceFileLogTag = "compat";
constexpr uint32_t kMixRate = 48000;
constexpr uint16_t kMixChannels = 2;
// 480 frames, the same 10 ms that kPeriod gives as a time; the two have to change together.
constexpr uint32_t kPeriodFrames = kMixRate / 100;
// A microphone's WAV file is held whole in memory in the mix format.
constexpr uint64_t kMaxWavFileBytes = 64u << 20;
// As stereo floats at the mix rate this is at most 120 * 48000 * 2 * 4 = 46,080,000 bytes. The
// limit is on the converted length, as a file at a low rate grows a lot when resampled.
constexpr uint64_t kMaxWavSeconds = 120;
constexpr std::chrono::milliseconds kPeriod(10);
// Periods run late by more than this many are skipped, not caught up.
constexpr int kMaxCatchUpPeriods = 4;

int64_t monotonicMsOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The deadline of the period the pacer runs now; 0 outside the pacer.
std::atomic<int64_t> pacedPeriodMs{0};

void putLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  // Shifts make this independent of the machine's byte order: 48000 is 0xBB80 and is stored in
  // four bytes as 80 BB 00 00.
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t getLittleEndian(const uint8_t* at, int bytes) {
  uint32_t value = 0;
  // Starts from the highest byte: 80 BB gives 0xBB first, then 0xBB << 8 | 0x80 = 48000.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// A speaker's WAV file, written as it plays. Writes come from the thread
// that runs the speaker's periods (under the audio engine's lock); finish()
// may come from any thread.
class WavSink {
 public:
  explicit WavSink(std::string path) : _path(std::move(path)) {}
  // finish() does nothing the second time, so a sink that was already finished can be released
  // later by the last callback that holds it.
  ~WavSink() { finish(); }

  bool open(std::string* error) {
    _file = fopen(_path.c_str(), "wb");
    if (!_file) {
      *error = "cannot write speaker file " + _path + ": " + strerror(errno);
      return false;
    }
    uint8_t header[44];
    // A header for no frames at all takes up the first 44 bytes, so samples can be appended from
    // there and fixUp() can later write over it in place.
    makeHeader(header);
    fwrite(header, 1, sizeof header, _file);
    fflush(_file);
    // Room for one period ahead of time, so that ordinary writes need no allocation.
    _pcm.resize(size_t(kPeriodFrames) * kMixChannels);
    return true;
  }

  void write(const float* samples, size_t count) {
    std::lock_guard<std::mutex> lock(_lock);
    // The writer callback may outlive the file; what it brings after finish() is dropped.
    if (!_file) return;
    if (_frames == 0 && !_timelineWritten) {
      const int64_t paced = pacedPeriodMs.load();
      // The period's deadline is steadier than the clock, which would add however late the thread
      // woke up. Outside the pacer there is no deadline and the clock has to do.
      _startMs = paced ? paced : monotonicMsOf(std::chrono::steady_clock::now());
      _timelineWritten = true;
      writeTimeline();
    }
    if (_pcm.size() < count) _pcm.resize(count);
    for (size_t i = 0; i < count; ++i) {
      // Clamped before scaling, since 1.5 would come to 49150 and not fit 16 bits. The range used
      // is -32767 to 32767.
      const float v = std::max(-1.0f, std::min(1.0f, samples[i]));
      _pcm[i] = static_cast<int16_t>(std::lrint(v * 32767.0f));
    }
    // Stored little-endian, as every machine this builds for is.
    fwrite(_pcm.data(), sizeof(int16_t), count, _file);
    // `count` is in samples of both channels: 960 of them are 480 frames.
    _frames += count / kMixChannels;
    // Repairs the header once per second of sound, so a killed process loses little of its
    // recording.
    if (_frames - _framesAtFixUp >= kMixRate) fixUp();
  }

  void resync(int64_t deadlineMs) {
    std::lock_guard<std::mutex> lock(_lock);
    // Before the first write there is no start to correct: write() will take the new deadline as
    // the start.
    if (!_file || !_timelineWritten) return;
    // Says that the frame written next belongs to `deadlineMs`, however many frames came before
    // it.
    _resyncs.emplace_back(_frames, deadlineMs);
    writeTimeline();
  }

  void finish() {
    std::lock_guard<std::mutex> lock(_lock);
    if (!_file) return;
    // The file has to be still open for its last header; clearing the pointer then shuts out later
    // writes and a second finish().
    fixUp();
    fclose(_file);
    _file = nullptr;
  }

 private:
  void makeHeader(uint8_t* h) const {
    // Both size fields are 32 bits wide and the first holds 36 more than the data, hence the cap.
    // At 192000 bytes a second it is reached after about 6.2 hours; sound beyond that is written
    // but not counted.
    const uint64_t dataBytes = std::min<uint64_t>(_frames * kMixChannels * 2, 0xFFFFFFFFu - 36);
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the 8 bytes of its own tag and size: 44 - 8 = 36 header bytes plus
    // the data.
    putLittleEndian(h + 4, static_cast<uint32_t>(36 + dataBytes), 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    putLittleEndian(h + 16, 16, 4);
    putLittleEndian(h + 20, 1, 2);  // PCM
    putLittleEndian(h + 22, kMixChannels, 2);
    putLittleEndian(h + 24, kMixRate, 4);
    putLittleEndian(h + 28, kMixRate * kMixChannels * 2, 4);
    putLittleEndian(h + 32, kMixChannels * 2, 2);
    putLittleEndian(h + 34, 16, 2);
    memcpy(h + 36, "data", 4);
    putLittleEndian(h + 40, static_cast<uint32_t>(dataBytes), 4);
  }

  // The header made good for what was written so far, so that a process
  // killed mid-run leaves a readable file.
  void fixUp() {
    uint8_t header[44];
    makeHeader(header);
    fseek(_file, 0, SEEK_SET);
    fwrite(header, 1, sizeof header, _file);
    // Without going back to the end, the next samples would land on top of the first ones.
    fseek(_file, 0, SEEK_END);
    // Hands the buffered samples and header to the system, where they outlast the process.
    fflush(_file);
    _framesAtFixUp = _frames;
  }

  void writeTimeline() {
    std::ostringstream text;
    // The small file is rewritten whole each time. With a start of 5000, a resync of sample 96000
    // at 7100 says that frame 96000, due at 5000 + 2000 = 7000, really belongs 100 ms later.
    // "sample" counts frames, not values per channel.
    text << "{\"start_mono_ms\": " << _startMs << ", \"rate\": " << kMixRate << ", \"channels\": " << kMixChannels;
    if (!_resyncs.empty()) {
      text << ", \"resync\": [";
      for (size_t i = 0; i < _resyncs.size(); ++i) {
        text << (i ? ", " : "") << "{\"sample\": " << _resyncs[i].first << ", \"mono_ms\": " << _resyncs[i].second
             << "}";
      }
      text << "]";
    }
    text << "}\n";
    std::ofstream(_path + ".json", std::ios::trunc) << text.str();
  }

  const std::string _path;
  // Guards the members below. The pacer writes and resyncs while another thread may call finish().
  std::mutex _lock;
  FILE* _file = nullptr;
  std::vector<int16_t> _pcm;
  uint64_t _frames = 0;
  // The value of _frames at the last header repair, from which write() tells when the next is due.
  uint64_t _framesAtFixUp = 0;
  bool _timelineWritten = false;
  int64_t _startMs = 0;
  std::vector<std::pair<uint64_t, int64_t>> _resyncs;
};

// A microphone's WAV file, played from memory; used under the audio
// engine's lock only.
struct WavSource {
  // Interleaved left and right at the mix rate, as readWavAs48kStereo() leaves them.
  std::vector<float> samples;
  size_t position = 0;
  bool loop = false;

  size_t read(float* out, size_t count) {
    size_t done = 0;
    // The check for an empty file matters when looping: nothing would ever be copied and the loop
    // would not end.
    while (done < count && !samples.empty()) {
      // With 1000 looped samples, position 800 and a count of 960, the first pass copies 200 and
      // the second 760 from the start. Unlooped, the call returns 200 and later ones 0.
      if (position == samples.size()) {
        if (!loop) break;
        position = 0;
      }
      const size_t n = std::min(count - done, samples.size() - position);
      std::copy_n(samples.begin() + ptrdiff_t(position), n, out + done);
      position += n;
      done += n;
    }
    return done;
  }
};

constexpr double kTwoPi = 6.283185307179586;
constexpr uint64_t kTicksPerMs = 10000;  // platform clock units (100 ns)
// A voice's turn begins and ends in a linear ramp this long (5 ms), not a
// click.
constexpr float kGateRampFrames = 240.0f;

// One voice of a microphone in a room: a tone (with its marker), a WAV file
// or silence, optionally talking in turns: on for `onMs` of every
// `onMs + offMs` of the platform clock (so that voices of processes on one
// machine keep their turns in step); a tone's marker sounds in every turn.
// Used under the audio engine's lock.
struct RoomVoice {
  vaudio::MicSource source;
  std::shared_ptr<WavSource> wav;
  uint32_t onMs = 0;
  uint32_t offMs = 0;
  // Within a turn: on for syllableMs of every twice that (0: steady), as
  // speech comes in syllables, which noise suppression leaves alone where it
  // takes a steady tone for noise.
  uint32_t syllableMs = 0;
  // Kept from one period to the next so that the sine joins up without a click; the marker's phase
  // likewise.
  double phase = 0.0;
  double markerPhase = 0.0;
  float gain = 1.0f;
  std::vector<float> scratch;

  // Adds one period of `frames` stereo frames that starts at `start`.
  void addTo(float* out, uint32_t frames, uint64_t start) {
    if (wav && scratch.size() < size_t(frames) * kMixChannels) scratch.assign(size_t(frames) * kMixChannels, 0.0f);
    // Read whether or not the voice has its turn, so the file runs on during pauses and what falls
    // into them is not heard.
    const size_t fromWav = wav ? wav->read(scratch.data(), size_t(frames) * kMixChannels) : 0;
    // The angle per frame: 440 Hz gives 2 * pi * 440 / 48000, about 0.0576.
    const double step = kTwoPi * source.toneHz / kMixRate;
    const double markerStep = kTwoPi * source.markerHz / kMixRate;
    const uint64_t cycle = uint64_t(onMs) + offMs;
    for (uint32_t f = 0; f < frames; ++f) {
      // Computed from the period's start for each frame, so rounding does not add up. Frame 240 is
      // 240 * 10000000 / 48000 = 50000 units, or 5 ms, in.
      const uint64_t at = start + uint64_t(f) * 10000000 / kMixRate;
      const uint64_t ms = at / kTicksPerMs;
      // With onMs 2000 and offMs 3000 the cycle is 5000: at 12500 ms the remainder is 2500 and the
      // voice is off. The test of offMs comes first, so a cycle of 0 is never a divisor.
      const bool on = (offMs == 0 || ms % cycle < onMs) && (syllableMs == 0 || ms % (2 * syllableMs) < syllableMs);
      // Moves by 1/240 a frame towards 1 or 0 and stops there. A turn shorter than the ramp does
      // not reach full level.
      gain = on ? std::min(1.0f, gain + 1.0f / kGateRampFrames) : std::max(0.0f, gain - 1.0f / kGateRampFrames);
      float left = 0.0f;
      float right = 0.0f;
      float marker = 0.0f;
      if (source.kind == vaudio::MicSource::kTone) {
        left = right = float(source.amplitude * std::sin(phase));
        // Advances while the gate is shut as well. The wrap keeps the angle small, where sin()
        // stays exact over a long run.
        phase = std::fmod(phase + step, kTwoPi);
        if (source.markerHz > 0) {
          // Sounds in the first markerMs of each second of the platform clock, so markers from
          // several processes on one machine line up.
          if ((at / kTicksPerMs) % 1000 < source.markerMs) marker = float(source.markerAmplitude * std::sin(markerPhase));
          markerPhase = std::fmod(markerPhase + markerStep, kTwoPi);
        }
      } else if (wav && size_t(f) * kMixChannels + 1 < fromWav) {
        // Frames past a short read stay silent: 200 samples read cover frames 0 to 99.
        left = scratch[size_t(f) * kMixChannels];
        right = scratch[size_t(f) * kMixChannels + 1];
      }
      // The marker keeps time for the pictures whoever's turn it is.
      out[size_t(f) * kMixChannels] += left * gain + marker;
      out[size_t(f) * kMixChannels + 1] += right * gain + marker;
    }
  }
};

// The way back from a speaker into a microphone of the same room: what the
// speaker played, mixed to mono, reaches the microphone `delayFrames` later
// and `gain` weaker. The speaker's periods write, the microphone's read,
// both under the audio engine's lock. The line starts with the delay in
// silence; a speaker that falls silent (no periods) leaves the microphone
// silence, and one whose microphone stops keeps no more than the delay and
// a few periods (the oldest go).
class EchoPath {
 public:
  // The ring holds the delay and the slack, and counts as filled with the delay's silence: 60 ms
  // is 2880 frames in a ring of 2880 + 8 * 480 = 6720. The first sound written is thus read 2880
  // frames later.
  EchoPath(uint32_t delayFrames, float gain)
      : _gain(gain), _ring(delayFrames + kSlackPeriods * kPeriodFrames, 0.0f), _filled(delayFrames) {}

  void write(const float* samples, size_t count) {
    for (size_t i = 0; i + 1 < count; i += kMixChannels) {
      // A full ring gives up its oldest frame, so a microphone that has stopped reading does not
      // block the speaker or make memory grow.
      if (_filled == _ring.size()) {
        _read = (_read + 1) % _ring.size();
        --_filled;
      }
      // The write place is the read place plus the fill, wrapped round. Halving the sum keeps two
      // full-scale channels within -1 to 1.
      _ring[(_read + _filled) % _ring.size()] = 0.5f * (samples[i] + samples[i + 1]);
      ++_filled;
    }
  }

  void addTo(float* out, uint32_t frames) {
    // When the line runs dry the rest of `out` is left as it is, which means no echo in those
    // frames.
    for (uint32_t f = 0; f < frames && _filled > 0; ++f) {
      const float v = _ring[_read] * _gain;
      _read = (_read + 1) % _ring.size();
      --_filled;
      out[size_t(f) * kMixChannels] += v;
      out[size_t(f) * kMixChannels + 1] += v;
    }
  }

 private:
  static constexpr uint32_t kSlackPeriods = 8;
  const float _gain;
  std::vector<float> _ring;
  size_t _read = 0;
  size_t _filled;
};

// A microphone in a room: its own voice, the speaker's echo and a second
// talker near it.
struct RoomMicrophone {
  RoomVoice own;
  std::unique_ptr<RoomVoice> talker;
  std::shared_ptr<EchoPath> echo;

  size_t read(float* out, size_t count) {
    const uint32_t frames = static_cast<uint32_t>(count / kMixChannels);
    // The voices and the echo add to the buffer, so it has to start from silence.
    std::fill(out, out + count, 0.0f);
    // The period ends now (the engine stamps it so).
    const uint64_t now = KZPLAT::currentTime100ns();
    // A period is 10 * 10000 = 100000 clock units. The comparison keeps the unsigned subtraction
    // from wrapping near clock zero.
    const uint64_t start = now > 10 * kTicksPerMs ? now - 10 * kTicksPerMs : 0;
    own.addTo(out, frames, start);
    if (talker) talker->addTo(out, frames, start);
    if (echo) echo->addTo(out, frames);
    // Silence counts as samples here, so a finished WAV file does not show up as a short read
    // while the room's other sounds go on.
    return size_t(frames) * kMixChannels;
  }
};

// What the file asks for, checked whole before anything is made.
struct CameraPlan {
  Device device;
  CameraSetup setup;
};
struct RoomPlan {
  std::string speakerId;
  uint32_t delayMs = 60;
  // Becomes a linear gain of 10^(-10 / 20), about 0.316, when the room is made.
  double levelDb = -10.0;
};
struct MicPlan {
  Device device;
  vaudio::MicSource source;
  // Null unless the source is a WAV file; its samples are already loaded by the time the plan is
  // checked.
  std::shared_ptr<WavSource> wav;
  uint32_t onMs = 0;
  uint32_t offMs = 0;
  uint32_t syllableMs = 0;
  // Null when the file gives this microphone no room. A talker is read from within a room, so it
  // comes only with one.
  std::unique_ptr<RoomPlan> room;
  std::unique_ptr<RoomVoice> talker;
};
struct SpeakerPlan {
  Device device;
  std::string wavPath;
};
struct MonitorPlan {
  std::string id;
  std::string name;
  int width = 1920;
  int height = 1080;
  bool primary = false;
};
struct DeviceFilePlan {
  std::vector<CameraPlan> cameras;
  std::vector<MicPlan> mics;
  std::vector<SpeakerPlan> speakers;
  std::vector<MonitorPlan> monitors;
  std::string pngFolder;
  // 0 asks for no regular snapshots; with a folder set, the live windows are still written at
  // exit.
  uint32_t snapshotEveryMs = 0;
};

// Typed look-ups of optional keys: true when the key is absent (the value
// stays) or of the right kind; else false with the reason in `error`.
class DeviceFileReader {
 public:
  std::string error;

  bool fail(const std::string& reason) {
    // The first reason stays, being the one that made the parse stop. The false result lets
    // callers return the call itself.
    if (error.empty()) error = reason;
    return false;
  }
  bool text(const rapidjson::Value& object, const char* key, const std::string& where, std::string* out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsString()) return fail(where + "." + key + " is not a string");
    out->assign(it->value.GetString(), it->value.GetStringLength());
    return true;
  }
  bool flag(const rapidjson::Value& object, const char* key, const std::string& where, bool* out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsBool()) return fail(where + "." + key + " is not true or false");
    *out = it->value.GetBool();
    return true;
  }
  bool number(const rapidjson::Value& object, const char* key, const std::string& where, double low, double high,
              double* out) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsNumber()) return fail(where + "." + key + " is not a number");
    const double v = it->value.GetDouble();
    // Written as a negation so that a value which compares false with both limits is refused too.
    if (!(v >= low && v <= high)) {
      std::ostringstream reason;
      reason << where << "." << key << " is " << v << ", not within " << low << ".." << high;
      return fail(reason.str());
    }
    *out = v;
    return true;
  }
  bool whole(const rapidjson::Value& object, const char* key, const std::string& where, double low, double high,
             uint32_t* out) {
    // Starts from the default, and an absent key skips the range check: on_ms may stay at 0
    // although a written one must be at least 10.
    double v = *out;
    if (!number(object, key, where, low, high, &v)) return false;
    // 30.0 passes and 29.97 does not. The range was checked above, so the conversion that follows
    // cannot overflow.
    if (v != std::floor(v)) return fail(where + "." + key + " is not a whole number");
    *out = static_cast<uint32_t>(v);
    return true;
  }
  // The array under `key` (absent: none); each element must be an object.
  bool objects(const rapidjson::Value& root, const char* key, std::vector<const rapidjson::Value*>* out) {
    auto it = root.FindMember(key);
    if (it == root.MemberEnd()) return true;
    if (!it->value.IsArray()) return fail(std::string(key) + " is not a list");
    for (const auto& element : it->value.GetArray()) {
      if (!element.IsObject()) return fail(std::string(key) + " holds something that is not an object");
      // Points into the parsed document, so the list is good only while that document lives
      // unchanged.
      out->push_back(&element);
    }
    return true;
  }
};

bool formatByName(const std::string& name, uint32_t* format) {
  static const struct {
    const char* name;
    uint32_t format;
  } kFormats[] = {{"NV12", pattern::kNV12},   {"I420", pattern::kI420},   {"IYUV", pattern::kIYUV},
                  {"YV12", pattern::kYV12},   {"YUY2", pattern::kYUY2},   {"UYVY", pattern::kUYVY},
                  {"RGB24", pattern::kRGB24}, {"RGB32", pattern::kRGB32}, {"ARGB32", pattern::kARGB32}};
  for (const auto& f : kFormats) {
    // The match is exact, so "nv12" in small letters is not found.
    if (name == f.name) {
      *format = f.format;
      return true;
    }
  }
  return false;
}

// The id of element `index` of a list: its own, else "<prefix><index>".
bool deviceIdOf(DeviceFileReader& r, const rapidjson::Value& object, const std::string& where, const char* prefix, size_t index,
          std::string* id, std::string* name) {
  *id = prefix + std::to_string(index);
  // The default is set beforehand: a third camera without an id is "cam2". Another device may
  // claim that name outright; idsFree() catches it.
  if (!r.text(object, "id", where, id)) return false;
  if (id->empty()) return r.fail(where + ".id is empty");
  *name = *id;
  return r.text(object, "name", where, name);
}

bool parseCameras(DeviceFileReader& r, const rapidjson::Value& root, DeviceFilePlan* plan) {
  std::vector<const rapidjson::Value*> list;
  if (!r.objects(root, "cameras", &list)) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const rapidjson::Value& c = *list[i];
    const std::string where = "cameras[" + std::to_string(i) + "]";
    CameraPlan made;
    made.device.kind = DeviceKind::kCamera;
    if (!deviceIdOf(r, c, where, "cam", i, &made.device.id, &made.device.name)) return false;
    // A camera that gives no size, rate or format offers 1280 x 720 at 30 frames a second in NV12.
    CameraType type;
    type.width = 1280;
    type.height = 720;
    type.rateNum = 30;
    std::string format = "NV12";
    if (!r.whole(c, "width", where, pattern::kMinWidth, 4096, &type.width) ||
        !r.whole(c, "height", where, pattern::kMinHeight, 2160, &type.height) ||
        !r.whole(c, "fps", where, 1, 120, &type.rateNum) || !r.text(c, "format", where, &format) ||
        !r.text(c, "label", where, &made.setup.label) || !r.flag(c, "stamp_time", where, &made.setup.stampTime)) {
      return false;
    }
    if (!formatByName(format, &type.subtype)) return r.fail(where + ".format " + format + " is not a picture format");
    // Formats such as NV12 and YUY2 share colour samples between neighbouring pixels, so an odd
    // size would leave half a pair. The rule holds for the RGB formats as well.
    if (type.width % 2 || type.height % 2) return r.fail(where + " has an odd width or height");
    made.setup.types.push_back(type);
    made.setup.symbolicLink = softwareCameraLink(made.device.id);
    plan->cameras.push_back(std::move(made));
  }
  return true;
}

// A voice's source: "silence", "tone" (frequency, level, marker) or "wav"
// (a file, looped or not), with its turns (on_ms, off_ms).
bool parseVoice(DeviceFileReader& r, const rapidjson::Value& m, const std::string& where, const char* defaultSource,
                vaudio::MicSource* out, std::shared_ptr<WavSource>* wav, uint32_t* onMs, uint32_t* offMs,
                uint32_t* syllableMs) {
  std::string wavPath;
  if (!r.text(m, "wav", where, &wavPath)) return false;
  // Naming a WAV file is enough to play it, but an explicit "source" wins: "tone" with a "wav" key
  // plays the tone and does not open the file.
  std::string source = wavPath.empty() ? defaultSource : "wav";
  double frequency = 440.0;
  double levelDb = -12.0;
  double markerFrequency = 0.0;
  double markerLevelDb = -30.0;
  bool loop = false;
  if (!r.text(m, "source", where, &source) || !r.number(m, "frequency", where, 20, 20000, &frequency) ||
      !r.number(m, "level_db", where, -200, 0, &levelDb) || !r.flag(m, "loop", where, &loop) ||
      !r.number(m, "marker_frequency", where, 0, 20000, &markerFrequency) ||
      !r.number(m, "marker_level_db", where, -200, 0, &markerLevelDb) ||
      !r.whole(m, "on_ms", where, 10, 600000, onMs) || !r.whole(m, "off_ms", where, 0, 600000, offMs) ||
      !r.whole(m, "syllable_ms", where, 0, 10000, syllableMs)) {
    return false;
  }
  if (source == "silence") {
    out->kind = vaudio::MicSource::kSilence;
  } else if (source == "tone") {
    out->kind = vaudio::MicSource::kTone;
    out->toneHz = frequency;
    // Decibels to a linear amplitude: -12 gives 10^(-0.6), about 0.25, and 0 gives full scale.
    out->amplitude = static_cast<float>(std::pow(10.0, levelDb / 20.0));
    out->markerHz = markerFrequency;
    out->markerAmplitude = static_cast<float>(std::pow(10.0, markerLevelDb / 20.0));
  } else if (source == "wav") {
    if (wavPath.empty()) return r.fail(where + " plays a WAV file but names none");
    *wav = std::make_shared<WavSource>();
    (*wav)->loop = loop;
    std::string why;
    // Loading happens while parsing, so an unreadable sound file refuses the whole device file
    // before a device exists.
    if (!readWavAs48kStereo(wavPath, &(*wav)->samples, &why)) return r.fail(where + ": " + why);
    // Its level is the file's own; a WAV voice is made quieter by the file.
  } else {
    return r.fail(where + ".source " + source + " is not silence, tone or wav");
  }
  // With no on time the voice would be off for the whole cycle. on_ms without off_ms is accepted
  // and means a steady voice.
  if (*offMs > 0 && *onMs == 0) return r.fail(where + ".off_ms needs on_ms");
  return true;
}

// A microphone's room: its speaker's echo and a second talker.
bool parseRoom(DeviceFileReader& r, const rapidjson::Value& m, const std::string& microphone, MicPlan* made) {
  auto it = m.FindMember("room");
  if (it == m.MemberEnd()) return true;
  const std::string where = microphone + ".room";
  if (!it->value.IsObject()) return r.fail(where + " is not an object");
  const rapidjson::Value& room = it->value;
  made->room = std::make_unique<RoomPlan>();
  // A speaker left out stays blank here, as the speakers are parsed later; roomSpeakersKnown()
  // fills it in.
  if (!r.text(room, "speaker", where, &made->room->speakerId) ||
      !r.whole(room, "delay_ms", where, 10, 1000, &made->room->delayMs) ||
      !r.number(room, "level_db", where, -200, 0, &made->room->levelDb)) {
    return false;
  }
  auto talker = room.FindMember("talker");
  if (talker == room.MemberEnd()) return true;
  if (!talker->value.IsObject()) return r.fail(where + ".talker is not an object");
  made->talker = std::make_unique<RoomVoice>();
  // A talker defaults to a tone, where a microphone's own voice defaults to silence. It takes the
  // same keys otherwise.
  return parseVoice(r, talker->value, where + ".talker", "tone", &made->talker->source, &made->talker->wav,
                    &made->talker->onMs, &made->talker->offMs, &made->talker->syllableMs);
}

bool parseMicrophones(DeviceFileReader& r, const rapidjson::Value& root, DeviceFilePlan* plan) {
  std::vector<const rapidjson::Value*> list;
  if (!r.objects(root, "microphones", &list)) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const rapidjson::Value& m = *list[i];
    const std::string where = "microphones[" + std::to_string(i) + "]";
    MicPlan made;
    made.device.kind = DeviceKind::kMicrophone;
    if (!deviceIdOf(r, m, where, "mic", i, &made.device.id, &made.device.name) ||
        !parseVoice(r, m, where, "silence", &made.source, &made.wav, &made.onMs, &made.offMs, &made.syllableMs) ||
        !parseRoom(r, m, where, &made)) {
      return false;
    }
    plan->mics.push_back(std::move(made));
  }
  return true;
}

bool parseSpeakers(DeviceFileReader& r, const rapidjson::Value& root, DeviceFilePlan* plan) {
  std::vector<const rapidjson::Value*> list;
  if (!r.objects(root, "speakers", &list)) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string where = "speakers[" + std::to_string(i) + "]";
    SpeakerPlan made;
    made.device.kind = DeviceKind::kSpeaker;
    if (!deviceIdOf(r, *list[i], where, "spk", i, &made.device.id, &made.device.name) ||
        !r.text(*list[i], "wav", where, &made.wavPath)) {
      return false;
    }
    plan->speakers.push_back(std::move(made));
  }
  return true;
}

bool parseMonitors(DeviceFileReader& r, const rapidjson::Value& root, DeviceFilePlan* plan) {
  std::vector<const rapidjson::Value*> list;
  if (!r.objects(root, "monitors", &list)) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const rapidjson::Value& m = *list[i];
    const std::string where = "monitors[" + std::to_string(i) + "]";
    MonitorPlan made;
    if (!deviceIdOf(r, m, where, "mon", i, &made.id, &made.name)) return false;
    // Replaces the id that deviceIdOf() gave as the name. The number comes from the place in the
    // file, so a third monitor is DISPLAY3 even if it is primary and moves to the front below.
    if (m.FindMember("name") == m.MemberEnd()) made.name = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    uint32_t width = 1920;
    uint32_t height = 1080;
    if (!r.whole(m, "width", where, pattern::kMinWidth, 8192, &width) ||
        !r.whole(m, "height", where, pattern::kMinHeight, 8192, &height) ||
        !r.flag(m, "primary", where, &made.primary)) {
      return false;
    }
    made.width = static_cast<int>(width);
    made.height = static_cast<int>(height);
    plan->monitors.push_back(std::move(made));
  }
  // Checked before the reordering, which puts the marked monitor first and keeps the rest in
  // order: A, B (primary), C becomes B, A, C. With none marked the first in the file takes that
  // place.
  if (std::count_if(plan->monitors.begin(), plan->monitors.end(), [](const MonitorPlan& m) { return m.primary; }) > 1) {
    return r.fail("more than one monitor is primary");
  }
  // The first monitor is the primary one.
  std::stable_partition(plan->monitors.begin(), plan->monitors.end(), [](const MonitorPlan& m) { return m.primary; });
  return true;
}

bool parseRenderWindows(DeviceFileReader& r, const rapidjson::Value& root, DeviceFilePlan* plan) {
  auto it = root.FindMember("render_windows");
  if (it == root.MemberEnd()) return true;
  if (!it->value.IsObject()) return r.fail("render_windows is not an object");
  if (!r.text(it->value, "png_folder", "render_windows", &plan->pngFolder) ||
      !r.whole(it->value, "every_ms", "render_windows", 10, 3600000, &plan->snapshotEveryMs)) {
    return false;
  }
  return true;
}

// Ids must be new, within the file and to the registry.
bool idsFree(DeviceFileReader& r, const DeviceFilePlan& plan) {
  // Kind and id together form the key, so a camera and a microphone may both be called "x".
  std::vector<std::pair<DeviceKind, std::string>> seen;
  auto claim = [&](DeviceKind kind, const std::string& id) {
    const auto key = std::make_pair(kind, id);
    if (std::find(seen.begin(), seen.end(), key) != seen.end() || hasDevice(kind, id)) {
      return r.fail("the device id " + id + " is taken");
    }
    seen.push_back(key);
    return true;
  };
  for (const auto& c : plan.cameras) {
    if (!claim(DeviceKind::kCamera, c.device.id)) return false;
  }
  for (const auto& m : plan.mics) {
    if (!claim(DeviceKind::kMicrophone, m.device.id)) return false;
  }
  for (const auto& s : plan.speakers) {
    if (!claim(DeviceKind::kSpeaker, s.device.id)) return false;
  }
  for (const auto& m : plan.monitors) {
    if (!claim(DeviceKind::kMonitor, m.id)) return false;
  }
  return true;
}

// A room's speaker is one of the file's (the first when it names none).
bool roomSpeakersKnown(DeviceFileReader& r, DeviceFilePlan& plan) {
  for (size_t i = 0; i < plan.mics.size(); ++i) {
    RoomPlan* room = plan.mics[i].room.get();
    if (!room) continue;
    // Writes the choice into the plan, because loadFile() later joins echoes to speakers by this
    // id. With no speakers in the file the id stays blank and the load fails.
    if (room->speakerId.empty() && !plan.speakers.empty()) room->speakerId = plan.speakers.front().device.id;
    const bool known = std::any_of(plan.speakers.begin(), plan.speakers.end(),
                                   [room](const SpeakerPlan& s) { return s.device.id == room->speakerId; });
    if (!known) {
      return r.fail("microphones[" + std::to_string(i) + "].room.speaker " +
                    (room->speakerId.empty() ? std::string("(none)") : room->speakerId) +
                    " is no speaker of the file");
    }
  }
  return true;
}

// Runs the file's audio endpoints in real time and keeps its files; one per
// process, stopped at reset() and at exit.
class DeviceFileRun {
 public:
  ~DeviceFileRun() { stop(true); }

  // Adds endpoints and files; (re)starts the threads.
  void add(const std::vector<std::string>& mics, const std::vector<std::string>& speakers,
           const std::vector<std::pair<std::string, std::shared_ptr<WavSink>>>& sinks, const std::string& pngFolder,
           uint32_t snapshotEveryMs) {
    // Has to come before the lock: the threads need it to leave their waits, and joining them
    // while holding it would hang. Once they are gone the lists can change.
    stopThreads();
    std::lock_guard<std::mutex> lock(_lock);
    _mics.insert(_mics.end(), mics.begin(), mics.end());
    _speakers.insert(_speakers.end(), speakers.begin(), speakers.end());
    _sinks.insert(_sinks.end(), sinks.begin(), sinks.end());
    if (!pngFolder.empty()) {
      // The latest file's folder replaces an earlier one; an interval it does not give leaves the
      // earlier interval in force.
      _pngFolder = pngFolder;
      if (snapshotEveryMs) _snapshotEveryMs = snapshotEveryMs;
    }
    // stopThreads() left this true. It is cleared before new threads start, or they would end at
    // once; they first wait for the lock held here.
    _stopping = false;
    if (!_mics.empty() || !_speakers.empty()) _pacer = std::thread([this] { pace(); });
    if (!_pngFolder.empty() && _snapshotEveryMs) _snapshotter = std::thread([this] { snapshot(); });
  }

  // Joins the threads, finishes the speakers' files and, at exit, writes the
  // live render windows.
  void stop(bool atExit) {
    stopThreads();
    std::vector<std::pair<std::string, std::shared_ptr<WavSink>>> sinks;
    std::string pngFolder;
    {
      std::lock_guard<std::mutex> lock(_lock);
      // Taking the sinks and the folder out makes a second stop harmless, such as the one at exit
      // after a reset.
      sinks.swap(_sinks);
      pngFolder.swap(_pngFolder);
      _mics.clear();
      _speakers.clear();
      _snapshotEveryMs = 0;
    }
    for (auto& sink : sinks) {
      // Unhooked before its file closes. At exit the callback stays in place, and a late write
      // finds the sink closed and returns.
      if (!atExit) vaudio::setSpeakerWriter(sink.first, nullptr);
      sink.second->finish();
    }
    if (!pngFolder.empty()) {
      if (atExit) detail::writeLiveFramebuffersPng();
      detail::keepFramebuffersAsPng("");
    }
  }

 private:
  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(_lock);
      // Set under the lock so that a thread between testing the flag and going to sleep cannot
      // miss the wake-up.
      _stopping = true;
    }
    _wake.notify_all();
    if (_pacer.joinable()) _pacer.join();
    if (_snapshotter.joinable()) _snapshotter.join();
  }

  void pace() {
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
    // The pacer stands for the system's audio engine, whose thread runs in
    // the real-time class as the clients' own audio threads ask to: at an
    // ordinary priority a loaded machine held it back behind the decoders,
    // and the periods it then skipped were gaps no real device makes.
    KZPLAT::MmThreadHandle* realTime = KZPLAT::mmEnterClass("Pro Audio");
    KZPLAT::mmSetHighPriority(realTime);
    std::unique_lock<std::mutex> lock(_lock);
    // Counting starts now, so the first period runs one full period after the start.
    Clock::time_point deadline = Clock::now() + kPeriod;
    Clock::time_point lastLog{};
    uint64_t periods = 0;
    // wait_until gives the flag's value: false when the deadline passes, which runs a period, and
    // true as soon as a stop is asked for.
    while (!_wake.wait_until(lock, deadline, [this] { return _stopping; })) {
      // The lists change only while this thread is stopped.
      lock.unlock();
      // Published before the periods run, as a speaker's first write takes its file's start time
      // from it.
      pacedPeriodMs.store(monotonicMsOf(deadline));
      // Microphones go first, so they hear what speakers played up to the previous period. Even
      // the shortest echo delay, 10 ms or 480 frames, covers that first read.
      for (const std::string& id : _mics) vaudio::runPeriod(DeviceKind::kMicrophone, id);
      for (const std::string& id : _speakers) vaudio::runPeriod(DeviceKind::kSpeaker, id);
      // What speakers played is in their files: keep memory flat.
      if (++periods % 100 == 0) {
        // Done once per 100 periods, which is one second of sound.
        for (const std::string& id : _speakers) vaudio::clearPlayed(id);
      }
      // Added to the old deadline, not to the present time, so lateness does not build up. After a
      // short delay the next waits return at once until the periods have caught up.
      deadline += kPeriod;
      const Clock::time_point now = Clock::now();
      // With the next deadline at 1000 ms, a clock at 1030 is 30 ms late and gets caught up. At
      // 1055 it is over the 40 ms limit: 5 periods count as behind and the deadline becomes 1065.
      if (now - deadline > kMaxCatchUpPeriods * kPeriod) {
        const auto behind = (now - deadline) / kPeriod;
        deadline = now + kPeriod;
        // Each file learns where its timeline jumps, since the skipped periods leave no silence in
        // it.
        for (auto& sink : _sinks) sink.second->resync(monotonicMsOf(deadline));
        // At most one warning in ten seconds; a default time point means none was given yet.
        if (lastLog == Clock::time_point{} || now - lastLog > std::chrono::seconds(10)) {
          lastLog = now;
          KZPLAT::log(kDeviceFileLogTag, KZPLAT::kLogWarning,
                      "virtual audio fell %lld periods behind; skipped them and went on",
                      static_cast<long long>(behind));
        }
      }
      // The wait at the top of the loop needs the lock held, and it guards the flag tested there.
      lock.lock();
    }
    // Later writes from outside this thread must go by the clock again, not by an old deadline.
    pacedPeriodMs.store(0);
    lock.unlock();
    KZPLAT::mmRevert(realTime);
  }

  void snapshot() {
    std::unique_lock<std::mutex> lock(_lock);
    // Read once: a change of interval comes through add(), which restarts this thread.
    const auto every = std::chrono::milliseconds(_snapshotEveryMs);
    auto deadline = std::chrono::steady_clock::now() + every;
    while (!_wake.wait_until(lock, deadline, [this] { return _stopping; })) {
      // Pictures are written with the lock released, because the pacer takes it every period and
      // would be held up.
      lock.unlock();
      detail::snapshotFramebuffersPng();
      // Missed snapshots are dropped, not queued. With 100 ms between them, a deadline of 1000 and
      // work that ends at 1250, the next is due at 1250, not at 1100.
      deadline = std::max(deadline + every, std::chrono::steady_clock::now());
      lock.lock();
    }
  }

  // Guards the members below, except that the pacer reads the lists without it while it runs,
  // which holds as long as they change only after a join.
  std::mutex _lock;
  std::condition_variable _wake;
  bool _stopping = false;
  std::vector<std::string> _mics;
  std::vector<std::string> _speakers;
  // Each speaker's id with its file. The writer callback holds the sink too, so either side may
  // let go first.
  std::vector<std::pair<std::string, std::shared_ptr<WavSink>>> _sinks;
  std::string _pngFolder;
  uint32_t _snapshotEveryMs = 0;
  std::thread _pacer;
  std::thread _snapshotter;
};

// Made at the first load, so destroyed (threads joined, files finished) at
// exit.
DeviceFileRun& deviceFileRun() {
  static DeviceFileRun run;
  return run;
}

bool readWholeFile(const std::string& path, uint64_t limit, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A size that cannot be told, given as -1, is refused in the same way.
  if (size < 0 || static_cast<uint64_t>(size) > limit) {
    *error = path + " is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  in.seekg(0);
  out->resize(static_cast<size_t>(size));
  // An empty file passes with no bytes and is left to the caller, whose own format check refuses
  // it.
  if (!in.read(&(*out)[0], size)) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

bool loadFile(const std::string& path, std::string* error) {
  std::string text;
  if (!readWholeFile(path, 16u << 20, &text, error)) return false;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) {
    *error = "not JSON (error at byte " + std::to_string(doc.GetErrorOffset()) + ")";
    return false;
  }
  if (!doc.IsObject()) {
    *error = "not a JSON object";
    return false;
  }
  DeviceFileReader r;
  DeviceFilePlan plan;
  // The chain stops at the first failure, whose reason is then in r.error. The last two checks
  // look across lists, so they come after all the parsing.
  if (!parseCameras(r, doc, &plan) || !parseMicrophones(r, doc, &plan) || !parseSpeakers(r, doc, &plan) ||
      !parseMonitors(r, doc, &plan) || !parseRenderWindows(r, doc, &plan) || !idsFree(r, plan) ||
      !roomSpeakersKnown(r, plan)) {
    *error = r.error;
    return false;
  }
  std::error_code ec;
  // The call also returns false when the folder exists already, so only an error code counts as
  // failure.
  if (!plan.pngFolder.empty() && !std::filesystem::create_directories(plan.pngFolder, ec) && ec) {
    *error = "cannot make the folder " + plan.pngFolder + ": " + ec.message();
    return false;
  }
  std::vector<std::pair<std::string, std::shared_ptr<WavSink>>> sinks;
  for (const SpeakerPlan& s : plan.speakers) {
    if (s.wavPath.empty()) continue;
    auto sink = std::make_shared<WavSink>(s.wavPath);
    // Opening empties the file. A failure here leaves the registry untouched, though the folder
    // and the earlier speakers' files have been made by then.
    if (!sink->open(error)) return false;
    sinks.emplace_back(s.device.id, std::move(sink));
  }

  // Everything checked: make the devices.
  std::vector<std::string> micIds;
  std::vector<std::string> speakerIds;
  for (const CameraPlan& c : plan.cameras) addCamera(c.device, c.setup);
  // What each speaker's periods feed: its file and the rooms it plays into.
  std::vector<std::pair<std::string, std::shared_ptr<EchoPath>>> echoes;
  for (MicPlan& m : plan.mics) {
    addAudioEndpoint(m.device, AudioEndpointSetup{});
    // Only a RoomVoice can take turns or speak in syllables, so a microphone with either goes this
    // way even without a room. The others use the plain reader or source below.
    if (m.room || m.onMs > 0 || m.syllableMs > 0) {
      auto mic = std::make_shared<RoomMicrophone>();
      mic->own.source = m.source;
      mic->own.wav = m.wav;
      mic->own.onMs = m.onMs;
      mic->own.offMs = m.offMs;
      mic->own.syllableMs = m.syllableMs;
      mic->talker = std::move(m.talker);
      if (m.room) {
        // 48 frames a millisecond: the default 60 ms is 2880 frames. The line is shared between
        // this microphone, which reads it, and its speaker's writer below.
        mic->echo = std::make_shared<EchoPath>(m.room->delayMs * (kMixRate / 1000),
                                               static_cast<float>(std::pow(10.0, m.room->levelDb / 20.0)));
        echoes.emplace_back(m.room->speakerId, mic->echo);
      }
      // The callback holds its own reference, which keeps the microphone's state alive after this
      // function returns.
      vaudio::setMicReader(m.device.id, [mic](float* samples, size_t count) { return mic->read(samples, count); });
    } else if (m.wav) {
      std::shared_ptr<WavSource> wav = m.wav;
      vaudio::setMicReader(m.device.id, [wav](float* samples, size_t count) { return wav->read(samples, count); });
    } else {
      vaudio::setMicSource(m.device.id, m.source);
    }
    micIds.push_back(m.device.id);
  }
  for (const SpeakerPlan& s : plan.speakers) {
    addAudioEndpoint(s.device, AudioEndpointSetup{});
    speakerIds.push_back(s.device.id);
  }
  // A separate pass, because a speaker gets a single writer: it has to serve the file and each
  // room that plays this speaker, and those are known only after the microphones are done.
  for (const SpeakerPlan& s : plan.speakers) {
    std::shared_ptr<WavSink> file;
    for (const auto& sink : sinks) {
      if (sink.first == s.device.id) file = sink.second;
    }
    std::vector<std::shared_ptr<EchoPath>> rooms;
    for (const auto& echo : echoes) {
      if (echo.first == s.device.id) rooms.push_back(echo.second);
    }
    if (!file && rooms.empty()) continue;
    vaudio::setSpeakerWriter(s.device.id, [file, rooms](const float* samples, size_t count) {
      if (file) file->write(samples, count);
      for (const auto& room : rooms) room->write(samples, count);
    });
  }
  // Monitors stand side by side from x = 0, the primary at the origin: widths 1920 and 1280 give 0
  // to 1920 and 1920 to 3200.
  LONG left = 0;
  for (const MonitorPlan& m : plan.monitors) {
    vmon::Monitor monitor;
    monitor.id = m.id;
    monitor.deviceName = m.name;
    monitor.rect = RECT{left, 0, left + m.width, m.height};
    vmon::addMonitor(monitor);
    left += m.width;
  }
  if (!plan.pngFolder.empty()) detail::keepFramebuffersAsPng(plan.pngFolder);
  // Comes last, since the pacer may run a period at once and needs the endpoints with their
  // readers and writers in place.
  deviceFileRun().add(micIds, speakerIds, sinks, plan.pngFolder, plan.snapshotEveryMs);
  return true;
}

}  // namespace

bool readWavAs48kStereo(const std::string& path, std::vector<float>* out, std::string* error) {
  std::string bytes;
  if (!readWholeFile(path, kMaxWavFileBytes, &bytes, error)) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
    *error = path + " is not a WAV file";
    return false;
  }
  uint32_t tag = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  const uint8_t* samples = nullptr;
  size_t sampleBytes = 0;
  for (size_t at = 12; at + 8 <= size;) {
    const uint32_t chunk = getLittleEndian(data + at + 4, 4);
    const size_t body = at + 8;
    // A chunk that claims more than the file holds, as in a recording cut short, is taken as far
    // as the file goes.
    const size_t length = std::min<size_t>(chunk, size - body);
    if (memcmp(data + at, "fmt ", 4) == 0 && length >= 16) {
      tag = getLittleEndian(data + body, 2);
      channels = getLittleEndian(data + body + 2, 2);
      rate = getLittleEndian(data + body + 4, 4);
      bits = getLittleEndian(data + body + 14, 2);
      // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are the tag.
      if (tag == 0xFFFE && length >= 26) tag = getLittleEndian(data + body + 24, 2);
    } else if (memcmp(data + at, "data", 4) == 0) {
      samples = data + body;
      sampleBytes = length;
    }
    // Chunks start at even offsets, so an odd length of 5 is followed by one padding byte. Each
    // step moves on by at least 8, so the walk ends.
    at = body + length + (length & 1);
  }
  const bool pcm16 = tag == 1 && bits == 16;
  const bool float32 = tag == 3 && bits == 32;
  // Tested after the walk, so the order of the chunks does not matter. The limits on rate and
  // channels also keep the divisions below from dividing by zero.
  if (!samples || (!pcm16 && !float32) || (channels != 1 && channels != 2) || rate < 1000 || rate > 384000) {
    *error = path + " is not 16-bit PCM or 32-bit float, mono or stereo";
    return false;
  }
  const size_t frameBytes = size_t(channels) * (bits / 8);
  // Rounds down, which drops an incomplete last frame.
  const size_t frames = sampleBytes / frameBytes;
  // 441000 frames at 44100 Hz are 10 s and become 480000. The 64-bit product cannot overflow for a
  // file of the permitted size.
  const uint64_t outFrames = uint64_t(frames) * kMixRate / rate;
  if (outFrames > kMaxWavSeconds * kMixRate) {
    *error = path + " is longer than " + std::to_string(kMaxWavSeconds) + " s";
    return false;
  }
  auto sampleAt = [&](size_t frame, uint32_t channel) -> float {
    // Mono has one channel to offer, so both sides read it.
    const uint8_t* at = samples + frame * frameBytes + (channels == 2 ? channel : 0) * (bits / 8);
    if (pcm16) return static_cast<int16_t>(getLittleEndian(at, 2)) / 32768.0f;
    const uint32_t word = getLittleEndian(at, 4);
    float v;
    memcpy(&v, &word, sizeof v);
    // Infinities and NaN become silence, so they cannot spread into the mix.
    return std::isfinite(v) ? std::max(-1.0f, std::min(1.0f, v)) : 0.0f;
  };
  out->assign(size_t(outFrames) * kMixChannels, 0.0f);
  // Linear interpolation is enough for a test source.
  for (uint64_t i = 0; i < outFrames; ++i) {
    // Output frame 1 of a 44100 Hz file lies at 0.91875: 8 % of frame 0 and 92 % of frame 1.
    const double position = double(i) * rate / kMixRate;
    const size_t first = static_cast<size_t>(position);
    // The last frame is its own neighbour. frames - 1 cannot wrap, as without frames there is no
    // output and the loop does not run.
    const size_t second = std::min(first + 1, frames - 1);
    const float fraction = static_cast<float>(position - double(first));
    for (uint32_t c = 0; c < kMixChannels; ++c) {
      const float a = sampleAt(first, c);
      const float b = sampleAt(second, c);
      (*out)[size_t(i) * kMixChannels + c] = a + (b - a) * fraction;
    }
  }
  return true;
}

bool loadDeviceFile(const std::string& path, std::string* error) {
  static std::once_flag hooked;
  // The hook is added once however many files are loaded, and before the first load, so even a
  // load that fails leaves it set.
  std::call_once(hooked, [] { addResetHook([] { deviceFileRun().stop(false); }); });
  std::string why;
  if (loadFile(path, &why)) return true;
  // Logged here because the caller may pass no `error`, as loadDeviceFileOnce() does.
  KZPLAT::log(kDeviceFileLogTag, KZPLAT::kLogError, "virtual device file %s not used: %s", path.c_str(),
              why.c_str());
  if (error) *error = why;
  return false;
}

void loadDeviceFileOnce() {
  static std::atomic<bool> done{false};
  static std::once_flag once;
  thread_local bool loading = false;
  // The flag of the thread that is loading lets it come back in here without entering call_once
  // again, which would deadlock. Other threads go on to call_once and wait until the devices are
  // there.
  if (done.load(std::memory_order_acquire) || loading) return;
  std::call_once(once, [] {
    loading = true;
    const char* path = getenv("VESK_VDEV_FILE");
    // A file that fails is logged and not tried again; the process goes on without it.
    if (path && *path) loadDeviceFile(path);
    loading = false;
  });
  // Pairs with the acquire above: a thread that sees true also sees what the load set up.
  done.store(true, std::memory_order_release);
}

// Ends the threads and finishes the speakers' files; the devices themselves are not removed here.
void stopDeviceFile() { deviceFileRun().stop(false); }

}  // namespace vdev
}  // namespace compat
