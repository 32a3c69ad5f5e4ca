#pragma once

// The encoder stage of a stream that an external host encodes: it asks the
// host for a stream of the configured size and rate while started, takes
// the host's encoded frames as they come, checks and copies them, and passes
// them on as if it had encoded them. Key-frame requests go to the host.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/include/ChainParams.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/EncoderProcessor.h"

namespace KZME {
class IExStreamVideoHost;
}

namespace KZVF {

class CloudEncoderProcessor : public KZME::IVideoPutHandler, public EncoderProcessor {
 public:
  // Frames from the host that took longer than this to handle are logged.
  static constexpr uint64_t kSlowHandleMs = 132;

  CloudEncoderProcessor(const KZME::VideoEncoderProcessorParam& param, const std::string& name);
  ~CloudEncoderProcessor() override;

  // The host's delivery thread; nothing is taken while the stage is stopped.
  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;

 protected:
  void onStart() override;
  void onStop() override;
  bool encodeFrame(const KZME::SamplePtr& sample, const std::string& fromName) override;
  void handleReconfigEncoder(const VideoEncoderParameter& param) override;
  void handleRequestKeyFrame(bool fromSend, bool delayable) override;

 private:
  KZME::ExStreamVideoRequest currentRequest() const;

  // Written on the stage's queue (or the owner's thread while stopped).
  KZME::VideoEncoderProcessorParam _current;
  std::shared_ptr<KZME::IExStreamVideoHost> _host;
  // The host's delivery thread.
  int _spsWidth = 0;
  int _spsHeight = 0;
};

}  // namespace KZVF
