/*
 * Puts one stream's packets back in sequence order and keeps its loss counters. insert drops old
 * and duplicate numbers and queues the rest by sequence; a later pop hands out the run that starts
 * at the expected number and, once too many entries wait, gives up the hole in front of them.
 * OriSeqTracker applies the same idea to a second sequence number read from the header extension,
 * but it only counts. Both take the first number they see as their starting point.
 */
#include "media_engine/src/Network/PacketOrderWindow.h"

#include "kzplat/src/Log.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/SeqComparer.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

void addLossBurst(uint64_t* histogram, uint32_t gap) {
  // Consecutive entries arrive here with gap 0, which would otherwise give bucket -1 and write in
  // front of the histogram.
  if (gap == 0) return;
  int bucket = 10;
  if (gap <= 8) {
    bucket = static_cast<int>(gap) - 1;
  } else if (gap <= 30) {
    bucket = 8;
  } else if (gap <= 100) {
    bucket = 9;
  }
  histogram[bucket] += 1;
}

PacketOrderWindow::PacketOrderWindow(int depth) : _depth(depth < 1 ? 1 : depth) {
  _entries.reserve(static_cast<size_t>(_depth) + 1);
}

bool PacketOrderWindow::insert(const RtpPacketPtr& packet, uint16_t seq, bool countLoss) {
  if (_first) {
    _first = false;
    _expected = seq;
  }
  if (SeqComparer::checkSeq(seq, _expected, SeqComparer::kOlder)) {
    // A packet that is not old clears the run, so only an unbroken series restarts the window: 99
    // old packets are dropped, the 100th falls through and is queued as the new start.
    if (++_oldRun < kOldResetRun) {
      // One number in a hundred, and not the same one again: a peer that
      // repeats one packet (a server padding a probe with the last packet
      // of a stream that stopped) logged every copy of it.
      if (seq % 100 == 0 && int32_t(seq) != _oldLogged) {
        _oldLogged = seq;
        KZPLAT::log("ME", KZPLAT::kLogInfo, "old packet, seq=%u, expect=%u", seq, _expected);
      }
      return false;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "too many old packets, start over at seq=%u, expect=%u", seq, _expected);
    // Counts the holes among the waiting entries against the old expected number, so it has to run
    // before _expected moves.
    reset();
    _first = false;
    _expected = seq;
  }
  _oldRun = 0;
  auto found = _entries.begin();
  while (found != _entries.end() && !SeqComparer::checkSeq(found->seq, seq, SeqComparer::kNewerOrEqual)) ++found;
  if (found != _entries.end()) {
    if (found->seq == seq) {
      if (_statistics != nullptr) (*_statistics)[KZReceiveCounters::kDuplicates] += 1;
      return false;
    }
    if (_statistics != nullptr) (*_statistics)[KZReceiveCounters::kOutOfOrder] += 1;
  }
  Entry entry;
  entry.seq = seq;
  // Counting-only mode still needs the entry for order and gaps, but does not hold on to the
  // packet.
  if (!_countingOnly) entry.packet = packet;
  entry.countLoss = countLoss;
  _entries.insert(found, std::move(entry));
  return true;
}

void PacketOrderWindow::releaseInOrder(std::vector<RtpPacketPtr>& out) {
  size_t taken = 0;
  while (taken < _entries.size() && _entries[taken].seq == _expected) {
    if (!_countingOnly) out.push_back(std::move(_entries[taken].packet));
    ++_expected;
    ++taken;
  }
  _entries.erase(_entries.begin(), _entries.begin() + static_cast<std::ptrdiff_t>(taken));
}

void PacketOrderWindow::release(std::vector<RtpPacketPtr>* out) {
  Entry& front = _entries.front();
  // The 16-bit cast keeps the gap right across the wrap: front 1 with 65534 expected gives 3, for
  // 65534, 65535 and 0.
  const uint16_t gap = static_cast<uint16_t>(front.seq - _expected);
  if (out != nullptr) {
    if (!_countingOnly) out->push_back(std::move(front.packet));
    if (_statistics != nullptr && front.countLoss) {
      (*_statistics)[KZReceiveCounters::kLost] += gap;
      addLossBurst(&_statistics->value[KZReceiveCounters::kLossHistogram], gap);
    }
  } else if (_statistics != nullptr) {
    (*_statistics)[KZReceiveCounters::kLost] += gap;
  }
  _expected = static_cast<uint16_t>(front.seq + 1);
  _entries.erase(_entries.begin());
}

void PacketOrderWindow::pop(std::vector<RtpPacketPtr>& out) {
  releaseInOrder(out);
  if (_entries.size() >= static_cast<size_t>(_depth)) {
    // Leaves depth - 1 entries waiting: with depth 4 and 4 entries, one is released.
    const size_t over = _entries.size() - static_cast<size_t>(_depth) + 1;
    for (size_t i = 0; i < over; ++i) release(&out);
  }
  // Giving up a hole may have made the entries behind it consecutive, so they go out in the same
  // call.
  releaseInOrder(out);
}

void PacketOrderWindow::reset() {
  while (!_entries.empty()) release(nullptr);
  _first = true;
  _oldRun = 0;
}

void PacketOrderWindow::resetWithMode(bool countingOnly) {
  reset();
  // Switched only once reset has emptied the window; an entry queued without its packet would
  // otherwise be handed out as a null pointer.
  _countingOnly = countingOnly;
}

OriSeqTracker::OriSeqTracker() { _seqs.reserve(20); }

void OriSeqTracker::track(const RtpPacketPtr& packet) {
  if (!PktParser::hasExtension(packet)) return;
  const int kind = PktParser::getPayloadMediaType(PktParser::getPayloadType(packet));
  trackSeq(kind == kPayloadAudio ? AudioPktParser::getOriSeq(packet) : VideoPktParser::getOriSeq(packet));
}

void OriSeqTracker::trackSeq(uint16_t seq) {
  if (_first) {
    _first = false;
    _expected = seq;
  }
  // Wrap-aware like the rest of the path: a plain comparison would take
  // every number after the first wrap for an old one.
  if (SeqComparer::compareSeq(seq, _expected) < 0) return;
  if (_statistics != nullptr) (*_statistics)[KZReceiveCounters::kOriPackets] += 1;
  auto position = _seqs.begin();
  while (position != _seqs.end() && SeqComparer::compareSeq(*position, seq) > 0) ++position;
  if (position == _seqs.end() || *position != seq) _seqs.insert(position, seq);
  // No gap is judged until 16 numbers are held, which gives late ones time to fill a hole.
  if (_seqs.size() < 16) return;
  while (!_seqs.empty() && _seqs.back() == _expected) {
    _seqs.pop_back();
    ++_expected;
  }
  // With 5 expected and 16 numbers held from 7 up, a gap of 2 is counted, 8 becomes expected and
  // 15 numbers remain.
  while (_seqs.size() > 15 && _seqs.back() != _expected) {
    const uint16_t gap = static_cast<uint16_t>(_seqs.back() - _expected);
    if (_statistics != nullptr) {
      (*_statistics)[KZReceiveCounters::kOriLost] += gap;
      addLossBurst(&_statistics->value[KZReceiveCounters::kOriLossHistogram], gap);
    }
    _expected = static_cast<uint16_t>(_seqs.back() + 1);
    _seqs.pop_back();
  }
}

}  // namespace KZNW
