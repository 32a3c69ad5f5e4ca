#pragma once

// The conference manager: the calls of the service, one conference per call,
// driven through the signalling controller. Only its construction, the
// lookups the provider makes and the tasks the service facade posts are
// declared so far; the call control, the signalling callbacks and the call
// state come with the conference manager's own work. Every task runs on
// "KZSRV_PROC".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/src/common/KZServiceType.h"

namespace Gandar {
class GanControlInterface;
}

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;
class StatisticsCollector;

// The provider's view of the calls: the manager calls it on "KZSRV_PROC"
// when a call starts and ends.
class ConferenceManagerCallback {
 public:
  virtual void onCallStart(int32_t callIndex, std::string meetingId) = 0;
  virtual void onCallEnd(int32_t callIndex, std::string meetingId) = 0;
  virtual void reservedCallNotice(int32_t a, int32_t b) { (void)a, (void)b; }

 protected:
  ~ConferenceManagerCallback() = default;
};

class ConferenceManager {
 public:
  // signalController: an existing controller, or null for one of its own.
  ConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManagerCallback* callback,
                    Gandar::GanControlInterface* signalController, StatisticsCollector* collector);
  virtual ~ConferenceManager();
  ConferenceManager(const ConferenceManager&) = delete;
  ConferenceManager& operator=(const ConferenceManager&) = delete;

  // The controller the manager drives (the given one or its own).
  Gandar::GanControlInterface* getSignalController() const { return _signalController; }
  // Whether the active conference is the call of the index. "KZSRV_PROC".
  virtual bool isActiveConference(int32_t callIndex) const;
  // A new call index from the controller. Any thread.
  virtual int32_t generateCallIndex();

  // The media-file source starts and stops sharing its file.
  virtual void mediaFileStart(bool hasAudio, bool hasVideo);
  virtual void mediaFileStop(bool hasAudio, bool hasVideo);
  virtual void onExstreamStateChanged(ExStreamState state);

 protected:
  KZMessageProcessor* _processor;           // not owned
  IKZServiceListener* _listener;            // not owned
  ConferenceManagerCallback* _callback;     // not owned
  Gandar::GanControlInterface* _signalController;  // not owned while the manager makes none
  StatisticsCollector* _collector;          // not owned
};

}  // namespace KZSERVICE
