/*
 * Turns gaps in a stream's sequence numbers into lists of packets to request again. An arrival
 * extends the queue by the numbers it skipped, marks a late one as received, or, when too far off,
 * restarts the run at its own number. The same call then collects the entries with tries left.
 */
#include "media_engine/src/Network/RetransReceiver.h"

namespace KZNW {

RetransReceiver::RetransReceiver() : _queue(kQueueLength) {}

void RetransReceiver::push(uint16_t seq, int tries) {
  if (_queue.isFull()) _queue.pop();
  Entry entry;
  entry.seq = seq;
  entry.tries = tries;
  _queue.push(entry);
}

std::vector<uint16_t> RetransReceiver::onPacket(uint16_t seq, uint64_t now) {
  while (!_queue.isEmpty() && _queue.at(0).tries <= 0) _queue.pop();

  if (_last.isEmpty()) {
    _last = seq;
  } else {
    const uint16_t last = _last.value();
    const int distance = static_cast<int16_t>(static_cast<uint16_t>(seq - last));
    if (distance >= 1 && distance <= static_cast<int>(kQueueLength)) {
      for (uint16_t missing = static_cast<uint16_t>(last + 1); missing != seq; ++missing) {
        push(missing, _tries);
        ++_missingCount;
      }
      // The arrived number is queued too, with no tries, to keep the run gapless for the lookup by
      // position below: after 10, packet 13 leaves 11, 12, 13, and a late 12 lies at 3 - 1 - 1 =
      // 1.
      push(seq, 0);
      _last = seq;
    } else if (distance <= 0 && distance >= 1 - static_cast<int>(kQueueLength)) {
      // A late, retransmitted or repeated packet: the run ends at the last
      // number, so its entry sits `distance` places before the newest.
      const long position = static_cast<long>(_queue.size()) - 1 + distance;
      if (position >= 0) _queue.at(static_cast<size_t>(position)).tries = 0;
    } else {
      _last = seq;
      _queue.clear();
    }
  }

  std::vector<uint16_t> request;
  if (now > _lastRoundTime + 1) {
    for (size_t i = 0; i < _queue.size(); ++i) {
      Entry& entry = _queue.at(i);
      if (entry.tries <= 0) continue;
      request.push_back(entry.seq);
      --entry.tries;
    }
    _lastRoundTime = now;
  }
  return request;
}

}  // namespace KZNW
