/*
 * Stands where an encoder would, but takes in video that a stream host has already encoded, so no
 * picture is compressed here. The host is asked for a stream with the configured size and rate,
 * and it identifies the stream by this object's pointer when it is released or asked for a key
 * frame. Delivered samples enter through onPutData; encodeFrame checks the payload type, copies
 * the bytes and passes the copy to handleEncodedData. The settings in _current and the host in
 * _host are kept separately, and a reconfiguration relies on that to release the old host.
 */
#include "media_engine/src/Video/CloudEncoderProcessor.h"

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZVF {

CloudEncoderProcessor::CloudEncoderProcessor(const KZME::VideoEncoderProcessorParam& param, const std::string& name)
    : EncoderProcessor(param, name), _current(param), _host(param.encoderParam.host) {
  const VideoEncoderParameter& p = _current.encoderParam;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "CEC(%p): construct with host %p, %ux%u, %ubps, %.2ffps",
              static_cast<void*>(this), static_cast<void*>(_host.get()), unsigned(p.width), unsigned(p.height),
              static_cast<unsigned>(p.totalBitRate()), static_cast<double>(p.frameRate));
}

CloudEncoderProcessor::~CloudEncoderProcessor() {
  // Has to run in this destructor: once the body ends, virtual calls no longer reach this class's
  // onStop and _host is gone.
  stop();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "CEC(%p): destruct with host %p", static_cast<void*>(this),
              static_cast<void*>(_host.get()));
  _host.reset();
}

KZME::ExStreamVideoRequest CloudEncoderProcessor::currentRequest() const {
  const VideoEncoderParameter& p = _current.encoderParam;
  KZME::ExStreamVideoRequest request;
  request.isPreview = false;
  request.width = p.width;
  request.height = p.height;
  request.bitrate = static_cast<uint32_t>(p.totalBitRate());
  request.layers = static_cast<uint32_t>(p.layerCount());
  request.framerate = p.frameRate;
  request.arbitraryResolution = p.arbitraryResolution;
  return request;
}

void CloudEncoderProcessor::onStart() {
  if (_host) _host->requestStream(this, currentRequest());
}

void CloudEncoderProcessor::onStop() {
  if (_host) _host->releaseStream(this);
}

void CloudEncoderProcessor::handleReconfigEncoder(const VideoEncoderParameter& next) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "CEC(%p): reconfig with host %p, %ux%u, %ubps, %.2ffps",
              static_cast<void*>(this), static_cast<void*>(next.host.get()), unsigned(next.width),
              unsigned(next.height), static_cast<unsigned>(next.totalBitRate()), static_cast<double>(next.frameRate));
  // Stored before any request goes out, because currentRequest reads _current and not `next`.
  _current.encoderParam = next;
  // A request exists only while started (onStart asks with the values
  // current then): one made while stopped would never be withdrawn, and the
  // host would keep delivering to a stage that may be gone.
  const bool started = isStarted();
  // Compares with _host, as _current already names the new host. Going from host A to B while
  // started releases A, then requests from B; with the same host the request is simply repeated
  // with the new values, without a release.
  if (next.host != _host) {
    if (_host && started) _host->releaseStream(this);
    _host = next.host;
  }
  if (_host && started) _host->requestStream(this, currentRequest());
}

void CloudEncoderProcessor::handleRequestKeyFrame(bool fromSend, bool delayable) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "CEC(%p): request key frame, fromSend=%d, delayable=%d, this=%p",
              static_cast<void*>(this), fromSend ? 1 : 0, delayable ? 1 : 0, static_cast<void*>(this));
  // Neither flag changes the outcome; both are only logged.
  if (_host) _host->requestIDR(this);
}

void CloudEncoderProcessor::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  (void)sourceId;
  // A host may still be inside a delivery while the stream is withdrawn.
  if (!isStarted()) return;
  onProcessData(sample, "exvstream");
}

bool CloudEncoderProcessor::encodeFrame(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  {
    // Counted before the checks, so refused samples raise the input count but not the process
    // count.
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().increaseInputCount();
  }
  const auto* in = sample ? dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam()) : nullptr;
  if (!in) {
    KZPLAT::log("ME", KZPLAT::kLogError, "CEC(%p): wrong VideoSampleParam for this processor!",
                static_cast<void*>(this));
    return false;
  }
  const KZNW::PayloadMediaType kind = KZNW::PktParser::getPayloadMediaType(static_cast<uint8_t>(in->type));
  // The range test uses the full int, because the cast above keeps only the low 8 bits: a type of
  // 352 would be looked up as 96.
  if (in->type < 0 || in->type > 127 || (kind != KZNW::kPayloadVideo && kind != KZNW::kPayloadSimpleVideo)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "CEC(%p): wrong payload type for this processor! pt=%d",
                static_cast<void*>(this), in->type);
    return false;
  }

  const uint64_t begin = KZPLAT::currentTimeMs();
  const uint32_t length = sample->getUsedSize();
  KZME::SamplePtr copy = KZME::createVideoSampleFrom(length, in);
  // A failed write drops the copy, which ends in false below, after the statistics are updated. An
  // empty sample skips the write and still goes on.
  if (copy && length > 0 && !copy->writeData(0, sample->getData(), length)) copy.reset();
  // Cleared only once the copy exists, so a key frame lost to a failed copy leaves the flag as it
  // was.
  if (copy && copy->getParam<KZME::VideoSampleParam>()->isKeyFrame) _forceKeyFrame = false;
  const uint64_t spent = KZPLAT::currentTimeMs() - begin;
  {
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().increaseProcessCount();
    statistics().addProcessTime(spent);
  }
  if (spent > kSlowHandleMs) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "CEC(%p): too much enc handle time: %llu", static_cast<void*>(this),
                static_cast<unsigned long long>(spent));
  }
  if (!copy) return false;

  const uint8_t* data = copy->getData();
  // The picture size is taken from the stream itself and only when its first NAL unit is an SPS.
  // If parsing fails, the previous size stays and the frame is still passed on.
  if (getFirstH264NalType(data, length) == 7) {
    int width = 0, height = 0;
    if (parseH264Sps(data, length, false, &width, &height)) {
      _spsWidth = width;
      _spsHeight = height;
      {
        std::lock_guard<std::mutex> lock(statisticsLock());
        statistics().width = static_cast<uint32_t>(width);
        statistics().height = static_cast<uint32_t>(height);
      }
      KZPLAT::log("ME", KZPLAT::kLogInfo, "CEC(%p): CloudEncoderProcessor statistics width = %d, height = %d",
                  static_cast<void*>(this), width, height);
    }
  }
  handleEncodedData(copy);
  return true;
}

}  // namespace KZVF
