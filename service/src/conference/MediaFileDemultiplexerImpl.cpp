/*
 * Plays a file or stream into the content sources: packets are read into per-type queues, decoded,
 * converted by a filter graph and sent to the sinks at the pace of their timestamps. The playback
 * operations are posted to one work queue, whose tasks own the input, the decoders and the state.
 * prepareI opens the input and builds the graphs; startI begins a chain of trySendFrame steps,
 * which send one frame, decode ahead and schedule the next step. onStopped rewinds the input so
 * that it can be started again.
 */
#include "service/src/conference/MediaFileDemultiplexerImpl.h"

#include <cinttypes>
#include <codecvt>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/DecodeFilterGraphs.h"
#include "media_engine/src/DeviceProxy/StreamingCapture.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace KZSERVICE {

namespace {

const char kMediaFileLogTag[] = "KZSRV";

// Streams of this codec are never played. The number is what the source has
// always skipped; the library renumbers its codecs between major versions,
// so the name is pinned here to the number's meaning in this one.
constexpr AVCodecID kMediaFileSkippedCodec = AV_CODEC_ID_ANSI;
static_assert(static_cast<int>(kMediaFileSkippedCodec) == 141, "codec id 141 of the library in use");

// A packet queue holding more than this stops the reading.
constexpr size_t kMediaFileQueueLimit = 32;
// Video frames are held this much behind audio of the same timestamp, which
// waits in the 60 ms prebuffer.
constexpr int64_t kMediaFileVideoOffsetMs = 60;
constexpr int64_t kMediaFileMaxWaitMs = 1000;
constexpr int64_t kMediaFileGapStepMs = 10;
constexpr int64_t kMediaFileBackStepMs = 20;
// A position event goes out with the first frame sent more than this long after the previous
// report, so the actual spacing follows the frames.
constexpr int64_t kMediaFilePositionPeriodMs = 500;
constexpr uint32_t kMediaFilePausePeriodMs = 500;
// A read error this close to the input's end counts as the end.
constexpr int64_t kMediaFileEndSlackMs = 200;
// 2880 samples at 48000 Hz are 60 ms, the same span as kMediaFileVideoOffsetMs. The two belong
// together: changing one alone shifts picture against sound.
constexpr uint32_t kMediaFilePrebufferSamples = 2880;
constexpr int kMediaFileSampleRate = 48000;
// I420 in the engine's pixel format codes.
constexpr int32_t kMediaFilePixelFormatI420 = 6;

// Decoder threads as the library chooses them: a 1080p picture decodes well
// within its frame time only on more than one core. The thread sanitizer
// cannot see the library's own (uninstrumented) hand-over of frames between
// its threads, so its builds decode on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr int kMediaFileDecoderThreads = 1;
#else
constexpr int kMediaFileDecoderThreads = 0;
#endif

// The libraries' own log output is silenced.
void mediaFileSilentLog(void*, int, const char*, va_list) {}

std::string mediaFileUtf8(const std::wstring& path) {
  // The converter is given error strings, so a path that cannot be converted yields the byte error
  // string instead of throwing std::range_error on the queue.
  std::wstring_convert<std::codecvt_utf8<wchar_t>> converter("", L"");
  return converter.to_bytes(path);
}

// Rounds to the nearest millisecond: 3003 ticks of 1/90000 s are 33.37 ms and become 33.
int64_t mediaFileToMs(int64_t value, AVRational timeBase) { return av_rescale_q(value, timeBase, AVRational{1, 1000}); }

bool mediaFileIsMotionJpeg(AVCodecID id) { return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_MJPEGB; }

// The slot a stream of this type fills; -1 for other types.
int mediaFileSlotOf(AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return KZME::AVPacketQueues::kVideo;
  if (type == AVMEDIA_TYPE_AUDIO) return KZME::AVPacketQueues::kAudio;
  return -1;
}

// Opens an input with its options and reads its stream information. Logs
// the failures the source reports; a negative code on failure, the context
// closed.
int mediaFileOpen(AVFormatContext** context, const std::string& utf8Path) {
  AVDictionary* options = nullptr;
  for (const auto& option : MediaFileDemultiplexerImpl::inputOptionsFor(utf8Path)) {
    av_dict_set(&options, option.first.c_str(), option.second.c_str(), 0);
  }
  // On failure the library frees the context and nulls the pointer, so the return below has
  // nothing to close. Options it used are removed from the dictionary, which leaves the unknown
  // ones for the loop.
  int ret = avformat_open_input(context, utf8Path.c_str(), nullptr, &options);
  // An option the library does not know is silently left over: say so.
  const AVDictionaryEntry* left = nullptr;
  while ((left = av_dict_get(options, "", left, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogWarning, "MediaFileDemux input option %s=%s not consumed", left->key,
                left->value);
  }
  av_dict_free(&options);
  if (ret < 0) {
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Cannot open input file");
    return ret;
  }
  ret = avformat_find_stream_info(*context, nullptr);
  if (ret < 0) {
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Cannot find stream information");
    // The input is open at this point, so it has to be closed here; closing also nulls the
    // caller's pointer.
    avformat_close_input(context);
    return ret;
  }
  return 0;
}

}  // namespace

MediaFileEndpoints MediaFileEndpoints::engineDefaults() {
  MediaFileEndpoints endpoints;
  endpoints.videoSink = KZME::getVideoCaptureSink(0, KZME::kSourceKeyContent);
  endpoints.audioSink = KZME::getAudioCaptureSink(0, KZME::kSourceKeyContent);
  endpoints.renderSource = KZME::getAudioRenderSource(0, KZME::kSourceKeyContent);
  return endpoints;
}

std::vector<std::pair<std::string, std::string>> MediaFileDemultiplexerImpl::inputOptionsFor(
    const std::string& utf8Path) {
  // The capture device that plays streams opens them the same way.
  return KZME::StreamingCapture::inputOptionsFor(utf8Path);
}

MediaFileDemultiplexerImpl::MediaFileDemultiplexerImpl(MediaFileDemultiplexerObserver* observer)
    : MediaFileDemultiplexerImpl(observer, MediaFileEndpoints::engineDefaults()) {}

MediaFileDemultiplexerImpl::MediaFileDemultiplexerImpl(MediaFileDemultiplexerObserver* observer,
                                                       const MediaFileEndpoints& endpoints)
    : _observer(observer),
      _endpoints(endpoints),
      _lastPositionReportMs(static_cast<int64_t>(KZPLAT::currentTimeMs())),
      _lastPacketMs(INT64_MIN),
      _queue("media_file_demultiplex") {
  // Log level and callback are global to the library, so they affect its other users in the
  // process as well.
  av_log_set_level(AV_LOG_INFO);
  av_log_set_callback(mediaFileSilentLog);
  for (StreamSlot& slot : _slots) {
    // Both frames are allocated once and reused: decoded carries a frame from the decoder to the
    // graph, filtered holds the one waiting to be sent or already sent. Their contents are
    // released between uses, the frames themselves in the destructor.
    slot.decoded = av_frame_alloc();
    slot.filtered = av_frame_alloc();
  }
}

MediaFileDemultiplexerImpl::~MediaFileDemultiplexerImpl() {
  // The object may still be the render source's audio handler and may hold
  // timers and an open input: all of that goes on the queue that owns it,
  // before the queue stops and the FIFO and frames go.
  if (_queue.isRunning()) KZPLAT_POST_AND_WAIT(_queue, true, this, &MediaFileDemultiplexerImpl::shutdownI);
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "~MediaFileDemultiplexerImpl, to stop workQueue");
  _queue.stop();
  // Nothing ran on the queue when it never started.
  shutdownI();
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "~MediaFileDemultiplexerImpl, free frame");
  for (StreamSlot& slot : _slots) {
    av_frame_free(&slot.decoded);
    av_frame_free(&slot.filtered);
  }
}

