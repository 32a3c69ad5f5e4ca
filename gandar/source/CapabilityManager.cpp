/*
 * Keeps two process-wide tables of supported payload types, full and basic, and turns them into
 * the capability sets and media descriptions a call works with. Construction fills the tables and
 * destruction empties them. A call takes a set from one table, and makeMediaListFromCaps later
 * joins such a set with the call's mute map into media descriptions. updateLocalCaps edits a table
 * in place, so a change shows in sets made afterwards, while existing sets keep the capabilities
 * they own.
 */
#include "gandar/source/CapabilityManager.h"

#include <memory>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/ScopedTrace.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const capManagerLogTag = "GD";

SupportedCapsTable& fullTable() {
  static SupportedCapsTable table;
  return table;
}

SupportedCapsTable& basicTable() {
  static SupportedCapsTable table;
  return table;
}

bool contentCapsEnabled = true;

// Adds the payload types to the table's set of that media, creating it.
void insertPayloads(SupportedCapsTable& table, MediaType type, std::initializer_list<PayloadType> payloads) {
  // The reference to the map slot matters: operator[] adds a null pointer for a new media, and the
  // next line fills that very slot. An existing set is extended, so a table sharing it sees the
  // new types too.
  std::shared_ptr<std::set<PayloadType>>& set = table[type];
  if (!set) set = std::make_shared<std::set<PayloadType>>();
  set->insert(payloads.begin(), payloads.end());
}

}  // namespace

CapabilityManager::CapabilityManager(const char*) {
  const char* const fn = "Gandar::CapabilityManager::CapabilityManager";
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  initSupportedCaps();
}

CapabilityManager::~CapabilityManager() {
  fullTable().clear();
  basicTable().clear();
  // The process-wide defaults of the audio capabilities go back to their
  // load-time values with the signalling that owned them.
  setAudioSsrcCount(3);
  contentCapsEnabled = true;
}

const SupportedCapsTable& CapabilityManager::getFullSupportedCaps() { return fullTable(); }

const SupportedCapsTable& CapabilityManager::getBasicSupportedCaps() { return basicTable(); }

bool CapabilityManager::isContentCapsEnabled() { return contentCapsEnabled; }

// A second run adds nothing twice, since payloads are kept in sets, but it brings back defaults
// that updateLocalCaps removed. The full table's FECC entry must exist before the basic table
// copies its pointer; in the opposite order the basic table would store a null.
void CapabilityManager::initSupportedCaps() {
  SupportedCapsTable& full = fullTable();
  SupportedCapsTable& basic = basicTable();
  insertPayloads(full, PeopleAudio, {PT_OPUS});
  insertPayloads(basic, PeopleAudio, {PT_PCMU, PT_PCMA});
  insertPayloads(full, PeopleVideo, {PT_H264_SVC});
  insertPayloads(basic, PeopleVideo, {PT_H264_109, PT_H264_110, PT_H264_111});
  insertPayloads(full, PeopleFecc, {PT_FECC});
  // One set object: an FECC change through updateLocalCaps reaches both.
  basic.emplace(PeopleFecc, full[PeopleFecc]);
  if (contentCapsEnabled) {
    insertPayloads(full, ContentAudio, {PT_OPUS});
    insertPayloads(full, ContentVideo, {PT_H264_SVC});
    insertPayloads(full, ContentFecc, {PT_FECC});
  }
}

// A call has to keep the set it announced, since calling this again draws new SSRC bases.
CapsSet CapabilityManager::getFullLocalCaps() const {
  CapsSet caps;
  caps.makeLocalFullCaps(fullTable());
  return caps;
}

// The default basic table leads to no draw: PCMU, PCMA and types 109 to 111 take no SSRC base.
CapsSet CapabilityManager::getBasicLocalCaps() const {
  CapsSet caps;
  caps.makeLocalFullCaps(basicTable());
  return caps;
}

// Each name is turned into a payload type and then, with `content` choosing between people and
// content, into the media whose set is changed. An empty name without `content` is not expanded
// and is looked up as it stands.
void CapabilityManager::updateLocalCaps(const std::string& codecName, bool add, bool content) {
  const char* const fn = "Gandar::CapabilityManager::updateLocalCaps";
  std::vector<std::string> names{codecName};
  if (content && codecName.empty()) names = {"fecc", "h264svchigh", "opus"};
  for (const std::string& name : names) {
    const int32_t payloadType = CapHelper::payloadTypeFromCodec(name);
    if (payloadType == -1) {
      KZPLAT::log(capManagerLogTag, KZPLAT::kLogWarning, "%s, Invalid payload type for codec %s", fn,
                  codecName.c_str());
      return;
    }
    const MediaType mediaType = CapHelper::mediaTypeFromPayloadType(payloadType, content);
    const auto entry = fullTable().find(mediaType);
    // The content entries are absent when the table was filled with contentCapsEnabled off. Using
    // find keeps a content codec from creating an entry then, which operator[] would do.
    if (entry == fullTable().end() || !entry->second) {
      KZPLAT::log(capManagerLogTag, KZPLAT::kLogWarning,
                  "%s, cannot find corresponding item in supproted capability set for codec %s", fn,
                  codecName.c_str());
      return;
    }
    if (add) {
      entry->second->insert(static_cast<PayloadType>(payloadType));
    } else {
      // Erasing the last payload type leaves an empty set in the table, so a later add still finds
      // the entry. Until then new sets get no capability for that media.
      entry->second->erase(static_cast<PayloadType>(payloadType));
    }
  }
}

