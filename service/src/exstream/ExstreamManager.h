#pragma once

// The external stream service as the send path sees it: the process-wide
// manager and the session whose external stream runs. Only what the
// send-stream manager reads today; the server itself, its sessions'
// protocol and their lifecycle are completed by the external stream
// service's own work.

#include <cstdint>
#include <memory>
#include <utility>

#include <string>

#include "kzplat/src/Mutex.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/exstream/ExstreamCallbacks.h"
#include "service/src/exstream/ExstreamSession.h"

namespace KZSERVICE {

class ExstreamManager {
 public:
  // The process-wide manager, created on first use. Any thread.
  static ExstreamManager& getInstance();

  // The session whose external stream runs, or null. Runs on the caller's
  // thread (the service thread and the bandwidth code); the returned
  // session stays alive while the caller holds it.
  std::shared_ptr<ExstreamSession> getActiveSession() const;

  // Makes the session the active one (null: none). Any thread.
  void setActiveSession(std::shared_ptr<ExstreamSession> session);

  // The server's control as the service facade drives it. Any thread; the
  // work belongs on the manager's own queue, which comes with the server.
  void start(const std::string& address, int32_t port, IExStreamVideoManagerCallbacks* callbacks);
  void stop();
  void stopActiveStream();
  void setUIResource(ExStreamUIResource resource);
  // Stops the server for good (the service is going): after it returns the
  // callbacks given to start are not called any more.
  void shutdown();

 private:
  ExstreamManager() = default;

  mutable KZPLAT::Mutex _mutex;
  std::shared_ptr<ExstreamSession> _activeSession;
};

}  // namespace KZSERVICE