// --- Any thread -----------------------------------------------------------------

void MediaFileDemultiplexerImpl::ensureQueueRunning() {
  // Two threads making the first call together could otherwise both find the queue stopped and
  // both start it.
  std::lock_guard<std::mutex> lock(_queueStartLock);
  if (!_queue.isRunning()) _queue.start(KZPLAT::kPriorityNormal);
}

void MediaFileDemultiplexerImpl::prepare(const std::wstring& path, float volume) {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::prepareI, path, volume);
}

void MediaFileDemultiplexerImpl::start() {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::startI);
}

void MediaFileDemultiplexerImpl::seek(int64_t positionMs) {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::seekI, positionMs);
}

void MediaFileDemultiplexerImpl::pause() {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::pauseI);
}

void MediaFileDemultiplexerImpl::stop() {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::stopI);
}

void MediaFileDemultiplexerImpl::release() {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::releaseI);
}

void MediaFileDemultiplexerImpl::adjustVolume(float volume) {
  ensureQueueRunning();
  KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::adjustVolumeI, volume);
}

bool MediaFileDemultiplexerImpl::getMediaInfo(const std::wstring& path, bool* hasAudio, bool* hasVideo, int32_t* width,
                                              int32_t* height) {
  AVFormatContext* context = nullptr;
  if (mediaFileOpen(&context, mediaFileUtf8(path)) < 0) return false;
  bool audio = false;
  bool video = false;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  // When several streams of a type qualify, the last video stream supplies the reported size.
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVCodecParameters* parameters = context->streams[i]->codecpar;
    if (parameters->codec_id == kMediaFileSkippedCodec) continue;
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && !mediaFileIsMotionJpeg(parameters->codec_id)) {
      video = true;
      videoWidth = parameters->width;
      videoHeight = parameters->height;
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
      audio = true;
    }
  }
  avformat_close_input(&context);
  if (hasAudio) *hasAudio = audio;
  if (hasVideo) *hasVideo = video;
  // Without a playable video stream the caller's width and height keep their old values.
  if (width && video) *width = videoWidth;
  if (height && video) *height = videoHeight;
  return true;
}

// Feeds local playback: the render source reads here what onAudioData wrote to the FIFO, the same
// blocks that went to the audio sink.
bool MediaFileDemultiplexerImpl::onGetData(const std::string& sourceId, float* buffer, uint32_t length,
                                           const PCMFormat& format) {
  (void)sourceId;
  return _fifo.read(buffer, length, format);
}

void MediaFileDemultiplexerImpl::settleForTest() {
  _queue.settleTimersForTest();
  if (!_queue.isRunning()) return;
  // The first wait lets the due timers run (the queue takes them in the same
  // pass as the waiting task); the second lets the steps they posted at once
  // run, which are urgent and so go before it.
  KZPLAT_POST_AND_WAIT(_queue, false, this, &MediaFileDemultiplexerImpl::noop);
  KZPLAT_POST_AND_WAIT(_queue, false, this, &MediaFileDemultiplexerImpl::noop);
}

int32_t MediaFileDemultiplexerImpl::stateForTest() {
  settleForTest();
  return _state;
}

// --- On _queue: the operations --------------------------------------------------

void MediaFileDemultiplexerImpl::sendEvent(int32_t code, const MediaFileEventInfo& info) {
  if (_observer) _observer->onMediaFileEvent(code, info);
}

void MediaFileDemultiplexerImpl::sendEvent(int32_t code) { sendEvent(code, MediaFileEventInfo()); }

