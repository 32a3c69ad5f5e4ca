#pragma once

// The per-stream part of the video receive chain: one object per expected
// received stream (by SSRC, or one without SSRC). It builds and links, in a
// fixed order, the stages that carry the stream from the network to the
// renderer (private receive, face information, jitter and lip sync,
// decoding, parameter adaptor, output, render), and turns their reports into
// render-source registration, key-frame requests, delay figures for lip sync
// and stream reports to the owning chain. It also withdraws a stalled
// stream's picture from the renderer ("freezed" mode) and brings it back.
//
// Threads: construction, start, stop, update, the setters and checkFreeze
// run on the chain's control thread. The stage callbacks come from the
// stages' own queues. The stream fields the decoding stage reports, the
// registration flag and every register/unregister decision on them are kept
// under one mutex, held across the call into the render source, so that a
// registration and a withdrawal from different threads reach the render
// source in the order they were decided.

#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/Nullable.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "media_engine/src/AI/AIFaceRecvProcessor.h"
#include "media_engine/src/Network/PacketReceiveSession.h"
#include "media_engine/src/Transport/KZPacketRecvProcessor.h"
#include "media_engine/src/Video/DecoderProcessor.h"
#include "media_engine/src/Video/VideoRenderProcessor.h"

namespace KZNW {
class IRTCPSession;
class KZNetworkProcessor;
using RtpDataType = PayloadMediaType;
}  // namespace KZNW

namespace KZME {
class IAudioRecvProcChain;
class IRawDataReceiver;
class DataReceiverWrapper;
class VideoRenderSource;
}  // namespace KZME

namespace KZVF {

class VideoJitterProc;

// What a sub-pipeline reports to its chain (the video receive chain
// implements it). Called from the stages' queues; the chain outlives its
// sub-pipelines. The signatures match the chain's receive-stage callbacks,
// so one override serves both.
class VideoRecvSubPiplelineOwner {
 public:
  // A key-frame request for the stream.
  virtual void onRequestIDR(uint32_t ssrc) = 0;
  // The private receive stage's retransmission-cache time of a source.
  virtual void onRtpRetransCacheTimeChange(uint32_t csrc, uint32_t ms) = 0;
  // A face-information record received on the stream.
  virtual void onAiPacketReceived(const KZME::AIParam& record) = 0;
  // The decoded stream changed; the chain hands its owner a copy.
  virtual void onVideoStreamInfo(const KZME::VideoStreamInfo& info) = 0;

 protected:
  ~VideoRecvSubPiplelineOwner() = default;
};

class VideoRecvSubPipleline : public KZME::Processor,
                              public DecoderProcessorCallback,
                              public VideoRenderProcessorCallback,
                              public KZNW::IAIFaceRecvProcessorCallback,
                              public KZNW::IKZPacketRecvProcessorCallback {
 public:
  // Stage flags of the chain parameters.
  static constexpr uint32_t kFlagDecoder = 0x1;
  static constexpr uint32_t kFlagJitter = 0x2;
  static constexpr uint32_t kFlagOutput = 0x4;
  static constexpr uint32_t kFlagParamAdaptor = 0x8;
  static constexpr uint32_t kFlagRender = 0x10;
  static constexpr uint32_t kFlagPrivateReceive = 0x80;
  static constexpr uint32_t kFlagAiFace = 0x100;
  // Frames the jitter stage holds at most.
  static constexpr int kJitterLimit = 45;
  // A decoded stream silent this long may be withdrawn from the renderer.
  static constexpr uint64_t kFreezeMs = 3000;

  // Builds and links the stages the flags ask for; nothing runs yet.
  // rtcpSession, chain, renderSource and networkProcessor are not owned and
  // outlive the sub-pipeline; any may be null (without a chain nothing is
  // built). common.name is the media id text that starts every stage name;
  // the chain's name is the session id in decimal followed by it.
  VideoRecvSubPipleline(KZPLAT::Nullable<unsigned> ssrc, KZNW::IRTCPSession* rtcpSession,
                        VideoRecvSubPiplelineOwner* chain, uint32_t flags, const KZME::VideoRecvSubParam& sub,
                        KZME::VideoRenderSource* renderSource, bool pushDataToRender, const KZME::BasicParam& common,
                        KZNW::KZNetworkProcessor* networkProcessor);
  // Stops, removes the raw-data tap, then deletes the stages last to first.
  ~VideoRecvSubPipleline() override;

  // Control thread.
  bool start();
  bool stop();
  void update(const KZME::VideoRecvSubParam& sub, const KZME::BasicParam& common);
  // The audio chain whose clock the jitter stage follows; null unbinds.
  void setAudioRecvProcChain(KZME::IAudioRecvProcChain* chain);
  // Taps the last stage (decoded pictures with decoding on, encoded frames
  // otherwise); null removes the tap.
  void setRawDataInput(KZME::IRawDataReceiver* receiver);
  void setLipSyncEnabled(bool enable);
  void updateAudioVideoTimstampDelta(int delta);
  void useTcp(bool enable);
  // Enters or leaves the freezed mode from the decoding stage's statistics;
  // run before every statistics collection.
  void checkFreeze();

  // Any thread. The processor the chain's receive stage feeds, or null.
  KZME::Processor* getHeadProcessor() const { return _stages.empty() ? nullptr : _stages.front(); }
  // Every stage in link order (owned here).
  const std::vector<KZME::Processor*>& getStages() const { return _stages; }
  const KZPLAT::Nullable<unsigned>& getSsrc() const { return _ssrc; }
  uint32_t getFlags() const { return _flags; }
  const std::string& getSubName() const { return _name; }
  // The private receive stage's status, or a default record without one.
  KZNW::PacketReceiveSessionStatus getStatus();
  KZME::VideoRecvSubParam getSubParam();
  KZME::VideoRenderStatistics getRenderStatistics();
  // The stages, for their statistics; null when not built.
  DecoderProcessor* getDecoder() const { return _decoder; }
  VideoJitterProc* getJitter() const { return _jitter; }
  KZNW::KZPacketRecvProcessor* getKzReceiver() const { return _kzReceiver; }
  KZNW::AIFaceRecvProcessor* getAiReceiver() const { return _aiReceiver; }
  VideoOutputProcessor* getOutput() const { return _output; }
  RtpVideoParamAdaptorProcessor* getParamAdaptor() const { return _paramAdaptor; }

  // The decoded stream as last reported, with the registration state.
  struct StreamState {
    uint32_t streamSsrc = 0;
    uint32_t sourceId = 0;
    uint32_t expectedPid = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t origWidth = 0;
    uint32_t origHeight = 0;
    bool handlerRegistered = false;
    bool frozen = false;
    bool started = false;
  };
  StreamState getStreamState();

  // Decoding stage's queue.
  void onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) override;
  // Decoding stage's queue or a decoder thread, and the private receive
  // stage's queue.
  void onRequestIDR(uint32_t ssrc) override;
  void onDecoderDelay(int delayMs) override;
  // Render stage.
  void onRenderDelay(int ms) override;
  // Face-information stage.
  void onAiFaceRecv(KZME::AIParam& param) override;
  // Private receive stage: the retransmission-cache time (ms) of a source.
  void onReceiveNotify(uint32_t csrc, uint32_t ms) override;

