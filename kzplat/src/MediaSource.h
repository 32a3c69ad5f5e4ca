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

// Fans data out to its receivers, in the order they were added; each
// receiver gets each delivery at most once. Receivers are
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
    // The lock is recursive, so a receiver that breaks the rule and changes
    // the list from inside onDataReady reaches here again: re-scan after each
    // call for the first receiver not yet called, so that a removal never
    // makes another receiver miss the data and nobody gets it twice.
    // Most sources have a handful of receivers and the called list stays on
    // the stack; past that it lives in a list the source keeps, so that a
    // socket shared by many streams allocates nothing per packet. A nested
    // delivery (a receiver delivering on this source again) keeps its own.
    constexpr size_t kInline = 8;
    DataReceiver<T>* calledInline[kInline];
    std::vector<DataReceiver<T>*> calledMore;
    const bool outermost = !_delivering;
    if (outermost) {
      _delivering = true;
      calledMore.swap(_calledScratch);
    }
    struct GiveBack {
      MediaSource* source;
      std::vector<DataReceiver<T>*>* list;
      bool outermost;
      ~GiveBack() {
        if (!outermost) return;
        list->clear();
        list->swap(source->_calledScratch);
        source->_delivering = false;
      }
    } giveBack{this, &calledMore, outermost};
    size_t calledCount = 0;
    auto wasCalled = [&](DataReceiver<T>* r) {
      for (size_t k = 0; k < calledCount && k < kInline; ++k)
        if (calledInline[k] == r) return true;
      return std::find(calledMore.begin(), calledMore.end(), r) != calledMore.end();
    };
    for (size_t i = 0; i < _receivers.size();) {
      DataReceiver<T>* receiver = _receivers[i];
      if (wasCalled(receiver)) {
        ++i;
        continue;
      }
      if (calledCount < kInline) calledInline[calledCount] = receiver;
      else calledMore.push_back(receiver);
      ++calledCount;
      const size_t sizeBefore = _receivers.size();
      if (receiver->onDataReady(data, fromIp, fromPort, multiplexId)) ++accepted;
      // Unchanged list: go on in place; changed: start the scan again.
      i = _receivers.size() == sizeBefore && i < _receivers.size() && _receivers[i] == receiver ? i + 1 : 0;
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
  // Under _receiversLock: the called list past the inline ones, kept with its
  // capacity between deliveries.
  std::vector<DataReceiver<T>*> _calledScratch;
  bool _delivering = false;
  Mutex _receiversLock;
};

}  // namespace KZPLAT
