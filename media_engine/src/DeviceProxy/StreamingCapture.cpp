#include "media_engine/src/DeviceProxy/StreamingCapture.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/DeviceProxy/DecodeFilterGraphs.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace KZME {

namespace {

const char kCaptureLogTag[] = "ME";
// The input time-out of network streams, in microseconds.
const char kNetworkTimeoutUs[] = "6000000";
// Kept by its number, which is what the original device tests: the library
// renames its codec identifiers between versions.
constexpr int kSkippedCodecId = 141;
// Video frame times carry this much more, so that audio of the same time
// goes first.
constexpr int64_t kVideoTimeOffsetMs = 60;
// Longer waits are taken for a timestamp jump and shortened to this.
constexpr int64_t kMaxWaitMs = 1000;
constexpr int64_t kJumpWaitMs = 10;

// The libraries' own logging is silenced.
void silentLibraryLog(void*, int, const char*, va_list) {}

int64_t toMs(int64_t value, AVRational timeBase) {
  return av_rescale_q(value, timeBase, AVRational{1, 1000});
}

}  // namespace

void AVPacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }

void AVPacketQueues::push(AVPacketPtr packet, int index) {
  if (!packet || index < 0 || index >= kQueueCount) return;
  _queues[index].push_back(std::move(packet));
}

AVPacketPtr AVPacketQueues::pop(int index) {
  if (index < 0 || index >= kQueueCount || _queues[index].empty()) return nullptr;
  AVPacketPtr packet = std::move(_queues[index].front());
  _queues[index].pop_front();
  return packet;
}

size_t AVPacketQueues::size(int index) const {
  return index >= 0 && index < kQueueCount ? _queues[index].size() : 0;
}

bool AVPacketQueues::isAnyAboveTwo() const { return _queues[kVideo].size() > 2 || _queues[kAudio].size() > 2; }

bool AVPacketQueues::empty() const { return _queues[kVideo].empty() && _queues[kAudio].empty(); }

void AVPacketQueues::clear() {
  for (auto& queue : _queues) queue.clear();
}

IVideoCaptureDevice* createStreamingCapture(int32_t kind, IVideoCaptureDeviceCallbacks* callbacks) {
  return kind == 1 ? new StreamingCapture(callbacks) : nullptr;
}

std::vector<std::pair<std::string, std::string>> StreamingCapture::inputOptionsFor(const std::string& url) {
  const std::string prefix = url.substr(0, 5);
  if (prefix == "rtmp:") return {{"rw_timeout", kNetworkTimeoutUs}};
  if (prefix == "http:") return {{"timeout", kNetworkTimeoutUs}};
  // RTSP's socket time-out is "timeout" in this library version; the older
  // "stimeout" would be ignored without a word. The blank before tcp is the
  // value the device has always passed.
  if (prefix == "rtsp:") return {{"timeout", kNetworkTimeoutUs}, {"rtsp_transport", " tcp"}};
  return {};
}

StreamingCapture::StreamingCapture(IVideoCaptureDeviceCallbacks* callbacks)
    : _callbacks(callbacks), _lastReadMs(AV_NOPTS_VALUE), _workQueue("media_file_demultiplex") {
  av_log_set_level(AV_LOG_INFO);
  av_log_set_callback(silentLibraryLog);
  for (StreamRecord& stream : _streams) {
    stream.frame = av_frame_alloc();
    stream.filtered = av_frame_alloc();
  }
  if (!_workQueue.isRunning()) _workQueue.start(KZPLAT::kPriorityNormal);
}

StreamingCapture::~StreamingCapture() {
  // Whatever a run left open goes on the queue that owns it, before the
  // queue stops; nothing is reported any more.
  KZPLAT_POST_AND_WAIT(_workQueue, true, this, &StreamingCapture::_shutdown);
  KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "~StreamingCapture, to stop workQueue");
  _workQueue.stop();
  KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "~StreamingCapture, free frame");
  for (StreamRecord& stream : _streams) {
    av_frame_free(&stream.frame);
    av_frame_free(&stream.filtered);
    stream.retryPacket.reset();
  }
  _packets.clear();
}

