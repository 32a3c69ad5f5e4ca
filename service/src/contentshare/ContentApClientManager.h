#pragma once

// The content-to-receiver client manager: the shared screen and its audio
// sent straight to a receiver box on the local network, outside any call.
// While sharing it runs a processing-chain manager of its own with a video
// send chain and an audio send chain aimed at the receiver; the host may
// change the video encoders and the content scene meanwhile. Every
// operation runs on "KZSRV_PROC"; the manager is also destroyed there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_engine/include/ChainParams.h"
#include "service/src/conference/ProcChainManager.h"

namespace KZSERVICE {

class AVSessionProxy;
class IKZServiceListener;
class KZMessageProcessor;

// The receiver content is sent to.
struct APServerParam {
  std::string receiverIP;
  int32_t receiverRtcpPort = 0;
  int32_t receiverRtpPort = 0;
  int32_t receiverVideoPayload = 0;
  int32_t receiverVideoRtcpChannel = 0;
  int32_t receiverVideoRtpChannel = 0;
  int32_t receiverAudioPayload = 0;
  int32_t receiverAudioRtcpChannel = 0;
  int32_t receiverAudioRtpChannel = 0;

  // "receiverIP: <ip>\treceiverRtcpPort: <n>\t..." (every field, each
  // followed by a tab).
  std::string toString() const;
};

// This side's end of the link to the receiver: the address the host gives
// and fixed ports, payload types and channels.
struct APLocalEndpoint {
  std::string localIP;
  int32_t localRtcpPort = 40000;
  int32_t localRtpPort = 40000;
  int32_t reserved = 0;
  int32_t localVideoPayload = 106;
  int32_t localVideoRtcpChannel = 10001;
  int32_t localVideoRtpChannel = 10000;
  int32_t localAudioPayload = 99;
  int32_t localAudioRtcpChannel = 10003;
  int32_t localAudioRtpChannel = 10002;
};

// The encoders of the content sent to the receiver.
struct APEncoderGroupParams {
  struct Encoder {
    int32_t first = 0;  // goes unchanged into the stream record
    int32_t width = 0;
    int32_t height = 0;
    float frameRate = 0.0f;
    int32_t bitRate = 0;  // bits per second
  };
  std::vector<Encoder> encoders;
  bool arbitraryResolution = false;

  // One encoder: 3000, 1280 x 720 at 30 fps, 2500000 bit/s.
  static APEncoderGroupParams defaultGroup();
};

class ContentApClientManager {
 public:
  // Content scene of a manager that was never told one: the engine's
  // default scene of a stream.
  static constexpr int32_t kInitialContentScene = 2;

  ContentApClientManager(KZMessageProcessor* processor, IKZServiceListener* listener);
  // Stops sharing as contentShareToApStop does.
  virtual ~ContentApClientManager();
  ContentApClientManager(const ContentApClientManager&) = delete;
  ContentApClientManager& operator=(const ContentApClientManager&) = delete;

  // Test only: the chain factories of processing-chain managers made from now on.
  void setProcChainFactoriesForTest(const ProcChainFactories& factories) { _testFactories = factories; }

  // Tasks the service facade posts ("KZSRV_PROC"). Start while sharing
  // starts again from scratch; flag is not used.
  virtual void contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag);
  virtual void contentShareToApStop();
  // Keeps the group (the next start replaces it with the default group);
  // updates the video chain while sharing.
  virtual void contentShareToApUpdateParam(const APEncoderGroupParams& params);
  // From the provider's content-scene handler: remembered in either state,
  // applied to the video chain while sharing.
  virtual void changeContentSceneMode(int32_t scene);

  bool isSharing() const { return _procChainManager != nullptr; }
  ProcChainManager* getProcChainManager() const { return _procChainManager.get(); }
  const APEncoderGroupParams& getEncoderGroup() const { return _encoderGroup; }
  int32_t getContentScene() const { return _contentScene; }

  // The records sent to the chains, from the current network parameters,
  // scene and encoder group. Public for tests.
  std::shared_ptr<KZME::VideoSendParam> buildVideoSendParam() const;
  std::shared_ptr<KZME::AudioSendParam> buildAudioSendParam(const KZME::BasicParam& network) const;
  static KZME::BasicParam buildVideoNetworkParam(const APLocalEndpoint& local, const APServerParam& server);
  static KZME::BasicParam buildAudioNetworkParam(const APLocalEndpoint& local, const APServerParam& server);

 protected:
  void releaseProcChainManager();

  KZMessageProcessor* _processor;  // not owned
  IKZServiceListener* _listener;   // not owned
  std::unique_ptr<AVSessionProxy> _proxy;
  std::unique_ptr<ProcChainManager> _procChainManager;
  KZME::BasicParam _videoNetworkParam;
  int32_t _contentScene = kInitialContentScene;
  APEncoderGroupParams _encoderGroup;
  std::optional<ProcChainFactories> _testFactories;
};

}  // namespace KZSERVICE
