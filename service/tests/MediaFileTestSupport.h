/*
 * Records what the media-file source delivers and supplies the clips it plays. A test asks
 * mediaFileFixture for a clip, lets the source run into the observer and the two sinks, blocks in
 * waitFor or waitCount until enough has arrived, and then reads the records. Deliveries may come
 * on another thread than the test's, so each recorder guards its lists with its own mutex and
 * hands out copies, not references. Fixtures are made by running ffmpeg, and the outcome for each
 * known name is remembered for the process.
 */
#pragma once

// Recording observer and engine endpoints for the media-file source, and the
// media fixtures its tests and benchmarks play, made by ffmpeg from lavfi.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "service/src/conference/MediaFileDemultiplexer.h"

namespace KZSERVICE {
namespace mediafiletest {

struct RecordedEvent {
  int32_t code;
  MediaFileEventInfo info;
};

// Observer calls come from the source's queue.
class RecordingObserver : public MediaFileDemultiplexerObserver {
 public:
  // Wakes waitFor, which the start and stop calls below do not. A test that wants those has to
  // wait for an event that follows them and then read calls().
  void onMediaFileEvent(int32_t eventCode, const MediaFileEventInfo& info) override {
    std::lock_guard<std::mutex> lock(_lock);
    _events.push_back({eventCode, info});
    _changed.notify_all();
  }
  void onMediaFileStart(bool hasAudio, bool hasVideo) override {
    std::lock_guard<std::mutex> lock(_lock);
    // Gives "start av" for both streams, "start a-" for sound alone and "start -v" for pictures
    // alone.
    _calls.push_back(std::string("start ") + (hasAudio ? "a" : "-") + (hasVideo ? "v" : "-"));
  }
  void onMediaFileStop(bool hasAudio, bool hasVideo) override {
    std::lock_guard<std::mutex> lock(_lock);
    _calls.push_back(std::string("stop ") + (hasAudio ? "a" : "-") + (hasVideo ? "v" : "-"));
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(_lock);
    return _events;
  }
  // The event codes, position events left out.
  std::vector<int32_t> codes() {
    std::vector<int32_t> result;
    // events() returns a copy, so the filtering runs without the lock and the source can go on
    // reporting meanwhile.
    for (const RecordedEvent& event : events()) {
      if (event.code != kMediaFileEventPosition) result.push_back(event.code);
    }
    return result;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(_lock);
    return _calls;
  }
  // Waits (bounded, real time) for an event of this code.
  bool waitFor(int32_t code, size_t count = 1, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(_lock);
    // The predicate counts the whole history since the last clear(), so an event that came before
    // the wait satisfies it at once. To wait for a second event of the same code, pass count 2 or
    // call clear() first. False means that the bound ran out.
    return _changed.wait_for(lock, bound, [&] {
      size_t seen = 0;
      for (const RecordedEvent& event : _events) seen += event.code == code ? 1 : 0;
      return seen >= count;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    _events.clear();
    _calls.clear();
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<RecordedEvent> _events;
  std::vector<std::string> _calls;
};

struct RecordedPicture {
  std::string sourceId;
  std::string md5;  // of the packed I420 picture, as ffmpeg's framemd5 hashes it
  uint16_t width;
  uint16_t height;
  int32_t format;
  bool layoutOk;  // length, ratios and plane strides as the engine expects
  uint64_t captureTime;
};

// The hash of a picture's visible I420 bytes, row by row.
inline std::string mediaFilePictureMd5(const KZME::VideoCaptureFrame& frame) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  const uint8_t* planes[3] = {static_cast<const uint8_t*>(frame.plane0), static_cast<const uint8_t*>(frame.plane1),
                              static_cast<const uint8_t*>(frame.plane2)};
  const int strides[3] = {frame.stride0, frame.stride1, frame.stride2};
  for (int p = 0; p < 3; ++p) {
    // Chroma planes are half the size, rounded up: a 5x3 picture has 5x3 luma and two 3x2 chroma
    // planes. Rounding down would lose the last column and row of odd sizes.
    const int width = p == 0 ? frame.width : (frame.width + 1) / 2;
    const int height = p == 0 ? frame.height : (frame.height + 1) / 2;
    // Rows are hashed one at a time so that the padding between width and stride stays out. The
    // digest then depends on the picture alone and not on how its buffer was laid out.
    for (int row = 0; row < height; ++row) av_md5_update(md5, planes[p] + row * strides[p], width);
  }
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  char text[33];
  // Each call writes two digits and a terminator, which the next call overwrites. The last
  // terminator lands in text[32], hence the 33 characters.
  for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// Records every frame handed to it. With hashing off it only counts (the
// benchmarks).
class RecordingVideoSink : public KZME::VideoCaptureSink {
 public:
  explicit RecordingVideoSink(bool hash = true) : KZME::VideoCaptureSink(2), _hash(hash) {}

  bool putFrame(const std::string& sourceId, KZME::VideoCaptureFrame& frame) override {
    RecordedPicture picture;
    picture.sourceId = sourceId;
    picture.width = frame.width;
    picture.height = frame.height;
    picture.format = frame.format;
    // For 320x240 with stride0 320 the length has to be 240 * 320 * 3 / 2 = 115200 bytes. The
    // length follows the luma stride; the chroma strides are checked against their minimum only.
    picture.layoutOk = frame.sarW == 1 && frame.sarH == 1 && frame.stride0 >= frame.width &&
                       frame.stride1 >= (frame.width + 1) / 2 && frame.stride2 >= (frame.width + 1) / 2 &&
                       frame.length == static_cast<uint32_t>(frame.height * frame.stride0 * 3 / 2);
    picture.captureTime = frame.captureTime;
    if (_hash) picture.md5 = mediaFilePictureMd5(frame);
    // Taken after the hashing but before the lock: the time includes the cost of the MD5 when
    // hashing is on, but no waiting for a reader that holds the mutex.
    const double arrivalMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(_lock);
    ++_count;
    _arrivalsMs.push_back(arrivalMs);
    // Without hashing pictures() stays empty, so such a sink is checked through count() and
    // arrivalsMs(), which grow in both modes.
    if (_hash) _pictures.push_back(std::move(picture));
    _changed.notify_all();
    return true;
  }
  void resetLocalPreview() override {
    std::lock_guard<std::mutex> lock(_lock);
    ++_resets;
  }

  std::vector<RecordedPicture> pictures() {
    std::lock_guard<std::mutex> lock(_lock);
    return _pictures;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_lock);
    return _count;
  }
  int resets() {
    std::lock_guard<std::mutex> lock(_lock);
    return _resets;
  }
  // Real (steady clock) arrival times of the pictures, in milliseconds.
  std::vector<double> arrivalsMs() {
    std::lock_guard<std::mutex> lock(_lock);
    return _arrivalsMs;
  }
  // Waits (bounded, real time) until `count` pictures arrived.
  bool waitCount(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(_lock);
    // _count is not set back anywhere, so the argument is the total since the sink was built, not
    // a number of further pictures.
    return _changed.wait_for(lock, bound, [&] { return _count >= count; });
  }

  // The overrides from here on record nothing and return a refusal or a fixed value, so a picture
  // handed over through putSample or putBuffer is not counted.
  bool putSample(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  bool putBuffer(const std::string&, const uint8_t*, uint32_t, uint16_t, uint16_t, uint64_t, int32_t, uint16_t,
                 uint8_t) override {
    return false;
  }
  bool updateHandler(const std::string&, KZME::IVideoPutHandler*, uint32_t, uint32_t, float) override { return false; }
  bool registerHandler(const std::string&, KZME::IVideoPutHandler*, uint32_t, uint32_t, float) override {
    return false;
  }
  bool unregisterHandler(const std::string&) override { return false; }
  void setCallback(KZME::IVideoCaptureSourceCallback*) override {}
  KZME::VideoCaptureStatistics getStatistics() override { return {}; }
  void enableDummyRequest(bool) override {}
  KZME::LocalPreviewPool* getLocalPreviewPool() override { return nullptr; }
  void setMode(int32_t) override {}
  int32_t getMode() override { return 1; }
  void clearLocalPreview() override {}
  void setTsDelta(int32_t) override {}
  void updateAIParam(const KZME::AIParam&) override {}

 private:
  const bool _hash;
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<RecordedPicture> _pictures;
  std::vector<double> _arrivalsMs;
  size_t _count = 0;
  int _resets = 0;
};

// Keeps every audio block's bytes.
class RecordingAudioSink : public KZME::AudioCaptureSink {
 public:
  bool putMicData(const std::string& sourceId, const uint8_t* data, uint32_t length, const PCMFormat& format,
                  uint64_t timestamp, int32_t kind, int32_t vad) override {
    std::lock_guard<std::mutex> lock(_lock);
    // Blocks are joined end to end, so bytes() can be compared with a whole decoded stream; of the
    // block boundaries just their number survives, in blocks().
    _bytes.append(reinterpret_cast<const char*>(data), length);
    // The flag is sticky: one block with another source id or format leaves it false for good. It
    // starts as true, so formatOk() says something only when blocks() is above zero.
    _formatOk = _formatOk && sourceId == "media_file_audio_source_id" && format.formatType == PCM_FORMAT_PCM &&
                format.sampleRate == 48000 && format.numChannels == 1 && format.channelMask == 0x4 &&
                format.bitsPerSample == 16 && format.containerSize == 16;
    ++_blocks;
    return true;
  }
  bool putData(const std::string&, const uint8_t*, uint32_t, const PCMFormat&, int32_t,
               const KZME::AudioCaptureInfo&) override {
    return false;
  }
  bool putLoopbackData(const std::string&, const uint8_t*, uint32_t, const PCMFormat&, uint64_t) override {
    return false;
  }
  int32_t getInputLevel(const std::string&) override { return 0; }
  bool registerHandler(const std::string&, KZME::IAudioPutHandler*) override { return false; }
  bool unregisterHandler(const std::string&) override { return false; }
  void setCallback(KZME::IAudioCaptureSourceCallback*) override {}

  std::string bytes() {
    std::lock_guard<std::mutex> lock(_lock);
    return _bytes;
  }
  bool formatOk() {
    std::lock_guard<std::mutex> lock(_lock);
    return _formatOk;
  }
  size_t blocks() {
    std::lock_guard<std::mutex> lock(_lock);
    return _blocks;
  }

 private:
  std::mutex _lock;
  std::string _bytes;
  bool _formatOk = true;
  size_t _blocks = 0;
};

// Both tools have to be found; the && inside the command makes its status nonzero when either is
// missing.
inline bool mediaFileHasFfmpeg() {
  return KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

// With -y an existing output is overwritten, and -nostdin keeps ffmpeg from reading the input of
// the test run. All output is discarded, so the exit status is the one sign of failure.
inline bool mediaFileFfmpeg(const std::string& args) {
  return KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -y " + args + " >/dev/null 2>&1") == 0;
}

// The fixtures, each made on its first use in the process; an empty path when
// ffmpeg failed. An unknown name gives a path that does not exist.
inline std::string mediaFileFixture(const std::string& name) {
  static KZPLAT::test::TempDir dir("mediafile");
  static std::mutex lock;
  static std::map<std::string, bool> made;
  const std::string video = "-f lavfi -i testsrc2=size=320x240:rate=25 ";
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
  // At 25 pictures a second -g 25 sets the one-second key frame distance, and -sc_threshold 0
  // stops x264 from adding key frames at scene cuts, so their positions are predictable.
  const std::string x264 = "-c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -pix_fmt yuv420p ";
  // In jump.mkv pictures 0 to 4 keep their times, up to 160 ms, and picture 5 moves from 200 ms to
  // 2200 ms; 2/TB turns two seconds into time-base units. The passthrough mode keeps ffmpeg from
  // filling the gap with repeated pictures.
  const std::map<std::string, std::string> recipes = {
      // H.264 (B-frames, a key frame every second, 4:3 pixels) and stereo
      // AAC at 44.1 kHz, the index in front so that a stream can play it.
      {"av.mp4", video + tone + "-t 2 -vf setsar=4/3 " + x264 + "-c:a aac -ac 2 -movflags +faststart"},
      {"video.mkv", video + "-t 1 " + x264},
      {"audio.m4a", tone + "-t 1 -c:a aac"},
      {"cover.mp3", tone + "-i " + dir.file("cover.jpg") +
                        " -t 1 -map 0:a -map 1:v -c:a libmp3lame -c:v copy "
                        "-disposition:v attached_pic -id3v2_version 3"},
      // Both streams start at 0 and neither decoder holds frames back.
      {"equal.mkv", video + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:v rawvideo -pix_fmt yuv420p "
                            "-c:a pcm_s16le"},
      // A 2 s jump in the timestamps after the fifth picture.
      {"jump.mkv", video + "-frames:v 10 " + x264 + "-vf setpts='PTS+if(gte(N\\,5)\\,2/TB\\,0)' -fps_mode passthrough"},
      // 10 s of 1080p30 for the benchmarks.
      {"hd.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=30 " + tone + "-t 10 " + x264 + "-c:a aac"},
  };
  // The truncated copy cuts the whole file, made first.
  const std::string whole = name == "truncated.mp4" ? mediaFileFixture("av.mp4") : std::string();
  const std::string path = dir.file(name);
  // Taken after the nested call for av.mp4, which locks the same non-recursive mutex and would
  // otherwise deadlock. It stays held while ffmpeg runs, so two threads that ask for one name make
  // the file once.
  std::lock_guard<std::mutex> guard(lock);
  auto done = made.find(name);
  // A failure is remembered too: later calls get the empty path without running ffmpeg again.
  if (done != made.end()) return done->second ? path : std::string();
  bool ok = false;
  auto recipe = recipes.find(name);
  if (recipe != recipes.end()) {
    if (name == "cover.mp3") {
      // The cover.mp3 recipe reads this picture as an input, so it has to exist first. If it
      // fails, the && below skips the recipe.
      ok = mediaFileFfmpeg("-f lavfi -i color=c=red:s=64x64 -frames:v 1 " + dir.file("cover.jpg"));
    } else {
      ok = true;
    }
    ok = ok && mediaFileFfmpeg(recipe->second + " " + path);
  } else if (name == "truncated.mp4" || name == "junk.bin") {
    std::string bytes;
    if (name == "truncated.mp4") {
      // The index and about the first half of the media data.
      if (!whole.empty()) bytes = KZPLAT::test::readFile(whole);
      // When av.mp4 could not be made, bytes is empty here, stays empty, and ok ends up false.
      bytes.resize(bytes.size() / 2);
    } else {
      // A fixed sequence, the same in each run: i = 0 gives 13, i = 1 gives 7932 % 251 = 151, i =
      // 2 gives 38.
      for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 251));
    }
    std::ofstream(path, std::ios::binary) << bytes;
    ok = !bytes.empty();
  } else {
    return path;
  }
  made[name] = ok;
  return ok ? path : std::string();
}

// Widens each char by itself, which is right for ASCII text; a multi-byte UTF-8 character would
// come out as several wide characters.
inline std::wstring mediaFileWide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace mediafiletest
}  // namespace KZSERVICE
