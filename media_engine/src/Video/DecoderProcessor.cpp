/*
 * Runs the decoding stage of a video stream: encoded samples go in on the stage's queue, a decoder
 * works on them, and its callbacks post the pictures back to that queue for delivery. The base
 * class keeps what does not depend on the decoder: spaced key-frame requests, a timer that repeats
 * them, and reports of the stream's size and source. The asynchronous class creates the decoder,
 * drops input under overload and lets nothing through until a key frame arrives. Both share
 * `_current`, what the latest samples say about the stream, and `_reported`, what the callback was
 * last told. Size found in a key frame is usually held back until a decoded picture confirms it.
 */
#include "media_engine/src/Video/DecoderProcessor.h"

#include <new>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/VideoCodecFactory.h"

namespace KZVF {

namespace {

// One stamp serves every cause of a request, so the timer, lost frames and the decoder together
// send no more than one in this time.
constexpr uint64_t kIdrRequestSpacingMs = 1000;
// A pts step larger than this (or backwards) starts the input history anew.
constexpr uint64_t kInputHistoryGapMs = 2000;

// The payload types handled as H.264; 98 is handled as H.265 and checkPayloadType refuses the
// rest, 107 and 108 among them.
bool isH264Type(unsigned pt) { return pt == 105 || pt == 106 || pt == 109 || pt == 110 || pt == 111; }

// Keeps the latest input times in order, oldest first, pairing the media time with the arrival
// time.
void pushInputHistory(KZME::ProcessorStatistics& s, uint64_t pts, uint64_t arrival) {
  constexpr uint32_t kSize = KZME::ProcessorStatistics::kProcessHistorySize;
  if (s.inputHistoryCount > kSize) s.inputHistoryCount = kSize;
  // The subtraction is unsigned, so a step back becomes a huge number and passes the same test:
  // 4990 after 5000 gives 2^64 - 10.
  if (s.inputHistoryCount > 0 && pts - s.inputHistory[s.inputHistoryCount - 1].mediaTime > kInputHistoryGapMs) {
    s.inputHistoryCount = 0;
  }
  if (s.inputHistoryCount == kSize) {
    // A full history moves down by one entry to free the last place, which keeps the oldest at
    // index 0.
    for (uint32_t i = 1; i < kSize; ++i) s.inputHistory[i - 1] = s.inputHistory[i];
    --s.inputHistoryCount;
  }
  s.inputHistory[s.inputHistoryCount++] = {pts, arrival};
}

// Null for a missing sample or one whose parameter is not a video one. The pointer refers to the
// sample's own parameter, so what onProcessData writes through it travels on with the sample.
KZME::VideoSampleParam* videoParamOf(const KZME::SamplePtr& sample) {
  return sample ? dynamic_cast<KZME::VideoSampleParam*>(sample->getParam()) : nullptr;
}

// Replaces a missing parameter with a default one, so that param() has an object to refer to from
// the constructor on.
std::unique_ptr<KZME::ProcessorParameter> ownedParam(std::unique_ptr<KZME::VideoDecoderProcessorParam> param) {
  if (!param) param.reset(new KZME::VideoDecoderProcessorParam());
  return std::unique_ptr<KZME::ProcessorParameter>(param.release());
}

}  // namespace

// --- DecoderProcessor --------------------------------------------------------

DecoderProcessor::DecoderProcessor(std::unique_ptr<KZME::VideoDecoderProcessorParam> param, std::string name,
                                   int priority)
    : KZME::ThreadedProcessor(ownedParam(std::move(param)), std::move(name), false, priority) {
  // The constructor's argument hides the method of the same name and has been moved from, so the
  // stored parameter must be read through `this`.
  _pid = this->param().pid;
  postIdrTimer(this->param().idrIntervalSec);
}

// The timer calls a method of this object, so it has to be cancelled before the object goes.
DecoderProcessor::~DecoderProcessor() {
  getWorkQueue()->cancelTimer(_idrTimer);
  _idrTimer = nullptr;
}

// The cast holds because the constructor passes the base class nothing but a
// VideoDecoderProcessorParam.
const KZME::VideoDecoderProcessorParam& DecoderProcessor::param() const {
  return *static_cast<const KZME::VideoDecoderProcessorParam*>(getParameter());
}

// An interval of 0 means no periodic requests. A running timer is not cancelled here: the caller
// must do that first, or its handle is overwritten.
void DecoderProcessor::postIdrTimer(uint32_t intervalSec) {
  if (intervalSec == 0) return;
  _idrTimer = getWorkQueue()->postTimer("&DecoderProcessor::requestCurStreamIDR", intervalSec * 1000, true, this,
                                        &DecoderProcessor::requestCurStreamIDR);
}

// Decides from the bitstream itself, not from a flag in the parameter. Missing data or an unknown
// payload type counts as not a key frame.
bool DecoderProcessor::isKeyFrame(const KZME::SamplePtr& sample) {
  const KZME::VideoSampleParam* p = videoParamOf(sample);
  if (!p || !sample->getData()) return false;
  if (p->type == 98) return isH265KeyFrame(sample->getData(), sample->getUsedSize());
  if (isH264Type(unsigned(p->type))) return isH264KeyFrame(sample->getData(), sample->getUsedSize());
  return false;
}

// Reads the picture size from the sequence parameter set in the data. With no data or an unknown
// payload type the two outputs stay untouched, so callers should preset them.
bool DecoderProcessor::getResolution(const KZME::SamplePtr& sample, int* width, int* height) {
  const KZME::VideoSampleParam* p = videoParamOf(sample);
  if (!p || !sample->getData()) return false;
  if (p->type == 98) return parseH265Sps(sample->getData(), sample->getUsedSize(), false, width, height);
  if (isH264Type(unsigned(p->type))) return parseH264Sps(sample->getData(), sample->getUsedSize(), false, width, height);
  return false;
}

bool DecoderProcessor::checkPayloadType(unsigned payloadType) {
  if (payloadType == 98 || isH264Type(payloadType)) return true;
  KZPLAT::log("ME", KZPLAT::kLogError, "DecoderProcessor::checkPayloadType %u is not supported yet ", payloadType);
  KZPLAT::assertFailed(__FILE__, __LINE__);
  return false;
}

void DecoderProcessor::reconfigDecoder(const KZME::VideoDecoderProcessorParam& param) {
  runHandler("&DecoderProcessor::handleReconfigDecoder", false, this, &DecoderProcessor::handleReconfigDecoder,
             std::cref(param));
}

// A new pid or a forced change clears most of what was reported, so that the next stream info
// differs from it and is sent again even at the same size.
void DecoderProcessor::handleReconfigDecoder(const KZME::VideoDecoderProcessorParam& param) {
  if (param.pid != _pid || param.force) {
    _pid = param.pid;
    _reported.csrc = 0;
    _reported.width = 0;
    _reported.height = 0;
  }
  // The timer is replaced even when the pid is unchanged, because the interval may have changed.
  // Without the cancel, the old and new timers would both run.
  getWorkQueue()->cancelTimer(_idrTimer);
  _idrTimer = nullptr;
  postIdrTimer(param.idrIntervalSec);
}

void DecoderProcessor::requestCurStreamIDR() {
  // The ssrc stays 0 until a key frame has been taken in, and until then the timer has no stream
  // to ask for.
  if (_current.ssrc != 0) requestIDR(_current.ssrc);
}

void DecoderProcessor::requestIDR(uint32_t ssrc) {
  // Checked before the stamp is touched, so a request that cannot be sent does not hold back the
  // next one.
  DecoderProcessorCallback* cb = callback();
  if (!cb) {
    KZPLAT::log("ME", KZPLAT::kLogError, "DecoderProcessor callback null");
    return;
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  uint64_t last = _lastIDRRequestMs.load();
  // 0 means never asked. Of two near-simultaneous requests only the one
  // that moves the stamp goes out.
  if (last != 0 && now - last <= kIdrRequestSpacingMs) return;
  // The stamp 0 is reserved, so a clock reading of 0 is stored as 1. With a request at 5000, one
  // at 6000 is held back and one at 6001 goes out.
  if (!_lastIDRRequestMs.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
  ++statistics()->IDRRequestCount;
  cb->onRequestIDR(ssrc);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "DecoderProcessor request IDR ssrc=%u", ssrc);
}

// The queue length is measured at the time of the call and a negative count is taken as 0; the
// caller gets its own copy of the figures.
KZME::VideoDecoderStatistics DecoderProcessor::getStatistics() {
  const int pending = getWorkQueue()->getPendingCount();
  StatisticsAccess s = statistics();
  s->taskQueueLen = uint64_t(pending > 0 ? pending : 0);
  return s.get();
}

// Updates the statistics on every call, then decides whether the callback hears of the stream. The
// argument is false when the size was just read from a key frame and true when a picture has come
// out of the decoder.
void DecoderProcessor::updateVideoStreamInfo(bool fromDecodedPicture) {
  uint32_t w = _current.width, h = _current.height;
  uint16_t ow = _current.origWidth, oh = _current.origHeight;
  // Rotations 1 and 3 exchange the sides: 1280x720 is published as 720x1280. The swap is done on
  // copies, so `_current` keeps the coded size.
  if (_current.rotation == 1 || _current.rotation == 3) {
    std::swap(w, h);
    std::swap(ow, oh);
  }
  {
    // The inner block destroys the statistics access before the callback is called.
    StatisticsAccess s = statistics();
    s->width = w;
    s->height = h;
    s->csrc = _current.csrc;
  }
  DecoderProcessorCallback* cb = callback();
  if (!cb) {
    KZPLAT::log("ME", KZPLAT::kLogError, "updateVideoStreamInfo, DecoderProcessor does not have callback");
    return;
  }
  if (_current == _reported) {
    // Nothing new to tell. After a key frame the flag is still set, so the next decoded picture
    // runs this check once more and clears it.
    _infoPending = !fromDecodedPicture;
    KZPLAT::log("ME", KZPLAT::kLogDebug, "updateVideoStreamInfo, ssrc=%u, csrc=%u, (%ux%u) - unchanged%s",
                _current.ssrc, _current.csrc, _current.width, _current.height, fromDecodedPicture ? "" : " sps/pps");
    return;
  }
  // A stream whose size is not known yet is logged but not reported, as the callback would get a
  // size of 0.
  if (_current.width == 0 || _current.height == 0) {
    _infoPending = false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "updateVideoStreamInfo, ssrc=%u, csrc=%u, (%ux%u) - new stream", _current.ssrc,
                _current.csrc, _current.width, _current.height);
    return;
  }
  // A size of 100 rows or more from a key frame waits for a decoded picture: 720 rows are held
  // back, while 90 rows are reported at once.
  if (_current.height >= 100 && !fromDecodedPicture) {
    _infoPending = true;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "updateVideoStreamInfo, ssrc=%u, csrc=%u, (%ux%u) - sps/pps", _current.ssrc,
                _current.csrc, _current.width, _current.height);
    return;
  }
  _infoPending = false;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "updateVideoStreamInfo, ssrc=%u, csrc=%u, (%ux%u), rotation=%u, orig(%ux%u)",
              _current.ssrc, _current.csrc, _current.width, _current.height, unsigned(_current.rotation),
              unsigned(_current.origWidth), unsigned(_current.origHeight));
  // From here on, equal values count as already reported and take the early return above.
  _reported = _current;
  KZME::VideoStreamInfo info;
  info.ssrc = _current.ssrc;
  info.csrc = _current.csrc;
  // The source id is the csrc with its low six bits cleared, so 0x12345 gives 0x12340 and 64
  // neighbouring csrc values share one source.
  info.sourceId = _current.csrc & ~0x3Fu;
  info.width = uint16_t(w);
  info.height = uint16_t(h);
  info.origWidth = ow;
  info.origHeight = oh;
  cb->onVideoStreamInfoUpdated(info);
}

