#pragma once

// The content-to-receiver client manager: content sent to a receiver box on
// the local network outside a call. Only its construction and the tasks the
// service facade posts are declared so far; the chains, parameters and
// scenes come with its own work. Every task runs on "KZSRV_PROC".

#include <cstdint>
#include <string>
#include <vector>

namespace KZSERVICE {

class IKZServiceListener;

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
};

// The encoders of the content sent to the receiver.
struct APEncoderGroupParams {
  struct Encoder {
    int32_t first = 0;
    int32_t width = 0;
    int32_t height = 0;
    float frameRate = 0.0f;
    int32_t bitRate = 0;  // bits per second
  };
  std::vector<Encoder> encoders;
  bool arbitraryResolution = false;
};
class KZMessageProcessor;

class ContentApClientManager {
 public:
  ContentApClientManager(KZMessageProcessor* processor, IKZServiceListener* listener);
  virtual ~ContentApClientManager();
  ContentApClientManager(const ContentApClientManager&) = delete;
  ContentApClientManager& operator=(const ContentApClientManager&) = delete;

  // Tasks the service facade posts ("KZSRV_PROC").
  virtual void contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag);
  virtual void contentShareToApStop();
  virtual void contentShareToApUpdateParam(const APEncoderGroupParams& params);

 protected:
  KZMessageProcessor* _processor;  // not owned
  IKZServiceListener* _listener;   // not owned
};

}  // namespace KZSERVICE
