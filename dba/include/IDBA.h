#pragma once

// The bandwidth adaptation core: once per statistics interval it turns the
// call's cumulative receive counters into the bitrate the far end should
// send at, asks the far end to probe for more bandwidth, and reports both
// through the owner's callback. It does no I/O and reads no clock: time
// comes in with the statistics.
//
// Threading: the owner calls every operation from one thread (its queue);
// the callbacks run on that thread, inside the operation that causes them.
// Virtual operations are declared in their fixed slot order.

#include <cstdint>

namespace DBA {

// The statistics interval in ms. Every duration the core derives from a
// count of steps uses this figure, whatever the real spacing of the calls.
uint32_t defaultInterval();

// The input of one interval. Every counter is cumulative since the media
// started and only ever grows; the core survives counters that do not.
struct ReceiveStatistics {
  uint64_t num = 0;            // packets received
  uint64_t lostNum = 0;        // packets lost
  uint64_t size = 0;           // bytes received
  uint64_t rrNumerator = 0;    // numerator counter of the rr ratio (reported only)
  uint64_t rrDenominator = 0;  // denominator counter of the rr ratio
  uint32_t rtt = 0;            // round-trip time, ms (instantaneous)
  uint32_t jitter = 0;         // receive jitter (instantaneous)
  uint64_t qt = 0;             // total queueing time of the received packets, ms
  uint64_t qtNum = 0;          // number of packets summed in qt
  uint64_t time = 0;           // time of the sample, ms, monotonic
  uint32_t dbr = 0;            // receive rate the producer supplies besides the counters, bit/s; 0 = none
  bool flag = true;            // the producer's condition; the start-phase exit and peak limit act only when set
};

// What getStatistics copies out: eleven 32-bit words.
struct DBAStatus {
  uint32_t bitrate = 0;  // bitrate at the start of the interval
  uint32_t erbr = 0;     // effective receive rate
  uint32_t reserved = 0;
  uint8_t l = 0;  // low 8 bits of the interval loss, %
  uint8_t rr = 0;
  uint8_t al = 0;
  uint8_t el60 = 0;
  uint32_t rtt = 0;
  uint32_t jitter = 0;
  uint32_t qt = 0;
  uint32_t maxBitrate = 0;  // effective cap: the smaller of the local and remote caps
  uint32_t floorRate = 0;
  uint32_t crtt = 0;  // long-run RTT level
  uint32_t llal = 0;  // long-run loss level
};
static_assert(sizeof(DBAStatus) == 11 * 4, "DBAStatus is eleven words");

class ILogCallback {
 public:
  // printf-style; the owner formats the line and writes it to its log.
  virtual void log(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;

 protected:
  ~ILogCallback() = default;
};

class IDBACallback : public ILogCallback {
 public:
  // The receive bitrate the peer should now use, bit/s.
  virtual void onBitrateChanged(uint32_t bitrate) = 0;
  // Ask the peer to probe at bitrate for durationMs (probe true), or to stop
  // probing (probe false, the other arguments 0).
  virtual void sendDBR(bool probe, uint32_t bitrate, uint32_t durationMs, bool flag) = 0;

 protected:
  ~IDBACallback() = default;
};

class IDBA {
 public:
  virtual ~IDBA() = default;
  // Restarts adaptation at startBitrate; caps and minimum return to their
  // defaults, so the owner re-applies its own afterwards.
  virtual void reset(uint32_t startBitrate) = 0;
  // The per-interval step, every 500 ms while adaptation runs.
  virtual void onReceiveStatistics(const ReceiveStatistics& in) = 0;
  virtual void setRateParam(uint32_t floorRate) = 0;
  // Raises the bitrate to min (and reports it) when it is below.
  virtual void setMinBitrate(uint32_t min) = 0;
  // Lowers the bitrate to the new effective cap (and reports it) when above.
  virtual void setLocalMaxBitrate(uint32_t max) = 0;
  // Stores the local cap only: no change of the bitrate, no callback.
  virtual void setOption(uint32_t max) = 0;
  virtual void setRemoteMaxBitrate(uint32_t max) = 0;
  virtual void getStatistics(DBAStatus* out) = 0;
  // The long-run loss level, %.
  virtual uint32_t getState() = 0;
  // The current receive bitrate.
  virtual uint32_t getValue() = 0;
};

// A core that reports to callback (not owned; it must outlive the core).
// Null when memory runs out. The caller deletes it.
IDBA* createDBA(IDBACallback* callback);

}  // namespace DBA
