#pragma once

#include <map>
#include <memory>
#include <string>

#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanCall;

// One recording of a conference, this side's or another party's, under the
// far party's URI.
class Recording : public KZPLAT::NoCopy {
 public:
  Recording(GanCall* call, const std::string& remoteUri, bool isRecorded, bool isTransfer)
      : call(call), remoteUri(remoteUri), isRecorded(isRecorded), isTransfer(isTransfer) {}

  int32_t getState() const { return fsm.getState(); }
  const std::string& getRemoteUri() const { return remoteUri; }
  bool getIsTransfer() const { return isTransfer; }

 protected:
  GanCall* call;
  StateMachine fsm;
  std::string remoteUri;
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
  virtual ~RecordManager();

  // Sends the stop offer of this side's recording of `remoteUri`; nothing
  // without one.
  void stopRecord(const std::string& remoteUri);
  bool hasRecording() const { return !recordingList.empty(); }
  // Stops every recording this side started (the call is ending).
  void stopAllRecordings();

 protected:
  GanCall* call;
  std::map<std::string, std::unique_ptr<Recording>> recordingList;
  std::map<std::string, std::unique_ptr<Recording>> recordedList;
};

}  // namespace Gandar