// Works from any state by replacing whatever was open. Success ends in kPrepared with a prepared
// event, failure in kIdle with one error event and the input closed.
void MediaFileDemultiplexerImpl::prepareI(std::wstring path, float volume) {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file prepareI %ls volume %f", path.c_str(),
              static_cast<double>(volume));
  const std::string utf8Path = mediaFileUtf8(path);
  bool ok = !utf8Path.empty();
  if (ok) {
    if (_state == kStarted || _state == kPaused) {
      // Sharing of the old input ends here, without the stop events; its
      // chain, timer and audio handler end with it.
      endPacing();
      cancelPauseTimer();
      unregisterAudioHandler();
      _fifo.reset();
      if (_observer) _observer->onMediaFileStop(hasStream(kAudioSlot), hasStream(kVideoSlot));
    }
    // Packets still queued from the old input would otherwise be handed to the new input's
    // decoders.
    _packets.clear();
    dropFilteredFrames();
    closeInput();
    ok = openInput(utf8Path) >= 0;
  }
  if (ok) {
    _volume = volume;
    const bool video = hasStream(kVideoSlot);
    const bool audio = hasStream(kAudioSlot);
    // An input that opens but offers neither video nor audio counts as a failed prepare.
    ok = video || audio;
    if (ok && video) ok = initVideoFilters() >= 0;
    if (ok && audio) ok = initAudioFilters(volume) >= 0;
  }
  if (!ok) {
    // stopI, called inside releaseI, acts on the started and paused states. With kIdle set first
    // it does nothing, so a failed open during playback does not announce onMediaFileStop a second
    // time.
    _state = kIdle;
    releaseI();
    MediaFileEventInfo info;
    info.code = kMediaFileErrorPrepare;
    sendEvent(kMediaFileEventError, info);
    return;
  }
  MediaFileEventInfo info;
  info.durationMs = static_cast<int32_t>(durationMs());
  if (hasStream(kVideoSlot)) {
    const AVCodecContext* decoder = _slots[kVideoSlot].decoder;
    // These are the coded dimensions, which can exceed the visible picture: 1080 lines of H.264
    // are usually coded as 1088.
    info.width = decoder->coded_width;
    info.height = decoder->coded_height;
    info.aspectNum = decoder->sample_aspect_ratio.num;
    info.aspectDen = decoder->sample_aspect_ratio.den;
  }
  info.hasVideo = hasStream(kVideoSlot);
  info.hasAudio = hasStream(kAudioSlot);
  // A start() called from within this event is posted to the queue, so it runs after the state
  // below has been set.
  sendEvent(kMediaFileEventPrepared, info);
  _state = kPrepared;
}

void MediaFileDemultiplexerImpl::startI() {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file startI in state %d", _state);
  // Starting without a prepared input is answered with the prepare error; a start while already
  // playing is ignored.
  if (_state == kIdle) {
    MediaFileEventInfo info;
    info.code = kMediaFileErrorPrepare;
    sendEvent(kMediaFileEventError, info);
  } else if (_state == kPrepared || _state == kPaused) {
    onStarted();
  }
}

// Serves both a first start and a resume after a pause. It resets the audio path, announces the
// start and runs the first pacing step directly.
void MediaFileDemultiplexerImpl::onStarted() {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "MediaFileDemux onStarted");
  // pauseI empties the FIFO, so a resume has to gather the 60 ms of audio again, just like a first
  // start.
  _prebuffering = true;
  _prebufferFill = 0;
  _fifo.reset();
  if (_endpoints.renderSource) {
    _endpoints.renderSource->registerHandler(kAudioSourceId, this);
    _audioHandlerRegistered = true;
  }
  if (_endpoints.videoSink) _endpoints.videoSink->resetLocalPreview();
  _state = kStarted;
  sendEvent(kMediaFileEventStarted);
  cancelPauseTimer();
  if (_observer) _observer->onMediaFileStart(hasStream(kAudioSlot), hasStream(kVideoSlot));
  _inputEnded = false;
  _lastPacketMs = INT64_MIN;
  // Drops the picture that pauseProc kept repeating; playback goes on with a newly decoded frame.
  dropFilteredFrames();
  endPacing();
  // Must follow endPacing, which raises the generation: this step carries the new number, while
  // one left over from an earlier chain returns at once. The true makes the step take a new clock
  // reference, so time spent paused is not counted as lateness.
  trySendFrame(true, _pacingGeneration);
}

void MediaFileDemultiplexerImpl::pauseI() {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file pauseI in state %d", _state);
  if (_state != kStarted) return;
  _state = kPaused;
  endPacing();
  sendEvent(kMediaFileEventPaused);
  cancelPauseTimer();
  // Local playback falls silent at once instead of playing out what is still buffered.
  _fifo.reset();
  // While paused, the last picture is sent again every 500 ms until a resume, stop or new prepare
  // cancels the timer.
  _pauseTimer = KZPLAT_POST_TIMER(_queue, kMediaFilePausePeriodMs, true, this, &MediaFileDemultiplexerImpl::pauseProc);
}

void MediaFileDemultiplexerImpl::pauseProc() {
  // The filtered frame stays referenced after it was sent, which is what makes repeating it
  // possible. After a seek has dropped it, there is nothing to send until a new one is decoded.
  if (_state != kPaused || _slots[kVideoSlot].frameState == kFrameNone) return;
  sendVideo();
}

