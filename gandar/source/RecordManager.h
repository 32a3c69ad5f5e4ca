#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanCall;
class GanMsg;
struct GanStkCallTimer;

// One recording of a conference, this side's or another party's, under the
// far party's URI. States: 0 idle, 1 starting, 2 started, 3 stopping.
//
// Threading: the signalling host queue only; owned by its manager.
class Recording : public KZPLAT::NoCopy {
 public:
  // `call` (not owned) owns the manager that owns the recording.
  Recording(GanCall* call, const std::string& remoteUri, bool isRecorded, bool isTransfer);
  // Cancels the consent timer when it is still armed.
  ~Recording();

  // A record message about this recording (sent or received); false only
  // without a message or for a method other than OFFER, ANSWER and NOTIFY.
  bool handleMsg(GanMsg* msg);
  // A stack event about a record message; whether a row was taken.
  bool handleEvent(int32_t event, GanMsg* msg);
  // The conference layer's consent (recorded side): answers the pending
  // offer or notifies the far end. May delete this object through the
  // message it sends: nothing may touch it afterwards.
  void recordCheckResult(const std::string& reason);
  // One step of the table with the four keys.
  bool stateMachine(int32_t direction, int32_t method, int32_t subType, int32_t resultClass);

  int32_t getState() const { return fsm.getState(); }
  const std::string& getRemoteUri() const { return remoteUri; }
  bool getIsTransfer() const { return isTransfer; }
  bool hasPendingTimer() const { return pendingTimer != nullptr; }

 protected:
  void reportState(const std::string& status);
  void cancelPendingTimer();

  GanCall* call;
  StateMachine fsm;
  std::string remoteUri;
  // The answer timer of an offer received on the recorded side; the stack
  // owns the record, so it is cleared as soon as the timer fires.
  GanStkCallTimer* pendingTimer = nullptr;
  bool isRecorded;
  bool isTransfer;
};

// The recordings of one conference call: those this side started and those
// of this side that another party started.
//
// Threading: the signalling host queue only; embedded in its call.
class RecordManager : public KZPLAT::NoCopy {
 public:
  // `call` (not owned) owns the manager.
  explicit RecordManager(GanCall* call) : call(call) {}
  // Deletes every recording of both lists.
  virtual ~RecordManager();

  // A record message of the call; a start offer creates its recording.
  bool handleMsg(GanMsg* msg);
  bool handleEvent(int32_t event, GanMsg* msg);
  // Sends the start offer; the offer creates the recording when the stack
  // hands it back.
  void startRecord(const std::string& remoteUri, bool isTransfer);
  // Sends the stop offer of this side's recording of `remoteUri`; nothing
  // without one.
  void stopRecord(const std::string& remoteUri);
  // "PAUSE_RECORD" or "RESUME_RECORD" for this side's recording.
  void recordOperate(const std::string& remoteUri, const std::string& operType);
  // Forgets a recording without telling anybody.
  void terminateRecord(const std::string& remoteUri, bool isRecording);
  void recordCheckResult(const std::string& remoteUri, const std::string& reason);
  // A record status notification of the server, relayed unless this side's
  // own recording of `remoteUri` is stopping.
  void recordStatusNotification(const std::string& remoteUri, int32_t callIndex, bool start,
                                const std::string& recName, const std::string& uri, const std::string& status);
  bool hasRecording() const { return !recordingList.empty(); }
  // Stops every recording this side started (the call is ending).
  void stopAllRecordings();

  // Null when there is none.
  const Recording* findRecording(const std::string& remoteUri, bool isRecorded) const;

 protected:
  using RecordingList = std::map<std::string, std::unique_ptr<Recording>>;

  GanCall* call;
  RecordingList recordingList;
  RecordingList recordedList;
};

}  // namespace Gandar
