#pragma once

// The roster of one call as the pre-layout front sees it: per-session roster
// elements and the call-wide summary (reported when it changes), the
// active-speaker history, and the order in which participants are offered
// for display. The order keeps a participant's previous position while it
// stays in its category and that position lies in the category's block.
//
// Every operation runs on "KZSRV_PROC"; the object is created and destroyed
// there with its owner.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/prelayout/ActiveSpeakerHistoryManager.h"
#include "service/src/prelayout/RosterKey.h"
#include "service/src/prelayout/RosterSummary.h"

namespace KZSERVICE {

// The AV session manager's endpoint-map state of one session. Copied whole.
struct SessionEPMapState {
  bool incomplete = false;  // the entries received differ from the reported total
  int32_t total = 0;        // the server's endpoint total, own endpoint included
  ParticipantInfo self;     // the own endpoint as the server lists it; pid 0 until known
};

// Implemented by the roster manager's owner; called synchronously from
// inside the operation that changed the summary, which the receiver may
// query again. Not deleted through this interface.
class IRosterManagerCallback {
 public:
  virtual void onRosterInfoChanged(const RosterSummary& summary) = 0;

 protected:
  ~IRosterManagerCallback() = default;
};

class RosterManager {
 public:
  // Session id -> the session's participant id -> endpoint.
  using EndpointMaps = std::map<int32_t, ParticipantMap>;
  using EndpointStates = std::map<int32_t, SessionEPMapState>;
  // Session id -> the call URIs pinned to views.
  using ForcedCallUris = std::map<int32_t, std::vector<std::string>>;

  // The queue (for the history's timer) and the callback are not owned and
  // outlive the manager.
  RosterManager(KZPLAT::WorkQueue* workQueue, IRosterManagerCallback* callback);
  RosterManager(const RosterManager&) = delete;
  RosterManager& operator=(const RosterManager&) = delete;

  void updateSessions(const std::map<int32_t, SessionMuteState>& sessions);
  int32_t getSessionType(int32_t sessionId) const;
  void reloadSettings();
  void onParticipantsChanged(const EndpointMaps& endpoints, const EndpointStates& states, uint32_t sequence);
  void onActiveSpeakerChanged(int32_t sessionId, uint32_t pid);

  // The participants in display order: content senders first, then the
  // people sessions' categories through the position cache.
  void getSortedRosterKeys(const ForcedCallUris& forced, std::vector<RosterKey>& sorted);
  // The listed call URIs' participants go to listed (roster order, no cache).
  void getSortedRosterKeys(const std::vector<std::string>& callUris, const ForcedCallUris& forced,
                           std::vector<RosterKey>& listed, std::vector<RosterKey>& sorted);
  // The window [start, start + length) of roster indices goes to page
  // (length keys per people session, default keys for missing indices).
  void getSortedRosterKeys(uint32_t start, uint32_t length, const ForcedCallUris& forced,
                           std::vector<RosterKey>& page, std::vector<RosterKey>& sorted);

  bool checkRosterExist(const std::map<int32_t, std::vector<std::string>>& callUris) const;
  bool checkRosterRangeExist(uint32_t start, uint32_t end) const;
  bool getContentSender(RosterKey& key) const;
  void getContentSenders(std::vector<RosterKey>& keys) const;
  std::string getCallUriByPid(int32_t pid) const;
  bool getPidByCallUri(const std::string& callUri, uint32_t& pid) const;
  bool hasCallUri(const std::string& callUri) const;
  int32_t getPeopleCount() const;
  uint32_t getRosterCount() const;
  bool getParticipant(int32_t sessionId, uint32_t pid, RosterElement& element) const;
  bool isLatestActiveSpeaker(const RosterKey& key) const;
  bool isLatestActiveSpeaker(int32_t sessionId, uint32_t pid) const;

  const RosterSummary& rosterSummary() const { return _rosterSummary; }

 private:
  // What tells the forms apart: form B's listed call URIs, form C's window.
  struct OrderForm;
  void sortRosterKeys(const OrderForm& form, const ForcedCallUris& forced, std::vector<RosterKey>* extra,
                      std::vector<RosterKey>& sorted);
  // Builds the order of the content senders and the eight categories and
  // replaces the cache with it.
  void buildOrder(std::vector<RosterKey> (&lists)[RosterCategories::kCount + 1], std::vector<RosterKey>& sorted);
  // The nine previous input lists in ordering order.
  std::vector<RosterKey>* lastKeys(size_t index);

  IRosterManagerCallback* _callback;
  RosterSummary _rosterSummary;
  std::map<int32_t, SessionMuteState> _sessionParamMap;
  ActiveSpeakerHistoryManager _activeSpeakerHistory;
  // The previous ordering's inputs: content senders, then categories 1 to 8.
  std::vector<RosterKey> _lastContentKeys;
  std::vector<RosterKey> _lastPinnedKeys;
  std::vector<RosterKey> _lastForcedKeys;
  std::vector<RosterKey> _lastSpeakerKeys;
  std::vector<RosterKey> _lastDeviceTypeKeys;
  std::vector<RosterKey> _lastUnmutedKeys;
  std::vector<RosterKey> _lastAudioMutedKeys;
  std::vector<RosterKey> _lastVideoMutedKeys;
  std::vector<RosterKey> _lastAllMutedKeys;
  // The previous ordering: position -> key.
  std::map<int32_t, RosterKey> _lastOrder;
};

}  // namespace KZSERVICE