// --- AsyncDecoderProcessor ---------------------------------------------------

AsyncDecoderProcessor* createAsyncDecoderProcessor(std::unique_ptr<KZME::VideoDecoderProcessorParam> param,
                                                   const std::string& name) {
  // Returns null when the object's memory cannot be allocated, so the result must be checked; the
  // caller owns it.
  return new (std::nothrow) AsyncDecoderProcessor(std::move(param), name);
}

AsyncDecoderProcessor::AsyncDecoderProcessor(std::unique_ptr<KZME::VideoDecoderProcessorParam> param,
                                             std::string name)
    : DecoderProcessor(std::move(param), std::move(name), 1) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor this=%p", static_cast<void*>(this));
  // A starting value for the payload type; when no decoder exists yet, the first sample replaces
  // it with its own type.
  _payloadType = 105;
  _waitingForKeyFrame = true;
  int32_t h264 = 0;
  KZME::EngineConfig::getInstance().getDecoderFramework(264, h264);
  // With this setting at 1 the decoder is ready before the first sample. Otherwise creation waits
  // for onProcessData, which knows the real payload type.
  if (h264 == 1) createDecoder(105);
}

AsyncDecoderProcessor::~AsyncDecoderProcessor() {
  // Stop first: the queue may still run this stage's handlers.
  stop();
  // When onStop has already released the decoder, this second call finds none and just writes its
  // log lines.
  releaseDecoder();
}

