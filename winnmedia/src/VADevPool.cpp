#include "winnmedia/src/VADevPool.h"

#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/VADevInterface.h"
#include "winnmedia/src/WinNBase.h"

namespace WinNMedia {

VADevPool::VADevPool(int /*parameter*/)
    : _deviceThread(std::make_unique<DispatcherThread>("vidCapDisHandler", false)),
      _workingBuffer(std::make_shared<WorkingBuffer>()),
      _deviceCount(6) {
  _deviceThread->start();
  CreateDevices();
}

// The devices go before their thread: each drops its hidden window on it.
VADevPool::~VADevPool() {
  DestroyDevices();
  _workingBuffer.reset();
  _deviceThread->stop();
  _deviceThread.reset();
}

bool VADevPool::CreateDevices() {
  for (int i = 0; i < _deviceCount; ++i) _devices.push_back(std::make_unique<VADevInterface>(_deviceThread.get()));
  return true;
}

bool VADevPool::DestroyDevices() {
  _devices.clear();
  return true;
}

}  // namespace WinNMedia