 private:
  uint32_t ssrcOrZero() const { return _ssrc.isEmpty() ? 0u : _ssrc.value(); }
  void link(KZME::Processor* stage);
  void buildPrivateReceive(const KZME::BasicParam& common);
  void buildDecoder(const KZME::BasicParam& common, const std::string& name);
  // The private receive stage with the network processor; control thread.
  void registerReceiver();
  void unRegisterReceiver();
  // With _streamMutex held.
  void registerLocked(const char* why);
  void unRegisterLocked();

  const KZPLAT::Nullable<unsigned> _ssrc;
  DecoderProcessor* _decoder = nullptr;
  VideoJitterProc* _jitter = nullptr;
  KZNW::KZPacketRecvProcessor* _kzReceiver = nullptr;
  KZNW::AIFaceRecvProcessor* _aiReceiver = nullptr;
  KZPLAT::Mutex _renderStatisticsMutex;
  KZME::VideoRenderStatistics _renderStatistics;  // under _renderStatisticsMutex
  KZME::DataReceiverWrapper* _rawDataWrapper = nullptr;
  VideoOutputProcessor* _output = nullptr;
  RtpVideoParamAdaptorProcessor* _paramAdaptor = nullptr;

  // Written by the decoding stage's report, read by the control thread; the
  // register/unregister decisions on them are taken under the same lock.
  KZPLAT::Mutex _streamMutex;
  uint32_t _streamSsrc = 0;
  uint32_t _expectedPid = 0;
  uint32_t _sourceId = 0;
  uint32_t _width = 0;
  uint32_t _height = 0;
  uint32_t _origWidth = 0;
  uint32_t _origHeight = 0;
  bool _handlerRegistered = false;
  bool _frozen = false;
  bool _started = false;

  const uint32_t _flags;
  std::string _name;
  std::string _mediaName;
  std::string _sessionIdText;
  KZNW::IRTCPSession* const _rtcpSession;
  VideoRecvSubPiplelineOwner* const _chain;
  KZME::VideoRenderSource* const _renderSource;
  std::vector<KZME::Processor*> _stages;
  KZPLAT::Mutex _subParamMutex;
  KZME::VideoRecvSubParam _subParam;  // under _subParamMutex
  KZNW::KZNetworkProcessor* const _networkProcessor;
  // Pictures reach the host as they leave the output stage (pushed into the
  // render source) and no renderer draws them later: the render stage's
  // report is then its frame interval, not a delay (set at construction).
  bool _shownAtOutput = false;
  // What the private receive stage is registered under; control thread.
  bool _receiverRegistered = false;
  KZNW::RtpDataType _registeredType = KZNW::kPayloadUnknown;
  uint16_t _registeredChannel = 0;
};

}  // namespace KZVF