void MediaFileDemultiplexerImpl::seekI(int64_t positionMs) {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file seekI %" PRId64 " in state %d", positionMs, _state);
  if (_state == kIdle || !_formatContext) return;
  // Stream index -1 means the time is given in the library's microsecond base: 1500 ms is passed
  // as 1500000.
  const int ret = av_seek_frame(_formatContext, -1, positionMs * 1000, 0);
  if (ret < 0) {
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogWarning, "fail to seek to %dms with error code %d",
                static_cast<int>(positionMs), ret);
    // A failed seek leaves queues, decoders and frames as they were, so playback continues from
    // its old place.
    return;
  }
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "seek to %" PRId64 "ms", positionMs);
  // The decoders still hold pictures and references from before the seek, which must not mix with
  // packets from the new position.
  flushDecoders();
  _packets.clear();
  // Frames from before the seek go in every state: a kept frame would
  // otherwise be shown as the first frame after it.
  dropFilteredFrames();
  if (rebuildFilters() < 0) {
    onStopped(kMediaFileErrorPlayback);
    return;
  }
  // The next trySendFrame takes this flag and measures its waits from the new position; against
  // the old reference, a jump forward would look like a long gap.
  _resync = true;
  // Pictures before the first key frame may depend on references the flushed decoder no longer
  // has.
  _skipToKeyFrame = true;
  // The end may already have been read; without clearing this flag decodeStep would not read from
  // the new position.
  _inputEnded = false;
  // During playback the running pacing chain picks up the new position by itself. Otherwise the
  // loop below decodes as far as the first picture and sends it, so a paused or prepared source
  // shows where it now stands.
  if (!hasStream(kVideoSlot) || _state == kStarted) return;
  const int32_t stateBefore = _state;
  while (decodeStep() && _state == stateBefore) {
    int64_t mediaMs = 0;
    const int slot = pickReadySlot(&mediaMs);
    if (slot == kAudioSlot) {
      // Audio ahead of that picture is discarded by marking it sent. Left as ready, the same block
      // would be picked again on each round.
      _slots[kAudioSlot].frameState = kFrameSent;
      continue;
    }
    if (slot == kVideoSlot) {
      sendFrame(kVideoSlot);
      reportPosition(static_cast<int64_t>(KZPLAT::currentTimeMs()), kVideoSlot);
    }
    break;
  }
}

void MediaFileDemultiplexerImpl::stopI() {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file stopI in state %d", _state);
  if (_state == kStarted || _state == kPaused) onStopped(0);
}

void MediaFileDemultiplexerImpl::releaseI() {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file releaseI in state %d", _state);
  // Stopping comes before closeInput because its events report which streams exist, and closing
  // clears the stream indices.
  stopI();
  _packets.clear();
  dropFilteredFrames();
  closeInput();
  _state = kIdle;
}

void MediaFileDemultiplexerImpl::adjustVolumeI(float volume) {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "Media file adjustVolumeI %f", static_cast<double>(volume));
  if (volume > 1.0f || volume < 0.0f) return;
  StreamSlot& audio = _slots[kAudioSlot];
  if (_state == kIdle || audio.index < 0 || !audio.volumeFilter) return;
  // The range check above keeps the text at eight characters, such as 0.500000, plus the
  // terminator.
  char text[9];
  snprintf(text, sizeof text, "%f", static_cast<double>(volume));
  // Changes the gain in the running graph, so no rebuild is needed and no buffered audio is lost.
  const int ret = avfilter_process_command(audio.volumeFilter, "volume", text, nullptr, 0, 0);
  if (ret < 0) {
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogWarning, "fail to adjust volume to %f with error code %d",
                static_cast<double>(volume), ret);
    return;
  }
  // Kept for rebuildFilters, which makes a new audio graph after a seek or stop and has to give it
  // the current gain. A failed command leaves the earlier value.
  _volume = volume;
}

// Frees everything playback holds without sending the observer an event, unlike releaseI. The
// destructor can run it twice, so each step has to accept that its part is already gone.
void MediaFileDemultiplexerImpl::shutdownI() {
  endPacing();
  cancelPauseTimer();
  unregisterAudioHandler();
  _packets.clear();
  dropFilteredFrames();
  closeInput();
  _state = kIdle;
}

// --- On _queue: helpers ---------------------------------------------------------

void MediaFileDemultiplexerImpl::endPacing() {
  // Cancelling the timer is not enough: a late step is posted as a plain task that has no timer
  // id. Raising the generation makes such a task return as soon as it runs.
  ++_pacingGeneration;
  if (_pacingTimer) {
    _queue.cancelTimer(_pacingTimer);
    _pacingTimer = nullptr;
  }
}

void MediaFileDemultiplexerImpl::cancelPauseTimer() {
  if (_pauseTimer) {
    _queue.cancelTimer(_pauseTimer);
    _pauseTimer = nullptr;
  }
}

void MediaFileDemultiplexerImpl::unregisterAudioHandler() {
  // The flag limits this to a handler that onStarted registered and makes repeated calls do
  // nothing.
  if (!_audioHandlerRegistered) return;
  _audioHandlerRegistered = false;
  if (_endpoints.renderSource) _endpoints.renderSource->unregisterHandler(kAudioSourceId);
}

void MediaFileDemultiplexerImpl::dropFilteredFrames() {
  for (StreamSlot& slot : _slots) {
    if (slot.filtered) av_frame_unref(slot.filtered);
    // kFrameNone lets decodeStep fetch a new frame for the slot; a slot still marked ready would
    // be skipped and its emptied frame sent.
    slot.frameState = kFrameNone;
  }
}

void MediaFileDemultiplexerImpl::flushDecoders() {
  for (StreamSlot& slot : _slots) {
    // Flushing also takes a decoder out of its end-of-stream mode, so it accepts packets again.
    // decoderFlushed is cleared with it, to let the next end of input be signalled.
    if (slot.decoder) avcodec_flush_buffers(slot.decoder);
    slot.decoderFlushed = false;
  }
}

