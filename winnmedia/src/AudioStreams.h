#pragma once

// Routes audio between the local endpoints and the media engine: captured
// microphone and content buffers to the engine's capture sinks, the played
// signal to the people streams as echo reference, and each render buffer
// mixed from the engine's render sources, the listen-to-input monitor and
// the ring tone.
//
// The stream lists are immutable snapshots held by shared pointers: add and
// remove build a new list and swap it in under the lock; the data paths only
// take a reference under the lock and call the engine without it, so a
// buffer costs no allocation. A stream removed during a callback may still
// receive that one buffer.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "compat/src/WinBase.h"
#include "media_engine/src/Common/AudioFifo.h"
#include "winnmedia/src/WavFileContent.h"

namespace WinNMedia {

// Bit values, OR-ed into the masks.
enum AudioStreamType : uint32_t {
  ST_None = 0,
  ST_People = 1,
  ST_Content = 2,
  ST_RingTone = 4,
  ST_MicTest = 8,
  ST_ListenToInput1 = 16,
  ST_ListenToInput2 = 32,
};

// The Windows EDataFlow values.
constexpr int kDataFlowRender = 0;
constexpr int kDataFlowCapture = 1;

const char* AudioStreamTypeName(uint32_t type);
const char* DataFlowName(int flow);

class AudioStreams {
 public:
  static constexpr uint32_t kScratchBytes = 3840000;
  static constexpr uint32_t kDefaultPlayCount = 9999;

  struct StreamId {
    std::string sourceId;
    int32_t sourceKey;
    bool operator==(const StreamId& other) const {
      return sourceKey == other.sourceKey && sourceId == other.sourceId;
    }
  };
  using StreamList = std::vector<StreamId>;

  AudioStreams();
  ~AudioStreams();
  AudioStreams(const AudioStreams&) = delete;
  AudioStreams& operator=(const AudioStreams&) = delete;

  // The operations below may be called on any thread (the audio manager's
  // dispatcher in practice); each allocates.
  void AddStream(uint32_t type, const std::string& sourceId, int32_t sourceKey, int flow);
  void RemoveStream(uint32_t type, const std::string& sourceId, int32_t sourceKey, int flow);
  // Input 1 monitors microphone 1; any other value microphone 2.
  void EnableListenToInput(int input, bool on);
  // A loop count of 0 plays (almost) forever. The last kRingToneFiles files
  // played stay read (with their last conversion); an older one is read
  // again. The file is read without the render thread's lock, so a long
  // tone never holds up playback.
  void StartPlayWavfile(const std::string& path, uint32_t loopCount);
  // Converts the current ring tone to the render format; a failure leaves
  // no ring tone. The conversion runs without the render thread's lock;
  // meanwhile the tone is not played.
  void _ResetRender(const PCMFormat& format);
  static constexpr size_t kRingToneFiles = 4;

  // Data paths, each on its client's thread; they allocate nothing and
  // report success. The buffers stay the caller's.
  // On the capture thread; deviceId may be null.
  bool OnCaptureData(const uint8_t* data, uint32_t bytes, const PCMFormat& format, int64_t timestamp, int ordinal,
                     const char* deviceId);
  // On the loopback capture thread.
  bool OnLoopbackData(const uint8_t* data, uint32_t bytes, const PCMFormat& format, int64_t timestamp);
  // On the (single) render thread: it alone uses the scratch buffer. A
  // request larger than kScratchBytes is answered with silence.
  bool OnRenderData(float* out, uint32_t bytes, const PCMFormat& format);

  // Any thread.
  uint32_t Mask(int flow) const;
  // Any thread: a copy of the registered streams of ST_People or ST_Content.
  StreamList Streams(uint32_t type, int flow) const;

 private:
  using Snapshot = std::shared_ptr<const StreamList>;

  Snapshot& slot(uint32_t type, int flow);
  Snapshot snapshot(uint32_t type, int flow) const;
  void updateActiveStreams(uint32_t type, int flow);
  void logChange(const char* op, uint32_t type, const std::string& sourceId, int32_t sourceKey, int flow);
  void deliverCapture(uint32_t kind, const uint8_t* data, uint32_t bytes, const PCMFormat& format, int64_t timestamp,
                      int ordinal, const char* deviceId);
  // Adds `n` scratch samples into `out`.
  void addScratch(float* out, uint32_t n) const;

  mutable CRITICAL_SECTION _lock;
  const bool _useExternalPeopleInput = false;
  const bool _useExternalContentInput = false;
  const bool _loopbackAsContent = false;
  uint32_t _renderMask = 0;
  uint32_t _captureMask = 0;
  // [flow][0 people, 1 content]; never null.
  Snapshot _lists[2][2];
  using RingTone = std::shared_ptr<WavFileContent>;
  // Serialises the ring-tone operations (reading and converting files);
  // taken before _lock, never on a data path.
  std::mutex _ringToneLock;
  // Most recently played first; under _ringToneLock. A file in it is
  // changed (converted) only while it is not the tone being played.
  std::list<std::pair<std::string, RingTone>> _ringToneFiles;
  RingTone _ringTone;  // under _lock: the tone the render thread plays
  uint64_t _playPosition = 0;
  uint32_t _playCount = kDefaultPlayCount;
  KZME::AudioFifo _listenFifo;
  // Render thread only.
  std::vector<float> _scratch;
};

}  // namespace WinNMedia
