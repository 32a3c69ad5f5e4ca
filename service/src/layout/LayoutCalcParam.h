#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/src/capability/VideoCapability.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

class LayoutCalculator;
class LayoutElement;

// The input of a layout calculation, kept up to date by the session's
// layout manager. The pointers point into the manager, which outlives every
// calculation. "KZSRV_PROC" only.
struct LayoutCalcParam {
  // Run once by the manager's constructor with the session's largest
  // decoder capability.
  void init(const VideoCapability& capLimit);
  // Reads the settings, the codec resource manager's receive limit and the
  // engine's UI resources. The custom-layout flag is read on the first load
  // only: afterwards the manager toggles it.
  void loadSettings();
  // Forgets the per-round state (force, speaker, chairman, polling, roll
  // call, venue check, roster range).
  void resetRound();
  std::string toString() const;

  bool _settingsLoaded = false;
  LayoutCalculator* _calculator = nullptr;
  const std::vector<LayoutElement>* _currentLayout = nullptr;
  const std::map<uint32_t, LayoutElement>* _elements = nullptr;
  const std::vector<uint32_t>* _speakerHistory = nullptr;
  int32_t _sysType = 0;
  int32_t _layoutMode = 0;
  uint32_t _screenNum = 0;
  uint32_t _visableNum = 0;
  uint32_t _resourceNum = 0;
  bool _streamContentEnabled = false;
  uint32_t _ssrcBase = 0;
  uint32_t _recvBandwidth = 0;
  uint32_t _contentSenderPid = 0;
  uint32_t _participantNum = 0;
  uint32_t _forceTargetPid = 0;
  uint32_t _activeSpeakerPid = 0;
  uint64_t _activeSpeakerTime = 0;
  int32_t _callMode = 0;
  bool _ice = false;
  bool _observing = false;
  bool _audioOnly = false;
  bool _recording = false;
  bool _contentShow = false;
  bool _contentThumbnail = false;
  bool _hasVideoContent = false;
  bool _contentPipeline = false;
  bool _whiteboard = false;
  bool _chairmanMode = false;
  bool _chairmanPolling = false;
  std::string _peerUri;
  std::string _chairmanUri;
  bool _pollingMode = false;
  bool _pollingAuto = false;
  uint32_t _pollingCount = 0;
  uint32_t _pollingInterval = 0;
  bool _rollCall = false;
  uint32_t _rollCallPid = 0;
  uint32_t _lastRollCallPid = 0;
  bool _checkVenue = false;
  uint32_t _checkVenuePid = 0;
  uint32_t _lastCheckVenuePid = 0;
  bool _customLayout = false;
  CustomLayoutInfo _customLayoutInfo;
  uint32_t _rosterStart = 0;
  uint32_t _rosterCount = 0;
  uint32_t _subscribeSeq = 0;
  std::vector<std::string> _subscribed;
  VideoCapability _capLimit;
  std::vector<int32_t> _uiResources;
  bool _ignoreContent = false;
  bool _manualPolling = false;
};

}  // namespace KZSERVICE
