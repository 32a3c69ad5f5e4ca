#pragma once

// The roster the host is shown, built from the conference's per-session
// endpoint maps: a plain form (all people sessions in one element map, all
// content sessions in another) and an extended form (one element map per
// session). Each form is reported through the callback when it changed and
// the host wants rosters.
//
// Everything runs on "KZSRV_PROC"; the callback is called synchronously
// from inside the operations.

#include <cstdint>
#include <map>

#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"

namespace KZSERVICE {

// The conference's summary of one session's roster, handed on with every
// roster update. Copied whole.
struct SessionRosterSummary {
  bool hasValidNum = false;  // participantNum holds the server's number
  int32_t participantNum = 0;
  bool hasSelfPid = false;  // selfPid holds the own participant id
  uint32_t selfPid = 0;
  // Content session only: the content stopped; the content stopped unless
  // a participant forces it.
  bool contentStopped = false;
  bool contentStoppedUnlessForced = false;
};

// Session id -> the session's endpoint map.
using SessionParticipants = std::map<int32_t, ParticipantMap>;
// Session id -> the session's roster summary.
using SessionRosterSummaries = std::map<int32_t, SessionRosterSummary>;

// Implemented by the generator's owner; called on "KZSRV_PROC" from inside
// the generator's operations. Not deleted through this interface.
class RosterGeneratorCallback {
 public:
  virtual void onRosterChanged(const RosterInfo& info) = 0;
  virtual void onRosterExChanged(const RosterInfoEx& info) = 0;
  // While the host takes no rosters ("uiNeedRoster" false): the plain
  // form's participant count changed, so a host that shows only the count
  // stays right without asking for the roster.
  virtual void onRosterNotice(int32_t participantsNum) = 0;
  // 0 people, 1 content; 0 for a session the owner does not know.
  virtual int getSessionType(int sessionId) = 0;

 protected:
  ~RosterGeneratorCallback() = default;
};

class RosterGenerator {
 public:
  // The callback is not owned and must outlive the generator.
  RosterGenerator(int32_t confId, RosterGeneratorCallback* callback);
  ~RosterGenerator();
  RosterGenerator(const RosterGenerator&) = delete;
  RosterGenerator& operator=(const RosterGenerator&) = delete;

  void onParticipantsChanged(const SessionParticipants& participants, const SessionRosterSummaries& summaries,
                             uint32_t sequence);
  void onParticipantsChangedEx(const SessionParticipants& participants, const SessionRosterSummaries& summaries,
                               uint32_t sequence);
  void onActiveSpeakerChanged(uint32_t pid);
  void onCallModeChanged(int32_t mode);
  void onMajorSessionChanged(uint32_t pid, int32_t majorSessionId);
  // The first participant (sessions ascending, then ids ascending) of the
  // extended form whose call URI is uri; 0 when none.
  uint32_t findParticipantByCallUrl(const std::string& uri) const;
  // Reports the plain form at once, changed or not, once a roster and a
  // call mode have arrived.
  void requestRoster();
  void subscribeRoster();
  void update(bool needRoster);
  // Empties both forms and reports them a last time.
  void willDestoried();

  const RosterInfo& info() const { return _info; }
  const RosterInfoEx& infoEx() const { return _infoEx; }

 private:
  void updateActiveSpeaker();
  void updateActiveSpeakerEx();
  void notifyRosterChanged();
  void notifyRosterExChanged();
  template <class Info>
  void notifyChanged(bool& changed, const char* format, const Info& info,
                     void (RosterGeneratorCallback::*report)(const Info&));

  bool _needRoster;
  bool _initialized = false;
  bool _callModeKnown = false;
  bool _infoChanged = false;
  bool _infoExChanged = false;
  uint32_t _activeSpeakerPid = 0;
  // The count last given in a roster notice; -1 before the first.
  int32_t _noticedParticipantsNum = -1;
  RosterInfo _info;
  RosterInfoEx _infoEx;
  RosterGeneratorCallback* _callback;
};

// The participants of a session that a layout can show: not hidden, not a
// recorder, and not excluded as fully muted (a desktop endpoint, type 5, is
// never excluded for audio 3 with video 3). The hold flag is not looked at.
int32_t countLaidOutParticipants(const ParticipantMap& participants);

// The host's participant count from the roster summary's number (valid or
// not) and the laid-out count: the number itself for a dispatcher client,
// else the number without the own endpoint; never below 0; 0 falls back to
// the laid-out count.
int32_t participantsNumFrom(bool hasValidNum, int32_t number, int32_t laidOutCount);

}  // namespace KZSERVICE
