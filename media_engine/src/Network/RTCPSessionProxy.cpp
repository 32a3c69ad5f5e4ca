/*
 * Moves calls made on any thread over to the one queue where the wrapped session lives. Opening
 * and destroying are tasks of the proxy itself, and a done flag tells it whether they ran; the
 * other queued calls are tasks of the session object. Calls whose effect the caller relies on
 * block until they have run, sends are posted and forgotten, and two getters bypass the queue. The
 * session pointer is set in the constructor and cleared only during destruction, so no call may
 * overlap the destructor.
 */
#include "media_engine/src/Network/RTCPSessionProxy.h"

#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/Network/RTCPSession.h"

namespace KZNW {
namespace {

// All proxies share this queue, so a slow task of one session delays the others.
KZPLAT::WorkQueue& proxyQueue() { return RtcpWorkQueue::getInstance().getWorkQueue(); }

}  // namespace

// The caller owns the result, whose session has already been through open when this returns.
std::unique_ptr<IRTCPSession> createRTCPSession(const RTCPSessionParam& param, bool useSocks) {
  return std::make_unique<RTCPSessionProxy>(param, useSocks);
}

RTCPSessionProxy::RTCPSessionProxy(const RTCPSessionParam& param, bool useSocks)
    : _session(std::make_unique<RTCPSession>(param, useSocks)) {
  // Opened on the queue: the session attaches to its socket there, and a
  // datagram's task may run as soon as it has.
  bool done = false;
  // The task writes to a local through a pointer, which works only because this call waits.
  KZPLAT_POST_AND_WAIT(proxyQueue(), false, this, &RTCPSessionProxy::openSession, param, &done);
  // Still false means the task never ran, so the session is opened here instead.
  if (!done) openSession(param, &done);
  // The timer belongs to the session, not the proxy: the session's destructor drops it, so no
  // timer id is kept here.
  KZPLAT_POST_TIMER(proxyQueue(), RTCPSession::kStatisticsIntervalMs, true, _session.get(),
                    &RTCPSession::dumpStatistics);
}

RTCPSessionProxy::~RTCPSessionProxy() {
  // Waits on the RTCP queue, whose tasks never wait for the caller's thread.
  bool done = false;
  // Posted for the proxy, because the session's destructor drops the tasks queued for the session
  // itself.
  KZPLAT_POST_AND_WAIT(proxyQueue(), false, this, &RTCPSessionProxy::destroySession, &done);
  if (!done) destroySession(&done);
}

void RTCPSessionProxy::openSession(RTCPSessionParam param, bool* done) {
  _session->open(param);
  *done = true;
}

void RTCPSessionProxy::destroySession(bool* done) {
  // Runs the whole session destructor inside this task, so done is set only after socket, tasks
  // and timers are gone.
  _session.reset();
  *done = true;
}

void RTCPSessionProxy::resetStat() { KZPLAT_POST_AND_WAIT(proxyQueue(), false, _session.get(), &RTCPSession::resetStat); }

void RTCPSessionProxy::update(const RTCPSessionParam& param) {
  KZPLAT_POST_AND_WAIT(proxyQueue(), false, _session.get(), &RTCPSession::update, param);
}

uint64_t RTCPSessionProxy::getRecvPacketCount() { return _session->getRecvPacketCount(); }

void RTCPSessionProxy::addObserver(IRTCPSessionObserver* observer) {
  KZPLAT_POST_AND_WAIT(proxyQueue(), false, _session.get(), &RTCPSession::addObserver, observer);
}

void RTCPSessionProxy::removeObserver(IRTCPSessionObserver* observer) {
  // Unregister first: purging first would let a datagram handled in between queue a new task for
  // the observer.
  KZPLAT_POST_AND_WAIT(proxyQueue(), false, _session.get(), &RTCPSession::removeObserver, observer);
  proxyQueue().removeTasksOf(observer);
}

void RTCPSessionProxy::sendReport(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics) {
  // Returns before the report is built, so a failed send is not reported to the caller.
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendReport, sendStatistics, recvStatistics);
}

void RTCPSessionProxy::sendNACKFeedback(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendNACKFeedback, mediaSsrc, seqs);
}

void RTCPSessionProxy::sendRetransReq(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendRetransReq, mediaSsrc, seqs);
}

void RTCPSessionProxy::sendTMMBRFeedback(uint32_t ssrc, uint32_t bitrate, uint16_t overhead) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendTMMBRFeedback, ssrc, bitrate, overhead);
}

void RTCPSessionProxy::sendFIRFeedback(const std::vector<uint32_t>& ssrcs) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendFIRFeedback, ssrcs);
}

void RTCPSessionProxy::sendARRFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel,
                                       uint8_t count, uint8_t maxRedundantNum, uint8_t ptimeLevel,
                                       uint16_t extraLevel) {
  // Five neighbouring arguments are uint8_t, so a swapped pair would still compile; keep the order
  // of the session's method.
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendARRFeedback, mediaSsrc, mainPkgLevel,
              redundantPkgLevel, count, maxRedundantNum, ptimeLevel, extraLevel);
}

void RTCPSessionProxy::sendARRAckFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel,
                                          uint8_t count, uint8_t maxRedundantNum, uint8_t ptimeLevel,
                                          uint16_t extraLevel) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendARRAckFeedback, mediaSsrc, mainPkgLevel,
              redundantPkgLevel, count, maxRedundantNum, ptimeLevel, extraLevel);
}

void RTCPSessionProxy::sendDBRRequest(uint8_t dbrType, uint16_t sequence, uint16_t bitrate, uint16_t duration,
                                      bool flag) {
  // bitrate has only 16 bits here, unlike in sendTMMBRFeedback: a caller passing 70000 would send
  // 4464.
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendDBRRequest, dbrType, sequence, bitrate, duration,
              flag);
}

void RTCPSessionProxy::sendTimeSyncRequest(uint16_t identifier, uint32_t t0) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendTimeSyncRequest, identifier, t0);
}

void RTCPSessionProxy::sendAudioSyncMap(uint16_t identifier, uint32_t value,
                                        const std::map<uint32_t, uint32_t>& syncMap) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendAudioSyncMap, identifier, value, syncMap);
}

void RTCPSessionProxy::sendMediaSync(uint32_t mediaSsrc, uint32_t value, uint8_t byteValue) {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendMediaSync, mediaSsrc, value, byteValue);
}

void RTCPSessionProxy::sendKeepaliveMessagePacket() {
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::sendKeepaliveMessagePacket);
}

// The handle is the session's address, not the proxy's, and stays the same for the proxy's whole
// life.
uint64_t RTCPSessionProxy::getSessionHandle() { return _session->getSessionHandle(); }

void RTCPSessionProxy::setUseTcp(bool useTcp) {
  // Not waited for, unlike update: the session may still use the old setting when this returns.
  KZPLAT_POST(proxyQueue(), false, _session.get(), &RTCPSession::setUseTcp, useTcp);
}

}  // namespace KZNW
