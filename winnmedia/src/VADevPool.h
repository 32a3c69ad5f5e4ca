#pragma once

// Six Direct3D 9Ex devices that belong to no window (VADevInterface), kept
// ready for hardware codecs for the life of the video manager, and the
// dispatcher thread "vidCapDisHandler" on which every one of their devices
// is made. Nothing takes a device out of the pool: the engine's pool of
// device wrappers is not filled from it, so hardware encoders keep their
// software path.
//
// The owner (the video manager) creates and destroys the pool on one thread
// at a time; the pool's own thread must never destroy it.

#include <memory>
#include <vector>

namespace WinNMedia {

class DispatcherThread;
class VADevInterface;
struct WorkingBuffer;

class VADevPool {
 public:
  // Starts "vidCapDisHandler" and creates the devices on it, one after
  // another; returns once each exists or has failed. `parameter` is not
  // used (the video manager passes 0).
  explicit VADevPool(int parameter);
  // Deletes the devices, then stops and joins "vidCapDisHandler".
  ~VADevPool();
  VADevPool(const VADevPool&) = delete;
  VADevPool& operator=(const VADevPool&) = delete;

  // Appends the device count (6) of new devices; true.
  bool CreateDevices();
  // Deletes every device; true.
  bool DestroyDevices();

  // For tests: the thread the devices are made on, and the devices in
  // creation order.
  DispatcherThread* deviceThread() const { return _deviceThread.get(); }
  const std::vector<std::unique_ptr<VADevInterface>>& devices() const { return _devices; }

 private:
  std::unique_ptr<DispatcherThread> _deviceThread;
  std::vector<std::unique_ptr<VADevInterface>> _devices;
  std::shared_ptr<WorkingBuffer> _workingBuffer;
  int _deviceCount = 0;
};

}  // namespace WinNMedia
