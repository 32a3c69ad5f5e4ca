#pragma once

#include <cstdint>
#include <string>

#include "service/src/capability/VideoCapability.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"

namespace KZSERVICE {

class ILayoutResourceManager;

// One tile of a receive layout: one participant of one AV session, what the
// layout wants from it and what it receives. A plain value, copied freely;
// "KZSRV_PROC" only.
//
// A tile that wants video is requesting until the UI reports a sink for its
// participant, then received; a release of that sink makes it requesting
// again.
class LayoutElement {
 public:
  explicit LayoutElement(ILayoutResourceManager* resourceManager = nullptr) : _resourceManager(resourceManager) {}

  void initFromParticipant(const ParticipantInfo& participant);
  // A new call URI behind the tile starts it over (idle, no stream, SSRC or
  // UI resource, table kinds 200); the roster flags are always refreshed.
  void updateFromParticipant(const ParticipantInfo& participant);
  // Identity and roster flags only; stream, state, SSRC and kinds stay.
  void updateFromRosterEntry(const RosterElement& roster);
  // True when the request changed what the tile receives or reports. A
  // request for another participant is declined (false).
  bool onVideoSinkRequested(const std::string& sourceId, uint32_t pid, uint32_t width, uint32_t height,
                            uint32_t sinkWidth, uint32_t sinkHeight);
  // True when the tile's received stream went (back to requesting).
  bool onVideoSinkReleased(const std::string& sourceId);
  void setSinkSize(uint32_t pid, uint32_t sinkWidth, uint32_t sinkHeight);
  // The calculators' request for the tile; see the state table.
  void setExpected(const VideoCapability& cap);
  void clearStream();
  // Keeps the previous resource when none is free.
  void allocateUIResource();
  bool hasExpectedResolution() const;
  bool hasValidExpectation() const;
  bool isRequesting() const;
  const char* stateText() const { return layoutStateToString(_state); }

  int32_t _rosterSerial = 0;
  uint32_t _ssrc = 0;
  uint32_t _orientation = 0;
  uint32_t _pid = 0;
  uint32_t _rosterIndex = 0;
  uint32_t _width = 0;
  uint32_t _height = 0;
  uint32_t _sinkWidth = 0;
  uint32_t _sinkHeight = 0;
  int32_t _deviceType = 0;
  std::string _id;
  std::string _name;
  std::string _alias;
  std::string _sourceId;
  int32_t _uiResource = 0;
  bool _chairman = false;
  bool _telephone = false;
  bool _observer = false;
  bool _audioOnlyParticipant = false;
  bool _audioMuted = false;
  bool _videoMuted = false;
  bool _activeSpeaker = false;
  bool _forceFullScreen = false;
  bool _pollingPreferred = false;
  int32_t _state = kLayoutStateIdle;
  int32_t _reportedState = kLayoutStateIdle;
  int32_t _muteReason = 0;
  int32_t _maxTableKind = 100;
  int32_t _minTableKind = 200;
  VideoCapability _expected;
  std::string _exDeviceId;
  ILayoutResourceManager* _resourceManager;

 private:
  void setIdentity(int32_t deviceType, const std::string& id, const std::string& name, const std::string& alias);
  void takeStream(const std::string& sourceId, uint32_t width, uint32_t height, uint32_t sinkWidth,
                  uint32_t sinkHeight);
  void logVsr(int level, const char* suffix, const std::string& sourceId, uint32_t width, uint32_t height,
              uint32_t pid) const;
};

}  // namespace KZSERVICE