// Hands over a decoder that the next createDecoder uses in place of the factory's.
void AsyncDecoderProcessor::setNextDecoderForTest(std::unique_ptr<AsyncVideoDecoder> decoder) {
  _nextDecoderForTest = std::move(decoder);
}

void AsyncDecoderProcessor::createDecoder(int payloadType) {
  if (_nextDecoderForTest) {
    // The move empties the test pointer, so the decoder is used once and later creations go to the
    // factory.
    _decoder = std::move(_nextDecoderForTest);
  } else {
    VideoDecoderParameter request;
    request.width = param().width;
    request.height = param().height;
    request.payloadType = payloadType;
    request.surface = param().surface;
    _decoder.reset(VideoCodecFactory::createDecoder(request, param().debugPath));
  }
  // The factory's result may be null, which is why users of `_decoder` test it first. The callback
  // is set here, so that output reaches this stage whichever way the decoder was made.
  if (_decoder) _decoder->setCallback(this);
}

// Reads `_payloadType`, so that field must be set before this is called.
void AsyncDecoderProcessor::configureDecoder() {
  if (!_decoder) return;
  AsyncVideoDecoderConfig config;
  config.withRawData = _withRawData.load();
  config.isH265 = _payloadType == 98;
  _decoder->configure(config);
}

