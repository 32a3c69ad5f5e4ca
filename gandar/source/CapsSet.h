#pragma once

// Media capabilities of a call and the per-media record of the media
// description. Kept free of protobuf and of the stack so that the media
// description and the conversions can include it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace GanProto {
class GanBody_SdpMedia;
}  // namespace GanProto

namespace Gandar {

class Sdp;

// Values equal those of the schema's MediaType.
enum MediaType : int32_t {
  PeopleAudio = 0,
  PeopleVideo = 1,
  PeopleFecc = 2,
  ContentAudio = 3,
  ContentVideo = 4,
  ContentFecc = 5
};

// Values equal those of the schema's CryptoType.
enum CryptoAlgType : int32_t { AES128 = 0, AES256 = 1, AES512 = 2, SM4 = 3 };

// RTP payload type numbers of the capability code.
enum PayloadType : int32_t {
  PT_PCMU = 0,
  PT_PCMA = 8,
  PT_OPUS = 99,
  PT_FECC = 100,
  PT_H264_SVC = 106,
  PT_H264_109 = 109,
  PT_H264_110 = 110,
  PT_H264_111 = 111,
  PT_KIVO = 126
};

// 8 stands for every frame size outside the table.
enum Resolution : int32_t {
  RES_1920x1080 = 0,
  RES_1280x720 = 1,
  RES_960x540 = 2,
  RES_640x360 = 3,
  RES_480x270 = 4,
  RES_424x240 = 5,
  RES_320x180 = 6,
  RES_160x90 = 7,
  RES_UNKNOWN = 8
};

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

// The process-wide number of SSRCs an audio capability announces (3). Only
// the teardown of the signalling configuration writes it.
int32_t audioSsrcCount();
void setAudioSsrcCount(int32_t count);

// The generator of the SSRC draws: each draw gives 0..32767. Seeded from the
// system at first use; tests seed it for repeatable bases.
int32_t drawSsrcRandom();
void seedSsrcRandom(uint32_t seed);

// One codec of one media of a call. Owned by the set that holds it.
class Capability {
 public:
  explicit Capability(int32_t payloadType) : payloadType(payloadType) {}
  Capability(const Capability&) = default;
  virtual ~Capability() = default;
  Capability& operator=(const Capability&) = delete;

  int32_t payloadType;
  // The peer's key for this codec; -1 until known.
  int32_t remotePayloadType = -1;
};

class AudioCap : public Capability {
 public:
  explicit AudioCap(int32_t payloadType);
  AudioCap(const AudioCap&) = default;
  ~AudioCap() override = default;

  static int32_t bitrateForPayload(int32_t payloadType);
  // ssrcBase and the ones after it, as many as audioSsrcCount().
  std::vector<int32_t> getSsrcList() const;

  // kbit/s.
  int32_t bitrate;
  int32_t ssrcCount;
  int32_t ssrcBase = 0;
  int32_t remoteSsrc = 0;
};

class VideoCap : public Capability {
 public:
  explicit VideoCap(int32_t payloadType) : Capability(payloadType) {}
  VideoCap(const VideoCap&) = default;
  ~VideoCap() override = default;

  bool isContent = false;
};

// Single-layer H.264 (109 to 111). The three integers are only carried.
class H264VideoCap : public VideoCap {
 public:
  explicit H264VideoCap(int32_t payloadType) : VideoCap(payloadType) {}
  H264VideoCap(const H264VideoCap&) = default;
  ~H264VideoCap() override = default;

  int32_t profileValue = 1;
  int32_t maxValue = 3000;
  int32_t extraValue = 0;
};

class H264SvcVideoCap : public VideoCap {
 public:
  H264SvcVideoCap() : VideoCap(PT_H264_SVC) {}
  H264SvcVideoCap(const H264SvcVideoCap&) = default;
  ~H264SvcVideoCap() override = default;

  int32_t ssrcBase = 0;
  // The peer's layers: resolution -> SSRC.
  std::map<Resolution, int32_t> layers;
};

class FeccCap : public Capability {
 public:
  FeccCap() : Capability(PT_FECC) {}
  explicit FeccCap(int32_t payloadType) : Capability(payloadType) {}
  FeccCap(const FeccCap&) = default;
  ~FeccCap() override = default;
};

// Media type -> payload types a side supports; built by the capability
// manager.
using SupportedCapsTable = std::map<MediaType, std::shared_ptr<std::set<PayloadType>>>;

// The capabilities of the six media of a call, with the peer's channel ids
// and crypto settings. A value with deep copies; used on the signalling host
// queue only.
class CapsSet {
 public:
  using AudioList = std::vector<std::unique_ptr<AudioCap>>;
  using VideoList = std::vector<std::unique_ptr<VideoCap>>;
  using SvcList = std::vector<std::unique_ptr<H264SvcVideoCap>>;

  CapsSet() = default;
  CapsSet(const CapsSet& other);
  // Clears, then copies the capabilities and the crypto settings; the channel
  // ids of this set stay.
  CapsSet& operator=(const CapsSet& other);
  ~CapsSet() = default;

  // Destroys every capability; channel ids and crypto settings stay.
  void clear();
  // Fills a fresh set from a supported table, then draws the SSRC bases.
  void makeLocalFullCaps(const SupportedCapsTable& table);
  void initCaps();
  // The peer's capabilities of a received description; no description
  // leaves the set as it was.
  void initByRemoteSdp(const Sdp* sdp);
  // Narrows this set (a copy of the local one) by the peer's set and takes
  // over the peer's keys, SSRCs, layers, channel ids and crypto settings.
  void negotiateWithRemoteCaps(const CapsSet& remote);

  void getAudioCapsFromMediaProfile(const MediaProfile& profile);
  void getVideoCapsFromMediaProfile(const MediaProfile& profile);
  void getFeccCapFromMediaProfile(const MediaProfile& profile);

  static Resolution ResolutionFromWidthHeight(int32_t width, int32_t height);

  const AudioList& getPeopleAudio() const { return peopleAudio; }
  const VideoList& getPeopleVideo() const { return peopleVideo; }
  const FeccCap* getPeopleFecc() const { return peopleFecc.get(); }
  const AudioList& getContentAudio() const { return contentAudio; }
  const SvcList& getContentVideo() const { return contentVideo; }
  const FeccCap* getContentFecc() const { return contentFecc.get(); }
  int32_t getPeopleAudioChannelId() const { return peopleAudioChannelId; }
  int32_t getPeopleVideoChannelId() const { return peopleVideoChannelId; }
  int32_t getPeopleFeccChannelId() const { return peopleFeccChannelId; }
  int32_t getContentAudioChannelId() const { return contentAudioChannelId; }
  int32_t getContentVideoChannelId() const { return contentVideoChannelId; }
  int32_t getContentFeccChannelId() const { return contentFeccChannelId; }
  int32_t getCryptoType() const { return cryptoType; }
  const std::string& getCryptoValue() const { return cryptoValue; }

 private:
  void copyCapsFrom(const CapsSet& other);

  AudioList peopleAudio;
  VideoList peopleVideo;
  std::unique_ptr<FeccCap> peopleFecc;
  AudioList contentAudio;
  SvcList contentVideo;
  std::unique_ptr<FeccCap> contentFecc;
  int32_t peopleAudioChannelId = 0;
  int32_t peopleVideoChannelId = 0;
  int32_t peopleFeccChannelId = 0;
  int32_t contentAudioChannelId = 0;
  int32_t contentVideoChannelId = 0;
  int32_t contentFeccChannelId = 0;
  int32_t cryptoType = 0;
  std::string cryptoValue;
};

}  // namespace Gandar
