#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/SocksSocket.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {
namespace RTCSocket {

// Told the outcome of a proxy validation.
class ISocksSocketManagerCallback {
 public:
  virtual ~ISocksSocketManagerCallback() = default;
  // "OK" or the error name of the failed negotiation. Runs on the manager's
  // thread without its lock held, so it may start the next validation.
  virtual void onSocksProxyValidateCompleted(const std::string& result) = 0;
};

// Holds the SOCKS5 proxy settings, makes the SOCKS media sockets for the
// socket factory and runs all their negotiations on its thread, "SOCKS
// Manager working thread". It can also validate the proxy with a throw-away
// socket of its own.
//
// Locks: the manager's lock guards the settings, the socket set and the
// validation; the thread holds it for a whole pass over the sockets, whose
// waits end early when a caller asks for the lock, so callers never wait
// behind a negotiation's socket waits. Nothing is called out under it.
class SocksSocketManager : public NoCopy {
 public:
  // Starts the thread. Any thread.
  SocksSocketManager(const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
                     const std::string& password);
  // Stops the thread and deletes every socket still held. Not on the
  // manager's thread (from a validation callback).
  virtual ~SocksSocketManager();

  // Enable: takes new settings (every socket negotiates again when one
  // changed) and starts the thread; disable: stops the thread. Any thread
  // but the manager's own may disable.
  void update(bool enable, const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
              const std::string& password);
  // True while the thread runs. Any thread.
  bool isEnabled() const { return _enabled.load(std::memory_order_acquire); }

  // A new socket with the current settings, bound to the local address; the
  // manager keeps it until releaseSocket. Never null. Any thread.
  SocksSocket* createSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId);
  // Deletes a socket made by createSocket; anything else is left alone.
  // Any thread.
  void releaseSocket(SocksSocket* socket);
  // Negotiates with the proxy once and reports the result through the
  // callback, which must outlive the validation. Ignored while another
  // validation runs. Any thread.
  void startValidation(ISocksSocketManagerCallback* callback);

  // Starts the thread: true when it runs (already or now), false while a
  // stop is still pending. Any thread.
  bool start();
  // Stops and joins the thread. On the manager's thread (a callback) the
  // stop is only requested.
  void stop();

  // Observation for tests and diagnostics; any thread.
  size_t getSocketCount();
  bool isValidating();

 private:
  // Takes the manager's lock after waking the thread out of its waits.
  class CallerLock {
   public:
    explicit CallerLock(SocksSocketManager* manager);
    ~CallerLock();
    CallerLock(const CallerLock&) = delete;
    CallerLock& operator=(const CallerLock&) = delete;

   private:
    SocksSocketManager* _manager;
  };

  void loop();
  // Between two passes, with the manager's lock free: lets waiting callers
  // in, then waits up to ms for a wake-up. False once a stop was requested.
  bool pauseBetweenPasses(int ms);
  void wakeLocked();
  void drainWakeLocked();
  bool onManagerThread();
  SocksSocket* createSocketLocked(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId);

  std::atomic<bool> _enabled;
  std::string _proxyIp;
  int32_t _proxyPort;
  std::string _userName;
  std::string _password;
  Mutex _mutex;
  std::map<const SocksSocket*, std::unique_ptr<SocksSocket>> _sockets;
  Thread _thread;
  ISocksSocketManagerCallback* _validationCallback;
  SocksSocket* _validationSocket;

  // Serialises start, stop and the thread part of update.
  Mutex _lifeLock;
  // eventfd that ends the thread's waits; readable while a caller waits for
  // the manager's lock or a stop is pending.
  int _wakeFd;
  std::mutex _wakeMutex;
  std::condition_variable _wakeCv;
  // Under _wakeMutex.
  int _callersWaiting;
  bool _stopping;
};

}  // namespace RTCSocket
}  // namespace KZPLAT
