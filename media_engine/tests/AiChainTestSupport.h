#pragma once

// What the AI video chain tests share: a capture-sink handler that keeps the
// analysis records outgoing frames carry.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace aichaintest {

class AiChainProbe : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    const auto* param = sample->getParam<KZME::VideoSampleParam>();
    std::lock_guard<std::mutex> guard(_lock);
    if (param->aiParam) _records.push_back(*param->aiParam);
  }
  std::vector<KZME::AIParam> records() {
    std::lock_guard<std::mutex> guard(_lock);
    return _records;
  }

 private:
  std::mutex _lock;
  std::vector<KZME::AIParam> _records;
};

}  // namespace aichaintest
