#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/recv/KZRecvSocket.h"

namespace KZUDP {

// Tracks the last 50 sequence numbers: which are missing, and asks for each
// missing one at most three times, in passes at least 2 ms apart.
class KZLossTracker {
 public:
  static constexpr int kCapacity = 50;
  static constexpr uint32_t kRetries = 3;

  // Takes one packet; fills `request` (cleared first) with the numbers to
  // ask for now, in ring order.
  void onPacket(uint16_t seq, uint64_t recvTimeMs, std::vector<uint16_t>* request);

  // Numbers skipped and not (yet) arrived: a late one leaves the count.
  uint64_t getMissing() const { return _missing; }
  uint64_t getNeverRepaired() const { return _neverRepaired; }
  int count() const { return _count; }

 private:
  struct Entry {
    uint16_t seq = 0;
    uint32_t retriesLeft = 0;
    bool received = false;
  };
  void append(uint16_t seq, uint32_t retries, bool received);
  void retireFront();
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
  // Kept across packets so that a request pass allocates nothing once warm.
  std::vector<uint16_t> _request;
};

}  // namespace KZUDP
