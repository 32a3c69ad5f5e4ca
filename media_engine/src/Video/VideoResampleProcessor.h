#pragma once

// The resample stage of a sent video stream: turns every captured frame into
// the stream's geometry on the stage's own queue. Parameter changes come from
// the send chain's queue and are posted, so each frame sees one consistent
// set of values.

#include <cstdint>
#include <memory>
#include <string>

#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace KZME {

class VideoResampleProcessorParam : public ProcessorParameter {
 public:
  bool crop = false;  // people video (not a content stream)
  bool arbitraryResolution = false;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t ssrc = 0;
  bool skip = false;  // frames pass untouched
};

}  // namespace KZME

namespace KZVF {

class VideoResampleProcessor : public KZME::ThreadedProcessor {
 public:
  VideoResampleProcessor(const KZME::VideoResampleProcessorParam& param, const std::string& name);
  ~VideoResampleProcessor() override;

  // Any thread but the stage's own queue.
  void setResamplerParam(int32_t width, int32_t height, bool skip, bool crop, bool arbitraryResolution);
  void handleSetResamplerParam(int32_t width, int32_t height, bool skip, bool crop, bool arbitraryResolution);
  // A copy, taken on the stage's queue while it runs.
  KZME::VideoResampleStatistics getStatistics();

 protected:
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;

 private:
  void copyStatistics(KZME::VideoResampleStatistics* out);
  KZME::VideoResampleProcessorParam* param();

  uint32_t _ssrc;
  VideoResampler _resampler;
  KZME::VideoResampleStatistics _statistics;
};

}  // namespace KZVF
