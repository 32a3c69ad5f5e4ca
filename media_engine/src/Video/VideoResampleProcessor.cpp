/*
 * Runs each captured frame through a VideoResampler on the stage's own queue and delivers the
 * result downstream. Hardware buffers, H.264 frames and streams set to skip bypass the resampler,
 * while texture frames are first converted to I420. The resampler, the skip flag and the
 * statistics have no lock: setters and readers reach them by running handlers on the queue while
 * the stage is started.
 */
#include "media_engine/src/Video/VideoResampleProcessor.h"

#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Video/TextureSample.h"

namespace KZVF {

VideoResampleProcessor::VideoResampleProcessor(const KZME::VideoResampleProcessorParam& param,
                                               const std::string& name)
    : KZME::ThreadedProcessor(std::make_unique<KZME::VideoResampleProcessorParam>(param), name, false, 1),
      _ssrc(param.ssrc) {
  _resampler.setParam(param.width, param.height, param.crop, param.arbitraryResolution);
}

// Stopped here rather than left to the base, because a frame still in work uses the resampler and
// statistics, which are destroyed before the base.
VideoResampleProcessor::~VideoResampleProcessor() { stop(); }

KZME::VideoResampleProcessorParam* VideoResampleProcessor::param() {
  return static_cast<KZME::VideoResampleProcessorParam*>(getParameter());
}

void VideoResampleProcessor::setResamplerParam(int32_t width, int32_t height, bool skip, bool crop,
                                               bool arbitraryResolution) {
  // When the stage is not started, or the post returns -1, the change is applied on the calling
  // thread instead.
  if (isStarted() && KZPLAT_POST(*getWorkQueue(), false, this, &VideoResampleProcessor::handleSetResamplerParam,
                                 width, height, skip, crop, arbitraryResolution) != -1) {
    return;
  }
  handleSetResamplerParam(width, height, skip, crop, arbitraryResolution);
}

void VideoResampleProcessor::handleSetResamplerParam(int32_t width, int32_t height, bool skip, bool crop,
                                                     bool arbitraryResolution) {
  // Only skip is kept in the parameter object; its width, height and crop stay as constructed, and
  // the current ones live in the resampler.
  param()->skip = skip;
  _resampler.setParam(width, height, crop, arbitraryResolution);
}

void VideoResampleProcessor::copyStatistics(KZME::VideoResampleStatistics* out) { *out = _statistics; }

KZME::VideoResampleStatistics VideoResampleProcessor::getStatistics() {
  KZME::VideoResampleStatistics copy;
  // The handler writes through a pointer to this stack variable, so it must have finished before
  // the function returns.
  runHandler("&VideoResampleProcessor::copyStatistics", false, this, &VideoResampleProcessor::copyStatistics,
             &copy);
  return copy;
}

bool VideoResampleProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  _statistics.increaseInputCount();
  if (!sample) return false;
  auto* in = sample->getParam<KZME::VideoSampleParam>();
  if (!in) return false;
  // Bypassed frames raise the input count but neither the output nor the process count.
  if (in->fmt == KZME::kPixelFormatHWBuffer || in->fmt == KZME::kPixelFormatH264 || param()->skip) {
    deliverData(sample);
    return true;
  }
  KZME::SamplePtr frame = sample;
  // A failed conversion leaves the frame null; the resampler is then skipped and the null output
  // is reported below.
  if (isTextureSample(frame)) frame = convertTextureSampleToI420(frame);
  KZME::SamplePtr out;
  if (frame) {
    // The measured time covers the resampler alone, without the texture conversion. A failed
    // resample still adds its time and process count, but no output.
    _statistics.markProcessStart();
    out = _resampler.resample(frame);
    const uint32_t spent = _statistics.markProcessEnd();
    if (out) _statistics.increaseOutputCount();
    _statistics.addProcessTime(spent);
    _statistics.increaseProcessCount();
  }
  if (out) {
    // The input's parameters are still valid here because the caller holds the sample, even if the
    // output is a new frame.
    const KZME::DumpType kind = in->session == 1 ? KZME::DumpType_ContentEncYuv : KZME::DumpType_VideoEncYuv;
    KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
    // The record's id list is a heap block: built only when the kind is dumped.
    if (dumper && dumper->dumps(kind)) {
      dumper->requestDump(out, kind, KZME::DumpParam(_ssrc));
    }
  }
  if (!out) {
    KZPLAT::log("ME", KZPLAT::kLogError, "resampler null out");
    return false;
  }
  deliverData(out);
  return true;
}

}  // namespace KZVF
