#pragma once

// What the four layout runners of the pre-layout manager share: their
// collaborators, the roster requests they hand to the manager, and the
// turning of view requests and roster keys into the "1+N" custom layout
// that drives the extended layout manager.
//
// Runners are members of the pre-layout manager; every operation and every
// runner timer runs on its queue ("KZSRV_PROC"), where runners are created
// and destroyed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/prelayout/RosterKey.h"

namespace KZSERVICE {

class LayoutManagerEx;
class RosterManager;

// Session id -> call URIs (pinned to views, or to subscribe).
using SessionCallUriMap = std::map<int32_t, std::vector<std::string>>;

// Implemented by the pre-layout manager; called synchronously from inside
// the runners' operations and timers on "KZSRV_PROC". Not deleted through
// this interface.
class IPreLayoutRunnerCallback {
 public:
  // A roster window, and the call URIs of each session to subscribe.
  virtual void onRosterRequested(int32_t startIndex, int32_t length,
                                 const SessionCallUriMap& sessionCalluriArrayMap) = 0;
  virtual void onRosterRequested(int32_t startIndex, int32_t length) = 0;
  virtual void onRosterSubscribed(const SessionCallUriMap& sessionCalluriArrayMap) = 0;
  // The session's type (0 people, 1 content); 0 for an unknown session.
  virtual int32_t getSessionType(int32_t sessionId) = 0;

 protected:
  ~IPreLayoutRunnerCallback() = default;
};

class PreLayoutRunnerBase {
 public:
  // Nothing is owned; every collaborator outlives the runner, and none is
  // used before the runner's first operation.
  PreLayoutRunnerBase(KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager, LayoutManagerEx* layoutManagerEx,
                      IPreLayoutRunnerCallback* callback);
  PreLayoutRunnerBase(const PreLayoutRunnerBase&) = delete;
  PreLayoutRunnerBase& operator=(const PreLayoutRunnerBase&) = delete;

  // The views' pinned call URIs by session; views without one are skipped.
  static void buildForcedCallUriMap(const std::vector<UICommonReqElement>& reqList, SessionCallUriMap& map);
  // One custom-layout view: the request's presets with the key's participant.
  static void makeEntry(const UIViewBasicInfo& view, const RosterKey& key, CustomLayoutEntry& entry);
  // The i-th view gets the i-th key; views beyond the keys get nothing.
  static void buildEntriesFromKeys(const std::vector<UIViewBasicInfo>& views, const std::vector<RosterKey>& keys,
                                   std::vector<CustomLayoutEntry>& entries);
  // Pinned views take their call URI's key in their session, free views the
  // next key of a session with their session id's parity; views left
  // without a participant are dropped.
  static void buildEntriesByReqList(const std::vector<UICommonReqElement>& reqList, const std::vector<RosterKey>& keys,
                                    std::vector<CustomLayoutEntry>& entries);

 protected:
  ~PreLayoutRunnerBase() = default;

  void requestRosterRange(int64_t startIndex, int64_t length);
  void requestRosterRangeAndSubscribe(int64_t startIndex, int64_t length, const SessionCallUriMap& forced);
  void subscribeCallUris(const SessionCallUriMap& forced);
  void applyCustomLayout(std::vector<CustomLayoutEntry> entries);

  // A repeating timer of this runner, replacing the one in `timer`.
  template <class T, class Fn>
  void startTimer(KZPLAT::WorkQueue::TimerId& timer, const char* taskName, uint32_t periodMs, T* owner, Fn member) {
    cancelTimer(timer);
    timer = _workQueue->postTimer(taskName, periodMs, true, owner, member);
  }
  void cancelTimer(KZPLAT::WorkQueue::TimerId& timer);

  IPreLayoutRunnerCallback* _callback;
  LayoutManagerEx* _layoutManagerEx;
  RosterManager* _rosterManager;
  KZPLAT::WorkQueue* _workQueue;
  UILayoutReq _req;  // the last request this runner accepted
};

}  // namespace KZSERVICE
