#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/prelayout/RosterKey.h"
#include "service/src/prelayout/RosterSummary.h"

namespace KZSERVICE {

// The participants who spoke most recently, newest first, at most one entry
// per (session, participant). Speakers silent for three minutes age out on a
// 30 s timer, but the newest entry always stays.
//
// Created and destroyed on "KZSRV_PROC"; every operation and the timer run
// there. The lock orders the timer task against the other operations.
class ActiveSpeakerHistoryManager {
 public:
  static constexpr uint32_t kTimerIntervalMs = 30000;
  static constexpr uint64_t kSilentAgeMs = 180000;
  static constexpr uint32_t kInitialMaxSize = 3;
  static constexpr size_t kRecentSpeakerCount = 3;

  // The queue is the owner's and outlives this object.
  explicit ActiveSpeakerHistoryManager(KZPLAT::WorkQueue* workQueue);
  // Cancels the timer (and drops any of its runs still queued) first.
  ~ActiveSpeakerHistoryManager();
  ActiveSpeakerHistoryManager(const ActiveSpeakerHistoryManager&) = delete;
  ActiveSpeakerHistoryManager& operator=(const ActiveSpeakerHistoryManager&) = delete;

  // Moves the key to the front, renews its time, then trims.
  void addActiveSpeaker(const RosterKey& key);
  // The newest three entries (fewer when the history is shorter).
  std::vector<RosterKey> getRecentSpeakers();
  // Forgets every entry whose call URI no session of the summary holds.
  void onRosterInfoChanged(const RosterSummary& summary);
  void setMaxSize(uint32_t maxSize);
  void handleTimer();
  // The newest entry equals the key (same session and call URI).
  bool isLatestActiveSpeaker(const RosterKey& key) const;
  bool isLatestActiveSpeaker(int32_t sessionId, uint32_t pid) const;

 private:
  // Under the lock.
  void trimLocked();

  KZPLAT::WorkQueue* _workQueue;
  std::list<RosterKey> _history;
  // By participant id alone: entries of two sessions with one id share it.
  std::map<uint32_t, uint64_t> _speakTimes;
  uint32_t _maxSize = kInitialMaxSize;
  KZPLAT::WorkQueue::TimerId _timerId = nullptr;
  mutable KZPLAT::Mutex _mutex;
};

}  // namespace KZSERVICE
