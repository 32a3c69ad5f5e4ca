/*
 * Turns arriving video packets into complete frames for the caller and asks the sender for key
 * frames or resends when frames stop coming. Each packet is counted, checked for a stream start or
 * a change of source, filed in the session's packet handler, and then the handler is asked for
 * finished frames. A frame disarms the receive timer; packets that complete nothing arm it, and
 * when it fires while armed it normally requests a key frame and lets the handler skip ahead. The
 * layered session also watches send times and handler restarts, to ask sooner than the timer
 * would. The simple one relies on its timer and on one request at the start.
 */
#include "media_engine/src/Network/VideoReceiveSession.h"

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/SeqComparer.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {
// The AI records' payload type: counted, never framed.
constexpr uint8_t kVideoAiPayloadType = 35;
// Sent several times: a lost request costs a whole round trip of video.
constexpr int kVideoRetransRequestCopies = 5;
}  // namespace

VideoReceiveSession::VideoReceiveSession(KZPLAT::WorkQueue* workQueue)
    : PacketReceiveSession(kPayloadVideo, workQueue, kStatisticsWindowDepth, true, kPayloadVideo),
      _handler(workQueue) {
  _handler.setStatistics(&_statistics);
  _discard.reserve(static_cast<size_t>(kStatisticsWindowDepth) + 1);
}

VideoReceiveSession::~VideoReceiveSession() {
  // The timer calls back into this object, so it must not outlive it.
  if (_timer != nullptr && _workQueue != nullptr) _workQueue->cancelTimer(_timer);
}

void VideoReceiveSession::init(const PacketReceiveSessionInit& init) {
  PacketReceiveSession::init(init);
  // The handler needs the flag to decide whether layer packets wait behind a base-layer hole.
  _handler.setRetransmission(init.retransEnable);
}

void VideoReceiveSession::onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) {
  // Has to come first: the video accessors used below assert that the extension is there. Packets
  // turned away here are not counted either.
  if (PktParser::getPayloadLength(packet) == 0 || !PktParser::hasExtension(packet)) return;
  onPacketStats(packet, now);

  const uint16_t seq = PktParser::getSequenceNumber(packet);
  // Leaves before the payload type comparison below; otherwise each switch between these records
  // and the video would reset the handler. The window is filled only for its loss statistics, so
  // what it pops is thrown away.
  if (PktParser::getPayloadType(packet) == kVideoAiPayloadType) {
    _tracker.track(packet);
    _window.insert(packet, seq, true);
    _window.pop(_discard);
    _discard.clear();
    return;
  }

  const bool probe = PktParser::isProbe(packet);
  const bool retransmitted = VideoPktParser::isRetransmitted(packet);
  // A probe counts as a probe only, even at priority 0, which keeps the base-layer figures to real
  // media.
  if (probe) {
    ++_probePackets;
    _probeBytes += PktParser::getUsedSize(packet);
  } else if (VideoPktParser::getPriority(packet) == 0) {
    ++_basePackets;
    if (retransmitted) {
      ++_retransBasePackets;
      _retransBaseBytes += PktParser::getUsedSize(packet);
    }
  }

  const bool idr = VideoPktParser::isIdr(packet);
  const bool original = !retransmitted && !probe;
  // A first packet that is no key frame is dropped here. With a reset pending the handler starts
  // over on whatever packet comes and does the waiting for a key frame itself.
  if (_packetsReceived == 1 || _resetPending) {
    armReceiveTimeout(0);
    if (!_resetPending && !idr) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession wait IDR. ori=%u, first\n",
                  VideoPktParser::getOriSeq(packet));
      beginStreamStart();
      if (original) askKeyFrameIfStartUndecodable(packet, idr, now);
      return;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession reset seq\n");
    _resetPending = false;
    _handler.reset(packet);
  }

  const int payloadType = PktParser::getPayloadType(packet);
  const uint32_t sourceId = sourceIdOf(packet);
  bool changed = false;
  if (payloadType != _lastPayloadType) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession old pt=%u, new=%u", static_cast<unsigned>(_lastPayloadType),
                static_cast<unsigned>(payloadType));
    _lastPayloadType = payloadType;
    changed = true;
  }
  if (sourceId != _sourceId) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession old csrc=%u, new=%u", _sourceId, sourceId);
    _sourceId = sourceId;
    changed = true;
  }
  // Sequence numbers of another source or payload type do not continue the old ones, so both the
  // handler and the statistics window start over.
  if (changed) {
    _handler.reset(packet);
    _window.reset();
    if (!idr) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession wait IDR, ori=%u, csrc change\n",
                  VideoPktParser::getOriSeq(packet));
      beginStreamStart();
      if (original) askKeyFrameIfStartUndecodable(packet, idr, now);
      return;
    }
  }

  // Must run before the handler takes the packet: the hole check compares it with the number the
  // handler still expects.
  if (original) {
    _tracker.track(packet);
    askKeyFrameAfterUnrepairableHole(packet, idr);
  }

  _handler.onPacket(packet);
  countInSequence(packet, seq, !(_recovered && probe));
  _window.pop(_discard);
  _discard.clear();
  // The caller's list may already hold packets, so growth and not emptiness shows whether a frame
  // came out.
  const size_t before = ready.size();
  _handler.process(now, ready);

  // Catches every restart, whether made above or by the handler itself in onPacket. It stands
  // before the size check so that a frame completed by this same packet still ends the start
  // phase.
  if (_handler.restarts() != _restartsSeen) beginStreamStart();
  if (ready.size() > before) {
    _starting = false;
    cancelReceiveTimeout();
  } else if (original) {
    // Only originals arm the timer; resends and probes do not. The wait is the packet's redundant
    // duration, for example 600 ms for unit index 1 and count 5, and the extra time is added on
    // arming.
    armReceiveTimeout(static_cast<int>(VideoPktParser::getRedundantDuration(packet)));
    askKeyFrameIfStartUndecodable(packet, idr, now);
  }
}