void AsyncDecoderProcessor::releaseDecoder() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor release decoder %p", static_cast<void*>(_decoder.get()));
  if (_decoder) {
    // Detached before it is destroyed, so that the decoder no longer holds a pointer to this stage
    // during its teardown.
    _decoder->setCallback(nullptr);
    _decoder.reset();
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor release decoder done");
}

void AsyncDecoderProcessor::onStop() {
  // Queued handlers go first, because they would otherwise run after the decoder they fetch from
  // has been released.
  getWorkQueue()->removeTasksOf(this);
  releaseDecoder();
}

void AsyncDecoderProcessor::setWithRawData(bool enable) {
  // The exchange returns the old value, so just a real change is logged. The flag is stored before
  // the handler runs, since the handler reads it to build the configuration.
  const bool before = _withRawData.exchange(enable);
  if (enable && !before) KZPLAT::log("ME", KZPLAT::kLogInfo, "=========> enable withRawData ");
  if (!enable && before) KZPLAT::log("ME", KZPLAT::kLogInfo, "=========>disable withRawData ");
  runHandler("&AsyncDecoderProcessor::handleConfigure", false, this, &AsyncDecoderProcessor::handleConfigure);
}

void AsyncDecoderProcessor::handleConfigure() { configureDecoder(); }