void StreamingCapture::setUrl(std::string url) {
  std::lock_guard<std::mutex> lock(_urlLock);
  _url = std::move(url);
}

void StreamingCapture::setCaptureFormat(int32_t, int32_t) {}

void StreamingCapture::start() {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(_urlLock);
    url = _url;
  }
  KZPLAT_POST(_workQueue, true, this, &StreamingCapture::_prepareAndStart, std::move(url));
}

void StreamingCapture::stop() { KZPLAT_POST(_workQueue, true, this, &StreamingCapture::_stop); }

void StreamingCapture::setOutputMuted(bool muted) { _outputMuted.store(muted); }

void StreamingCapture::settleForTest() {
  _workQueue.settleTimersForTest();
  KZPLAT_POST_AND_WAIT(_workQueue, false, this, &StreamingCapture::setCaptureFormat, 0, 0);
}

// --- Runs on _workQueue ---------------------------------------------------------

void StreamingCapture::cancelPendingStep() {
  ++_generation;
  if (_stepTimer) {
    _workQueue.cancelTimer(_stepTimer);
    _stepTimer = nullptr;
  }
}

void StreamingCapture::_prepareAndStart(std::string url) {
  cancelPendingStep();
  _packets.clear();
  releaseFilteredFrames();
  closeAll();
  if (!openInput(url)) {
    closeAll();
    endPlayback(kCaptureStateFailed);
    return;
  }
  KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "StreamingCapture _start in state %d", _state);
  KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "StreamingCapture onStarted");
  _endOfInput = false;
  _lastReadMs = AV_NOPTS_VALUE;
  releaseFilteredFrames();
  _state = kCaptureStatePlaying;
  trySendFrame(true, _generation);
}

void StreamingCapture::_stop() {
  cancelPendingStep();
  _state = kCaptureStateStopped;
  _release();
}

void StreamingCapture::_shutdown() {
  cancelPendingStep();
  _state = kCaptureStateStopped;
  _packets.clear();
  releaseFilteredFrames();
  closeAll();
}

void StreamingCapture::endPlayback(int32_t state) {
  _state = state;
  _release();
}

void StreamingCapture::_release() {
  KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "Media file _release in state %d", _state);
  _packets.clear();
  releaseFilteredFrames();
  closeAll();
  if (_callbacks) _callbacks->onStateChanged(_state);
}

void StreamingCapture::releaseFilteredFrames() {
  for (StreamRecord& stream : _streams) {
    av_frame_unref(stream.filtered);
    stream.frameState = kFrameEmpty;
  }
}

void StreamingCapture::closeAll() {
  for (StreamRecord& stream : _streams) {
    avfilter_graph_free(&stream.graph);
    stream.sink = stream.source = stream.formatFilter = stream.volumeFilter = nullptr;
    avcodec_free_context(&stream.decoder);
    av_frame_unref(stream.frame);
    stream.retryPacket.reset();
    stream.flushSent = false;
    stream.graphFlushed = false;
    stream.drained = false;
    stream.index = -1;
  }
  avformat_close_input(&_formatContext);
}

