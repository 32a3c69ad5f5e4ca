#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzudp/src/KZUDPInterfaces.h"

namespace KZUDP {

// Hands each received packet of a socket to the receivers registered for its
// channel id. Used on the network processor's queue only; receivers are not
// owned and must be removed before they go.
class KZDisPatcher : public IKZDataReceiver, public KZPLAT::NoCopy {
 public:
  explicit KZDisPatcher(IKZUDPCallback* callback) : _callback(callback) {}

  // A second insert of the same receiver changes nothing.
  void addReceiver(IKZDataReceiver* receiver, uint16_t channelId);
  // Forgets the channel once its last receiver is gone.
  void removeReceiver(IKZDataReceiver* receiver, uint16_t channelId);
  // 0 for a channel without entry.
  size_t getReceiverNum(uint16_t channelId) const;

  // Every receiver of the channel, in set order. Receivers decipher and
  // reset the parameter of what they are given in place, each on its own
  // thread, so only the first gets this sample: every later one gets its own
  // copy, made before any receiver sees the packet. A channel without entry
  // drops the packet.
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t receiveTimeMs, uint16_t channelId,
              const char* ip, uint16_t port) override;

 private:
  static std::shared_ptr<KZPLAT::Sample> copyOf(const std::shared_ptr<KZPLAT::Sample>& packet);

  IKZUDPCallback* const _callback;
  std::map<uint16_t, std::set<IKZDataReceiver*>> _receivers;
  // The receiver set and copies of one delivery, kept so that a delivery
  // allocates no list once warm; a receiver that dispatches again while one
  // runs gets lists of its own.
  std::vector<IKZDataReceiver*> _targets;
  std::vector<std::shared_ptr<KZPLAT::Sample>> _copies;
  bool _delivering = false;
};

}  // namespace KZUDP
