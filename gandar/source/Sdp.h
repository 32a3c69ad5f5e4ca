#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace google {
namespace protobuf {
class Any;
}
}  // namespace google

namespace GanProto {
class GanBody_SdpBody;
class GanBody_SdpMedia;
}  // namespace GanProto

namespace Gandar {

// One stream of a payload type.
struct SsrcEntry {
  int32_t ssrc = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One payload of a media line.
struct PayloadEntry {
  int32_t payloadType = -1;
  std::vector<SsrcEntry> ssrcList;
};

// One media line as the media description reader and writer see it.
struct MediaProfile {
  MediaProfile() = default;
  explicit MediaProfile(int32_t type) : mediaType(type) {}
  // From a received media line: media type, ports, channel ids and payloads
  // (codec to payload type, streams in order). Orientation and direction are
  // not taken.
  explicit MediaProfile(const GanProto::GanBody_SdpMedia& media);

  // Gandar::MediaType.
  int32_t mediaType = 0;
  int32_t rtpPort = 0;
  int32_t rtcpPort = 0;
  int32_t rtpChannelId = 0;
  int32_t rtcpChannelId = 0;
  // Payload key to payload.
  std::map<int32_t, PayloadEntry> payloads;
  int32_t orientation = 0;
  // 0 SendRecv, 1 SendOnly, 2 RecvOnly, 3 Inactive.
  int32_t mediaAttr = 0;
};

// One side's media as a call describes it; the stack turns it into a body.
struct SdpInfo {
  std::string connection;
  std::string version;
  std::string append;
  // Gandar::CryptoAlgType; set by the creator.
  int32_t cryptoType = 0;
  std::vector<MediaProfile> medias;
  // Channel id to name.
  std::map<int32_t, std::string> channels;
};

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
