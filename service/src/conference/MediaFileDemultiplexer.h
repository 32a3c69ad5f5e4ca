#pragma once

// The media-file source as the service provider sees it: a local file or an
// "rtmp:", "http:" or "rtsp:" stream played into content sharing, with its
// events and its observer.

#include <array>
#include <cstdint>
#include <string>

namespace KZSERVICE {

// Event codes of onMediaFileEvent.
enum MediaFileEventCode : int32_t {
  kMediaFileEventPrepared = 0,
  kMediaFileEventError = 1,
  kMediaFileEventStarted = 2,
  kMediaFileEventPaused = 3,
  kMediaFileEventStopped = 4,
  kMediaFileEventPosition = 5,
};

// Error codes carried in `code` of an error event.
enum MediaFileErrorCode : int32_t {
  kMediaFileErrorPrepare = 1,   // preparing failed, or start before a successful prepare
  kMediaFileErrorPlayback = 2,  // reading, decoding or filtering failed while playing
};

// The record sent with every event, zeroed before each one. The host receives
// it as eight 32-bit words; the two flags share the last word.
struct MediaFileEventInfo {
  int32_t code = 0;
  int32_t positionMs = 0;
  int32_t durationMs = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t aspectNum = 0;
  int32_t aspectDen = 0;
  bool hasVideo = false;
  bool hasAudio = false;

  // The eight words as the host reads them: the last holds hasVideo in its
  // lowest byte and hasAudio in the byte above (little-endian memory order).
  std::array<int32_t, 8> toWords() const {
    return {code,   positionMs, durationMs, width,
            height, aspectNum,  aspectDen,  static_cast<int32_t>((hasVideo ? 1u : 0u) | (hasAudio ? 1u : 0u) << 8)};
  }
};
static_assert(sizeof(MediaFileEventInfo) == 8 * sizeof(int32_t), "the host reads eight words");

// Implemented by the service provider. Every call comes from the source's
// queue "media_file_demultiplex".
class MediaFileDemultiplexerObserver {
 public:
  virtual ~MediaFileDemultiplexerObserver() = default;
  virtual void onMediaFileEvent(int32_t eventCode, const MediaFileEventInfo& info) = 0;
  // Sharing of the file begins: the content sources switch to this source.
  virtual void onMediaFileStart(bool hasAudio, bool hasVideo) = 0;
  // Sharing of the file ends: the content sources switch back.
  virtual void onMediaFileStop(bool hasAudio, bool hasVideo) = 0;
};

// Every operation but getMediaInfo may be called on any thread: it starts the
// source's queue when needed and posts the work there as an urgent task.
class MediaFileDemultiplexer {
 public:
  virtual ~MediaFileDemultiplexer() = default;
  // Opens a file path or a stream URL; volume is the audio gain (1 unchanged).
  virtual void prepare(const std::wstring& path, float volume) = 0;
  virtual void start() = 0;
  virtual void seek(int64_t positionMs) = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual void release() = 0;
  // A volume outside [0, 1] is ignored.
  virtual void adjustVolume(float volume) = 0;
  // Probes the input on the caller's thread (it may block on a network input
  // for the open's time-out) without touching the source's state. Null out
  // parameters are skipped. False when the input cannot be opened or read.
  virtual bool getMediaInfo(const std::wstring& path, bool* hasAudio, bool* hasVideo, int32_t* width,
                            int32_t* height) = 0;
};

}  // namespace KZSERVICE
