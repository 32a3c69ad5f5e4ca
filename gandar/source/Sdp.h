#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/CapsSet.h"
#include "gandar/source/SdpInfo.h"

namespace google {
namespace protobuf {
class Any;
}
}  // namespace google

namespace GanProto {
class GanBody_SdpBody;
}  // namespace GanProto

namespace Gandar {

// The signalling's media description: the body as it travels, the media
// lines read from or written into it, whether it holds a description, and
// its text form for the logs. A plain value used on the signalling queue.
class Sdp {
 public:
  Sdp();
  ~Sdp();
  Sdp(const Sdp& other);
  Sdp& operator=(const Sdp& other);

  // Replaces the description by the record's (the key material is left as
  // it was) and becomes valid.
  void setFrom(const SdpInfo& info);
  // Reads a received body. False, with the description unchanged, when the
  // Any holds no media description or its bytes do not parse.
  bool sdpParseSdpBody(const google::protobuf::Any& body);

  // The far end's connection address. A numeric address is answered at once;
  // a host name is never looked up here (this runs on the signalling queue):
  // it is returned unchanged for the media path to resolve. A text that is
  // neither gives "" and an error line.
  std::string sdpGetString() const;
  // Gandar::CryptoAlgType; unknown values log and give 0.
  int32_t getCryptoType() const;
  std::string getCryptoValue() const;
  std::string getVersion() const;
  // The connection text as received, unresolved.
  std::string getConnection() const;
  const std::vector<MediaProfile>& getProfiles() const { return _profiles; }
  // RTP port of the first media line of that Gandar::MediaType; 0 when none.
  int32_t getRtpPort(int32_t mediaType) const;
  const std::string& getSdpText() const { return _text; }
  bool isValid() const { return _valid; }
  // A copy of the body, as the message wrapper packs it.
  GanProto::GanBody_SdpBody getBody() const;
  const GanProto::GanBody_SdpBody& body() const { return *_body; }

 private:
  void buildText();

  // Never null.
  std::unique_ptr<GanProto::GanBody_SdpBody> _body;
  bool _valid = false;
  std::vector<MediaProfile> _profiles;
  std::string _text;
};

}  // namespace Gandar
