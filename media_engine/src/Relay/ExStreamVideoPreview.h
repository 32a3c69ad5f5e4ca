#pragma once

// The local video preview of one external-stream client: a small receive
// chain (jitter stage holding one frame, decoder, output stage) fed by the
// video host's dispatcher with the stream the preview asked for, and offered
// to the video render source under the preview's own name.
//
// Threads: start and stop come from the session's queue; frames arrive on
// the host's RTP receiver thread under the dispatcher's lock; the decoder's
// notifications come from its queue or its decoder threads. stop releases
// the host's stream first (after which the dispatcher no longer calls in),
// then stops each stage, waiting for its thread, before deleting it. The
// host pointer the decoder threads read sits behind a small lock of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/include/IExStreamPreview.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/DecoderProcessor.h"

namespace KZVF {
class VideoJitterProc;
class VideoOutputProcessor;
}  // namespace KZVF

namespace KZRL {

class ExStreamVideoPreview : public KZME::IExStreamVideoPreview,
                             public KZME::IVideoPutHandler,
                             public KZVF::DecoderProcessorCallback {
 public:
  // The stages' names and the decoder's payload type (H.264).
  static constexpr const char* kDecoderName = "exvs_dec";
  static constexpr const char* kJitterName = "exvs_jit";
  static constexpr int32_t kDecoderPayloadType = 105;

  // Reads the engine's decode framework for H.264 once: it fixes the order
  // of the stages for the preview's life.
  explicit ExStreamVideoPreview(int id);
  // Stops first.
  ~ExStreamVideoPreview() override;

  int getId() const { return _id; }
  const std::string& getName() const { return _name; }

  // A second start without stop is refused (logged): the running stages
  // would be left behind.
  void start(const KZME::ExStreamVideoPreviewParam& param) override;
  // May be repeated.
  void stop() override;
  void setPtsSource(KZME::IPtsSource* source) override;

  // The dispatcher's frames; dropped when the preview is not started.
  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;

  // Decoder notifications.
  void onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) override;
  void onRequestIDR(uint32_t ssrc) override;
  void onDecoderDelay(int delayMs) override;

  // For tests: the stage that takes the frames first (null when stopped),
  // and the output stage.
  KZME::Processor* firstStageForTest() const;
  KZVF::VideoOutputProcessor* outputForTest() const { return _output; }
  int32_t decoderFrameworkForTest() const { return _decoderFramework; }

 protected:
  // Stage makers, replaced by tests to record what the stages see. The
  // decoder may be null (the preview then decodes nothing).
  virtual KZVF::AsyncDecoderProcessor* createDecoder(std::unique_ptr<KZME::VideoDecoderProcessorParam> record);
  virtual KZVF::VideoJitterProc* createJitter();

 private:
  struct StreamInfo {
    uint32_t ssrc = 0;
    uint32_t csrc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const StreamInfo& o) const {
      return ssrc == o.ssrc && csrc == o.csrc && width == o.width && height == o.height;
    }
  };

  KZME::VideoRenderSource* renderSource() const;
  std::shared_ptr<KZME::IExStreamVideoHost> host();
  void stopJitter();
  void stopDecoder();

  const int32_t _id;
  int32_t _decoderFramework = 0;
  std::string _name;
  KZME::ExStreamVideoPreviewParam _param;
  KZVF::VideoJitterProc* _jitter = nullptr;
  KZVF::AsyncDecoderProcessor* _decoder = nullptr;
  KZVF::VideoOutputProcessor* _output = nullptr;
  // Read by the decoder's threads (key-frame requests): copied under
  // _hostMutex, never called under it.
  std::mutex _hostMutex;
  std::shared_ptr<KZME::IExStreamVideoHost> _host;
  // The decoder's queue (and stop, once the decoder has stopped).
  StreamInfo _streamInfo;
};

}  // namespace KZRL
