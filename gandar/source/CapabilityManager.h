#pragma once

#include <string>
#include <vector>

#include "gandar/source/CapHelper.h"
#include "gandar/source/CapsSet.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

// The holder of the supported payload tables. The controller owns the one
// instance: its construction fills the two process-wide tables and its
// destruction empties them. Its own set part stays empty.
// Threading: the signalling host queue only (nothing here is locked).
class CapabilityManager : public CapsSet, public KZPLAT::NoCopy {
 public:
  // The controller's configuration text (may be null) is not read.
  explicit CapabilityManager(const char* configText);
  ~CapabilityManager();

  void initSupportedCaps();
  // A fresh set from the full table (conference calls) or the basic table
  // (surveillance calls), with its SSRC bases drawn.
  CapsSet getFullLocalCaps() const;
  CapsSet getBasicLocalCaps() const;
  // Adds or removes a codec's payload type in the full table; an empty name
  // with `content` stands for the three content codecs. Stops at the first
  // name that fails, keeping the changes made before it. The people FECC set
  // is shared with the basic table, so an FECC change reaches both.
  void updateLocalCaps(const std::string& codecName, bool add, bool content);
  // The media descriptions of a set: people audio, video and FECC always,
  // then the content media the set holds.
  std::vector<MediaProfile> makeMediaListFromCaps(const CapsSet& caps, const MuteMap& muteMap) const;

  static void buildAudioDef(const AudioCap* cap, MediaProfile& profile);
  static void buildVideoDef(const VideoCap* cap, MediaProfile& profile);
  static void buildFeccDef(const FeccCap* cap, MediaProfile& profile);

  static const SupportedCapsTable& getFullSupportedCaps();
  static const SupportedCapsTable& getBasicSupportedCaps();
  // Whether the full table offers the content media; on from load time.
  static bool isContentCapsEnabled();
};

}  // namespace Gandar
