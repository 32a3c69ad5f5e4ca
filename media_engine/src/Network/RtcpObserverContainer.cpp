/*
 * Hands each event of an RTCP session on to the registered observers, with the session as first
 * argument. The event methods wrap their arguments in a lambda and pass it to dispatch, the one
 * place that copies the list, walks the copy and looks each observer up before calling it. The
 * lambdas capture by reference, which works because dispatch is done with them before it returns.
 * The list holds plain pointers and deletes nothing, so an observer has to be removed before it is
 * destroyed.
 */
#include "media_engine/src/Network/RtcpObserverContainer.h"

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"

namespace KZNW {

RtcpObserverContainer::RtcpObserverContainer(IRTCPSession* session) : _session(session) {
  KZPLAT_ASSERT(session != nullptr);
}

void RtcpObserverContainer::add(IRTCPSessionObserver* observer) {
  if (observer == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "RtcpObserverContainer: null observer refused");
    KZPLAT_ASSERT(observer != nullptr);
    return;
  }
  // A second entry would bring the observer each event twice, and remove, which erases one match,
  // would leave the other behind.
  if (!isRegistered(observer)) _observers.push_back(observer);
}

void RtcpObserverContainer::remove(IRTCPSessionObserver* observer) {
  auto it = std::find(_observers.begin(), _observers.end(), observer);
  if (it != _observers.end()) _observers.erase(it);
}

bool RtcpObserverContainer::isRegistered(IRTCPSessionObserver* observer) const {
  return std::find(_observers.begin(), _observers.end(), observer) != _observers.end();
}

// Calls `call` for the observers that were registered at the start and still are when their turn
// comes. With A, B and C registered, an A that removes B during its event leaves the copy intact:
// B then fails the lookup and C is called next. The lookup compares pointers only, so B is not
// touched even if it is gone by then.
template <class Call>
void RtcpObserverContainer::dispatch(Call&& call) {
  if (_observers.empty()) return;
  std::vector<IRTCPSessionObserver*> nested;
  // A nested event must not refill _snapshot, because the outer loop is still iterating over it.
  // The depth is raised only after this choice, so the outermost call sees 0 and a nested one at
  // least 1.
  std::vector<IRTCPSessionObserver*>& snapshot = _dispatchDepth == 0 ? _snapshot : nested;
  snapshot.assign(_observers.begin(), _observers.end());
  ++_dispatchDepth;
  for (IRTCPSessionObserver* observer : snapshot) {
    if (isRegistered(observer)) call(observer);
  }
  --_dispatchDepth;
}

void RtcpObserverContainer::onRtcpReportReceived(const RtpStatisticsMap& sendStatistics,
                                                 const RtpStatisticsMap& recvStatistics) {
  dispatch([&](IRTCPSessionObserver* o) { o->onRtcpReportReceived(_session, sendStatistics, recvStatistics); });
}

void RtcpObserverContainer::onNACKReceived(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  dispatch([&](IRTCPSessionObserver* o) { o->onNACKReceived(_session, mediaSsrc, seqs); });
}

void RtcpObserverContainer::onRtpRetransReceived(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  dispatch([&](IRTCPSessionObserver* o) { o->onRtpRetransReceived(_session, mediaSsrc, seqs); });
}

void RtcpObserverContainer::onTMMBRReceived(uint32_t ssrc, uint32_t bitrate, uint16_t overhead) {
  dispatch([&](IRTCPSessionObserver* o) { o->onTMMBRReceived(_session, ssrc, bitrate, overhead); });
}

void RtcpObserverContainer::onTMMBNReceived(uint32_t ssrc, uint32_t bitrate, uint16_t overhead) {
  dispatch([&](IRTCPSessionObserver* o) { o->onTMMBNReceived(_session, ssrc, bitrate, overhead); });
}

void RtcpObserverContainer::onFIRReceived(uint32_t ssrc) {
  dispatch([&](IRTCPSessionObserver* o) { o->onFIRReceived(_session, ssrc); });
}

void RtcpObserverContainer::onARRReqReceived(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel,
                                             uint8_t count, uint8_t maxRedundantNum, uint8_t ptimeLevel) {
  dispatch([&](IRTCPSessionObserver* o) {
    o->onARRReqReceived(_session, mediaSsrc, mainPkgLevel, redundantPkgLevel, count, maxRedundantNum, ptimeLevel);
  });
}

void RtcpObserverContainer::onARRAckReceived(uint32_t mediaSsrc, uint8_t count) {
  dispatch([&](IRTCPSessionObserver* o) { o->onARRAckReceived(_session, mediaSsrc, count); });
}

void RtcpObserverContainer::onDBRReceived(uint8_t dbrType, uint16_t sequence, uint16_t bitrate, uint16_t duration,
                                          uint8_t flag) {
  dispatch([&](IRTCPSessionObserver* o) { o->onDBRReceived(_session, dbrType, sequence, bitrate, duration, flag); });
}

void RtcpObserverContainer::onTimeSyncReceived(uint16_t identifier, uint32_t now, uint32_t sendTime, int32_t delay) {
  dispatch([&](IRTCPSessionObserver* o) { o->onTimeSyncReceived(_session, identifier, now, sendTime, delay); });
}

void RtcpObserverContainer::onAudioSyncMapReceived(uint16_t identifier, uint32_t now, uint32_t value,
                                                   const std::map<uint32_t, uint32_t>& syncMap) {
  dispatch([&](IRTCPSessionObserver* o) { o->onAudioSyncMapReceived(_session, identifier, now, value, syncMap); });
}

void RtcpObserverContainer::onMediaSyncReceived(uint32_t mediaSsrc, uint8_t byteValue, uint32_t value) {
  dispatch([&](IRTCPSessionObserver* o) { o->onMediaSyncReceived(_session, mediaSsrc, byteValue, value); });
}

}  // namespace KZNW