void MediaFileDemultiplexerImpl::freeFilters(StreamSlot& slot) {
  avfilter_graph_free(&slot.graph);
  // The graph owns its filters, so these pointers dangle once it is freed.
  slot.sink = slot.source = slot.volumeFilter = nullptr;
  slot.filterFlushed = false;
  slot.drained = false;
}

// Replaces the graph of each stream in use, keeping the decoders. A negative result means that at
// least one graph is not usable, and the caller has to end playback.
int MediaFileDemultiplexerImpl::rebuildFilters() {
  int ret = 0;
  if (hasStream(kVideoSlot)) {
    freeFilters(_slots[kVideoSlot]);
    ret = initVideoFilters();
  }
  if (ret >= 0 && hasStream(kAudioSlot)) {
    freeFilters(_slots[kAudioSlot]);
    ret = initAudioFilters(_volume);
  }
  return ret;
}

void MediaFileDemultiplexerImpl::closeInput() {
  for (StreamSlot& slot : _slots) {
    freeFilters(slot);
    avcodec_free_context(&slot.decoder);
    if (slot.decoded) av_frame_unref(slot.decoded);
    slot.decoderFlushed = false;
    // Index -1 marks the slot as empty, and the decoding loops pass over it.
    slot.index = -1;
  }
  avformat_close_input(&_formatContext);
}

int64_t MediaFileDemultiplexerImpl::durationMs() const {
  if (!_formatContext || _formatContext->duration == AV_NOPTS_VALUE) return 0;
  // The library counts the duration in microseconds: 5000000 becomes 5000 ms. An input of unknown
  // length, as live streams often are, gives 0 above.
  return av_rescale(_formatContext->duration, 1000, AV_TIME_BASE);
}

// Fills the slots with opened decoders. An error partway leaves the context and earlier decoders
// in place; prepareI then frees them through releaseI.
int MediaFileDemultiplexerImpl::openInput(const std::string& utf8Path) {
  int ret = mediaFileOpen(&_formatContext, utf8Path);
  if (ret < 0) return ret;
  for (unsigned i = 0; i < _formatContext->nb_streams; ++i) {
    const AVStream* stream = _formatContext->streams[i];
    AVCodecContext* decoder = avcodec_alloc_context3(nullptr);
    if (!decoder) return AVERROR(ENOMEM);
    ret = avcodec_parameters_to_context(decoder, stream->codecpar);
    const int slotIndex = mediaFileSlotOf(stream->codecpar->codec_type);
    // Subtitles, data streams and the skipped codec are passed over, whereas failing to copy the
    // parameters fails the whole input.
    if (ret < 0 || stream->codecpar->codec_id == kMediaFileSkippedCodec || slotIndex < 0) {
      avcodec_free_context(&decoder);
      if (ret < 0) return ret;
      continue;
    }
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    // Tells the decoder the unit of its packets' timestamps, which here is the stream's own time
    // base.
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = kMediaFileDecoderThreads;
    ret = codec ? avcodec_open2(decoder, codec, nullptr) : AVERROR_DECODER_NOT_FOUND;
    if (ret < 0) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Failed to open decoder for stream #%u", i);
      avcodec_free_context(&decoder);
      // One stream that cannot be decoded fails the prepare, even if the other stream could have
      // been played.
      return ret;
    }
    // A later stream of the same type replaces an earlier one.
    StreamSlot& slot = _slots[slotIndex];
    avcodec_free_context(&slot.decoder);
    slot.decoder = decoder;
    slot.index = static_cast<int32_t>(i);
  }
  StreamSlot& video = _slots[kVideoSlot];
  if (video.decoder && mediaFileIsMotionJpeg(video.decoder->codec_id)) {
    // A cover picture, never played.
    avcodec_free_context(&video.decoder);
    video.index = -1;
  }
  av_dump_format(_formatContext, 0, utf8Path.c_str(), 0);
  return 0;
}

int MediaFileDemultiplexerImpl::initVideoFilters() {
  StreamSlot& video = _slots[kVideoSlot];
  // The chain passes the addresses of the slot's pointers, so the builder stores the new graph and
  // its ends directly in the slot.
  const KZME::DecodeFilterChain chain{&video.graph, &video.source, &video.sink};
  return KZME::buildYuv420VideoGraph(chain, video.decoder, _formatContext->streams[video.index]->time_base,
                                     kMediaFileLogTag);
}

int MediaFileDemultiplexerImpl::initAudioFilters(float volume) {
  // Describes what the audio graph delivers: mono, 16 bits, 48 kHz. sendAudio's two bytes per
  // sample and the prebuffer length depend on these values.
  _audioFormat.formatType = PCM_FORMAT_PCM;
  _audioFormat.sampleRate = kMediaFileSampleRate;
  _audioFormat.numChannels = 1;
  _audioFormat.channelMask = AV_CH_LAYOUT_MONO;
  _audioFormat.bitsPerSample = 16;
  _audioFormat.containerSize = 16;

  StreamSlot& audio = _slots[kAudioSlot];
  const KZME::DecodeFilterChain chain{&audio.graph, &audio.source, &audio.sink, &audio.volumeFilter};
  return KZME::buildMonoS16AudioGraph(chain, audio.decoder, _formatContext->streams[audio.index]->time_base, volume,
                                      kMediaFileSampleRate, kMediaFileLogTag, "MediaFileDemux");
}

// --- On _queue: playback --------------------------------------------------------