// A people media without capabilities still gets an entry with its direction and no payloads, so
// the list holds three to six entries.
std::vector<MediaProfile> CapabilityManager::makeMediaListFromCaps(const CapsSet& caps, const MuteMap& muteMap) const {
  const char* const fn = "Gandar::CapabilityManager::makeMediaListFromCaps";
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogInfo);
  const auto profileOf = [&muteMap](MediaType type) {
    MediaProfile profile(type);
    profile.mediaAttr = CapHelper::mediaAttrFromMuteMap(type, muteMap);
    return profile;
  };
  std::vector<MediaProfile> list;

  MediaProfile audio = profileOf(PeopleAudio);
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogInfo, "%s, ===== audioAttr:%s, caps count:%d", fn,
              CapHelper::mediaAttrToText(audio.mediaAttr).c_str(), static_cast<int>(caps.getPeopleAudio().size()));
  for (const auto& cap : caps.getPeopleAudio()) buildAudioDef(cap.get(), audio);
  list.push_back(std::move(audio));

  MediaProfile video = profileOf(PeopleVideo);
  for (const auto& cap : caps.getPeopleVideo()) buildVideoDef(cap.get(), video);
  list.push_back(std::move(video));

  MediaProfile fecc = profileOf(PeopleFecc);
  buildFeccDef(caps.getPeopleFecc(), fecc);
  list.push_back(std::move(fecc));

  if (!caps.getContentAudio().empty()) {
    MediaProfile contentAudio = profileOf(ContentAudio);
    for (const auto& cap : caps.getContentAudio()) buildAudioDef(cap.get(), contentAudio);
    list.push_back(std::move(contentAudio));
  }
  if (!caps.getContentVideo().empty()) {
    MediaProfile contentVideo = profileOf(ContentVideo);
    for (const auto& cap : caps.getContentVideo()) buildVideoDef(cap.get(), contentVideo);
    list.push_back(std::move(contentVideo));
  }
  if (caps.getContentFecc()) {
    MediaProfile contentFecc = profileOf(ContentFecc);
    buildFeccDef(caps.getContentFecc(), contentFecc);
    list.push_back(std::move(contentFecc));
  }
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogInfo, "%s, media count:%d", fn, static_cast<int>(list.size()));
  return list;
}

void CapabilityManager::buildAudioDef(const AudioCap* cap, MediaProfile& profile) {
  const char* const fn = "Gandar::CapabilityManager::buildAudioDef";
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  if (!cap) {
    KZPLAT::log(capManagerLogTag, KZPLAT::kLogWarning, "%s, audio capability is NULL!", fn);
    return;
  }
  // The whole entry is replaced, so a second capability with the same payload type overwrites the
  // first. With ssrcBase 101234 and a count of 3 it lists 101234, 101235 and 101236.
  PayloadEntry entry;
  entry.payloadType = cap->payloadType;
  for (int32_t ssrc : cap->getSsrcList()) entry.ssrcList.push_back(SsrcEntry{ssrc, 0, 0});
  profile.payloads[cap->payloadType] = std::move(entry);
}

void CapabilityManager::buildVideoDef(const VideoCap* cap, MediaProfile& profile) {
  const char* const fn = "Gandar::CapabilityManager::buildVideoDef";
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  if (!cap) {
    KZPLAT::log(capManagerLogTag, KZPLAT::kLogWarning, "%s, video capability is NULL!", fn);
    return;
  }
  // Unlike in buildAudioDef, the entry is extended in place: a second SVC capability adds its base
  // as another stream. Types 109 to 111 get an entry with an empty SSRC list.
  PayloadEntry& entry = profile.payloads[cap->payloadType];
  entry.payloadType = cap->payloadType;
  if (cap->payloadType == PT_H264_SVC) {
    const auto* svc = dynamic_cast<const H264SvcVideoCap*>(cap);
    entry.ssrcList.push_back(SsrcEntry{svc ? svc->ssrcBase : 0, 0, 0});
  }
}

void CapabilityManager::buildFeccDef(const FeccCap* cap, MediaProfile& profile) {
  const char* const fn = "Gandar::CapabilityManager::buildFeccDef";
  KZPLAT::log(capManagerLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, KZPLAT::kLogDebug);
  if (!cap) {
    KZPLAT::log(capManagerLogTag, KZPLAT::kLogWarning, "%s, Fecc Cap is NULL!", fn);
    return;
  }
  // FECC gets no SSRC. The orientation is read at this moment; a media without an FECC capability
  // keeps 0.
  profile.payloads[cap->payloadType].payloadType = cap->payloadType;
  profile.orientation = ConfigManager::getOrientation();
}

}  // namespace Gandar
