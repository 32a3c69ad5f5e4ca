#pragma once

// The observers of one RTCP session, in registration order, and one dispatch
// per event. Lives on the RTCP work queue with its session.
//
// An observer may add or remove observers (itself included) from inside an
// event: a dispatch walks a snapshot taken when it began and skips every
// observer removed meanwhile, so a removed observer never hears from the
// session again and an added one hears from the next event on.

#include <cstdint>
#include <map>
#include <vector>

#include "media_engine/include/IRTCPSession.h"

namespace KZNW {

class RtcpObserverContainer {
 public:
  // The session is the first argument of every event; null is refused.
  explicit RtcpObserverContainer(IRTCPSession* session);

  // A null observer is refused; one already registered is not added twice.
  void add(IRTCPSessionObserver* observer);
  // Erases the observer; one not registered is ignored.
  void remove(IRTCPSessionObserver* observer);
  bool isEmpty() const { return _observers.empty(); }

  void onRtcpReportReceived(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics);
  void onNACKReceived(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs);
  void onRtpRetransReceived(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs);
  void onTMMBRReceived(uint32_t ssrc, uint32_t bitrate, uint16_t overhead);
  void onTMMBNReceived(uint32_t ssrc, uint32_t bitrate, uint16_t overhead);
  void onFIRReceived(uint32_t ssrc);
  void onARRReqReceived(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel, uint8_t count,
                        uint8_t maxRedundantNum, uint8_t ptimeLevel);
  void onARRAckReceived(uint32_t mediaSsrc, uint8_t count);
  void onDBRReceived(uint8_t dbrType, uint16_t sequence, uint16_t bitrate, uint16_t duration, uint8_t flag);
  void onTimeSyncReceived(uint16_t identifier, uint32_t now, uint32_t sendTime, int32_t delay);
  void onAudioSyncMapReceived(uint16_t identifier, uint32_t now, uint32_t value,
                              const std::map<uint32_t, uint32_t>& syncMap);
  void onMediaSyncReceived(uint32_t mediaSsrc, uint8_t byteValue, uint32_t value);

 private:
  template <class Call>
  void dispatch(Call&& call);
  bool isRegistered(IRTCPSessionObserver* observer) const;

  IRTCPSession* const _session;
  std::vector<IRTCPSessionObserver*> _observers;
  // The outermost dispatch's snapshot, kept so that events allocate nothing
  // once it has grown; a dispatch nested in an event takes its own.
  std::vector<IRTCPSessionObserver*> _snapshot;
  int _dispatchDepth = 0;
};

}  // namespace KZNW