void MediaFileDemultiplexerImpl::onStopped(int32_t code) {
  KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "MediaFileDemux onStopped");
  endPacing();
  cancelPauseTimer();
  if (_formatContext) av_seek_frame(_formatContext, -1, 0, 0);
  unregisterAudioHandler();
  flushDecoders();
  _packets.clear();
  dropFilteredFrames();
  // A graph that saw the end of the input takes no more frames, and one cut
  // off mid-stream still holds frames: the next start gets fresh ones.
  const bool filtersOk = rebuildFilters() >= 0;
  // Set before the events go out, so the observer is told of the stop when the source has already
  // left the started state.
  _state = kPrepared;
  if (code == 0) {
    MediaFileEventInfo position;
    // Both a requested stop and a natural end arrive with code 0, and both report the full
    // duration as the last position.
    position.positionMs = static_cast<int32_t>(durationMs());
    sendEvent(kMediaFileEventPosition, position);
    sendEvent(kMediaFileEventStopped);
  } else {
    MediaFileEventInfo info;
    info.code = code;
    sendEvent(kMediaFileEventError, info);
  }
  // Comes before any releaseI, while the stream indices still tell which kinds were shared.
  if (_observer) _observer->onMediaFileStop(hasStream(kAudioSlot), hasStream(kVideoSlot));
  if (!filtersOk) {
    // Without its graphs the input cannot play again.
    releaseI();
  }
}

// Reads ahead until one queue holds 33 packets, the input ends or an error occurs. The end of the
// input is a success recorded in _inputEnded; false means that playback cannot go on.
bool MediaFileDemultiplexerImpl::readPackets() {
  while (_packets.size(kVideoSlot) <= kMediaFileQueueLimit && _packets.size(kAudioSlot) <= kMediaFileQueueLimit) {
    KZME::AVPacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    const int ret = av_read_frame(_formatContext, packet.get());
    if (ret >= 0) {
      int slotIndex = -1;
      if (packet->stream_index == _slots[kVideoSlot].index) slotIndex = kVideoSlot;
      if (packet->stream_index == _slots[kAudioSlot].index) slotIndex = kAudioSlot;
      if (slotIndex < 0) continue;  // another stream's packet is freed
      // Some packets carry no presentation time; the decoding time is close enough for the check
      // near the end of the input.
      const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) {
        _lastPacketMs = mediaFileToMs(time, _formatContext->streams[packet->stream_index]->time_base);
      }
      _packets.push(std::move(packet), slotIndex);
      continue;
    }
    if (ret == AVERROR_EOF) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "read EOF");
      _inputEnded = true;
      return true;
    }
    // With a duration of 60000 ms, an I/O error after a packet at 59850 counts as the end (150 ms
    // left), after one at 59700 it is an error (300 ms left). An unknown duration of 0 makes the
    // difference zero or negative for ordinary timestamps, so the error counts as the end there
    // too. The INT64_MIN test comes first to keep the subtraction from overflowing.
    if (ret == AVERROR(EIO) && _lastPacketMs != INT64_MIN && durationMs() - _lastPacketMs <= kMediaFileEndSlackMs) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "av_read_frame ret %d, lasttime %" PRId64 " set to EOF", ret,
                  _lastPacketMs);
      _inputEnded = true;
      return true;
    }
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "av_read_frame fail with ret %d", ret);
    return false;
  }
  return true;
}

// Works backwards along the pipeline: it asks the sink for a frame, feeds the graph from the
// decoder when the sink is empty, and feeds the decoder from the packet queue when that is empty
// too. True does not promise a frame: the slot may be drained or may need packets that are not
// read yet. False is a failure that ends playback.
bool MediaFileDemultiplexerImpl::pullFrame(int slotIndex) {
  StreamSlot& slot = _slots[slotIndex];
  // The sent frame is released only now, when its successor is wanted, because pauseProc may have
  // to show it again.
  if (slot.frameState == kFrameSent) {
    av_frame_unref(slot.filtered);
    slot.frameState = kFrameNone;
  }
  for (;;) {
    // One frame per step: what else the sink holds waits there for the
    // next one.
    int ret = av_buffersink_get_frame(slot.sink, slot.filtered);
    if (ret >= 0) {
      slot.frameState = kFrameReady;
      return true;
    }
    if (ret == AVERROR_EOF) {
      slot.drained = true;
      return true;
    }
    // EAGAIN just means the graph needs more input, which the rest of the loop supplies; other
    // codes are real failures.
    if (ret != AVERROR(EAGAIN)) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "fail to get frame from buffer sink with ret %d", ret);
      return false;
    }
    // After the closing null frame no more input can follow, so an empty sink means that this
    // stream is finished.
    if (slot.filterFlushed) {
      slot.drained = true;
      return true;
    }
    // The decoder's pending frames first, then its next packet.
    ret = avcodec_receive_frame(slot.decoder, slot.decoded);
    if (ret == 0) {
      if (slotIndex == kVideoSlot && _skipToKeyFrame) {
        if (!slot.decoded->key_frame) {
          KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "ingore a non idr after seek");
          av_frame_unref(slot.decoded);
          continue;
        }
        _skipToKeyFrame = false;
      }
      // The best-effort time fills in for frames whose own timestamp is absent or unreliable; the
      // pacing is computed from it after filtering.
      slot.decoded->pts = slot.decoded->best_effort_timestamp;
      // With KEEP_REF the graph takes its own reference, so decoded must still be released here,
      // on success and on failure.
      ret = av_buffersrc_add_frame_flags(slot.source, slot.decoded, AV_BUFFERSRC_FLAG_KEEP_REF);
      av_frame_unref(slot.decoded);
      if (ret < 0) {
        KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Error while feeding the filtergraph");
        return false;
      }
      continue;
    }
    if (ret == AVERROR_EOF) {
      // The decoder gave its last frame: the graph gives its last ones.
      slot.filterFlushed = true;
      // A null frame tells the graph that its input is over, so filters holding samples or
      // pictures give them up.
      if (av_buffersrc_add_frame_flags(slot.source, nullptr, 0) < 0) {
        KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Error while feeding the filtergraph");
        return false;
      }
      continue;
    }
    if (ret == AVERROR(EINVAL)) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Error decoding stream");
      return false;
    }
    // A frame the decoder could not make is skipped; it wants more input.
    if (ret != AVERROR(EAGAIN)) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Error decoding stream, frame dropped (ret %d)", ret);
    }
    KZME::AVPacketPtr packet = _packets.pop(slotIndex);
    if (!packet) {
      // With more input to come, returning without a frame lets decodeStep read further packets
      // and try again. Once the flush was sent, there is nothing left to feed.
      if (!_inputEnded || slot.decoderFlushed) return true;
      slot.decoderFlushed = true;
      // A null packet makes the decoder give out the frames it still holds, reordered pictures for
      // example. decoderFlushed keeps this to one time per end of input.
      avcodec_send_packet(slot.decoder, nullptr);
      continue;
    }
    ret = avcodec_send_packet(slot.decoder, packet.get());
    if (ret == AVERROR(EINVAL)) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Error decoding stream");
      return false;
    }
    // A damaged packet costs just itself: the loop carries on with the next one, and only EINVAL
    // above ends playback.
    if (ret < 0) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogError, "Error decoding stream, packet dropped (ret %d)", ret);
    }
  }
}

