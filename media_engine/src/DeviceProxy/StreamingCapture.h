#pragma once

// A capture device that plays a media file or a network stream (rtmp:,
// http:, rtsp:) in place of a camera: FFmpeg demultiplexes and decodes, a
// filter graph per stream converts (video to planar 4:2:0, audio to 48 kHz
// mono 16-bit), and the pictures are delivered in presentation order at the
// pace of their timestamps. Audio is decoded only to take part in that
// ordering.
//
// Everything but setUrl, setOutputMuted, start and stop runs on the device's
// own queue "media_file_demultiplex", one task at a time, so the stream
// records, the packet queues and the state need no lock. The callbacks are
// called on that queue.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/AVPacketQueues.h"
#include "media_engine/include/IVideoCaptureDevice.h"
#include "media_engine/src/DeviceProxy/DecodeFilterGraphs.h"

struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;

namespace KZME {

class StreamingCapture : public IVideoCaptureDevice {
 public:
  // Input options by the URL's first five characters (case-sensitive):
  // network time-outs of 6 s, and TCP for RTSP.
  static std::vector<std::pair<std::string, std::string>> inputOptionsFor(const std::string& url);

  explicit StreamingCapture(IVideoCaptureDeviceCallbacks* callbacks);
  // Releases the input, decoders and graphs on the queue (without
  // reporting), then stops the queue.
  ~StreamingCapture() override;

  void setUrl(std::string url) override;
  void setCaptureFormat(int32_t width, int32_t height) override;
  void start() override;
  void stop() override;
  void setOutputMuted(bool muted) override;

  // Test only: runs the timers due on the process-wide clock and waits
  // until the queue has done everything posted before. Not on the queue.
  void settleForTest();

  // Test only, before start: builds the video graph in place of the plain
  // 4:2:0 conversion (a graph that yields several pictures per decoded one,
  // say). Null restores the plain one.
  using VideoGraphBuilder = int (*)(const DecodeFilterChain& chain, const AVCodecContext* decoder,
                                    AVRational timeBase, const char* logTag);
  void setVideoGraphBuilderForTest(VideoGraphBuilder builder) { _videoGraphBuilder = builder; }

 private:
  enum FrameState : int32_t { kFrameEmpty = 0, kFrameReady = 1, kFrameDelivered = 2 };

  struct StreamRecord {
    int32_t index = -1;
    AVCodecContext* decoder = nullptr;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* formatFilter = nullptr;  // audio only
    AVFilterContext* volumeFilter = nullptr;  // audio only
    AVFrame* frame = nullptr;     // the last decoded frame
    AVFrame* filtered = nullptr;  // the frame taken from the sink, to deliver
    int32_t frameState = kFrameEmpty;
    // A packet the decoder refused with try-again, sent again once its
    // pending frames are taken.
    AVPacketPtr retryPacket;
    bool flushSent = false;     // the end-of-input packet went to the decoder
    bool graphFlushed = false;  // the decoder ended, and so did the graph's input
    bool drained = false;       // the graph has given its last frame
  };

  // Tasks on _workQueue. `generation` ties a playback step to the run that
  // posted it, so that a step left over from before a stop or start ends.
  void _prepareAndStart(std::string url);
  void _stop();
  void trySendFrame(bool reset, uint64_t generation);
  void _shutdown();

  // Opening and closing.
  bool openInput(const std::string& url);
  bool initVideoFilters();
  bool initAudioFilters(float gain);
  void closeAll();
  void releaseFilteredFrames();
  // Ends a run: closes everything, then reports _state.
  void _release();
  void endPlayback(int32_t state);
  void cancelPendingStep();

  // Reading and decoding.
  bool readPackets();
  // Makes at least one frame ready (true), or ends the playback (false).
  bool decode();
  // Makes the next frame of one stream ready: what its graph holds first
  // (a graph may yield several frames per decoded one), then the decoder's
  // frames, then its packets. Returns true with nothing ready when the
  // stream needs more input; false on a failure that ends the playback.
  bool decodeStream(StreamRecord& stream, int queueIndex);
  // Hands a decoded frame to the stream's graph; false on failure.
  bool filterFrame(StreamRecord& stream);
  // The decoder gave its last frame: the graph's input ends too, so that it
  // gives what it still holds. False on failure.
  bool flushGraph(StreamRecord& stream);
  // The ready stream with the smallest frame time (video on ties); -1 when
  // none is ready.
  int pickReadyStream(int64_t* timeMs);
  int64_t frameTimeMs(const StreamRecord& stream, int queueIndex) const;
  void deliver(int queueIndex);

  std::mutex _urlLock;
  std::string _url;
  std::atomic<bool> _outputMuted{false};
  IVideoCaptureDeviceCallbacks* const _callbacks;
  int32_t _state = kCaptureStateStopped;
  StreamRecord _streams[AVPacketQueues::kQueueCount];
  AVPacketQueues _packets;
  AVFormatContext* _formatContext = nullptr;
  int64_t _wallBaseMs = 0;
  int64_t _mediaBaseMs = 0;
  int64_t _lastReadMs;
  bool _endOfInput = false;
  uint64_t _generation = 0;
  KZPLAT::WorkQueue::TimerId _stepTimer = nullptr;
  VideoGraphBuilder _videoGraphBuilder = nullptr;
  // Last: stopped first, before anything its tasks touch goes.
  KZPLAT::WorkQueue _workQueue;
};

}  // namespace KZME
