/*
 * Builds, copies and matches the capabilities of a call's six media. A local set is filled from a
 * supported table by makeLocalFullCaps, which ends in initCaps to give audio and SVC video their
 * SSRC bases. A peer's set comes from initByRemoteSdp, which sorts the description's media lines
 * into the same lists. negotiateWithRemoteCaps runs last, on a copy of the local set, because it
 * matches by payload type against the finished peer's set and copies the peer's keys, streams and
 * channel ids over. The random generator and the audio SSRC count are shared by the whole process.
 */
#include "gandar/source/CapsSet.h"

#include <random>
#include <utility>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const capsLogTag = "GD";
int32_t processAudioSsrcCount = 3;

std::mt19937& ssrcGenerator() {
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

// An SSRC block this side announces: [start, start + length).
struct SsrcBlock {
  int32_t start;
  int32_t length;
};

// Two half-open ranges overlap when each starts before the other ends. [100000, 100003) and
// [100003, 100006) only touch and do not collide; a start of 100002 would.
bool ssrcBlockCollides(const std::vector<SsrcBlock>& taken, SsrcBlock block) {
  for (const SsrcBlock& other : taken) {
    if (block.start < other.start + other.length && other.start < block.start + block.length) return true;
  }
  return false;
}

// Draws `offset + r` until the block it starts lies clear of every block
// already handed out in this set, and records it. Two draws landing close
// together would give two media the same SSRC.
int32_t drawDisjointBase(std::vector<SsrcBlock>& taken, int32_t offset, int32_t length) {
  // A length below 1 is raised to 1, because an empty block would not collide with a block at the
  // same start and two media could then share a base.
  SsrcBlock block{0, length < 1 ? 1 : length};
  do {
    // A draw is at most 32767, so the modulo leaves it unchanged: audio starts in 100000..132767,
    // video in 200000..232767. Lengths must stay small against that span, or the loop finds no
    // free place.
    block.start = drawSsrcRandom() % 100000 + offset;
  } while (ssrcBlockCollides(taken, block));
  taken.push_back(block);
  return block.start;
}

bool audioTakesSsrcBase(const AudioCap& cap) { return cap.payloadType == PT_KIVO || cap.payloadType == PT_OPUS; }

// All the KIVO and Opus capabilities of one media share a single base, so one block is reserved
// for them together. A draw of 1234 with a count of 3 reserves 101234 to 101236. Without such a
// codec nothing is drawn and the bases stay 0.
void assignAudioBase(CapsSet::AudioList& list, std::vector<SsrcBlock>& taken) {
  bool used = false;
  for (const auto& cap : list) used = used || audioTakesSsrcBase(*cap);
  if (!used) return;
  const int32_t base = drawDisjointBase(taken, 100000, audioSsrcCount());
  for (auto& cap : list) {
    if (audioTakesSsrcBase(*cap)) cap->ssrcBase = base;
  }
}

// A template because people video is held as VideoCap and content video as H264SvcVideoCap. Unlike
// audio, each SVC capability gets a base of its own, with a block of one SSRC.
template <class List>
void assignSvcBases(List& list, std::vector<SsrcBlock>& taken, const char* fn) {
  for (auto& cap : list) {
    if (cap->payloadType != PT_H264_SVC) continue;
    auto* svc = dynamic_cast<H264SvcVideoCap*>(cap.get());
    if (!svc) {
      KZPLAT::log(capsLogTag, KZPLAT::kLogWarning, "%s, dynamic cast to H264SvcVideoCap failed! PayloadType[%d]", fn,
                  cap->payloadType);
      continue;
    }
    svc->ssrcBase = drawDisjointBase(taken, 200000, 1);
  }
}

// People or content audio: the local capabilities the peer also lists take
// its key and first SSRC (the last match wins); the others go.
void negotiateAudio(CapsSet::AudioList& local, const CapsSet::AudioList& remote) {
  for (auto it = local.begin(); it != local.end();) {
    bool matched = false;
    for (const auto& theirs : remote) {
      // Codecs are compared by payloadType, not by the peer's key. A peer that lists Opus under
      // key 120 still matches the local 99, whose remotePayloadType then becomes 120.
      if (theirs->payloadType != (*it)->payloadType) continue;
      matched = true;
      (*it)->remotePayloadType = theirs->remotePayloadType;
      (*it)->remoteSsrc = theirs->remoteSsrc;
    }
    it = matched ? it + 1 : local.erase(it);
  }
}

// A matched SVC pair: both sides must really be SVC capabilities.
bool takeSvcLayers(VideoCap* local, const VideoCap* remote, const char* fn) {
  // Both casts are checked before anything is written, so a failure leaves the local capability
  // untouched. On success the peer's layer map replaces the old one as a whole, while the local
  // ssrcBase stays.
  auto* mine = dynamic_cast<H264SvcVideoCap*>(local);
  auto* theirs = dynamic_cast<const H264SvcVideoCap*>(remote);
  if (!mine) {
    KZPLAT::log(capsLogTag, KZPLAT::kLogError, "%s, local dyanmic cast to H264SvcVideoCap FAILED! PayloadType[%d]", fn,
                local->payloadType);
    return false;
  }
  if (!theirs) {
    KZPLAT::log(capsLogTag, KZPLAT::kLogError, "%s, remote dyanmic cast to H264SvcVideoCap FAILED! PayloadType[%d]",
                fn, remote->payloadType);
    return false;
  }
  mine->remotePayloadType = theirs->remotePayloadType;
  mine->layers = theirs->layers;
  return true;
}

}  // namespace

