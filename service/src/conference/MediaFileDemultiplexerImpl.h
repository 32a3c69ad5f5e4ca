#pragma once

// The media-file source: FFmpeg opens the input and decodes one video and one
// audio stream, filter graphs convert video to I420 and audio to 48 kHz mono
// 16-bit, and the frames are delivered in real time, paced by their
// timestamps: video to the engine's video capture sink ("media_file"), audio
// to the audio capture sink and to a FIFO that local playback pulls
// ("media_file_audio_source_id").
//
// State, FFmpeg contexts, frames and packet queues are touched only on the
// queue "media_file_demultiplex". onGetData runs on the playback thread and
// touches only the FIFO, which locks itself.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/AVPacketQueues.h"
#include "media_engine/src/Common/AudioFifo.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "service/src/conference/MediaFileDemultiplexer.h"

struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;

namespace KZME {
class AudioCaptureSink;
class VideoCaptureSink;
}  // namespace KZME

namespace KZSERVICE {

// The engine endpoints the source feeds. By default the shared ones of the
// content source key; tests hand in their own.
struct MediaFileEndpoints {
  KZME::VideoCaptureSink* videoSink = nullptr;
  KZME::AudioCaptureSink* audioSink = nullptr;
  KZME::AudioRenderSource* renderSource = nullptr;

  static MediaFileEndpoints engineDefaults();
};

class MediaFileDemultiplexerImpl : public MediaFileDemultiplexer, public KZME::IAudioGetHandler, public KZPLAT::NoCopy {
 public:
  enum State : int32_t { kIdle = 0, kPrepared = 1, kStarted = 2, kPaused = 3 };

  static constexpr const char* kVideoSourceId = "media_file";
  static constexpr const char* kAudioSourceId = "media_file_audio_source_id";

  // Input options by the first five characters of the path (case-sensitive):
  // a 6 s network time-out, and TCP for RTSP.
  static std::vector<std::pair<std::string, std::string>> inputOptionsFor(const std::string& utf8Path);

  // The observer is not owned and must outlive this object.
  explicit MediaFileDemultiplexerImpl(MediaFileDemultiplexerObserver* observer);
  MediaFileDemultiplexerImpl(MediaFileDemultiplexerObserver* observer, const MediaFileEndpoints& endpoints);
  // Not on the source's queue. Runs the shutdown on the queue first (pause
  // timer cancelled, audio handler removed, input closed), then stops it.
  ~MediaFileDemultiplexerImpl() override;

  void prepare(const std::wstring& path, float volume) override;
  void start() override;
  void seek(int64_t positionMs) override;
  void pause() override;
  void stop() override;
  void release() override;
  void adjustVolume(float volume) override;
  bool getMediaInfo(const std::wstring& path, bool* hasAudio, bool* hasVideo, int32_t* width, int32_t* height) override;

  // Playback thread, once registered with the render source.
  bool onGetData(const std::string& sourceId, float* buffer, uint32_t length, const PCMFormat& format) override;

  // Test only: hands the timers due on the process-wide clock to the queue
  // and waits until it has run everything posted before. Not on the queue.
  void settleForTest();
  // Test only: the state, read on the queue.
  int32_t stateForTest();

 private:
  enum FrameState : int32_t { kFrameNone = 0, kFrameReady = 1, kFrameSent = 2 };
  static constexpr int kVideoSlot = KZME::AVPacketQueues::kVideo;
  static constexpr int kAudioSlot = KZME::AVPacketQueues::kAudio;
  static constexpr int kSlotCount = KZME::AVPacketQueues::kQueueCount;
  static constexpr uint32_t kPrebufferBytes = 5760;  // 2880 samples, 60 ms

  struct StreamSlot {
    int32_t index = -1;
    AVCodecContext* decoder = nullptr;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* volumeFilter = nullptr;  // audio only
    AVFrame* decoded = nullptr;
    AVFrame* filtered = nullptr;
    int32_t frameState = kFrameNone;
    // End of input: the decoder was told (flush packet) and the filter
    // graph was told (end frame); the sink has given its last frame.
    bool decoderFlushed = false;
    bool filterFlushed = false;
    bool drained = false;
  };

  // Tasks on _queue.
  void prepareI(std::wstring path, float volume);
  void startI();
  void seekI(int64_t positionMs);
  void pauseI();
  void stopI();
  void releaseI();
  void adjustVolumeI(float volume);
  void trySendFrame(bool resync, uint64_t generation);
  void pauseProc();
  void shutdownI();
  void noop() {}

  void ensureQueueRunning();
  void sendEvent(int32_t code, const MediaFileEventInfo& info);
  void sendEvent(int32_t code);
  bool hasStream(int slot) const { return _slots[slot].index >= 0; }

  // Opening and closing.
  int openInput(const std::string& utf8Path);
  int initVideoFilters();
  int initAudioFilters(float volume);
  void freeFilters(StreamSlot& slot);
  // Rebuilds the graphs of the present streams (after their end or a seek),
  // so that no frame from before reaches the sinks.
  int rebuildFilters();
  void closeInput();
  void dropFilteredFrames();
  void flushDecoders();
  void endPacing();
  void cancelPauseTimer();
  void unregisterAudioHandler();

  // Playback.
  void onStarted();
  void onStopped(int32_t code);
  bool readPackets();
  // Makes one frame ready in some slot (true), or ends the playback (false,
  // the state is then no longer Started when it was).
  bool decodeStep();
  // Makes the slot's next filtered frame ready when its packets allow it.
  // False on a failure that ends the playback.
  bool pullFrame(int slotIndex);
  int pickReadySlot(int64_t* mediaMs) const;
  int64_t mediaTimeMs(int slotIndex) const;
  int64_t frameTimeMs(int slotIndex) const;
  void sendFrame(int slotIndex);
  void sendVideo();
  void sendAudio();
  void onAudioData(const uint8_t* data, uint32_t length);
  void reportPosition(int64_t nowMs, int slotIndex);
  int64_t durationMs() const;

  MediaFileDemultiplexerObserver* const _observer;
  const MediaFileEndpoints _endpoints;
  int32_t _state = kIdle;
  StreamSlot _slots[kSlotCount];
  KZME::AVPacketQueues _packets;
  AVFormatContext* _formatContext = nullptr;
  int64_t _syncClockMs = 0;
  int64_t _syncMediaMs = 0;
  int64_t _lastPositionReportMs;
  int64_t _lastPacketMs;
  uint8_t _prebuffer[kPrebufferBytes] = {};
  uint32_t _prebufferFill = 0;
  KZPLAT::WorkQueue::TimerId _pauseTimer = nullptr;
  bool _resync = true;
  bool _skipToKeyFrame = false;
  bool _prebuffering = true;
  bool _inputEnded = false;
  PCMFormat _audioFormat = {};
  KZME::AudioFifo _fifo;
  // The volume the audio graph is (re)built with.
  float _volume = 1.0f;
  // Pacing chain: every start, pause and stop begins a new generation, so
  // that a step posted by an earlier chain ends without running.
  uint64_t _pacingGeneration = 0;
  KZPLAT::WorkQueue::TimerId _pacingTimer = nullptr;
  bool _audioHandlerRegistered = false;
  std::mutex _queueStartLock;
  // Last: stopped first, before anything its tasks touch goes.
  KZPLAT::WorkQueue _queue;
};

}  // namespace KZSERVICE
