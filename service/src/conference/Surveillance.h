#pragma once

// The media side of the one surveillance call: the watched cameras with
// their state, a receive slot (SSRC and view handle) per camera, the call's
// receive chains, the server's roster of the watch conference matched
// against the cameras, the stream requests for their video, the host's
// renderers, and the camera table reported to the host as JSON.
//
// Threading: created, called and deleted on "KZSRV_PROC" by the
// surveillance manager; its three event handlers run there through the
// message processor. No lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gandar/source/IUICallBack.h"
#include "service/src/conference/AVSessionManager.h"

namespace Gandar {
class ProcChainParams;
}

namespace KZME {
struct VideoRecvParam;
}

namespace KZSERVICE {

class ISurveillanceCallback;

// One watched camera.
struct SurvIpcState {
  // Camera status values.
  enum Status : int32_t {
    kRequested = 1,  // added, or re-requested after failing
    kFailed = 2,     // the watch failed, or the camera left the roster
    kWatched = 3,    // signalling reports the watch succeeded
    kReceiving = 4,  // in the roster, its stream in the receive parameters
    kViewed = 5,     // a renderer is attached
  };

  Gandar::SurvTarget target;
  int32_t status = kRequested;
  std::string displayName;
  std::string dataSourceId;
  int32_t viewHandle = 0;
  int32_t participantId = 0;
  int32_t ssrc = 0;
};

class Surveillance : public AVSessionManager {
 public:
  // SSRC of the first receive slot; slot i has kFirstSlotSsrc + i.
  static constexpr int32_t kFirstSlotSsrc = 65001;

  // Subscribes the roster and renderer events, creates AV session 0 and
  // fills the receive slot pool from "maxRecvVideo" and the host's UI
  // resources. manager and msgProcessor outlive the object; listener may be
  // null (no camera table is reported then).
  Surveillance(int32_t callIndex, ISurveillanceCallback* manager, KZMessageProcessor* msgProcessor,
               IKZServiceListener* listener);
  ~Surveillance() override;

  // The manager's requests. Each removes from the list the cameras that
  // must not go to signalling: start those already watched (unless their
  // watch failed) and those no slot is left for; stop those not watched.
  void startSurveillances(std::vector<Gandar::SurvTarget>& list);
  void stopSuvrveillances(std::vector<Gandar::SurvTarget>& list);
  // state 3: the watch succeeded; 4: it failed. Other states are ignored.
  void onIpcSurvConnectStateChanged(const Gandar::SurvTarget& target, int32_t state);
  // Signalling chain id to its record (an entry may be null): opens the
  // receive and camera-control chains the first time, updates them later.
  void onSurvMediaParamReady(const std::map<int32_t, Gandar::ProcChainParams*>& params);
  // The camera's status, or 0 when it is not watched.
  int32_t findSurvIpc(const Gandar::SurvTarget& target) const;
  size_t getSurvIpcCount() const { return _layoutMap.size(); }

  // IAVSessionCallback: the video receive chain's start and stop go to the
  // manager.
  void onProcChainStateChanged(AVSession* session, int32_t procId, bool started) override;

  // Views for the manager's diagnostics and for tests.
  const std::map<std::string, SurvIpcState>& layoutMap() const { return _layoutMap; }
  bool isMediaReady() const { return _mediaReady; }
  const std::shared_ptr<KZME::VideoRecvParam>& videoRecvParam() const { return _vrxParam; }
  // Free receive slots (SSRC, view handle), the next one first.
  const std::vector<std::pair<int32_t, int32_t>>& freeSlots() const { return _slotPool; }

 private:
  void handleUdpRoster(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  // The camera table as JSON through the listener's onSurveillanceLayoutChanged.
  void reportLayout();
  // Removes the sub-stream of the SSRC from the video receive parameters;
  // false when there was none.
  bool removeSubStream(int32_t ssrc);
  bool hasSubStream(int32_t ssrc) const;

  ISurveillanceCallback* _manager;  // not owned
  std::map<std::string, SurvIpcState> _layoutMap;
  bool _mediaReady = false;
  std::shared_ptr<KZME::VideoRecvParam> _vrxParam;
  std::vector<std::pair<int32_t, int32_t>> _slotPool;
};

}  // namespace KZSERVICE