// The map key is the peer's own number for a codec, while payloadType is this side's number, found
// from the codec name. Both are kept: negotiation matches on payloadType and then hands over the
// key.
MediaProfile::MediaProfile(const GanProto::GanBody_SdpMedia& media)
    : mediaType(Transformer::MediaTypeFromProtoToSig(media.mediatype())),
      rtpPort(media.rtpport()),
      rtcpPort(media.rtcpport()),
      rtpChannelId(media.rtpchannelid()),
      rtcpChannelId(media.rtcpchannelid()) {
  for (const auto& entry : media.ptmaps()) {
    PayloadEntry& payload = payloads[entry.first];
    payload.payloadType = Transformer::PayloadTypeFromCodecName(entry.second.codecname());
    payload.ssrcList.clear();
    for (const GanProto::GanBody_Ssrc& ssrc : entry.second.ssrclist()) {
      payload.ssrcList.push_back(SsrcEntry{ssrc.ssrc(), ssrc.width(), ssrc.height()});
    }
  }
}

int32_t audioSsrcCount() { return processAudioSsrcCount; }

void setAudioSsrcCount(int32_t count) { processAudioSsrcCount = count; }

// The generator gives 32 bits; shifting out 17 leaves 15, which is where the upper limit of 32767
// comes from.
int32_t drawSsrcRandom() { return static_cast<int32_t>(ssrcGenerator()() >> 17); }

// Repeatable bases also need the same order of draws afterwards, and a redraw after a collision
// uses up a number too.
void seedSsrcRandom(uint32_t seed) { ssrcGenerator().seed(seed); }

AudioCap::AudioCap(int32_t payloadType)
    : Capability(payloadType), bitrate(bitrateForPayload(payloadType)), ssrcCount(audioSsrcCount()) {}

int32_t AudioCap::bitrateForPayload(int32_t payloadType) { return payloadType == PT_KIVO ? 48 : 48; }

// The count is read now, not taken from the ssrcCount stored at construction. initCaps reserved
// the block with the count of its own time, so a larger count set later would list SSRCs beyond
// that block.
std::vector<int32_t> AudioCap::getSsrcList() const {
  std::vector<int32_t> list;
  const int32_t count = audioSsrcCount();
  for (int32_t i = 0; i < count; ++i) list.push_back(ssrcBase + i);
  return list;
}

// The channel ids are not copied; in the new set they start at 0.
CapsSet::CapsSet(const CapsSet& other) { copyCapsFrom(other); }

CapsSet& CapsSet::operator=(const CapsSet& other) {
  // Without this test, assigning a set to itself would destroy the capabilities before they are
  // copied.
  if (this != &other) {
    clear();
    copyCapsFrom(other);
  }
  return *this;
}

