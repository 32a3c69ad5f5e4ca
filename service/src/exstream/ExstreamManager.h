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

namespace KZME {
class IExStreamAudioHost;
class IExStreamVideoHost;
}

namespace KZSERVICE {

// One external client connection.
class ExstreamSession {
 public:
  explicit ExstreamSession(uint32_t id) : _id(id) {}
  ExstreamSession(const ExstreamSession&) = delete;
  ExstreamSession& operator=(const ExstreamSession&) = delete;

  uint32_t getId() const { return _id; }
  // The relay host that carries the client's video into the call (may be
  // empty). Any thread.
  std::shared_ptr<KZME::IExStreamVideoHost> getVideoHost() const { return _videoHost; }
  // The relay host that carries the client's audio into the call (may be
  // empty); the audio send chain of a content session takes it. Any thread.
  std::shared_ptr<KZME::IExStreamAudioHost> getAudioHost() const { return _audioHost; }
  // How many video streams the client can encode at once, 1..3 (2 by default).
  int32_t getClientMaxStreamCount() const { return _clientMaxStreamCount; }

  // Set by the session's message handling; tests set them directly.
  void setVideoHost(std::shared_ptr<KZME::IExStreamVideoHost> host) { _videoHost = std::move(host); }
  void setAudioHost(std::shared_ptr<KZME::IExStreamAudioHost> host) { _audioHost = std::move(host); }
  void setClientMaxStreamCount(int32_t count) { _clientMaxStreamCount = count; }

 private:
  uint32_t _id;
  std::shared_ptr<KZME::IExStreamVideoHost> _videoHost;
  std::shared_ptr<KZME::IExStreamAudioHost> _audioHost;
  int32_t _clientMaxStreamCount = 2;
};

// The server's reports to the service provider, from the manager's thread.
class IExStreamVideoManagerCallbacks {
 public:
  virtual ~IExStreamVideoManagerCallbacks() = default;
  virtual void onExStreamStateChanged(const ExStreamState& state) = 0;
  virtual void onExStreamVideoReceived(const ExStreamVideoInfo& info) = 0;
  virtual void onExStreamVideoRemoved(const ExStreamVideoInfo& info) = 0;
};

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