// Returns false for a sample that was refused or dropped and true once it has passed every check.
// The order matters: overload is tested before the size is read, and the key-frame wait comes
// last, when the decoder matches the payload type.
bool AsyncDecoderProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  KZME::VideoSampleParam* p = videoParamOf(sample);
  if (!p) return false;
  // Tested before the counters, so an unsupported sample does not enter the input statistics.
  if (!checkPayloadType(unsigned(p->type))) return false;
  {
    StatisticsAccess s = statistics();
    s->increaseInputCount();
    pushInputHistory(s.get(), p->pts_ms, KZPLAT::currentTimeMs());
  }
  // There is no decoder before the first sample, unless the constructor made one, or after a stop.
  // The type is stored first because both calls depend on it.
  if (!_decoder) {
    _payloadType = p->type;
    createDecoder(_payloadType);
    configureDecoder();
  }
  const bool logged = _inputCount <= 4 || _inputCount % 300 == 0;
  ++_inputCount;
  if (logged) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor onProcessData, proc num %llu",
                static_cast<unsigned long long>(_inputCount));
  }

  // A sample that names no source is treated as its own source. Together with the check for more
  // than one, this makes the later front() calls valid and unambiguous.
  if (p->csrc.empty()) p->csrc.push_back(p->ssrc);
  if (p->csrc.size() > 1) {
    KZPLAT::log("ME", KZPLAT::kLogError, "AsyncDecoderProcessor incorrect csrcs=%d", int(p->csrc.size()));
    KZPLAT::assertFailed(__FILE__, __LINE__);
    return false;
  }
  const bool key = isKeyFrame(sample);

  const int pending = getWorkQueue()->getPendingCount();
  // Overload is a latch: it is set above the limit but cleared just when the queue is empty, so
  // the stage catches up fully instead of switching back and forth around the limit.
  if (pending > kOverloadTasks) _overloaded = true;
  if (_overloaded) {
    uint64_t dropped = 0;
    {
      StatisticsAccess s = statistics();
      // Key frames are dropped under overload too, but counted apart; the warning below shows the
      // other count.
      if (key) {
        ++s->dropCountForIDR;
      } else {
        ++s->dropCount;
      }
      dropped = s->dropCount;
    }
    // The backlog is gone, but frames are missing and later ones may refer to them, so decoding
    // restarts from a key frame. This sample is still dropped. If the spacing holds the request
    // back, the wait further down asks again.
    if (pending == 0) {
      requestIDR(p->ssrc);
      _waitingForKeyFrame = true;
      _overloaded = false;
    }
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AsyncDecoderProcessor: instance %p, inputFrame %llu, taskNum %d, dropped %llu",
                static_cast<void*>(this), static_cast<unsigned long long>(_inputCount), pending,
                static_cast<unsigned long long>(dropped));
    return false;
  }

  int width = 0, height = 0;
  // The size changes just with a key frame that carries a readable one; other samples keep the
  // last known size.
  if (key && getResolution(sample, &width, &height)) {
    _current.ssrc = p->ssrc;
    _current.csrc = p->csrc.front();
    _current.width = uint32_t(width);
    _current.height = uint32_t(height);
    _current.origWidth = p->orig_w;
    _current.origHeight = p->orig_h;
    // The size comes from the bitstream here, so the report may be held back until
    // handleDecodedData or a similar handler calls refreshStreamInfo.
    updateVideoStreamInfo(false);
  }
  _current.rotation = p->rotation;
  // The sample's size is overwritten with the last size read from a key frame, which is 0 while
  // none has been read.
  p->w = uint16_t(_current.width);
  p->h = uint16_t(_current.height);

  if (p->type != _payloadType) {
    // The software decoders each decode one codec: a new payload type always
    // gets a new decoder.
    _payloadType = p->type;
    releaseDecoder();
    createDecoder(_payloadType);
  }
  {
    StatisticsAccess s = statistics();
    // Samples dropped by the overload branch never get here and are missing from this frame count.
    s->videoType = p->type;
    s->countFrame(sample);
  }

  if (_waitingForKeyFrame) {
    if (!key) {
      ++statistics()->dropCountForIDR;
      // Asked for with every sample that is turned away; requestIDR spaces the requests, so a lost
      // one is repeated about a second later.
      requestIDR(p->ssrc);
      if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor req IDR %d, pt=%d", int(p->ssrc), p->type);
      return false;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor decoder gets a key frame(sps/pps)");
    _waitingForKeyFrame = false;
    // Set again because a key frame whose size could not be read has skipped the block that fills
    // these in.
    _current.ssrc = p->ssrc;
    _current.csrc = p->csrc.front();
    statistics()->csrc = _current.csrc;
  } else if (p->jitterDrop) {
    // A sample marked this way is not decoded, even if it is a key frame, and the following ones
    // may depend on it, so the stage returns to waiting.
    ++statistics()->failureFrameCount;
    requestIDR(p->ssrc);
    _waitingForKeyFrame = true;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SyncDecoderProcessor req IDR %d as jitter drop", int(p->ssrc));
    return false;
  }

  // Kept for handleDecodedDataReady, which has no time of its own for the picture.
  _lastInputPtsMs = p->pts_ms;
  // Begins the time that updateOutputStatistics ends when the decoder reports output.
  statistics()->markProcessStart();
  if (_decoder) _decoder->decode(sample);
  return true;
}