// Audio and video are appended, so the target must be empty or it ends up with both lists. SSRC
// bases and peer values are copied as they are: a copy of a local set announces the same streams
// as its source.
void CapsSet::copyCapsFrom(const CapsSet& other) {
  const char* const fn = "Gandar::CapsSet::CapsSet";
  cryptoType = other.cryptoType;
  cryptoValue = other.cryptoValue;
  for (const auto& cap : other.peopleAudio) peopleAudio.push_back(std::make_unique<AudioCap>(*cap));
  for (const auto& cap : other.peopleVideo) {
    const int32_t type = cap->payloadType;
    // The copy has to be made through the concrete class, as the base class would lose ssrcBase
    // and layers. A capability whose class does not fit its payload type is left out of the copy.
    if (type == PT_H264_SVC) {
      if (const auto* svc = dynamic_cast<const H264SvcVideoCap*>(cap.get())) {
        peopleVideo.push_back(std::make_unique<H264SvcVideoCap>(*svc));
      } else {
        KZPLAT::log(capsLogTag, KZPLAT::kLogError, "%s, dynamic cast to H264SvcVideoCap Failed. PayloadType[%d]", fn,
                    type);
      }
    } else if (type >= PT_H264_109 && type <= PT_H264_111) {
      if (const auto* h264 = dynamic_cast<const H264VideoCap*>(cap.get())) {
        peopleVideo.push_back(std::make_unique<H264VideoCap>(*h264));
      } else {
        KZPLAT::log(capsLogTag, KZPLAT::kLogError, "%s, dynamic cast to H264VideoCap Failed. PayloadType[%d]", fn, type);
      }
    } else {
      KZPLAT::log(capsLogTag, KZPLAT::kLogWarning, "%s, not support video payloadType[%d]", fn, type);
    }
  }
  if (other.peopleFecc) peopleFecc = std::make_unique<FeccCap>(*other.peopleFecc);
  for (const auto& cap : other.contentAudio) contentAudio.push_back(std::make_unique<AudioCap>(*cap));
  for (const auto& cap : other.contentVideo) contentVideo.push_back(std::make_unique<H264SvcVideoCap>(*cap));
  if (other.contentFecc) contentFecc = std::make_unique<FeccCap>(*other.contentFecc);
}

void CapsSet::clear() {
  peopleAudio.clear();
  peopleVideo.clear();
  peopleFecc.reset();
  contentAudio.clear();
  contentVideo.clear();
  contentFecc.reset();
}

// Audio and video are appended in ascending payload order, while FECC holds one capability and the
// last type wins. Calling it on a set that is not empty would leave duplicates, which is why
// callers start from a fresh one.
void CapsSet::makeLocalFullCaps(const SupportedCapsTable& table) {
  const char* const fn = "Gandar::CapsSet::makeLocalFullCaps";
  KZPLAT::log(capsLogTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogInfo);
  for (const auto& entry : table) {
    if (!entry.second) {
      KZPLAT::log(capsLogTag, KZPLAT::kLogWarning, "%s, Invalid payload type for supported capability", fn);
      continue;
    }
    KZPLAT::log(capsLogTag, KZPLAT::kLogInfo, "%s, mediaType:%d, payload count:%d", fn, static_cast<int>(entry.first),
                static_cast<int>(entry.second->size()));
    for (PayloadType type : *entry.second) {
      switch (entry.first) {
        case PeopleAudio:
          peopleAudio.push_back(std::make_unique<AudioCap>(type));
          break;
        case PeopleVideo:
          if (type == PT_H264_SVC) {
            peopleVideo.push_back(std::make_unique<H264SvcVideoCap>());
          } else if (type >= PT_H264_109 && type <= PT_H264_111) {
            peopleVideo.push_back(std::make_unique<H264VideoCap>(type));
          }
          break;
        case PeopleFecc:
          peopleFecc = std::make_unique<FeccCap>(type);
          break;
        case ContentAudio:
          contentAudio.push_back(std::make_unique<AudioCap>(type));
          break;
        case ContentVideo:
          if (type == PT_H264_SVC) {
            auto svc = std::make_unique<H264SvcVideoCap>();
            svc->isContent = true;
            contentVideo.push_back(std::move(svc));
          }
          break;
        case ContentFecc:
          contentFecc = std::make_unique<FeccCap>(type);
          break;
        default:
          break;
      }
    }
  }
  initCaps();
}

