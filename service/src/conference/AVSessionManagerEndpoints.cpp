// What the conference server tells the call over the media path (conference
// parameters, endpoint maps), the once-a-second change-MCU check that asks
// for another media server or for TCP when no packets arrive, and the small
// conference-level requests through the main session's control chain.
#include <algorithm>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzudp/include/DBARecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/NetworkIndicator.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

// Applies what the conference server reports to the state of the call and sends small requests
// back through a session. An accepted endpoint map refreshes the participant lists, bitrate limits
// and hold state, and also turns on the packet comparison in the silence timer. That timer counts
// checks without new packets and first requests another media server, then a switch to TCP, each
// only if its setting permits. Messages for a different conference id are dropped, and most
// requests just log a warning when the session they need is absent.
constexpr char epLogTag[] = "KZSRV";
constexpr int32_t changeMcuAtSilentChecks = 5;
constexpr int32_t changeTcpAtSilentChecks = 10;
constexpr int32_t maxChangeMcuRequests = 3;
// Participants beyond the third don't raise the receive bitrate that updateEPMap sets.
constexpr int32_t participantBitrateCap = 3;

// Only an explicit "false" lets the check act.
bool settingIsFalseText(const char* key) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  return settings.hasKey(key) && settings.getString(key) == "false";
}

}  // namespace

// Reads the parameter from the event and drops it if it is unreadable or meant for another call.
// The old transport passes each type on to _dbaHandler; the new one uses type 0 only.
void AVSessionManager::handleConfParam(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: handle ConfParam", _callIndex);
  UdpConfParamReceivedParam param;
  if (!event.args.getParam(kMsgUdpConfParamReceived, &param)) {
    KZPLAT::log(epLogTag, KZPLAT::kLogError, "get %s param failed", kMsgUdpConfParamReceived);
    return;
  }
  if (param.confId != _callIndex) {
    KZPLAT::log(epLogTag, KZPLAT::kLogError, "AVSessionManager_%d: invalid ConfParam confId:%d", _callIndex,
                param.confId);
    return;
  }
  if (_enableNewRtp) {
    // The emptiness test protects begin(). value2 is reduced to a flag for the first session: 0
    // gives 0 and 500 gives 1.
    if (param.type == 0 && !_avSessions.empty()) {
      KZME::DBAParam record;
      record.set(KZME::DBAParam::kRemoteCapPresent, (static_cast<uint32_t>(param.value2) << 10) != 0 ? 1 : 0);
      _avSessions.begin()->second->setDBAParam(record);
    }
    return;
  }
  _dbaHandler.onRecvParam(param.type, param.value1, param.value2);
}

// Returns false, with nothing changed, when the map belongs to another conference. Otherwise it
// returns true, even if no session exists yet for the map.
bool AVSessionManager::updateEPMap(const UdpRosterParam& map) {
  if (map.confId != _callIndex) {
    KZPLAT::log(epLogTag, KZPLAT::kLogError, "AVSessionManager_%d: invalid udp EPMap, confId=%u)", _callIndex,
                static_cast<unsigned>(map.confId));
    return false;
  }
  _epMap = map;
  // From here on handleChangeMcuTimer compares packet counts; until then each of its counted runs
  // is a silent one.
  _packetCheckEnabled = true;
  // Starts from the current state, so hold changes only if the conversion writes a different
  // value.
  bool newHold = _isOnHold;
  EndpointMapState& state = _epStates[map.sessionId];
  state = EndpointMapState();
  ParticipantMap& participants = _partMap[map.sessionId];
  // The map is a full replacement: without the clear, participants who have left would stay
  // listed.
  participants.clear();
  KZServiceTypeConverter::convertEndpointMap(_localUri, map.entries, &participants, &_participantTable, &newHold,
                                             &state.self);

  // Without a session the participant list is still stored, and only the handover to the session
  // and the bandwidth manager is skipped.
  AVSession* session = findAVSession(map.sessionId);
  if (session) {
    SelfParticipantInfo self;
    self.flag = state.countChanged ? 1 : 0;
    self.value = static_cast<int32_t>(state.total);
    self.eInfo = state.self;
    session->updateParticipants(participants, self);
    _bandwidthManager.updateAudioEPMap(map.sessionId, participants);
  } else {
    KZPLAT::log(epLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: update EPMap, no active AVS for session %d",
                _callIndex, map.sessionId);
  }

  // Bitrate, network indicator and hold state follow maps of type 0 only; other maps update just
  // the lists and their session.
  if (map.sType == 0) {
    if (session) {
      if (_enableNewRtp) {
        // Two participants give 2 * 30400 + 8000 = 68800; three or more give 99200, and none gives
        // 8000.
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(participants.size()), participantBitrateCap);
        KZME::DBAParam record;
        record.set(KZME::DBAParam::kRecvParticipantBitrate, n * 30400 + 8000);
        session->setDBAParam(record);
      } else {
        _dbaHandler.onParticipantNumChanged(static_cast<uint32_t>(participants.size()));
      }
    }
    if (_networkIndicator) {
      // Passes one less than the number of entries. The empty case is handled apart because 0 - 1
      // would wrap around in the unsigned size.
      _networkIndicator->setParticipants(map.entries.empty() ? 0 : static_cast<uint32_t>(map.entries.size() - 1));
    }
    if (newHold != _isOnHold) {
      KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: onhold state %d -> %d", _callIndex,
                  _isOnHold ? 1 : 0, newHold ? 1 : 0);
      // Stored before the listener is called, so code that runs from the callback already sees the
      // new state.
      _isOnHold = newHold;
      if (_networkIndicator) _networkIndicator->setOnholdModel(newHold ? 1 : 0);
      if (_listener) _listener->onEPMapUpdated(_callIndex, newHold ? 1 : 0);
      if (AVSession* main = mainSessionOr("AVSessionManager_%d: hold state not given to the monitor, no AVS(P)")) {
        main->setMonitorOnHold(newHold);
      }
    }
  }
  state.countChanged = map.entries.size() != map.total;
  state.total = map.total;
  return true;
}

