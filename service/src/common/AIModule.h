#pragma once

// The service's owner of the video-analysis chains of the local camera: the
// motion chain (which also checks the video input), the face-detection
// chain with its optional face-tracking chain, and the silence-sign chain.
// It decides when each chain exists and runs and with which record, from the
// host's commands, the conference's face-detection demand, call start and
// end, and the settings. The chains report to the callbacks (the provider),
// not to the module. Every operation runs on "KZSRV_PROC"; only the
// requester set of face detection is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IProcChain.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZSERVICE {

class KZMessageProcessor;
class SDKSettings;

// The factory functions the module makes its chains with: the engine's own
// by default; tests put recording chains in their place.
struct AIChainFactories {
  std::unique_ptr<KZME::IAIMotionDetectProcChain> (*motion)(const KZME::AIVideoMotionParam&,
                                                            KZME::IAIVideoProcChainCallbacks*);
  std::unique_ptr<KZME::IAIVideoProcChain> (*faceDetect)(const KZME::AIFaceDetectParam&,
                                                         KZME::IAIVideoProcChainCallbacks*);
  std::unique_ptr<KZME::IAIVideoProcChain> (*faceTrack)(const KZME::AIFaceTrackParam&,
                                                        KZME::IAIVideoProcChainCallbacks*);
  std::unique_ptr<KZME::IAISilenceSignProcChain> (*silenceSign)(const KZME::AIFaceTrackParam&,
                                                                KZME::IAIVideoProcChainCallbacks*);

  static AIChainFactories engine();
};

class AIModule {
 public:
  enum AIMode { AI_Mode_IDLE = 0, AI_Mode_INCALL = 1 };

  // Requesters of face detection (bits of the requester set).
  static constexpr uint32_t kFDRequesterConference = 0x1;
  static constexpr uint32_t kFDRequesterLocal = 0x2;
  static constexpr uint32_t kFDRequesterHost = 0x10000;

  // Subscribes to "kMsgAIFaceDetectEnableReport", makes the motion chain
  // (not started) with the idle record and tells the engine configuration
  // whether the platform uses the special resolution. processor and
  // callbacks must outlive the module.
  AIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks);
  AIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks,
           const AIChainFactories& factories);
  // Drops the subscription, stops and deletes every chain and releases the
  // face-detection models the engine configuration holds.
  virtual ~AIModule();
  AIModule(const AIModule&) = delete;
  AIModule& operator=(const AIModule&) = delete;

  // A call starts or ends (the provider).
  virtual void enterCallMode();
  virtual void exitCallMode();
  // Kept for face detection; nothing here reads it.
  virtual void skipFD(bool skip);
  // The silence-sign chain took its photo: pause it.
  virtual void onSliceSignPhotoTaken();
  virtual void stopSilenceSign();

  // Tasks the service facade posts.
  virtual void enableVideoInputAbnormalCheck(bool enable);
  // The engine configuration keeps copies of the three buffers (the face
  // detector reads them in place of the folder beside the program), and the
  // callbacks hear whether detection is available with them.
  virtual void initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen);
  virtual void enableFD(bool enable);
  virtual void enableLocalFD(bool enable);
  virtual void silenceSign(bool last);
  // False when the value is the one already set.
  virtual bool setAIModuleConfig(uint32_t config, KZME::IAIVideoProcChainCallbacks* callbacks);

  // The conference's demand ("kMsgAIFaceDetectEnableReport").
  void handleAIFaceDetectEnableReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

  // Adds a requester of face detection; the first one reports whether
  // detection is available and makes and starts the chains. The requester set before. A no-op returning 0 unless the setting
  // "enableFaceRecognize" is on.
  uint32_t startFD(uint32_t flag);
  // Whether the face detector the chains build has its models; tells the
  // callbacks (onFaceDetectionAvailable).
  bool reportFaceDetection();
  // Removes requesters; the last one stops the chains, and a releasing stop
  // then deletes them (a keeping one leaves them for the next start).
  void stopFD(uint32_t flag, bool release);

  // The face records from the settings, defaults where a setting is absent.
  static KZME::AIFaceTrackParam readFaceTrackParam(const SDKSettings& settings);
  static KZME::AIFaceDetectParam readFaceDetectParam(const SDKSettings& settings);

  // State, for the provider's diagnostics and tests.
  uint32_t getConfig() const { return _config; }
  AIMode getMode() const { return _mode; }
  uint32_t getFDFlags() const { return _fdFlags.load(); }
  bool isIdleParamActive() const { return _idleParamActive; }
  bool isSkipFD() const { return _skipFD; }
  const KZME::AIVideoMotionParam& getIdleMotionParam() const { return _idleParam; }
  const KZME::AIVideoMotionParam& getCallMotionParam() const { return _callParam; }
  KZME::IAIMotionDetectProcChain* getMotionChain() const { return _motionChain.get(); }
  KZME::IAIVideoProcChain* getFaceDetectChain() const { return _faceDetectChain.get(); }
  KZME::IAIVideoProcChain* getFaceTrackChain() const { return _faceTrackChain.get(); }
  KZME::IAISilenceSignProcChain* getSilenceSignChain() const { return _silenceSignChain.get(); }

 protected:
  // The motion-record policy of the configuration: 1 idle record outside
  // calls and call record in calls, 2 call record always, 0 idle record always.
  int motionPolicy() const;
  void useMotionParam(bool idle);
  // Hands "matrixApplicationServer" and "securityKey" to the engine configuration.
  void applyAnalysisServer();
  void deleteFaceChains();

  KZMessageProcessor* _processor;                // not owned
  KZME::IAIVideoProcChainCallbacks* _callbacks;  // not owned
  AIChainFactories _factories;
  std::unique_ptr<KZME::IAIMotionDetectProcChain> _motionChain;
  std::unique_ptr<KZME::IAIVideoProcChain> _faceDetectChain;
  std::unique_ptr<KZME::IAISilenceSignProcChain> _silenceSignChain;
  std::unique_ptr<KZME::IAIVideoProcChain> _faceTrackChain;
  uint32_t _config = 0;
  KZME::AIVideoMotionParam _idleParam;
  KZME::AIVideoMotionParam _callParam;
  AIMode _mode = AI_Mode_IDLE;
  bool _skipFD = false;
  bool _idleParamActive = false;
  std::atomic<uint32_t> _fdFlags{0};
};

}  // namespace KZSERVICE
