#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {
namespace RTCSocket {

class SocksSocketManager;

// Makes, shares and deletes every media socket of the process, and reads all
// of them on one thread, "RTCSocketFactory working thread", which waits on
// every socket at once (poll) and delivers each datagram or TCP frame to the
// socket's receivers. It also sends the tail of a partly sent TCP frame as
// soon as the connection can take it.
//
// Locks: makeSocket and deleteSocket take the gate lock and then the list
// lock; the thread takes the gate, then the list lock, then lets the gate
// go, so a waiting maker gets in between two delivery passes. The list lock
// is held while the thread delivers (never while it waits), so a socket
// cannot be deleted under a receiver. A receiver may make and delete sockets
// and add or remove receivers without deadlock (the factory thread skips the
// gate, the locks are recursive); a socket that a receiver deletes goes only
// after the pass. See MediaSource for what changing the list of the source
// that is delivering means for the data being delivered.
class RTCSocketFactory : public NoCopy {
 public:
  // The process-wide factory, created (with its thread running) on first use.
  static RTCSocketFactory& getInstance();

  // Starts the thread. Tests and benchmarks may make factories of their own.
  RTCSocketFactory();
  // Stops the thread; sockets still in the set are left to their owners.
  ~RTCSocketFactory();

  // Starts the thread unless it runs; false while a stop is pending. Any
  // thread except the factory's.
  bool startup();
  // Stops and joins the thread; always true. Any thread except the
  // factory's (from there the stop is only requested).
  bool shutdown();

  // A socket for the parameters, or null. Sockets with the same non-empty
  // local address, non-zero port and protocol are shared: each call adds a
  // reference. Any thread, receivers included.
  RTCSocket* makeSocket(RTCSocketParam param);
  // Gives back one reference; at 0 the socket is deleted. Remove your
  // receivers first. Any thread, receivers included.
  void deleteSocket(RTCSocket* socket);
  // Creates the SOCKS manager on the first enable, else passes the settings
  // to it; disabling before any enable does nothing. Always true.
  bool setSocksProxy(bool enable, const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
                     const std::string& password);

  // Observation for tests and diagnostics; any thread.
  size_t getSocketCount();
  // Sockets in the thread's current wait set.
  size_t getPolledSocketCount() const { return _polledCount.load(std::memory_order_acquire); }
  // Completed wait-and-deliver passes of the thread.
  uint64_t getPassCount() const { return _passCount.load(std::memory_order_acquire); }
  bool isRunning();

 private:
  friend class RTCSocket;

  void loop();
  RTCSocket* makeSocketLocked(const RTCSocketParam& param);
  // One pass: waits until any socket is readable, or writable while it
  // wants that (or the set changes), and calls receive on each readable
  // socket and onWritable on each writable one, in the order of the set.
  void selectReadable();
  void rebuildPollSetLocked();
  // Wakes the thread so that it rebuilds its wait set. Any thread, no lock.
  void wakeForChange();
  // Gate-then-list locking of makeSocket and deleteSocket; on the factory
  // thread only the list lock, which it already holds inside a pass (a
  // receiver that waited for the gate there could wait for itself).
  void lockList();
  void unlockList();
  // The thread's own: gate, list, then the gate goes again.
  void lockListForPass();
  bool onFactoryThread() const;
  void destroySocketLocked(RTCSocket* socket);

  Mutex _gateLock;
  Mutex _listLock;
  std::set<RTCSocket*> _sockets;
  Thread _thread;
  std::unique_ptr<SocksSocketManager> _socksManager;

  // Serialises startup, shutdown and destruction.
  Mutex _lifeLock;
  // eventfd that ends the thread's wait: set changes, stop.
  int _wakeFd;
  // Bumped on every change of the set or of a socket's pollability; the
  // thread rebuilds its wait set when it differs from the one it built.
  std::atomic<uint64_t> _generation;
  std::atomic<uint32_t> _threadId;
  std::atomic<size_t> _polledCount;
  std::atomic<uint64_t> _passCount;
  // Factory thread only: the wait set (the wake fd first) and its sockets.
  std::vector<pollfd> _pollFds;
  std::vector<RTCSocket*> _pollSockets;
  uint64_t _builtGeneration;
  // Under the list lock: set while the thread delivers; sockets deleted from
  // inside a receiver wait here for the end of the pass.
  bool _inPass;
  std::vector<RTCSocket*> _deferredDeletes;
};

}  // namespace RTCSocket
}  // namespace KZPLAT
