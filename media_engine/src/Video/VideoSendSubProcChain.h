#pragma once

// One sent video stream (one SSRC of a VideoSendParam), from the capture sink
// to the network: resampler "_rsp" -> encoder "_vEnc" -> sender ("_rtp" or
// the private "_kzRtpT") -> the chain's FEC stage, its socket stage or the
// shared private transport. The stages the parameter flags ask for form a
// straight line; each runs on its own processor queue.
//
// Threads: everything but onPutData and onContentSceneChanged runs on the
// owning send chain's queue ("MESharedThread"). onPutData runs on the capture
// sink's delivery thread with the sink's handler lock held; it takes no lock
// of its own, so stop (which unregisters under that lock) never waits for a
// delivery that waits for stop. Once stop returns no frame enters the stages.
//
// Destruction order: stop (capture registration removed), then every stage
// is stopped, first stage first, and only then are they deleted, so no stage
// delivers into a neighbour that is already gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/EncoderProcessor.h"

namespace KZME {
class IVideoSendProcChainCallbacks;
class Processor;
class ThreadedProcessor;
struct RtpSendProcessorParam;
}  // namespace KZME

namespace KZNW {
class IPacketSendProcessor;
class KZNetworkProcessor;
}  // namespace KZNW

namespace KZVF {

class VideoResampleProcessor;

// Stage flags of VideoSendParam::flags as the sub-chain reads them.
constexpr int kVideoSendFlagPrivate = 0x08;
constexpr int kVideoSendFlagRtpSender = 0x04;
constexpr int kVideoSendFlagEncoder = 0x02;
constexpr int kVideoSendFlagResampler = 0x01;

class VideoSendSubProcChain : public KZME::IVideoPutHandler, public EncoderProcessorCallback, public KZPLAT::NoCopy {
 public:
  // Captured pictures that may wait for the first stage; a newer one pushes
  // out the stalest.
  static constexpr size_t kMaxWaitingPictures = 2;
  // Makes the encoder stage; createEncoderProcessor by default.
  using EncoderFactory = std::function<EncoderProcessor*(KZME::VideoEncoderProcessorParam*, const std::string&)>;
  // Test seam, process-wide: sub-chains built afterwards make their encoder
  // through `factory`; an empty one restores the default. Set it while no
  // sub-chain is being built.
  static void setEncoderFactoryForTest(EncoderFactory factory);
  // Makes a sender stage (privateSender: the private transport's); the RTP
  // or private sender by default. Same rules as the encoder seam.
  using SenderFactory = std::function<std::unique_ptr<KZNW::IPacketSendProcessor>(
      bool privateSender, const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> param)>;
  static void setSenderFactoryForTest(SenderFactory factory);

  // The stream with `ssrc` must be in `param` (asserted; without it the
  // sub-chain has no stages). downstream, callbacks and networkProcessor are
  // not owned and may be null; dataSource must outlive the sub-chain.
  VideoSendSubProcChain(const std::string& chainName, uint32_t ssrc, const KZME::VideoSendParam& param,
                        KZME::VideoCaptureSink* dataSource, KZME::Processor* downstream,
                        KZME::IVideoSendProcChainCallbacks* callbacks, KZNW::KZNetworkProcessor* networkProcessor);
  ~VideoSendSubProcChain() override;

  // Capture thread. A frame without video parameters is a programming error
  // (asserted, dropped); a frame while stopped is dropped.
  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  // The encoder stage's queue: forwarded to the owner on that thread.
  void onContentSceneChanged(uint32_t ssrc, int32_t scene) override;

  // The owning chain's queue.
  void start();
  void stop();
  void update(const KZME::VideoSendParam& param);
  void requestIDR(bool fromSend);
  void changeDataSource(int sourceId);
  void enableProbe(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c);
  void retransmit(const std::vector<uint16_t>& sequences);
  void rtpRetransmit(const std::vector<uint16_t>& sequences);
  void setTcp(bool useTcp);
  void getStatistics(KZME::VideoTxStreamStatistics& statistics, uint64_t fecBytes);

  // Any thread.
  bool isStarted() const { return _started.load(std::memory_order_acquire); }
  uint32_t getSsrc() const { return _ssrc; }
  const std::string& getName() const { return _name; }
  // The key this sub-chain registers with its capture sink.
  const std::string& getHandlerKey() const { return _handlerKey; }
  // The owning chain's queue.
  const KZME::VideoSendStreamParam& getStream() const { return _stream; }
  KZME::VideoCaptureSink* getDataSource() const { return _dataSource; }
  // Stage names, first stage first.
  std::vector<std::string> getStageNames() const;
  VideoResampleProcessor* getResampler() const { return _resampler; }
  EncoderProcessor* getEncoder() const { return _encoder; }
  KZNW::IPacketSendProcessor* getSender() const { return _sender; }

 private:
  // The encoder type the stages are built for: 2 (the hardware encoder)
  // becomes the software type 5 where no hardware session can start.
  int effectiveEncoderType(const KZME::VideoSendStreamParam& stream) const;
  int payloadType(const KZME::VideoSendStreamParam& stream) const;
  KZME::VideoEncoderProcessorParam encoderParam(const KZME::VideoSendParam& param,
                                                const KZME::VideoSendStreamParam& stream) const;
  std::unique_ptr<KZME::RtpSendProcessorParam> senderParam(const KZME::VideoSendParam& param,
                                                           const KZME::VideoSendStreamParam& stream, bool privateSender,
                                                           bool forUpdate) const;
  uint32_t pacedBitrate(const KZME::VideoSendParam& param, const KZME::VideoSendStreamParam& stream) const;
  bool resamplerSkip(const KZME::VideoSendStreamParam& stream) const;
  void pushFront(std::unique_ptr<KZME::ThreadedProcessor> stage);
  std::unique_ptr<KZNW::IPacketSendProcessor> makeSender(bool privateSender, const std::string& name,
                                                         std::unique_ptr<KZME::RtpSendProcessorParam> param);
  void registerWith(KZME::VideoCaptureSink* sink);

  const uint32_t _ssrc;
  const std::string _name;
  const std::string _handlerKey;
  std::atomic<uint64_t> _inputCount{0};
  // Read on the capture thread, written on the chain's queue.
  std::atomic<bool> _started{false};
  KZME::VideoSendStreamParam _stream;
  KZME::BasicParam _basic;
  KZME::RTPStreamStatistics _rtpStatistics;
  VideoResampleProcessor* _resampler = nullptr;
  EncoderProcessor* _encoder = nullptr;
  KZNW::IPacketSendProcessor* _sender = nullptr;
  std::list<std::unique_ptr<KZME::ThreadedProcessor>> _stages;
  // Fixed once built: the capture thread reads it without a lock.
  KZME::ThreadedProcessor* _firstStage = nullptr;
  KZME::VideoCaptureSink* _dataSource = nullptr;
  KZNW::KZNetworkProcessor* _networkProcessor = nullptr;
  KZME::IVideoSendProcChainCallbacks* _callbacks = nullptr;
};

}  // namespace KZVF
