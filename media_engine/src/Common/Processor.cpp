/*
 * Passes samples from a processor to those attached below it, synchronously and on the calling
 * thread. Downstreams get the sample in the order they were added, with the list lock held
 * throughout, so other threads wait with their changes until the delivery ends. The list holds
 * plain pointers that are not deleted here, so a downstream must be detached before it dies.
 */
#include "media_engine/include/Processor.h"

#include <algorithm>

namespace KZME {

Processor::Processor(std::string name) : _name(std::move(name)) {}

Processor::~Processor() = default;

void Processor::safeDisconnect(std::list<KZPLAT::Nullable<unsigned>> /*ids*/) {}

void Processor::safeConnect(std::list<std::pair<KZPLAT::Nullable<unsigned>, Processor*>> /*routes*/) {}

void Processor::putData(const SamplePtr& /*sample*/, const std::string& /*fromName*/) {}

void Processor::deliverDataAs(const std::string& fromName, const SamplePtr& sample) {
  deliverToDownstreams(fromName, sample);
}

void Processor::deliverData(const SamplePtr& sample) { deliverToDownstreams(_name, sample); }

void Processor::deliverToDownstreams(const std::string& fromName, const SamplePtr& sample) {
  KZPLAT::AutoLock lock(&_downstreamLock);
  ++_deliveryDepth;
  // By index, re-reading the size: a downstream may add or remove entries of
  // this very list from inside putData on this thread (the lock is
  // re-entrant). Removals leave holes until the outermost delivery ends.
  for (size_t i = 0; i < _downstreams.size(); ++i) {
    Processor* next = _downstreams[i];
    if (next) next->putData(sample, fromName);
  }
  endDelivery();
}

void Processor::addDownstream(Processor* p) {
  if (!p) return;
  KZPLAT::AutoLock lock(&_downstreamLock);
  if (std::find(_downstreams.begin(), _downstreams.end(), p) != _downstreams.end()) return;
  _downstreams.push_back(p);
}

void Processor::removeDownstream(Processor* p) {
  if (!p) return;
  KZPLAT::AutoLock lock(&_downstreamLock);
  auto it = std::find(_downstreams.begin(), _downstreams.end(), p);
  if (it == _downstreams.end()) return;
  // Erasing now would shift the entries under a running loop: with A, B, C and B removing A, C
  // would move to index 1 and be skipped.
  if (_deliveryDepth > 0) {
    *it = nullptr;
    _hasHoles = true;
  } else {
    _downstreams.erase(it);
  }
}

void Processor::attachTo(Processor* upstream) {
  if (upstream) upstream->addDownstream(this);
}

void Processor::detachFrom(Processor* upstream) {
  if (upstream) upstream->removeDownstream(this);
}

// The caller holds the downstream lock and has raised the depth once. Nested deliveries only lower
// it; the outermost one, reaching 0, compacts the list.
void Processor::endDelivery() {
  if (--_deliveryDepth == 0 && _hasHoles) {
    _downstreams.erase(std::remove(_downstreams.begin(), _downstreams.end(), nullptr), _downstreams.end());
    _hasHoles = false;
  }
}

bool Processor::hasDownstreams() {
  KZPLAT::AutoLock lock(&_downstreamLock);
  return std::any_of(_downstreams.begin(), _downstreams.end(), [](Processor* p) { return p != nullptr; });
}

// Stops after the first entry that is not a hole; false means that nobody was there to take the
// sample.
bool Processor::deliverToFirstDownstream(const std::string& fromName, const SamplePtr& sample) {
  KZPLAT::AutoLock lock(&_downstreamLock);
  ++_deliveryDepth;
  bool delivered = false;
  for (size_t i = 0; i < _downstreams.size() && !delivered; ++i) {
    if (Processor* next = _downstreams[i]) {
      next->putData(sample, fromName);
      delivered = true;
    }
  }
  endDelivery();
  return delivered;
}

std::vector<Processor*> Processor::getDownstreams() {
  KZPLAT::AutoLock lock(&_downstreamLock);
  std::vector<Processor*> list;
  list.reserve(_downstreams.size());
  for (Processor* p : _downstreams) {
    if (p) list.push_back(p);
  }
  return list;
}

}  // namespace KZME
