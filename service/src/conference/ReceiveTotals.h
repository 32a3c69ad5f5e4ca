#pragma once

#include <cstdint>
#include <iterator>
#include <map>

namespace KZSERVICE {

// The call's receive counters over all its received streams, cumulative and
// never going back. Each stream's own counters start at 0 with the stream
// and leave with it: a sender's new resolution is a new stream, and a
// stream the layout no longer shows is retired. Summed as they stand, the
// call's counters fell whenever a stream was replaced, and the bandwidth
// adaptation, which takes a counter that goes back as a restart, counted
// that interval as one with nothing received. Here each stream adds what it
// grew by since the previous pass; a stream whose counter went back started
// over and adds what it holds.
//
// Plain value, used on "KZSRV_PROC" once per statistics pass: begin, one
// add per received stream, end.
class ReceiveTotals {
 public:
  struct Counters {
    uint64_t packets = 0;
    uint64_t lost = 0;
    uint64_t bytes = 0;
    uint64_t retrans = 0;
    uint64_t queueTime = 0;
    uint64_t queueCount = 0;
  };

  void begin() { ++_pass; }

  // One stream's cumulative counters; key names the stream (its session,
  // medium and SSRC).
  void add(uint64_t key, const Counters& now) {
    Stream& stream = _streams[key];
    const Counters& was = stream.last;
    _totals.packets += grown(now.packets, was.packets);
    _totals.lost += grown(now.lost, was.lost);
    _totals.bytes += grown(now.bytes, was.bytes);
    _totals.retrans += grown(now.retrans, was.retrans);
    _totals.queueTime += grown(now.queueTime, was.queueTime);
    _totals.queueCount += grown(now.queueCount, was.queueCount);
    stream.last = now;
    stream.pass = _pass;
  }

  // Forgets the streams no pass has seen for a minute, so that the set
  // stays about as large as the call's streams are. One missing from a few
  // passes (its session inactive for a while) goes on from what it last
  // held: forgotten at once, it would add all it holds again on its return.
  void end() {
    for (auto it = _streams.begin(); it != _streams.end();) {
      it = _pass - it->second.pass > kForgetPasses ? _streams.erase(it) : std::next(it);
    }
  }

  const Counters& totals() const { return _totals; }

  static uint64_t key(int32_t session, bool video, uint32_t ssrc) {
    return (uint64_t{static_cast<uint32_t>(session)} << 33) | (uint64_t{video} << 32) | ssrc;
  }

 private:
  struct Stream {
    Counters last;
    uint64_t pass = 0;
  };

  static constexpr uint64_t kForgetPasses = 120;

  static uint64_t grown(uint64_t now, uint64_t was) { return now >= was ? now - was : now; }

  std::map<uint64_t, Stream> _streams;
  Counters _totals;
  uint64_t _pass = 0;
};

}  // namespace KZSERVICE
