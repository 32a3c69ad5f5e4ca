#include "gandar/source/Sdp.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kSdpTag = "GD";

// A host name as a connection may carry it: dot-separated labels of letters,
// digits and hyphens, the last one not all digits (that would be a malformed
// dotted address such as 256.1.1.1, not a name).
bool sdpLooksLikeHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  bool lastAllDigits = false;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    const size_t length = end - start;
    if (length == 0 || length > 63) return false;
    if (text[start] == '-' || text[end - 1] == '-') return false;
    bool allDigits = true;
    for (size_t i = start; i < end; ++i) {
      const char c = text[i];
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return false;
      allDigits = allDigits && digit;
    }
    lastAllDigits = allDigits;
    start = end + 1;
  }
  return !lastAllDigits;
}

}  // namespace

Sdp::Sdp() : _body(std::make_unique<GanProto::GanBody_SdpBody>()) {}

Sdp::~Sdp() = default;

Sdp::Sdp(const Sdp& other)
    : _body(std::make_unique<GanProto::GanBody_SdpBody>(*other._body)),
      _valid(other._valid),
      _profiles(other._profiles),
      _text(other._text) {}

Sdp& Sdp::operator=(const Sdp& other) {
  if (this != &other) {
    *_body = *other._body;
    _valid = other._valid;
    _profiles = other._profiles;
    _text = other._text;
  }
  return *this;
}

void Sdp::setFrom(const SdpInfo& info) {
  _body->set_c(info.connection);
  _body->set_v(info.version);
  _body->set_cryptokey(Transformer::CryptoTypeFromSigToProto(static_cast<CryptoAlgType>(info.cryptoType)));
  _body->set_append(info.append);

  _body->clear_medias();
  for (const MediaProfile& profile : info.medias) {
    GanProto::GanBody_SdpMedia* media = _body->add_medias();
    media->set_mediatype(Transformer::MediaTypeFromSigToProto(static_cast<MediaType>(profile.mediaType)));
    media->set_mediaattr(Transformer::MediaAttrFromSigToProto(static_cast<MediaAttr>(profile.mediaAttr)));
    media->set_rtpport(profile.rtpPort);
    // The peers read the RTP channel id from this field; the RTCP port and
    // channel are not announced.
    media->set_rtcpchannelid(profile.rtpChannelId);
    media->set_orientation(profile.orientation);
    auto* ptMaps = media->mutable_ptmaps();
    for (const auto& payload : profile.payloads) {
      // The streams of a payload are not announced.
      (*ptMaps)[payload.first].set_codecname(Transformer::CodecNameFromPayloadType(payload.second.payloadType));
    }
  }

  _body->clear_channellist();
  for (const auto& channel : info.channels) {
    GanProto::GanBody_Channel* entry = _body->add_channellist();
    entry->set_id(channel.first);
    entry->set_name(channel.second);
  }

  buildText();
  _profiles = info.medias;
  _valid = true;
}

bool Sdp::sdpParseSdpBody(const google::protobuf::Any& body) {
  // Unpacked aside first: a body whose bytes do not parse must not leave a
  // half-read description behind a description that was valid.
  GanProto::GanBody_SdpBody parsed;
  if (!body.UnpackTo(&parsed)) {
    KZPLAT::log(kSdpTag, KZPLAT::kLogError, "[Sdp::sdpParseSdpBody] UnpackTo SdpBody Error!!!");
    return false;
  }
  _body->Swap(&parsed);
  // The profiles mirror the media lines of the body just read.
  _profiles.clear();
  _profiles.reserve(static_cast<size_t>(_body->medias_size()));
  for (const GanProto::GanBody_SdpMedia& media : _body->medias()) _profiles.emplace_back(media);
  buildText();
  _valid = true;
  return true;
}

std::string Sdp::sdpGetString() const {
  const std::string& connection = _body->c();
  // Numeric addresses need no lookup. A name is never resolved here: this
  // runs on the signalling queue, which must not wait on a name server.
  if (Transformer::isIpv4Address(connection) || Transformer::isIpv6Address(connection)) return connection;
  if (sdpLooksLikeHostName(connection)) {
    KZPLAT::log(kSdpTag, KZPLAT::kLogWarning, "Sdp::sdpGetString, connection %s is a host name, left unresolved",
                connection.c_str());
    return connection;
  }
  KZPLAT::log(kSdpTag, KZPLAT::kLogError, "Sdp::sdpGetString,connection is not a valid IP or Domain!");
  return std::string();
}

int32_t Sdp::getCryptoType() const { return Transformer::CryptoTypeFromProtoToSig(_body->cryptokey()); }

std::string Sdp::getCryptoValue() const { return _body->cryptovalue(); }

std::string Sdp::getVersion() const { return _body->v(); }

std::string Sdp::getConnection() const { return _body->c(); }

int32_t Sdp::getRtpPort(int32_t mediaType) const {
  for (const GanProto::GanBody_SdpMedia& media : _body->medias()) {
    if (static_cast<int32_t>(media.mediatype()) == mediaType) return media.rtpport();
  }
  return 0;
}

GanProto::GanBody_SdpBody Sdp::getBody() const { return *_body; }

void Sdp::buildText() {
  std::ostringstream out;
  out << "v:" << _body->v() << "\n";
  out << "c:" << _body->c() << "\n";
  out << "append:" << _body->append() << "\n";
  for (const GanProto::GanBody_SdpMedia& media : _body->medias()) {
    out << Transformer::getMediaTypeName(media.mediatype()) << ":  " << Transformer::getMediaAttrName(media.mediaattr())
        << " rtp:" << media.rtpport() << " rtcp:" << media.rtcpport() << " channel:" << media.rtpchannelid()
        << " rtcpChannel:" << media.rtcpchannelid() << "\n";
    // The map's own order is not stable between runs; the log lists the
    // payloads by key.
    std::vector<int32_t> keys;
    keys.reserve(media.ptmaps().size());
    for (const auto& entry : media.ptmaps()) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    for (int32_t key : keys) {
      const GanProto::GanBody_PTInfo& info = media.ptmaps().at(key);
      out << "\t" << key << "-" << Transformer::getCodecName(info.codecname()) << "\n";
      for (const GanProto::GanBody_Ssrc& ssrc : info.ssrclist()) {
        out << "\t" << "ssrc:" << ssrc.ssrc() << " " << ssrc.width() << "_" << ssrc.height() << "\n";
      }
    }
    if (media.mediatype() == GanProto::PeopleFecc || media.mediatype() == GanProto::ContentFecc) {
      out << "\t" << "orientation:" << media.orientation() << "\n";
    }
  }
  for (const GanProto::GanBody_Channel& channel : _body->channellist()) {
    out << "id:" << channel.id() << " name:" << channel.name() << "\n";
  }
  out << "cryptoAlg:" << static_cast<int32_t>(_body->cryptokey()) << "\n";
  _text = out.str();
}

}  // namespace Gandar
