#pragma once

// The service's video analysis: face detection, motion and silence signs on
// the local camera. Only its construction and the tasks the service posts
// are declared so far; the chains, policies and parameters come with the
// analysis module's own work. Every task runs on "KZSRV_PROC".

#include <cstdint>
#include <string>

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZSERVICE {

class KZMessageProcessor;

class AIModule {
 public:
  AIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks);
  virtual ~AIModule();
  AIModule(const AIModule&) = delete;
  AIModule& operator=(const AIModule&) = delete;

  // A call starts or ends (the provider, on "KZSRV_PROC").
  virtual void enterCallMode();
  virtual void exitCallMode();
  // Face detection skipped (true) or resumed under CPU load.
  virtual void skipFD(bool skip);
  // The silence-sign chain took its photo; its series ended.
  virtual void onSliceSignPhotoTaken();
  virtual void stopSilenceSign();

  // Tasks the service facade posts ("KZSRV_PROC").
  virtual void enableVideoInputAbnormalCheck(bool enable);
  virtual void initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen);
  virtual void enableFD(bool enable);
  virtual void enableLocalFD(bool enable);
  virtual void silenceSign(bool enable);
  virtual void setAIModuleConfig(uint32_t config, KZME::IAIVideoProcChainCallbacks* callbacks);

 protected:
  KZMessageProcessor* _processor;                // not owned
  KZME::IAIVideoProcChainCallbacks* _callbacks;  // not owned
};

}  // namespace KZSERVICE
