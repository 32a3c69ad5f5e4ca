/*
 * Runs the part of an encoder stage that its variants share. Control calls are moved onto the
 * stage's queue, input passes through onProcessData to the variant's encodeFrame, and encoded
 * frames come back through handleEncodedData to be counted, dumped, stamped and delivered. The
 * key-frame state has no lock: it is touched on the queue, or directly when the stage is not
 * started or a post fails. Statistics and the frame attachment have a lock each, because input and
 * output may run on different threads.
 */
#include "media_engine/src/Video/EncoderProcessor.h"

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Video/AsyncEncoderProcessor.h"
#include "media_engine/src/Video/CloudEncoderProcessor.h"

namespace KZVF {

// The record is copied, so later changes to the caller's do not reach the stage. param() casts the
// stored record back to this type, so it has to stay a VideoEncoderProcessorParam.
EncoderProcessor::EncoderProcessor(const KZME::VideoEncoderProcessorParam& param, const std::string& name)
    : KZME::ThreadedProcessor(std::make_unique<KZME::VideoEncoderProcessorParam>(param), name, false, 1) {
  const VideoEncoderParameter& p = param.encoderParam;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor: width=%d, height=%d, sarwidth =%d sarheight=%d", p.width,
              p.height, p.sarWidth, p.sarHeight);
  _statistics.algorithmType = p.algorithmType;
}

EncoderProcessor::~EncoderProcessor() = default;

void EncoderProcessor::reconfigEncoder(const VideoEncoderParameter& p) {
  // A post that returns -1 falls through to the direct call, so the request is still carried out
  // when the queue refuses it.
  if (isStarted() &&
      KZPLAT_POST(*getWorkQueue(), false, this, &EncoderProcessor::handleReconfigEncoder, p) != -1) {
    return;
  }
  handleReconfigEncoder(p);
}

void EncoderProcessor::requestKeyFrame(bool fromSend, bool delayable) {
  if (isStarted() &&
      KZPLAT_POST(*getWorkQueue(), false, this, &EncoderProcessor::handleRequestKeyFrame, fromSend, delayable) !=
          -1) {
    return;
  }
  handleRequestKeyFrame(fromSend, delayable);
}

KZME::VideoEncoderStatistics EncoderProcessor::getStatistics() {
  KZME::VideoEncoderStatistics copy;
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    copy = _statistics;
  }
  // The queue length is filled into the copy only, after the lock is released; the stored
  // statistics do not carry it.
  copy.taskQueueLen = static_cast<uint64_t>(getWorkQueue()->getPendingCount());
  return copy;
}

bool EncoderProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  // The cloud variant hands in whatever its host delivered.
  const auto* frame = sample ? dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam()) : nullptr;
  // The latest attachment is kept for handleEncodedData, which puts it on whichever frame comes
  // out next. Pairing is by arrival, not by frame, and input without video parameters leaves the
  // previous attachment in place.
  if (frame) {
    std::lock_guard<std::mutex> lock(_attachmentLock);
    _frameAttachment = frame->aiParam;
  }
  uint64_t inputs = 0;
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    inputs = _statistics.inputCount;
  }
  if (inputs % 500 == 1) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor: instance %p, inputCount %llu, ts=%u\n",
                static_cast<void*>(this), static_cast<unsigned long long>(inputs),
                frame ? static_cast<uint32_t>(frame->pts_ms) : 0u);
  }
  return encodeFrame(sample, fromName);
}

// Raises a flag for the next encoded frame, so several requests before that frame end in one key
// frame although each is counted. Storing the time restarts the 300 ms window.
void EncoderProcessor::forceKeyFrame(uint64_t now) {
  _forceKeyFrame = true;
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    ++_statistics.responderIDRCount;
  }
  _lastKeyFrameTime = now;
}

void EncoderProcessor::handleRequestKeyFrame(bool fromSend, bool delayable) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor: handleRequestKeyFrame from send=%d, can be delay=%d",
              fromSend ? 1 : 0, delayable ? 1 : 0);
  const uint64_t now = KZPLAT::currentTimeMs();
  if (!delayable) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor force send fir");
    forceKeyFrame(now);
    // The immediate key frame also answers the request that was waiting; left running, the timer
    // would force a second one shortly after.
    if (_delayedKeyFrameTimer) {
      getWorkQueue()->cancelTimer(_delayedKeyFrameTimer);
      _delayedKeyFrameTimer = {};
    }
    return;
  }
  // Unsigned: if the clock stepped back, the difference would wrap to a huge value and the request
  // would pass at once.
  const uint64_t since = now - _lastKeyFrameTime;
  if (since >= kKeyFrameIntervalMs) {
    forceKeyFrame(now);
    return;
  }
  if (_delayedKeyFrameTimer) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "EncoderProcessor had delayed IDR req, drop current");
    return;
  }
  // Here since is 0 to 299, so the delay is 1 to 300 ms: a request 120 ms after the last key frame
  // waits 180 ms.
  const uint32_t delay = static_cast<uint32_t>(kKeyFrameIntervalMs - since);
  _delayedKeyFrameTimer = KZPLAT_POST_TIMER(*getWorkQueue(), delay, false, this, &EncoderProcessor::onDealyIDRReq);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor: delay IDR req %u ms", delay);
}

void EncoderProcessor::onDealyIDRReq() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor: onDealyIDRReq");
  forceKeyFrame(KZPLAT::currentTimeMs());
  // Clearing the handle lets the next early request post a timer again; a stale one would make
  // handleRequestKeyFrame drop it.
  _delayedKeyFrameTimer = {};
}

void EncoderProcessor::handleEncodedData(const KZME::SamplePtr& sample) {
  if (!sample || sample->getUsedSize() == 0) return;
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    _statistics.countFrame(sample);
  }
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  const KZME::DumpType kind = p && p->session == 1 ? KZME::DumpType_ContentEnc : KZME::DumpType_VideoEnc;
  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
  // The record's id list is a heap block: built only when the kind is dumped.
  if (dumper && dumper->dumps(kind)) {
    dumper->requestDump(sample, kind, KZME::DumpParam(param()->ssrc));
  }
  if (p) {
    {
      std::lock_guard<std::mutex> lock(_attachmentLock);
      p->aiParam = _frameAttachment;
    }
    p->type = param()->encoderParam.algorithmType;
  }
  ++_encodedCount;
  if (_encodedCount < 5 || _encodedCount % 100 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "EncoderProcessor::handleEncodedData %p frame %u ts=%u",
                static_cast<void*>(this), _encodedCount, p ? static_cast<uint32_t>(p->pts_ms) : 0u);
  }
  deliverData(sample);
  // Locked only after delivery: the mutex is not recursive, so a receiver calling getStatistics
  // from within deliverData would otherwise deadlock.
  std::lock_guard<std::mutex> lock(_statisticsLock);
  _statistics.increaseOutputCount();
}

EncoderProcessor* createEncoderProcessor(KZME::VideoEncoderProcessorParam* param, const std::string& name) {
  if (!param) return nullptr;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "create enc proc, type %d", param->encoderParam.encoderType);
  if (param->encoderParam.encoderType == 3) return new CloudEncoderProcessor(*param, name);
  return new AsyncEncoderProcessor(*param, name);
}

}  // namespace KZVF
