#pragma once

// The local audio preview of one external-stream client: the audio host's
// dispatcher hands it every received buffer, an adaptor stage ("exas_fc",
// jitter buffer and decoder) and an output stage ("exas_out") turn them into
// PCM, and the speaker playback pulls it through the audio render source.
// The preview is also the audio clock the video preview paces against.
//
// Threads: start and stop come from the session's queue and hold _mutex;
// buffers arrive on the audio host's RTP thread under the dispatcher's lock;
// onGetData comes from the playback thread under the render source's lock;
// getTimeStamp from the video jitter stage's thread. Those three read the
// stages through a copy of the two pointers taken under _stageMutex (held
// only to copy or swap them), so a stage being released by stop stays alive
// until the last reader is done with it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/include/IExStreamPreview.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/Audio/AudioDec/AudioDecodeProcessor.h"
#include "media_engine/src/Audio/AudioOutput/AudioOutputProcessor.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"

namespace KZRL {

class ExStreamAudioPreview : public KZME::IExStreamAudioPreview,
                             public KZME::IAudioPutHandler,
                             public KZME::IAudioGetHandler,
                             public KZAF::AudioDecoderCallback,
                             public KZAF::AudioAdaptorCallback,
                             public KZAF::AudioOutputCallback,
                             public KZME::IPtsSource {
 public:
  static constexpr const char* kAdaptorName = "exas_fc";
  static constexpr const char* kOutputName = "exas_out";

  explicit ExStreamAudioPreview(int id);
  // Stops first.
  ~ExStreamAudioPreview() override;

  int getId() const { return _id; }
  const std::string& getName() const { return _name; }

  // In the wrong state both only log.
  void start(const KZME::ExStreamAudioPreviewParam& param) override;
  void stop() override;
  KZME::IPtsSource* getPtsSource() override { return this; }

  // KZME::IAudioPutHandler: the dispatcher's buffers; dropped without stages.
  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  void onPutLoopbackData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  int32_t getInputLevel() override { return 0; }

  // KZME::IAudioGetHandler: exactly length bytes are written, silence where
  // the output stage has nothing.
  bool onGetData(const std::string& sourceId, float* buffer, uint32_t length, const PCMFormat& format) override;
  bool onGetPeakMeters(KZME::PeakMeterList& /*meters*/) override { return false; }

  // Stage events (one body for what the decoder and adaptor callbacks share).
  void onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num, uint8_t max,
                                        uint8_t ptime, uint16_t repeat) override;
  void onStreamReceived() override;
  void onActiveSpeakerChanged(uint32_t csrc) override;
  void onPacketLostReport() override;
  void onPayloadChanged(int32_t payloadType) override;
  void onBuzzerStateChanged(bool playing) override;

  // KZME::IPtsSource: empty while the preview has no adaptor.
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t videoCsrc, bool log) override;
  void setExtraDelay(int /*ms*/) override {}
  void setLipSyncDelay(uint32_t /*csrc*/, int /*ms*/) override {}

  // For tests.
  bool isStartedForTest();
  std::shared_ptr<KZAF::AudioAdaptorProcessor> adaptorForTest();
  std::shared_ptr<KZAF::AudioOutputProcessor> outputForTest();

 protected:
  // The output stage maker, replaced by tests.
  virtual std::shared_ptr<KZAF::AudioOutputProcessor> createOutput();

 private:
  struct Stages {
    std::shared_ptr<KZAF::AudioAdaptorProcessor> adaptor;
    std::shared_ptr<KZAF::AudioOutputProcessor> output;
    KZME::AudioRenderSource* renderSource = nullptr;  // the parameter's; null: the default one
  };
  Stages stages();

  bool _started = false;  // _mutex
  std::mutex _mutex;
  const int32_t _id;
  std::string _name;
  KZME::ExStreamAudioPreviewParam _param;  // _mutex
  // Not _mutex: stop holds that across the host's updatePreview, which
  // waits for a buffer in delivery, whose adaptor may call onStreamReceived.
  std::mutex _stageMutex;
  Stages _stages;  // _stageMutex
  std::shared_ptr<KZME::IExStreamAudioHost> _host;       // _mutex
};

}  // namespace KZRL