// Taking over the restart count keeps onPacket from seeing the same restart as another stream
// start.
void VideoReceiveSession::beginStreamStart() {
  _restartsSeen = _handler.restarts();
  _starting = true;
  _startAsked = false;
}

void VideoReceiveSession::askKeyFrameIfStartUndecodable(const RtpPacketPtr& packet, bool idr, uint64_t now) {
  if (!_starting || _startAsked || idr) return;
  // Set even when the interval check below holds the request back, so each stream start gets one
  // try here and repeats are left to the timer.
  _startAsked = true;
  // _startAskedAt survives a new stream start, which spaces out the requests when streams restart
  // in quick succession.
  if (!_startAskedAt.isEmpty() && now - _startAskedAt.value() < static_cast<uint64_t>(kReceiveTimeoutExtraMs)) return;
  _startAskedAt = now;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession req IDR at once, stream started without its key frame, "
              "ori=%u, idr=%d", static_cast<unsigned>(VideoPktParser::getOriSeq(packet)), idr ? 1 : 0);
  _callback->onRequestIDR(_ssrc);
  _statistics[KZReceiveCounters::kIdrRequests] += 1;
  // The repeats go on from this request.
  if (_timer != nullptr && _workQueue != nullptr) _workQueue->restartTimer(_timer);
}

// Delay trend and jitter are fed from originals only: a resend arrives late by the time its
// request took, which says nothing about the path's delay.
void VideoReceiveSession::onPacketStats(const RtpPacketPtr& packet, uint64_t now) {
  countPacket(packet);
  if (PktParser::isProbe(packet)) return;
  if (VideoPktParser::isRetransmitted(packet)) {
    _statistics[KZReceiveCounters::kRetransReceived] += 1;
    return;
  }
  const uint64_t media = mediaTime(packet);
  updateDelayTrend(media, sourceIdOf(packet), now);
  updateJitter(media, VideoPktParser::getOriSeq(packet), PktParser::getPayloadType(packet), now);
}

// The sender's own send time is used, not the RTP timestamp. It is widened to 64 bits but not
// unwrapped.
uint64_t VideoReceiveSession::mediaTime(const RtpPacketPtr& packet) {
  return VideoPktParser::getVideoSendTime(packet);
}

// Must see a packet before askKeyFrameAfterUnrepairableHole does: that method moves
// _newestSendTime up to it, and the difference tested here could then no longer exceed the
// horizon. The signed difference survives a wrap: from 0xFFFFFF00 to 0x00000200 is 768 ms, past
// the limit of 700.
void VideoReceiveSession::requestRetrans(const RtpPacketPtr& packet, uint64_t now) {
  if (!VideoPktParser::isRetransmitted(packet) && !PktParser::isProbe(packet) && !_newestSendTime.isEmpty() &&
      static_cast<int32_t>(VideoPktParser::getVideoSendTime(packet) - _newestSendTime.value()) >
          static_cast<int32_t>(kVideoRetransmitHorizonMs)) {
    // Media resumes past the sender's horizon (an outage): what is missing
    // cannot all be sent again, a key frame is asked for instead, and
    // asking for the hole only brings a burst of stale pictures with it.
    _retrans.skipTo(PktParser::getSequenceNumber(packet));
    return;
  }
  if (_handler.fromNewStream(packet)) {
    // The new stream numbers from zero: its first holes lie behind the old
    // stream's newest number and would count as late packets, never asked
    // for, while the key frame they belong to waits for them. (Holes before
    // a new stream's first packet that came are no use: the handler starts
    // over on that packet.)
    _retrans.skipTo(static_cast<uint16_t>(PktParser::getSequenceNumber(packet) - 1));
    _window.reset();
  }
  // The packet is filed even if it is a probe for which no request goes out.
  const std::vector<uint16_t> seqs = _retrans.onPacket(PktParser::getSequenceNumber(packet), now);
  if (seqs.empty() || (_recovered && PktParser::isProbe(packet))) return;
  for (int i = 0; i < kVideoRetransRequestCopies; ++i) _callback->onRequestRetrans(_ssrc, seqs);
  // Counts one request, however many copies were sent.
  _statistics[KZReceiveCounters::kRetransRequests] += 1;
}