bool StreamingCapture::openInput(const std::string& url) {
  AVDictionary* options = nullptr;
  for (const auto& option : inputOptionsFor(url)) av_dict_set(&options, option.first.c_str(), option.second.c_str(), 0);
  int ret = avformat_open_input(&_formatContext, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (ret < 0) {
    KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Cannot open input file");
    return false;
  }
  if (avformat_find_stream_info(_formatContext, nullptr) < 0) {
    KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Cannot find stream information");
    return false;
  }
  for (unsigned i = 0; i < _formatContext->nb_streams; ++i) {
    const AVStream* avStream = _formatContext->streams[i];
    const AVCodecParameters* parameters = avStream->codecpar;
    AVCodecContext* decoder = avcodec_alloc_context3(nullptr);
    if (!decoder) return false;
    if (avcodec_parameters_to_context(decoder, parameters) < 0) {
      avcodec_free_context(&decoder);
      return false;
    }
    const int kind = parameters->codec_type == AVMEDIA_TYPE_VIDEO   ? AVPacketQueues::kVideo
                     : parameters->codec_type == AVMEDIA_TYPE_AUDIO ? AVPacketQueues::kAudio
                                                                     : -1;
    if (static_cast<int>(parameters->codec_id) == kSkippedCodecId || kind < 0) {
      avcodec_free_context(&decoder);
      continue;
    }
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec || avcodec_open2(decoder, codec, nullptr) < 0) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Failed to open decoder for stream #%u", i);
      avcodec_free_context(&decoder);
      return false;
    }
    decoder->pkt_timebase = avStream->time_base;
    // A later stream of the same kind replaces an earlier one.
    StreamRecord& stream = _streams[kind];
    avcodec_free_context(&stream.decoder);
    stream.decoder = decoder;
    stream.index = static_cast<int32_t>(i);
  }
  StreamRecord& video = _streams[AVPacketQueues::kVideo];
  if (video.decoder && (video.decoder->codec_id == AV_CODEC_ID_MJPEG || video.decoder->codec_id == AV_CODEC_ID_MJPEGB)) {
    avcodec_free_context(&video.decoder);
    video.index = -1;
  }
  av_dump_format(_formatContext, 0, url.c_str(), 0);
  const bool hasVideo = video.index >= 0;
  const bool hasAudio = _streams[AVPacketQueues::kAudio].index >= 0;
  if (hasVideo && !initVideoFilters()) return false;
  if (hasAudio && !initAudioFilters(1.0f)) return false;
  return hasVideo || hasAudio;
}

bool StreamingCapture::initVideoFilters() {
  StreamRecord& video = _streams[AVPacketQueues::kVideo];
  const DecodeFilterChain chain{&video.graph, &video.source, &video.sink};
  const VideoGraphBuilder build = _videoGraphBuilder ? _videoGraphBuilder : buildYuv420VideoGraph;
  return build(chain, video.decoder, _formatContext->streams[video.index]->time_base, kCaptureLogTag) >= 0;
}

bool StreamingCapture::initAudioFilters(float gain) {
  StreamRecord& audio = _streams[AVPacketQueues::kAudio];
  const DecodeFilterChain chain{&audio.graph, &audio.source, &audio.sink, &audio.volumeFilter, &audio.formatFilter};
  return buildMonoS16AudioGraph(chain, audio.decoder, _formatContext->streams[audio.index]->time_base, gain, 48000,
                                kCaptureLogTag, "StreamingCapture") >= 0;
}

bool StreamingCapture::readPackets() {
  while (!_packets.isAnyAboveTwo()) {
    AVPacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    const int ret = av_read_frame(_formatContext, packet.get());
    if (ret >= 0) {
      int kind = -1;
      if (packet->stream_index == _streams[AVPacketQueues::kVideo].index) kind = AVPacketQueues::kVideo;
      if (packet->stream_index == _streams[AVPacketQueues::kAudio].index) kind = AVPacketQueues::kAudio;
      if (kind < 0) continue;  // another stream: dropped
      const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) _lastReadMs = toMs(time, _formatContext->streams[packet->stream_index]->time_base);
      _packets.push(std::move(packet), kind);
      continue;
    }
    if (ret == AVERROR_EOF) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "read EOF");
      _endOfInput = true;
      return true;
    }
    if (ret == AVERROR(EIO) && _lastReadMs != AV_NOPTS_VALUE && _formatContext->duration != AV_NOPTS_VALUE &&
        _formatContext->duration / 1000 - _lastReadMs <= 200) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "av_read_frame ret %d, lasttime %lld set to EOF", ret,
                  static_cast<long long>(_lastReadMs));
      _endOfInput = true;
      return true;
    }
    KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "av_read_frame fail with ret %d", ret);
    return false;
  }
  return true;
}

