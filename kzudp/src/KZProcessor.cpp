#include "kzudp/src/KZProcessor.h"

#include <algorithm>

namespace KZUDP {

KZProcessor::KZProcessor(const KZProcessorParameter& param, IKZUDPCallback* callback, KZUDPStatistics* statistics)
    : _name(param.name), _socketId(param.socketId), _statistics(statistics), _callback(callback) {}

KZProcessor::~KZProcessor() = default;

void KZProcessor::onTimer(uint64_t) {}

void KZProcessor::handleMessage(const KZUDPMessage&) {}

void KZProcessor::addDownstream(KZProcessor* next) {
  if (next == nullptr || std::find(_downstream.begin(), _downstream.end(), next) != _downstream.end()) return;
  _downstream.push_back(next);
}

void KZProcessor::deliver(const std::shared_ptr<KZPLAT::Sample>& packet) {
  // By index: a stage may add a downstream stage while it handles the packet.
  for (size_t i = 0; i < _downstream.size(); ++i) _downstream[i]->handleData(this, packet);
}

}  // namespace KZUDP