// Runs until at least one stream has a frame ready. False means that onStopped has already run, at
// the end or on an error, so callers must return without scheduling or sending anything.
bool MediaFileDemultiplexerImpl::decodeStep() {
  for (;;) {
    if (!_inputEnded && _packets.size(kVideoSlot) <= kMediaFileQueueLimit &&
        _packets.size(kAudioSlot) <= kMediaFileQueueLimit && !readPackets()) {
      onStopped(kMediaFileErrorPlayback);
      return false;
    }
    for (int slotIndex = 0; slotIndex < kSlotCount; ++slotIndex) {
      const StreamSlot& slot = _slots[slotIndex];
      // A ready frame has not been sent yet, and pulling again would overwrite it.
      if (slot.index < 0 || slot.frameState == kFrameReady || slot.drained) continue;
      if (!pullFrame(slotIndex)) {
        onStopped(kMediaFileErrorPlayback);
        return false;
      }
    }
    bool allDrained = true;
    for (const StreamSlot& slot : _slots) {
      // One ready frame is enough. Waiting for both streams would block on one that is sparse or
      // has ended early.
      if (slot.index >= 0 && slot.frameState == kFrameReady) return true;
      if (slot.index >= 0 && !slot.drained) allDrained = false;
    }
    // Reached only with no frame ready, so the last picture and the last audio block have been
    // sent before the stop.
    if (_inputEnded && _packets.empty() && allDrained) {
      KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogInfo, "play reach EOF");
      onStopped(0);
      return false;
    }
  }
}

int64_t MediaFileDemultiplexerImpl::frameTimeMs(int slotIndex) const {
  const StreamSlot& slot = _slots[slotIndex];
  // The graph may use another time base than the stream, so the sink's is the one that fits these
  // timestamps.
  return mediaFileToMs(slot.filtered->pts, av_buffersink_get_time_base(slot.sink));
}

int64_t MediaFileDemultiplexerImpl::mediaTimeMs(int slotIndex) const {
  const int64_t time = frameTimeMs(slotIndex);
  // A picture stamped 1000 is scheduled as 1060, so an audio block stamped 1040 goes out before
  // it.
  return slotIndex == kVideoSlot ? time + kMediaFileVideoOffsetMs : time;
}

// Chooses the frame that is due first across the streams and gives its scheduled time. With
// nothing ready it returns -1 and leaves mediaMs untouched.
int MediaFileDemultiplexerImpl::pickReadySlot(int64_t* mediaMs) const {
  int picked = -1;
  for (int slotIndex = 0; slotIndex < kSlotCount; ++slotIndex) {
    const StreamSlot& slot = _slots[slotIndex];
    if (slot.index < 0 || slot.frameState != kFrameReady) continue;
    const int64_t time = mediaTimeMs(slotIndex);
    // Video is slot 0: it wins a tie.
    if (picked < 0 || time < *mediaMs) {
      picked = slotIndex;
      *mediaMs = time;
    }
  }
  return picked;
}

void MediaFileDemultiplexerImpl::reportPosition(int64_t nowMs, int slotIndex) {
  // Uses the frame's own time without the 60 ms video offset, which matters to the scheduling but
  // not to the host.
  const int64_t positionMs = frameTimeMs(slotIndex);
  if (positionMs >= 0) {
    MediaFileEventInfo info;
    info.positionMs = static_cast<int32_t>(positionMs);
    sendEvent(kMediaFileEventPosition, info);
  }
  // Updated even when a negative time was not reported, so the next attempt waits a full period as
  // well.
  _lastPositionReportMs = nowMs;
}

void MediaFileDemultiplexerImpl::sendFrame(int slotIndex) {
  if (slotIndex == kAudioSlot) {
    sendAudio();
  } else {
    sendVideo();
  }
  // Only the state changes; the data stays referenced until pullFrame or dropFilteredFrames
  // releases it.
  _slots[slotIndex].frameState = kFrameSent;
}