bool StreamingCapture::decodeStream(StreamRecord& stream, int queueIndex) {
  if (stream.frameState == kFrameDelivered) {
    av_frame_unref(stream.filtered);
    stream.frameState = kFrameEmpty;
  }
  // Set when a packet was refused with try-again and no frame has come since.
  bool refusedSinceFrame = false;
  for (;;) {
    // One frame per step: what else the graph holds waits there for the next.
    int ret = av_buffersink_get_frame(stream.sink, stream.filtered);
    if (ret >= 0) {
      stream.frameState = kFrameReady;
      return true;
    }
    if (ret == AVERROR_EOF || (ret == AVERROR(EAGAIN) && stream.graphFlushed)) {
      stream.drained = true;
      return true;
    }
    if (ret != AVERROR(EAGAIN)) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "fail to get frame from buffer sink with ret %d", ret);
      return false;
    }
    ret = avcodec_receive_frame(stream.decoder, stream.frame);
    if (ret == 0) {
      refusedSinceFrame = false;
      if (!filterFrame(stream)) return false;
      continue;
    }
    if (ret == AVERROR_EOF) {
      if (!flushGraph(stream)) return false;
      continue;
    }
    if (ret != AVERROR(EAGAIN)) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Error decoding stream");
      if (ret == AVERROR(EINVAL)) return false;
      // A draining decoder that fails has nothing more to give.
      if (stream.flushSent) {
        if (!flushGraph(stream)) return false;
        continue;
      }
    }
    // The decoder wants input: the refused packet first, then the queue, and
    // at the end of the input the flush that releases its last frames.
    AVPacketPtr packet = std::move(stream.retryPacket);
    if (!packet) packet = _packets.pop(queueIndex);
    if (!packet) {
      if (!_endOfInput || stream.flushSent) return true;
      stream.flushSent = true;
      avcodec_send_packet(stream.decoder, nullptr);
      continue;
    }
    ret = avcodec_send_packet(stream.decoder, packet.get());
    if (ret == AVERROR(EAGAIN) && !refusedSinceFrame) {
      // Frames are pending: they are taken first, then the packet goes again.
      stream.retryPacket = std::move(packet);
      refusedSinceFrame = true;
    } else if (ret == AVERROR(EAGAIN)) {
      // Refused again with no frame to take: the decoder would only spin.
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Error decoding stream, packet dropped (ret %d)", ret);
    } else if (ret == AVERROR(EINVAL)) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Error decoding stream");
      return false;
    } else if (ret < 0) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Error decoding stream, packet dropped (ret %d)", ret);
    }
  }
}

