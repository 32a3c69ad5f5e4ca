#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/recv/KZRecvSocket.h"

namespace KZUDP {

// Tracks the last 50 sequence numbers: which are missing, and asks for each
// missing one at most three times, in passes at least 2 ms apart. On a road
// that delivers out of order, a gap's first request waits until as many
// newer numbers have arrived as the road has lately shown a late one
// behind.
class KZLossTracker {
 public:
  static constexpr int kCapacity = 50;
  static constexpr uint32_t kRetries = 3;
  // The most numbers a first request waits for: the window keeps room for
  // the three passes after it.
  static constexpr int kMaxReorderHold = 32;
  // How long a late arrival keeps the hold it showed.
  static constexpr uint64_t kReorderMemoryMs = 10000;
  // How long after its last request a number may still come late rather
  // than be lost: a road's reordering is tens of ms.
  static constexpr uint64_t kLateArrivalMs = 100;

  // Takes one packet; fills `request` (cleared first) with the numbers to
  // ask for now, in ring order.
  void onPacket(uint16_t seq, uint64_t recvTimeMs, std::vector<uint16_t>* request);

  // Numbers given up on: spent their requests and did not come within
  // kLateArrivalMs of the last, or left the window, without having arrived
  // (whether a resend or the FEC repaired them later). Counted as they go,
  // so a number that only came late never counts and the count never goes
  // back.
  uint64_t getMissing() const { return _missing; }
  uint64_t getNeverRepaired() const { return _neverRepaired; }
  // Numbers pushed out of the window while requests for them were still to
  // be made (they keep them, see _spill).
  uint64_t windowOverrun() const { return _windowOverrun; }
  int count() const { return _count; }
  // How many newer numbers a gap's first request currently waits for.
  int reorderHold() const { return _reorderHold; }

 private:
  struct Entry {
    uint16_t seq = 0;
    uint32_t retriesLeft = 0;
    bool received = false;
    uint64_t lastAskMs = 0;
  };
  void append(uint16_t seq, uint32_t retries, bool received);
  void retireFront();
  bool settled(const Entry& entry, uint64_t nowMs) const;
  void clear();
  void noteLate(int behind, uint64_t recvTimeMs);
  // Keeps the requests still owed to a number leaving the window.
  void spill(const Entry& entry);
  void forgetSpilled(uint16_t seq);
  Entry& at(int position) { return _ring[(_head + position) % kCapacity]; }

  std::array<Entry, kCapacity> _ring;
  int _count = 0;
  int _head = 0;
  int _tail = 0;
  uint16_t _lastSeq = 0;
  bool _firstPacket = true;
  uint64_t _lastPassMs = 0;
  uint64_t _missing = 0;
  uint64_t _neverRepaired = 0;
  uint64_t _windowOverrun = 0;
  // Numbers that left the window before their requests were made: a burst
  // of more than a window's numbers within one pass (a key frame and its
  // redundancy arriving together) pushed them out unasked, and nothing
  // ever asked for them again. They are asked in the next passes as if
  // still in the window.
  struct Spilled {
    uint16_t seq = 0;
    uint32_t retriesLeft = 0;
  };
  std::array<Spilled, kCapacity> _spill;
  int _spillCount = 0;
  int _reorderHold = 0;
  uint64_t _lastLateMs = 0;
};

// "retrans_recv": media packets pass the loss tracker on their way to the
// FEC stage; what is missing is asked for with a retransmission request,
// sent twice. Probe copies end here once their number is tracked. Runs on
// "kzNetWork".
class KZRetransRecvProcessor : public KZProcessor {
 public:
  // The socket outlives the stage.
  KZRetransRecvProcessor(const KZRetransProcessorParam& param, bool retransEnable, IKZUDPCallback* callback,
                         KZUDPStatistics* statistics, IKZRecvSocket* socket);
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  const KZLossTracker& tracker() const { return _tracker; }

 private:
  const bool _retransEnable;
  IKZRecvSocket* const _socket;
  KZLossTracker _tracker;
  uint64_t _countedOverrun = 0;
  // Kept across packets so that a request pass allocates nothing once warm.
  std::vector<uint16_t> _request;
};

}  // namespace KZUDP
