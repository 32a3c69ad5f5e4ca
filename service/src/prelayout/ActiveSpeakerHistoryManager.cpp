/*
 * Keeps the recent speakers in a linked list, newest at the front, beside a map of the time each
 * participant id last spoke. A new speaker goes to the front and the tail is cut to the size
 * limit; roster changes and a repeating timer take out further entries. Whatever changes the two
 * containers holds the mutex, and an entry dropped from the list takes its time with it.
 */
#include "service/src/prelayout/ActiveSpeakerHistoryManager.h"

#include <algorithm>

#include "kzplat/src/Clock.h"

namespace KZSERVICE {

ActiveSpeakerHistoryManager::ActiveSpeakerHistoryManager(KZPLAT::WorkQueue* workQueue) : _workQueue(workQueue) {
  _timerId = KZPLAT_POST_TIMER(*_workQueue, kTimerIntervalMs, true, this, &ActiveSpeakerHistoryManager::handleTimer);
}

ActiveSpeakerHistoryManager::~ActiveSpeakerHistoryManager() {
  if (_timerId != nullptr) {
    _workQueue->cancelTimer(_timerId);
    _timerId = nullptr;
  }
  _workQueue->removeTasksOf(this);
}

void ActiveSpeakerHistoryManager::addActiveSpeaker(const RosterKey& key) {
  KZPLAT::AutoLock lock(&_mutex);
  // Compares session and participant id, not the whole key, so a speaker whose call URI has
  // changed replaces the old entry instead of adding a second one.
  auto same = std::find_if(_history.begin(), _history.end(), [&key](const RosterKey& entry) {
    return entry.sessionId == key.sessionId && entry.pid == key.pid;
  });
  if (same != _history.end()) _history.erase(same);
  _history.push_front(key);
  _speakTimes[key.pid] = KZPLAT::currentTimeMs();
  trimLocked();
}

std::vector<RosterKey> ActiveSpeakerHistoryManager::getRecentSpeakers() {
  KZPLAT::AutoLock lock(&_mutex);
  std::vector<RosterKey> recent;
  for (const RosterKey& key : _history) {
    // This bound is separate from _maxSize: with a limit of 10 and eight entries, three are still
    // returned.
    if (recent.size() == kRecentSpeakerCount) break;
    recent.push_back(key);
  }
  return recent;
}

void ActiveSpeakerHistoryManager::onRosterInfoChanged(const RosterSummary& summary) {
  KZPLAT::AutoLock lock(&_mutex);
  for (auto it = _history.begin(); it != _history.end();) {
    if (summary.hasCallUri(it->callUri)) {
      ++it;
    } else {
      _speakTimes.erase(it->pid);
      it = _history.erase(it);
    }
  }
}

void ActiveSpeakerHistoryManager::setMaxSize(uint32_t maxSize) {
  KZPLAT::AutoLock lock(&_mutex);
  _maxSize = maxSize;
  trimLocked();
}

void ActiveSpeakerHistoryManager::trimLocked() {
  // With a limit of 3 a fourth speaker pushes out the oldest; a limit of 0 empties the list.
  while (_history.size() > _maxSize) {
    _speakTimes.erase(_history.back().pid);
    _history.pop_back();
  }
}

void ActiveSpeakerHistoryManager::handleTimer() {
  KZPLAT::AutoLock lock(&_mutex);
  if (_history.size() <= 1) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  for (auto it = _history.begin(); it != _history.end() && _history.size() > 1;) {
    auto time = _speakTimes.find(it->pid);
    if (time != _speakTimes.end() && now - time->second > kSilentAgeMs) {
      _speakTimes.erase(time);
      it = _history.erase(it);
    } else {
      ++it;
    }
  }
}

bool ActiveSpeakerHistoryManager::isLatestActiveSpeaker(const RosterKey& key) const {
  return !_history.empty() && _history.front() == key;
}

bool ActiveSpeakerHistoryManager::isLatestActiveSpeaker(int32_t sessionId, uint32_t pid) const {
  return !_history.empty() && _history.front().sessionId == sessionId && _history.front().pid == pid;
}

}  // namespace KZSERVICE
