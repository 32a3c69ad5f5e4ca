#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/Nullable.h"

namespace KZPLAT {

// Receiver of media data (T is a shared pointer to a Sample in practice).
template <class T>
class DataReceiver {
 public:
  DataReceiver() = default;
  virtual ~DataReceiver() = default;

  // Runs on the delivering thread with the source's lock held: hand the data
  // on to your own queue and return; do not add or remove receivers of the
  // same source from here. True when the receiver took the data.
  virtual bool onDataReady(const T& data, const std::string& fromIp, uint16_t fromPort,
                           const Nullable<uint16_t>& multiplexId) = 0;
};

// Fans data out to its receivers, in the order they were added. Receivers are
// not owned; a receiver removes itself before it goes. Any thread.
template <class T>
class MediaSource {
 public:
  // Appended unless already present.
  void addReceiver(DataReceiver<T>* receiver) {
    AutoLock lock(&_receiversLock);
    if (std::find(_receivers.begin(), _receivers.end(), receiver) == _receivers.end()) _receivers.push_back(receiver);
  }
  // Removes every entry equal to receiver.
  void removeReceiver(DataReceiver<T>* receiver) {
    AutoLock lock(&_receiversLock);
    _receivers.erase(std::remove(_receivers.begin(), _receivers.end(), receiver), _receivers.end());
  }
  // Offers the data to every receiver, also after one has taken it; returns
  // how many took it.
  int deliver(const T& data, const std::string& fromIp, uint16_t fromPort, const Nullable<uint16_t>& multiplexId) {
    AutoLock lock(&_receiversLock);
    int accepted = 0;
    // By index, re-reading the size: the lock is recursive, so a receiver
    // that breaks the rule and changes the list from inside onDataReady must
    // not leave this loop on a dangling iterator.
    for (size_t i = 0; i < _receivers.size(); ++i) {
      if (_receivers[i]->onDataReady(data, fromIp, fromPort, multiplexId)) ++accepted;
    }
    return accepted;
  }
  size_t getReceiverCount() {
    AutoLock lock(&_receiversLock);
    return _receivers.size();
  }

 protected:
  MediaSource() = default;
  // Not a polymorphic base: never deleted through a MediaSource pointer.
  ~MediaSource() = default;

 private:
  std::vector<DataReceiver<T>*> _receivers;
  Mutex _receiversLock;
};

}  // namespace KZPLAT