void MediaFileDemultiplexerImpl::sendVideo() {
  const AVFrame* picture = _slots[kVideoSlot].filtered;
  KZME::VideoCaptureFrame frame;
  // The planes point into the slot's filtered frame, which keeps owning the memory.
  frame.plane0 = picture->data[0];
  frame.stride0 = picture->linesize[0];
  frame.plane1 = picture->data[1];
  frame.stride1 = picture->linesize[1];
  frame.plane2 = picture->data[2];
  frame.stride2 = picture->linesize[2];
  frame.width = static_cast<uint16_t>(picture->width);
  frame.height = static_cast<uint16_t>(picture->height);
  // The time of sending, not the media time, so a picture repeated during a pause gets a new time
  // with each repeat.
  frame.captureTime = KZPLAT::currentTimeMs();
  frame.format = kMediaFilePixelFormatI420;
  // The two chroma planes together take half the size of the luma plane: 1080 lines with a stride
  // of 1920 give 3110400 bytes.
  frame.length = static_cast<uint32_t>(picture->height * picture->linesize[0] * 3 / 2);
  if (_endpoints.videoSink) _endpoints.videoSink->putFrame(kVideoSourceId, frame);
}

void MediaFileDemultiplexerImpl::sendAudio() {
  const AVFrame* block = _slots[kAudioSlot].filtered;
  const uint32_t samples = static_cast<uint32_t>(block->nb_samples);
  const uint32_t length = samples * 2;
  if (_prebuffering) {
    // With blocks of 1024 samples, the first two are stored (2048 in all). The third would reach
    // 3072, so the stored ones are sent and the third follows directly. The strict comparison
    // keeps the stored amount below 2880 samples.
    if (_prebufferFill / 2 + samples < kMediaFilePrebufferSamples) {
      memcpy(_prebuffer + _prebufferFill, block->data[0], length);
      _prebufferFill += length;
      return;
    }
    onAudioData(_prebuffer, _prebufferFill);
    _prebufferFill = 0;
    _prebuffering = false;
  }
  onAudioData(block->data[0], length);
}

void MediaFileDemultiplexerImpl::onAudioData(const uint8_t* data, uint32_t length) {
  // Happens when the very first block already has 2880 samples or more and the prebuffer is
  // flushed while empty.
  if (length == 0) return;
  if (_endpoints.audioSink) {
    // Each block goes two ways: to the audio sink for sharing and, below, to the FIFO that local
    // playback reads through onGetData.
    _endpoints.audioSink->putMicData(kAudioSourceId, data, length, _audioFormat, KZPLAT::currentTime100ns(), -1, -1);
  }
  _fifo.write(data, length, _audioFormat);
}

// One step of the pacing chain: send the frame that is due, decode until another is ready, then
// schedule the next step for that frame's time. Only one chain is valid at a time, the one with
// the current generation.
void MediaFileDemultiplexerImpl::trySendFrame(bool resync, uint64_t generation) {
  if (generation != _pacingGeneration) return;  // a step of an ended chain
  // The timer that led here has fired, so its id must not be kept for a later endPacing to cancel.
  _pacingTimer = nullptr;
  if (_state != kStarted) return;
  if (_resync) {
    _resync = false;
    resync = true;
  }
  // Usually finds the frame that the previous step left ready, and fetches one for the other
  // stream if that has none.
  if (!decodeStep()) return;
  int64_t mediaMs = 0;
  int slotIndex = pickReadySlot(&mediaMs);
  if (slotIndex < 0) return;
  const int64_t now = static_cast<int64_t>(KZPLAT::currentTimeMs());
  if (resync) {
    // These two values tie a media time to a clock time. Later waits are measured from this pair
    // rather than from the previous frame, so small timer errors do not add up.
    _syncClockMs = now;
    _syncMediaMs = mediaMs;
  }
  if (now - _lastPositionReportMs > kMediaFilePositionPeriodMs) reportPosition(now, slotIndex);
  sendFrame(slotIndex);
  // Refills the slot just sent, so that the next pick compares the streams again.
  if (!decodeStep()) return;
  slotIndex = pickReadySlot(&mediaMs);
  if (slotIndex < 0) return;
  // The wait counts from now, after this step's sending and decoding: a
  // 1080p picture can take longer to decode than the timer's resolution.
  const int64_t afterDecodeMs = static_cast<int64_t>(KZPLAT::currentTimeMs());
  int64_t delay;
  if (mediaMs >= _syncMediaMs) {
    // With a reference of media time 1000 at clock 50000, a frame scheduled for 1040 and a clock
    // now at 50015, the wait is 40 - 15 = 25 ms.
    delay = (mediaMs - _syncMediaMs) - (afterDecodeMs - _syncClockMs);
  } else {
    // Timestamps went back: a new reference point.
    _syncMediaMs = mediaMs;
    _syncClockMs = afterDecodeMs;
    delay = kMediaFileBackStepMs;
  }
  if (delay < 1) {
    KZPLAT::log(kMediaFileLogTag, KZPLAT::kLogWarning, "sleep time %d <= 0", static_cast<int>(delay));
    // A late frame is posted rather than sent in a loop, which returns control to the queue
    // between frames. The generation travels with the task, so a pause or stop that runs first
    // invalidates it.
    KZPLAT_POST(_queue, true, this, &MediaFileDemultiplexerImpl::trySendFrame, false, _pacingGeneration);
    return;
  }
  // A gap of more than a second is crossed in small steps, not waited for.
  if (delay > kMediaFileMaxWaitMs) delay = kMediaFileGapStepMs;
  // A one-shot timer: the step it runs schedules its own successor, and endPacing cancels it
  // through the stored id.
  _pacingTimer = KZPLAT_POST_TIMER(_queue, static_cast<uint32_t>(delay), false, this,
                                   &MediaFileDemultiplexerImpl::trySendFrame, false, _pacingGeneration);
}

}  // namespace KZSERVICE