// Asks for a key frame when send time jumps past the horizon and packets are missing as well. With
// 10000 as the newest time, a packet sent at 10900 gives 900 ms, more than 700.
void VideoReceiveSession::askKeyFrameAfterUnrepairableHole(const RtpPacketPtr& packet, bool idr) {
  const uint32_t sent = VideoPktParser::getVideoSendTime(packet);
  const int32_t silence =
      _newestSendTime.isEmpty() ? 0 : static_cast<int32_t>(sent - _newestSendTime.value());
  // Moves forward only, so a late packet cannot make the next one look like a resumption. It is
  // updated ahead of the returns because key frames count as newest too.
  if (_newestSendTime.isEmpty() || silence > 0) _newestSendTime = sent;
  if (idr || silence <= static_cast<int32_t>(kVideoRetransmitHorizonMs)) return;
  const uint16_t ori = VideoPktParser::getOriSeq(packet);
  // If the packet is the one expected, the sender merely paused and nothing is lost.
  if (!SeqComparer::checkSeq(ori, _handler.expectedOriSeq(), SeqComparer::kNewer)) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession req IDR, media resumed %dms later, ori=%u, exp=%u",
              static_cast<int>(silence), static_cast<unsigned>(ori), static_cast<unsigned>(_handler.expectedOriSeq()));
  _callback->onRequestIDR(_ssrc);
  _statistics[KZReceiveCounters::kIdrRequests] += 1;
}

// The longest wait asked for wins: armed with 0, a call with 600 starts again with 600, while a
// later 300 or 600 changes nothing, so a steady flow of incomplete frames cannot keep pushing the
// deadline away.
void VideoReceiveSession::armReceiveTimeout(int waitMs) {
  if (_workQueue == nullptr) return;
  if (_armed && _armedWait >= waitMs) return;
  const int interval = waitMs + kReceiveTimeoutExtraMs;
  // A timer left over from a disarmed round is reused if its interval fits.
  if (_timer != nullptr && _timerInterval == interval) {
    _workQueue->restartTimer(_timer);
  } else {
    if (_timer != nullptr) _workQueue->cancelTimer(_timer);
    // The handler receives the whole interval, extra time included, and repeats with it unchanged.
    _timer = KZPLAT_POST_TIMER(*_workQueue, static_cast<uint32_t>(interval), false, this,
                               &VideoReceiveSession::handleReceiveTimeout, interval);
    _timerInterval = interval;
  }
  _armed = true;
  _armedWait = waitMs;
}

// The queued timer is left to run; it finds _armed false and does nothing.
void VideoReceiveSession::cancelReceiveTimeout() {
  _armed = false;
  _armedWait = 0;
}

