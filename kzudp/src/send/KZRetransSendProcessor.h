#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "kzplat/src/Mutex.h"
#include "kzudp/src/KZProcessor.h"

namespace KZUDP {

// "retrans_send": keeps the last 250 datagrams the socket stage sent, by
// sequence number, and sends a stored one again, once, when a retransmission
// request names it; a request is answered from the store as it stood when it
// came, not from the resends it makes. Data and message entries run on "kzNetWork"; the store
// is guarded by its own mutex all the same.
class KZRetransSendProcessor : public KZProcessor {
 public:
  static constexpr int kCapacity = 250;

  KZRetransSendProcessor(const KZRetransProcessorParam& param, bool retransEnable, IKZUDPCallback* callback,
                         KZUDPStatistics* statistics);

  // A framed datagram coming back from the socket stage.
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  // A KZRetransReqMessage; other types are ignored.
  void handleMessage(const KZUDPMessage& message) override;

  // Entries held, empty ones included. Any thread.
  int count() const;

 private:
  struct Entry {
    uint16_t seq = 0;
    std::shared_ptr<KZPLAT::Sample> packet;
    bool resent = false;  // its packet was taken out for a resend
  };

  // With _mutex held.
  void append(uint16_t seq, std::shared_ptr<KZPLAT::Sample> packet);
  void clear();
  // Whether a request is answered: not while the newest packet stored was
  // already resent and nothing came after it.
  bool answers() const;
  // Takes the stored packet out (its entry stays, empty); null when not held,
  // counting why.
  std::shared_ptr<KZPLAT::Sample> take(uint16_t seq);
  void insert(uint16_t seq, const std::shared_ptr<KZPLAT::Sample>& packet);

  KZRetransProcessorParam _param;
  const bool _retransEnable;
  mutable KZPLAT::Mutex _mutex;
  std::array<Entry, kCapacity> _ring;
  int _count = 0;
  int _head = 0;  // oldest entry
  int _tail = 0;  // where the next entry goes
  // The packets a request takes out, sent once all are taken ("kzNetWork").
  std::array<std::shared_ptr<KZPLAT::Sample>, kCapacity> _answers;
};

}  // namespace KZUDP