// --- decoder side ------------------------------------------------------------

void AsyncDecoderProcessor::updateOutputStatistics() {
  // Books one finished picture. The time added runs from the latest start mark in onProcessData to
  // this call.
  StatisticsAccess s = statistics();
  s->increaseProcessCount();
  s->updateFreezeTime();
  s->increaseOutputCount();
  s->addProcessTime(s->markProcessEnd());
}

void AsyncDecoderProcessor::onDecodedData(std::shared_ptr<KZPLAT::Sample> picture) {
  // Output that arrives after a stop is discarded, neither queued nor counted.
  if (!isStarted()) return;
  getWorkQueue()->post("&AsyncDecoderProcessor::handleDecodedData", false, this,
                       &AsyncDecoderProcessor::handleDecodedData, std::move(picture));
  // Counted right after posting, so the processing time leaves out the wait in the queue and the
  // delivery.
  updateOutputStatistics();
}

// Here the callback brings no picture, just word that one is ready; the queued handler fetches it
// from the decoder.
void AsyncDecoderProcessor::onDecodedDataReady(void* decoder) {
  if (!isStarted()) return;
  getWorkQueue()->post("&AsyncDecoderProcessor::handleDecodedDataReady", false, this,
                       &AsyncDecoderProcessor::handleDecodedDataReady, decoder);
  updateOutputStatistics();
}

void AsyncDecoderProcessor::onDataAvailableWithoutRender(void* decoder) {
  if (!isStarted()) return;
  // No statistics here, unlike the two callbacks above: the handler books this picture itself, and
  // doing both would count it twice.
  getWorkQueue()->post("&AsyncDecoderProcessor::handleDataAvailableWithoutRender", false, this,
                       &AsyncDecoderProcessor::handleDataAvailableWithoutRender, decoder);
}

// The wait begins even when the request is held back by the spacing, since the next sample that is
// not a key frame asks again.
void AsyncDecoderProcessor::onRequestIDR(uint32_t ssrc) {
  requestIDR(ssrc);
  _waitingForKeyFrame = true;
}

void AsyncDecoderProcessor::getInputStatus(DecoderInputStatus* out) {
  if (!out) return;
  out->lastInputPtsMs = uint64_t(getLastPtsMs());
  out->lastInputTimeMs = uint64_t(getLastInputTimeMs());
  out->pendingTasks = getWorkQueue()->getPendingCount();
}

void AsyncDecoderProcessor::onDecoderDelay(int delayMs) {
  DecoderProcessorCallback* cb = callback();
  if (!cb) {
    KZPLAT::log("ME", KZPLAT::kLogError, "AsyncDecoderProcessor: no callback for decoder delay");
    return;
  }
  cb->onDecoderDelay(delayMs);
}

// --- stage's queue: decoded output --------------------------------------------

bool AsyncDecoderProcessor::outputLogged() {
  // The test uses the count before the increment, while the handlers print the one after it, so
  // the multiples of 300 show up as 301, 601 and so on.
  const bool logged = _outputCount <= 4 || _outputCount % 300 == 0;
  ++_outputCount;
  return logged;
}