// Records each change of remote address. The first one is only stored, a repeat of the latest is
// ignored, and a different one also resets the remote cap. Going from A to B and back to A
// therefore leaves three entries and causes two resets.
void AVSessionManager::addAtxAddress(const std::string& remoteIp) {
  if (_atxAddressHistory.empty()) {
    _atxAddressHistory.push_back(remoteIp);
  } else if (_atxAddressHistory.back() != remoteIp) {
    _dbaHandler.resetRemoteCap();
    _atxAddressHistory.push_back(remoteIp);
  }
}

// One run of the silence check. While the call is inactive or on hold the run ends early and the
// silent count keeps its value.
void AVSessionManager::handleChangeMcuTimer() {
  if (_isInactive || _isOnHold) {
    KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager _isInactive =%d", _isInactive ? 1 : 0);
    return;
  }
  // Only a changed, non-zero packet count ends the silence. A count that drops to 0 is remembered
  // but still counted as silent.
  if (_packetCheckEnabled && _curTPkt != _lastPkt) {
    _lastPkt = _curTPkt;
    if (_curTPkt != 0) {
      _noStreamNum = 0;
      return;
    }
  }
  ++_noStreamNum;
  KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager _curTPkt=%llu  _lastPkt=%llu NoStreamNum=%d",
              static_cast<unsigned long long>(_curTPkt), static_cast<unsigned long long>(_lastPkt), _noStreamNum);
  // Testing for equality makes this fire once per silent stretch; packets must arrive and reset
  // the count before it can fire again.
  if (_noStreamNum == changeMcuAtSilentChecks) {
    KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager try change mcu");
    if (settingIsFalseText(SettingsKey::disableChangeMcu)) {
      for (auto& entry : _avSessions) {
        if (entry.second->getSessionType() == 0) entry.second->requestChangeMcu();
      }
      // Counts rounds, not sessions. The third round cancels the timer at the fifth silent check,
      // so that stretch doesn't reach the TCP step at the tenth.
      if (++_changeMcuCount >= maxChangeMcuRequests) {
        KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager stop check as too many chagne");
        // Cancelled from inside its own run: the queue drops the repetition.
        cancelChangeMcuTimer();
      }
    }
  }
  // Reached after five more silent checks. A permitted switch ends the timer, otherwise it goes on
  // counting.
  if (_noStreamNum == changeTcpAtSilentChecks) {
    KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager try change tcp");
    if (settingIsFalseText(SettingsKey::disableChangeTcp)) {
      for (auto& entry : _avSessions) {
        if (entry.second->getSessionType() == 0) entry.second->switchToTcp();
      }
      KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "AVSessionManager stop check");
      cancelChangeMcuTimer();
    }
  }
}

// Both the named session and the main session must exist: the first is only checked, and the
// second carries the request.
void AVSessionManager::switchMajorAVSession(int32_t sid, bool announce) {
  if (!findAVSession(sid)) {
    KZPLAT::log(epLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: switchMajorAVSession avsession not exist for %d",
                _callIndex, sid);
    return;
  }
  AVSession* main = mainSessionOr("AVSessionManager_%d: switchMajorAVSession skipped, no active AVS(P)");
  if (!main) return;
  main->sendUdpConfParam(5, sid, 0);
  if (!announce) return;
  // For session 2 the message reads {"partis":[{"u":local URI,"attrs":[{"k":"ag","v":"2"}]}]},
  // apart from key order.
  KZPLAT::GenericMap attr;
  attr.setString("k", "ag");
  attr.setString("v", std::to_string(sid));
  KZPLAT::GenericMap parti;
  parti.setString("u", _localUri);
  parti.setObjectArray("attrs", {attr});
  KZPLAT::GenericMap message;
  message.setObjectArray("partis", {parti});
  main->sendBroadcastMsg(1, KZPLAT::genericMapToJson(message));
}

void AVSessionManager::subscribeInOutReminder(bool on) {
  // A repeated value returns here, so the server is told only about changes.
  if (on == _inOutReminder) return;
  _inOutReminder = on;
  if (AVSession* main = mainSessionOr("AVSessionManager_%d: in/out reminder not sent, no active AVS(P)")) {
    main->sendUdpConfParam(6, on ? 1 : 0, 0);
  }
}

void AVSessionManager::setCallMode(int32_t mode) {
  if (_networkIndicator) _networkIndicator->setCallMode(mode);
}

// An unknown session id gives false, the same answer as a closed chain.
bool AVSessionManager::isProcChainOpen(int32_t sid, int32_t procId) {
  AVSession* session = findAVSession(sid);
  return session && session->isProcChainOpen(procId);
}

// Goes through the major session, not the main one that the requests above use.
void AVSessionManager::forwardEventReport(const std::vector<KZPLAT::EventSummary>& entries) {
  if (AVSession* major = getMajorAVSession()) {
    major->forwardEventReport(entries);
  } else {
    KZPLAT::log(epLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: event report not forwarded, no active AVS",
                _callIndex);
  }
}

void AVSessionManager::onLayoutResultChanged(const UILayoutResult& result) {
  // Without a listener the freeze tracking isn't updated either. With one, it gets the new layout
  // before the listener is told.
  if (!_listener) return;
  _videoFreeze.updateLayout(result);
  _listener->onLayoutResultChanged(result);
  KZPLAT::log(epLogTag, KZPLAT::kLogInfo, "layout result changed:\n%s", toString(result).c_str());
}

}  // namespace KZSERVICE
