#pragma once

// The stream and media-session messages of the private control channel:
// stream assignments (7), stream requests (8), the server's stream requests
// (9), audio requests (18), media-session start, update and stop (19-21) and
// the server's session resources (22). Same conventions as UdpMessages.h.

#include <cstdint>
#include <vector>

#include "media_engine/include/ControlMessageRecords.h"
#include "media_engine/include/StreamAssignment.h"
#include "media_engine/include/StreamRequest.h"
#include "media_engine/src/Message/UDPMsgMessage.h"

namespace KZMG {

// Type 7: the streams the client sends.
class VideoAssignmentMessage : public UDPMsgMessage {
 public:
  VideoAssignmentMessage() : UDPMsgMessage(kUdpMsgVideoAssignment) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t value16 = 0;  // a 16-bit field on the wire
  uint32_t value32 = 0;
  std::vector<KZSERVICE::StreamAssignment> assignments;  // at most 255
};

// Type 8: the streams the client wants to receive, with the layout block
// when hasLayout is set (the wire's kind 2).
class VideoRequestMessage : public UDPMsgMessage {
 public:
  VideoRequestMessage() : UDPMsgMessage(kUdpMsgVideoRequest) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint16_t value16 = 0;
  // Wire flag bit 0 is anyCapability, bit 1 reserved1; reserved2 is not on
  // the wire. At most 7 levels per request.
  std::vector<KZSERVICE::StreamRequest> requests;  // at most 255
  bool hasLayout = false;
  KZME::UdpLayoutInfo layout;
};

// Type 9: the server asks the client for streams.
class MCUVideoRequestMessage : public UDPMsgMessage {
 public:
  MCUVideoRequestMessage() : UDPMsgMessage(kUdpMsgMcuVideoRequest) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t value8 = 1;
  uint16_t value16 = 0;
  // At most 7 resolutions and 31 bandwidths per request.
  std::vector<KZSERVICE::MCUStreamReq> requests;  // at most 255
};

// Type 18: the participants whose audio the client wants.
class AudioRequestMessage : public UDPMsgMessage {
 public:
  AudioRequestMessage() : UDPMsgMessage(kUdpMsgAudioRequest) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint16_t value16 = 0;
  uint8_t value8 = 99;
  bool flag = false;
  std::vector<KZME::AudioRequestItem> items;  // at most 255
};

// Types 19 and 20 share their body.
class MediaSessionStateMessage : public UDPMsgMessage {
 public:
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t sessionId = 0;
  uint8_t atxMute = 0;
  uint8_t arxMute = 0;
  uint8_t vtxMute = 0;
  uint8_t vrxMute = 0;

 protected:
  MediaSessionStateMessage(UdpMessageType type, const char* readFail, const char* writeFail)
      : UDPMsgMessage(type), _readFail(readFail), _writeFail(writeFail) {}

 private:
  const char* _readFail;
  const char* _writeFail;
};

class StartMediaSessionMessage : public MediaSessionStateMessage {
 public:
  StartMediaSessionMessage()
      : MediaSessionStateMessage(kUdpMsgStartMediaSession, "read start multi media group msg report Command fail",
                                 "write start multi media group msg report Command fail") {}
};

class UpdateMediaSessionMessage : public MediaSessionStateMessage {
 public:
  UpdateMediaSessionMessage()
      : MediaSessionStateMessage(kUdpMsgUpdateMediaSession, "read update multi media group msg report Command fail",
                                 "write update multi media group msg report Command fail") {}
};

// Type 21.
class StopMediaSessionMessage : public UDPMsgMessage {
 public:
  StopMediaSessionMessage() : UDPMsgMessage(kUdpMsgStopMediaSession) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  uint8_t sessionId = 0;
};

// Type 22: the server assigns resources to a session.
class SetSessionResourceMessage : public UDPMsgMessage {
 public:
  SetSessionResourceMessage() : UDPMsgMessage(kUdpMsgSetSessionResource) {}
  int read(const uint8_t* body, size_t length) override;
  int write(uint8_t* buffer, size_t room) override;
  int size() override;

  KZME::SessionResource resource;
};

}  // namespace KZMG