// One list of taken blocks runs through all four steps, which keeps people and content media
// apart. With a fixed seed, the order of the steps decides which media gets which draw. Calling it
// again replaces the bases, so it belongs before the set is announced.
void CapsSet::initCaps() {
  const char* const fn = "Gandar::CapsSet::initCaps";
  KZPLAT::log(capsLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  std::vector<SsrcBlock> taken;
  assignAudioBase(peopleAudio, taken);
  assignSvcBases(peopleVideo, taken, fn);
  assignAudioBase(contentAudio, taken);
  assignSvcBases(contentVideo, taken, fn);
}

void CapsSet::initByRemoteSdp(const Sdp* sdp) {
  const char* const fn = "Gandar::CapsSet::initByRemoteSdp";
  KZPLAT::log(capsLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  if (!sdp) {
    KZPLAT::log(capsLogTag, KZPLAT::kLogWarning, "%s, sdp is null, return!", fn);
    return;
  }
  // The null test comes first so that a missing description destroys nothing. Channel ids survive
  // this call, so a media the new description lacks keeps its earlier id.
  clear();
  for (const MediaProfile& profile : sdp->getProfiles()) {
    switch (profile.mediaType) {
      case PeopleAudio:
      case ContentAudio:
        getAudioCapsFromMediaProfile(profile);
        break;
      case PeopleVideo:
      case ContentVideo:
        getVideoCapsFromMediaProfile(profile);
        break;
      case PeopleFecc:
      case ContentFecc:
        getFeccCapFromMediaProfile(profile);
        break;
      default:
        KZPLAT::log(capsLogTag, KZPLAT::kLogWarning, "%s, unsupported media type:%d", fn, profile.mediaType);
        break;
    }
  }
  cryptoType = sdp->getCryptoType();
  cryptoValue = sdp->getCryptoValue();
}

void CapsSet::getAudioCapsFromMediaProfile(const MediaProfile& profile) {
  const char* const fn = "Gandar::CapsSet::getAudioCapsFromMediaProfile";
  KZPLAT::log(capsLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  const bool content = profile.mediaType == ContentAudio;
  (content ? contentAudioChannelId : peopleAudioChannelId) = profile.rtpChannelId;
  AudioList& list = content ? contentAudio : peopleAudio;
  for (const auto& payload : profile.payloads) {
    auto cap = std::make_unique<AudioCap>(payload.first);
    cap->remotePayloadType = payload.first;
    // The constructor was given the peer's key, so payloadType has to be overwritten with this
    // side's number, or negotiateAudio would compare the wrong values.
    cap->payloadType = payload.second.payloadType;
    // Just the first stream counts for audio; with no streams remoteSsrc stays 0.
    if (!payload.second.ssrcList.empty()) cap->remoteSsrc = payload.second.ssrcList.front().ssrc;
    list.push_back(std::move(cap));
  }
}

void CapsSet::getVideoCapsFromMediaProfile(const MediaProfile& profile) {
  const char* const fn = "Gandar::CapsSet::getVideoCapsFromMediaProfile";
  KZPLAT::log(capsLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  const bool content = profile.mediaType == ContentVideo;
  (content ? contentVideoChannelId : peopleVideoChannelId) = profile.rtpChannelId;
  for (const auto& payload : profile.payloads) {
    // The SVC class is used for whatever codec the peer lists, since it can hold the layers;
    // payloadType below tells the real codec. This is why takers check both the payload type and
    // the class.
    auto cap = std::make_unique<H264SvcVideoCap>();
    cap->remotePayloadType = payload.first;
    cap->isContent = content;
    cap->payloadType = payload.second.payloadType;
    for (const SsrcEntry& entry : payload.second.ssrcList) {
      // emplace keeps the first stream of each size. A 1280x720 stream with SSRC 7 gives layers[1]
      // = 7, and a later one of that size is ignored. Sizes outside the table share the key 8, so
      // one of them is kept.
      cap->layers.emplace(ResolutionFromWidthHeight(entry.width, entry.height), entry.ssrc);
    }
    if (content) {
      contentVideo.push_back(std::move(cap));
    } else {
      peopleVideo.push_back(std::move(cap));
    }
  }
}

void CapsSet::getFeccCapFromMediaProfile(const MediaProfile& profile) {
  const char* const fn = "Gandar::CapsSet::getFeccCapFromMediaProfile";
  KZPLAT::log(capsLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  const bool content = profile.mediaType == ContentFecc;
  (content ? contentFeccChannelId : peopleFeccChannelId) = profile.rtpChannelId;
  // The channel id is already stored here, even for a line without payloads. The map is sorted, so
  // the lowest key is used: of 100 and 105 it is 100, both as payloadType and as the peer's key.
  if (profile.payloads.empty()) return;
  const int32_t key = profile.payloads.begin()->first;
  auto cap = std::make_unique<FeccCap>(key);
  cap->remotePayloadType = key;
  (content ? contentFecc : peopleFecc) = std::move(cap);
}

// The position in the table is the Resolution value, so the rows must keep the order of the enum.
// Width and height must both match exactly: 1280x720 gives 1, while 720x1280 gives 8.
Resolution CapsSet::ResolutionFromWidthHeight(int32_t width, int32_t height) {
  static const struct {
    int32_t width;
    int32_t height;
  } sizes[] = {{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}, {480, 270}, {424, 240}, {320, 180}, {160, 90}};
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof(sizes) / sizeof(sizes[0])); ++i) {
    if (sizes[i].width == width && sizes[i].height == height) return static_cast<Resolution>(i);
  }
  KZPLAT::log(capsLogTag, KZPLAT::kLogWarning, "%s, ResolutionFromSsrc unknown Resolution. width:%d height:%d",
              "Gandar::CapsSet::ResolutionFromWidthHeight", width, height);
  return RES_UNKNOWN;
}

void CapsSet::negotiateWithRemoteCaps(const CapsSet& remote) {
  const char* const fn = "Gandar::CapsSet::negotiateWithRemoteCaps";
  KZPLAT::log(capsLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  cryptoType = remote.cryptoType;
  cryptoValue = remote.cryptoValue;
  peopleAudioChannelId = remote.peopleAudioChannelId;
  peopleVideoChannelId = remote.peopleVideoChannelId;
  peopleFeccChannelId = remote.peopleFeccChannelId;
  contentAudioChannelId = remote.contentAudioChannelId;
  contentVideoChannelId = remote.contentVideoChannelId;
  contentFeccChannelId = remote.contentFeccChannelId;

  negotiateAudio(peopleAudio, remote.peopleAudio);

  // Video the peer does not list stays: the people video chains are opened
  // whatever the peer offers.
  for (auto& mine : peopleVideo) {
    // Only SVC takes values from the peer here. A local SVC capability without a match keeps its
    // remotePayloadType of -1 and its empty layers; with several matches the last one wins.
    for (const auto& theirs : remote.peopleVideo) {
      if (theirs->payloadType != mine->payloadType || mine->payloadType != PT_H264_SVC) continue;
      takeSvcLayers(mine.get(), theirs.get(), fn);
    }
  }

  // The local FECC capability stays when the peer has none, and its remotePayloadType then remains
  // unset.
  if (peopleFecc && remote.peopleFecc) peopleFecc->remotePayloadType = remote.peopleFecc->remotePayloadType;

  negotiateAudio(contentAudio, remote.contentAudio);

  for (auto it = contentVideo.begin(); it != contentVideo.end();) {
    bool matched = false;
    for (const auto& theirs : remote.contentVideo) {
      if (theirs->payloadType != (*it)->payloadType || theirs->payloadType != PT_H264_SVC) continue;
      matched = true;
      takeSvcLayers(it->get(), theirs.get(), fn);
    }
    // Unlike people video, content video the peer does not list is removed. erase returns the next
    // element, so the iterator is advanced by hand just for a match.
    it = matched ? it + 1 : contentVideo.erase(it);
  }
}

}  // namespace Gandar
