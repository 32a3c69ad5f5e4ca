/*
 * Keeps a set of receivers for each channel id and passes a received packet to the set of its
 * channel. onData copies the set into a list, prepares one sample for each receiver through
 * copyOf, and only then makes the calls. Since the calls run from that list, a receiver that is
 * added or removed meanwhile takes effect with the next packet.
 */
#include "kzudp/src/KZDisPatcher.h"

#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"

namespace KZUDP {

void KZDisPatcher::addReceiver(IKZDataReceiver* receiver, uint16_t channelId) {
  if (receiver == nullptr) return;
  auto it = _receivers.find(channelId);
  if (it == _receivers.end()) {
    it = _receivers.emplace(channelId, std::set<IKZDataReceiver*>{receiver}).first;
    _callback->log(3, "KZDisPatcher first addReceiver channelId=%d receiverNum=%d\n", int(channelId),
                   int(it->second.size()));
    return;
  }
  it->second.insert(receiver);
  _callback->log(3, "KZDisPatcher addReceiver channelId=%d receiverNum=%d\n", int(channelId), int(it->second.size()));
}

void KZDisPatcher::removeReceiver(IKZDataReceiver* receiver, uint16_t channelId) {
  auto it = _receivers.find(channelId);
  if (it == _receivers.end()) return;
  it->second.erase(receiver);
  const size_t left = it->second.size();
  _callback->log(3, "KZDisPatcher removeReceiver channelId=%d receiverNum=%d\n", int(channelId), int(left));
  // An entry thus never holds an empty set, so onData has at least one target once it finds the
  // channel.
  if (left == 0) _receivers.erase(it);
}

size_t KZDisPatcher::getReceiverNum(uint16_t channelId) const {
  auto it = _receivers.find(channelId);
  return it == _receivers.end() ? 0 : it->second.size();
}

std::shared_ptr<KZPLAT::Sample> KZDisPatcher::copyOf(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const uint32_t used = packet->getUsedSize();
  // Asks for one byte even for an empty packet, because a sample of size 0 is taken as a failure
  // below.
  auto copy = KZPLAT::SampleAllocator::allocate(used != 0 ? used : 1, kKZUDPParamSize, packet->getOffsetSize());
  if (!copy || copy->getSize() == 0) return nullptr;
  if (used != 0 && !copy->writeData(0, packet->getData(), used)) return nullptr;
  auto* param = copy->emplaceParam<KZBufferParam>();
  if (param == nullptr) return nullptr;
  if (const auto* original = packet->getParam<KZBufferParam>()) *param = *original;
  return copy;
}

void KZDisPatcher::onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t receiveTimeMs, uint16_t channelId,
                          const char* ip, uint16_t port) {
  if (!packet) return;
  auto it = _receivers.find(channelId);
  if (it == _receivers.end()) return;
  std::vector<IKZDataReceiver*> ownTargets;
  std::vector<std::shared_ptr<KZPLAT::Sample>> ownCopies;
  const bool nested = _delivering;
  // The outer delivery is still walking _targets and _copies, so a nested one must not refill or
  // clear them.
  auto& targets = nested ? ownTargets : _targets;
  auto& copies = nested ? ownCopies : _copies;
  targets.assign(it->second.begin(), it->second.end());
  copies.clear();
  copies.push_back(packet);
  // Index i pairs copies with targets. A failed copy stays as null and only its own receiver
  // misses the packet.
  for (size_t i = 1; i < targets.size(); ++i) copies.push_back(copyOf(packet));
  _delivering = true;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (copies[i]) targets[i]->onData(copies[i], receiveTimeMs, channelId, ip, port);
  }
  // Restores the former value, not false, so a second nested delivery still sees that the shared
  // lists are in use.
  _delivering = nested;
  copies.clear();
  targets.clear();
}

}  // namespace KZUDP