// Does nothing unless this kind of dump is switched on; the dump is labelled with the current
// ssrc.
void AsyncDecoderProcessor::dumpPicture(const std::shared_ptr<KZPLAT::Sample>& picture) {
  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? KZME::DumperSide_External
                                                                            : KZME::DumperSide_Vesk);
  const KZME::DumpType kind = _dumpKindAlternate ? KZME::DumpType_ContentDecYuv : KZME::DumpType_VideoDecYuv;
  if (!dumper || !picture || !dumper->dumps(kind)) return;
  dumper->requestDump(picture, kind, KZME::DumpParam(_current.ssrc));
}

void AsyncDecoderProcessor::refreshStreamInfo() {
  // Runs after a picture has come out. It sends the info held back since the key frame, and also
  // catches any other difference from the last report.
  if (_infoPending || _current != _reported) updateVideoStreamInfo(true);
}

void AsyncDecoderProcessor::handleDecodedData(std::shared_ptr<KZPLAT::Sample> picture) {
  const bool logged = outputLogged();
  if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor handleDecodedData %llu in",
                          static_cast<unsigned long long>(_outputCount));
  // Delivery comes first, so dumping does not delay the picture, and the stream info follows once
  // the picture has been passed on.
  deliverData(picture);
  dumpPicture(picture);
  refreshStreamInfo();
  if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor handleDecodedData out");
}

void AsyncDecoderProcessor::handleDecodedDataReady(void* decoder) {
  (void)decoder;
  const bool logged = outputLogged();
  if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor handleDecodedDataReady %llu in",
                          static_cast<unsigned long long>(_outputCount));
  // A raw copy needs both the setting and a known size, because the buffer is sized from the
  // stream's dimensions and not from the decoder.
  if (_withRawData.load() && _current.width != 0) {
    // One full luma plane plus two quarter-size chroma planes: 1280 x 720 x 3 / 2 = 1382400 bytes.
    // It is computed in 64 bits so that large dimensions cannot wrap before the limit is checked.
    const uint64_t bytes = uint64_t(_current.width) * _current.height * 3 / 2;
    std::shared_ptr<KZPLAT::Sample> raw =
        bytes <= KZPLAT::Sample::kMaxCapacity / 2 ? KZME::createVideoSample(uint32_t(bytes)) : nullptr;
    if (raw) {
      auto* rp = raw->getParam<KZME::VideoSampleParam>();
      rp->csrc.clear();
      rp->csrc.push_back(_current.csrc);
      if (_decoder) _decoder->fetchDecodedData(raw);
    }
    // No buffer, or one the decoder left empty, ends the handler here. It also skips
    // refreshStreamInfo, so info that was held back waits for the next picture.
    if (!raw || raw->getUsedSize() == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "!!!!!!no data  ");
      return;
    }
    deliverData(raw);
    dumpPicture(raw);
  } else {
    // Without a buffer to fill, no raw picture is delivered from this branch.
    if (_decoder) _decoder->fetchDecodedData(nullptr);
    KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
    const KZME::DumpType kind = _dumpKindAlternate ? KZME::DumpType_ContentDecYuv : KZME::DumpType_VideoDecYuv;
    // The marker only describes the picture to the dumper: made only when
    // that dump is on.
    if (dumper && dumper->dumps(kind)) {
      std::shared_ptr<KZPLAT::Sample> marker = KZME::createVideoSample(10);
      if (marker) {
        auto* mp = marker->getParam<KZME::VideoSampleParam>();
        mp->w = uint16_t(_current.width);
        mp->h = uint16_t(_current.height);
        // The time of the last sample given to the decoder, which can be later than that of this
        // picture when the decoder lags behind.
        mp->pts_ms = _lastInputPtsMs;
        dumpPicture(marker);
      }
    }
  }
  refreshStreamInfo();
  if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor handleDecodedDataReady out");
}

// Delivers and dumps nothing: the picture just confirms the stream info and enters the output
// statistics.
void AsyncDecoderProcessor::handleDataAvailableWithoutRender(void* decoder) {
  (void)decoder;
  const bool logged = outputLogged();
  if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor handleDataAvailableWithoutRender in");
  refreshStreamInfo();
  updateOutputStatistics();
  if (logged) KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncDecoderProcessor handleDataAvailableWithoutRender out");
}

}  // namespace KZVF