bool StreamingCapture::filterFrame(StreamRecord& stream) {
  stream.frame->pts = stream.frame->best_effort_timestamp;
  const int ret = av_buffersrc_add_frame_flags(stream.source, stream.frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  av_frame_unref(stream.frame);
  if (ret < 0) {
    KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Error while feeding the filtergraph");
    return false;
  }
  return true;
}

bool StreamingCapture::flushGraph(StreamRecord& stream) {
  stream.graphFlushed = true;
  if (av_buffersrc_add_frame_flags(stream.source, nullptr, 0) < 0) {
    KZPLAT::log(kCaptureLogTag, KZPLAT::kLogError, "Error while feeding the filtergraph");
    return false;
  }
  return true;
}

bool StreamingCapture::decode() {
  for (;;) {
    if (!_endOfInput && !_packets.isAnyAboveTwo() && !readPackets()) {
      endPlayback(kCaptureStateFailed);
      return false;
    }
    for (int kind = 0; kind < AVPacketQueues::kQueueCount; ++kind) {
      StreamRecord& stream = _streams[kind];
      if (stream.index < 0 || stream.frameState == kFrameReady || stream.drained) continue;
      if (!decodeStream(stream, kind)) {
        endPlayback(kCaptureStateFailed);
        return false;
      }
    }
    for (const StreamRecord& stream : _streams) {
      if (stream.index >= 0 && stream.frameState == kFrameReady) return true;
    }
    bool allDrained = true;
    for (const StreamRecord& stream : _streams) {
      if (stream.index >= 0 && !stream.drained) allDrained = false;
    }
    if (_endOfInput && _packets.empty() && allDrained) {
      KZPLAT::log(kCaptureLogTag, KZPLAT::kLogInfo, "play reach EOF");
      _state = kCaptureStateEndOfFile;
      if (_callbacks) _callbacks->onStateChanged(kCaptureStateEndOfFile);
      _release();
      return false;
    }
  }
}

int64_t StreamingCapture::frameTimeMs(const StreamRecord& stream, int queueIndex) const {
  const int64_t time = toMs(stream.filtered->pts, av_buffersink_get_time_base(stream.sink));
  return queueIndex == AVPacketQueues::kVideo ? time + kVideoTimeOffsetMs : time;
}

int StreamingCapture::pickReadyStream(int64_t* timeMs) {
  int picked = -1;
  for (int kind = 0; kind < AVPacketQueues::kQueueCount; ++kind) {
    const StreamRecord& stream = _streams[kind];
    if (stream.index < 0 || stream.frameState != kFrameReady) continue;
    const int64_t time = frameTimeMs(stream, kind);
    if (picked < 0 || time < *timeMs) {
      picked = kind;
      *timeMs = time;
    }
  }
  return picked;
}

void StreamingCapture::deliver(int queueIndex) {
  StreamRecord& stream = _streams[queueIndex];
  if (queueIndex == AVPacketQueues::kVideo && !_outputMuted.load() && _callbacks) {
    const AVFrame* picture = stream.filtered;
    VideoCaptureFrame frame;
    frame.plane0 = picture->data[0];
    frame.stride0 = picture->linesize[0];
    frame.plane1 = picture->data[1];
    frame.stride1 = picture->linesize[1];
    frame.plane2 = picture->data[2];
    frame.stride2 = picture->linesize[2];
    frame.width = static_cast<uint16_t>(picture->width);
    frame.height = static_cast<uint16_t>(picture->height);
    frame.sarW = 1;
    frame.sarH = 1;
    frame.captureTime = KZPLAT::currentTimeMs();
    frame.format = 6;  // I420
    frame.length = static_cast<uint32_t>(picture->height * picture->linesize[0] * 3 / 2);
    _callbacks->onVideoFrame(&frame);
  }
  stream.frameState = kFrameDelivered;
}

void StreamingCapture::trySendFrame(bool reset, uint64_t generation) {
  if (generation != _generation) return;  // a step of an earlier run
  _stepTimer = nullptr;
  if (_state != kCaptureStatePlaying) return;
  if (!decode()) return;
  int64_t time = 0;
  int picked = pickReadyStream(&time);
  if (picked < 0) return;
  if (reset) {
    _wallBaseMs = static_cast<int64_t>(KZPLAT::currentTimeMs());
    _mediaBaseMs = time;
  }
  const int64_t now = static_cast<int64_t>(KZPLAT::currentTimeMs());
  deliver(picked);
  if (!decode()) return;
  picked = pickReadyStream(&time);
  if (picked < 0) return;
  int64_t wait = (time - _mediaBaseMs) - (now - _wallBaseMs);
  if (wait <= 0) {
    KZPLAT::log(kCaptureLogTag, KZPLAT::kLogWarning, "sleep time %d <= 0", static_cast<int>(wait));
    KZPLAT_POST(_workQueue, true, this, &StreamingCapture::trySendFrame, false, _generation);
    return;
  }
  if (wait > kMaxWaitMs) wait = kJumpWaitMs;
  _stepTimer = KZPLAT_POST_TIMER(_workQueue, static_cast<uint32_t>(wait), false, this, &StreamingCapture::trySendFrame,
                                 false, _generation);
}

}  // namespace KZME