void VideoReceiveSession::handleReceiveTimeout(int waitMs) {
  // One-shot: the queue has let go of this timer.
  _timer = nullptr;
  // No timer is posted again here; the next arming creates one.
  if (!_armed) return;
  // A stall's answer on its way: its missing packets are still being sent or
  // resent. Asking again would put a second key frame on the same lossy road
  // behind it, and skipping ahead would throw it away half repaired. Looked
  // at again after one more wait; a key frame that went quiet for one is
  // stalled.
  if (_handler.isKeyFrameArriving(KZPLAT::currentTimeMs(), static_cast<uint64_t>(waitMs))) {
    ++_keyFrameWaits;
    // Logs the first five waits, then every fiftieth.
    if (_keyFrameWaits <= 5 || _keyFrameWaits % 50 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession key frame arriving, no IDR req after wait %dms", waitMs);
    }
    _timer = KZPLAT_POST_TIMER(*_workQueue, static_cast<uint32_t>(waitMs), false, this,
                               &VideoReceiveSession::handleReceiveTimeout, waitMs);
    _timerInterval = waitMs;
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoReceiveSession req IDR after wait %dms", waitMs);
  _callback->onRequestIDR(_ssrc);
  _statistics[KZReceiveCounters::kIdrRequests] += 1;
  _handler.onTimeout(_discard);
  _discard.clear();
  // _armed stays set, so the check repeats at the same interval until a delivered frame disarms
  // it.
  _timer = KZPLAT_POST_TIMER(*_workQueue, static_cast<uint32_t>(waitMs), false, this,
                             &VideoReceiveSession::handleReceiveTimeout, waitMs);
  _timerInterval = waitMs;
}

// ---------------------------------------------------------------------------

SimpleVideoReceiveSession::SimpleVideoReceiveSession(KZPLAT::WorkQueue* workQueue)
    : PacketReceiveSession(kPayloadSimpleVideo, workQueue, kStatisticsWindowDepth, true, kPayloadSimpleVideo) {
  _handler.setStatistics(&_statistics);
  _discard.reserve(static_cast<size_t>(kStatisticsWindowDepth) + 1);
}

SimpleVideoReceiveSession::~SimpleVideoReceiveSession() {
  if (_timer != nullptr && _workQueue != nullptr) _workQueue->cancelTimer(_timer);
}

void SimpleVideoReceiveSession::onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet,
                                         uint64_t now) {
  if (PktParser::getPayloadLength(packet) == 0) return;
  // Without the layered extension's flag, a key frame has to be recognised from the packet's
  // payload.
  const bool key = _handler.isKeyPacket(packet);
  onPacketStats(packet, now);

  if (_packetsReceived == 1) {
    armReceiveTimeout(0);
    if (!key) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "wait IDR drop other pkt, seq=%u first\n",
                  PktParser::getSequenceNumber(packet));
      return;
    }
    // Comes before the request because requestKeyFrame also runs the handler's timeout, which
    // should find it placed at this packet.
    _handler.reset(packet);
    // Ask for a key frame at once: the one that started the stream may
    // already be incomplete.
    requestKeyFrame();
  }

  const uint32_t sourceId = sourceIdOf(packet);
  if (sourceId != _sourceId) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "SimpleVideoReceiveSession old csrc=%u, new=%u", _sourceId, sourceId);
    _sourceId = sourceId;
    _handler.reset(packet);
    _window.reset();
    if (!key) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "wait IDR, drop other pkt, org=%u, csrc change\n",
                  PktParser::getSequenceNumber(packet));
      return;
    }
  }

  _handler.insert(packet);
  _window.insert(packet, PktParser::getSequenceNumber(packet), true);
  _window.pop(_discard);
  _discard.clear();
  const size_t before = ready.size();
  _handler.process(ready);
  if (ready.size() == before) {
    // Arming adds the extra time back, so the interval is sessionParam itself, or the extra time
    // if that is longer.
    armReceiveTimeout(_init.sessionParam > kReceiveTimeoutExtraMs ? _init.sessionParam - kReceiveTimeoutExtraMs : 0);
  } else {
    cancelReceiveTimeout();
  }
}

// Counts only; delay and jitter would need the send time from the layered extension.
void SimpleVideoReceiveSession::onPacketStats(const RtpPacketPtr& packet, uint64_t) { countPacket(packet); }

// Once armed, later calls are ignored whatever their wait, so the short interval set by the first
// packet holds until a frame is delivered.
void SimpleVideoReceiveSession::armReceiveTimeout(int waitMs) {
  if (_workQueue == nullptr || _armed) return;
  const int interval = waitMs + kReceiveTimeoutExtraMs;
  if (_timer != nullptr && _timerInterval == interval) {
    _workQueue->restartTimer(_timer);
  } else {
    if (_timer != nullptr) _workQueue->cancelTimer(_timer);
    // Posted as repeating, so the handler need not post it again.
    _timer = KZPLAT_POST_TIMER(*_workQueue, static_cast<uint32_t>(interval), true, this,
                               &SimpleVideoReceiveSession::handleReceiveTimeout);
    _timerInterval = interval;
  }
  _armed = true;
}

// The timer goes on ticking, and its handler ignores ticks while disarmed.
void SimpleVideoReceiveSession::cancelReceiveTimeout() { _armed = false; }

void SimpleVideoReceiveSession::handleReceiveTimeout() {
  if (_armed) requestKeyFrame();
}

// Serves both the first packet and every armed tick. Besides asking, it lets the handler give up
// on a hole once enough packets wait behind it.
void SimpleVideoReceiveSession::requestKeyFrame() {
  _callback->onRequestIDR(_ssrc);
  _statistics[KZReceiveCounters::kIdrRequests] += 1;
  _handler.onTimeout(_discard);
  _discard.clear();
}

}  // namespace KZNW
