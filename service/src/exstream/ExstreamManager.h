#pragma once

// The process-wide local TCP server of the external stream service: it
// accepts external clients, gives each connection a session, routes the
// bytes read to it, closes sessions that fall silent, and tracks the active
// session whose stream runs. It reports the connected sessions and the
// external videos of render source (0, 3) to the service facade.
//
// Threads: every handler and all session work run on the "ExstreamManager"
// queue; the server procedure (listening and readiness) on "EXSMThread";
// the public operations on any thread except that queue's own (shutdown
// joins the server thread); render-source notifications also arrive on a
// video preview's thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/TCPServerSock.h"
#include "kzplat/src/Thread.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/exstream/ExstreamCallbacks.h"
#include "service/src/exstream/ExstreamSession.h"

namespace KZSERVICE {

class ExstreamManager : public IExStreamVideoSessionCallbacks, public KZME::IVideoRenderSourceCallback {
 public:
  static constexpr uint32_t kHeartbeatIntervalMs = 6000;
  static constexpr int kSelectWaitMs = 50;
  static constexpr int kListenBacklog = 10;
  // The readiness query takes fewer than 64 sockets: the listening one and
  // this many clients.
  static constexpr size_t kMaxClients = 62;

  // The process-wide manager, created on first use and never destroyed.
  // Any thread.
  static ExstreamManager& getInstance();
  // Test hook: shuts the process-wide manager down and destroys it; the
  // next getInstance builds a fresh one.
  static void resetInstanceForTest();

  ~ExstreamManager() override;
  ExstreamManager(const ExstreamManager&) = delete;
  ExstreamManager& operator=(const ExstreamManager&) = delete;

  // The session whose external stream runs, or null. Runs on the caller's
  // thread (the service thread and the bandwidth code); the returned
  // session stays alive while the caller holds it.
  std::shared_ptr<ExstreamSession> getActiveSession() const;

  // Test hook: makes a bare session the active one (null: none), ahead of
  // the sessions of the server. Any thread.
  void setActiveSession(std::shared_ptr<ExstreamSession> session);
  // Test hook: where the sessions accepted from now on take their relay
  // objects (the engine's by default). Any thread.
  void setRelayFactoryForTest(const ExstreamRelayFactory& relays);

  // The server's control as the service facade drives it; each posts its
  // handler onto the manager's queue and returns. An empty address listens
  // on loopback only. After shutdown, start brings the queue back first.
  void start(const std::string& address, int32_t port, IExStreamVideoManagerCallbacks* callbacks);
  void stop();
  void stopActiveStream();
  void setUIResource(ExStreamUIResource resource);
  // Stops the server for good and waits for it: the server thread is
  // joined, every session and socket closed, the queue stopped. After it
  // returns the callbacks given to start are not called any more. Returns at
  // once when already shut down. Not on the manager's queue.
  void shutdown();

  // IExStreamVideoSessionCallbacks, on the queue.
  void onSessionChanged(uint32_t sessionId) override;
  void onStreamStarted(uint32_t sessionId) override;
  void onStreamStopped(uint32_t sessionId) override;
  void onSessionError(uint32_t sessionId, int32_t error) override;
  bool getPreviewSurface(void** view) override;

  // IVideoRenderSourceCallback: the queue or a video preview's thread.
  void onVideoSinkRequested(const std::string& sourceId, int32_t sourceKey, int32_t sid, int32_t width,
                            int32_t height, int32_t v4, int32_t v5, int32_t v6) override;
  void onVideoSinkReleased(const std::string& sourceId, int32_t sourceKey) override;
  void onVideoFrameReady(const std::string&, int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint32_t, uint32_t,
                         uint64_t, int32_t) override {}

 private:
  // One client connection. The socket is shared so that a task handing
  // bytes to a session keeps both alive while the session runs, even when
  // the session's own error removes its entry meanwhile.
  struct Client {
    std::shared_ptr<KZPLAT::TCPClientSock> socket;
    std::shared_ptr<ExstreamSession> session;
  };

  ExstreamManager();

  void handleStart(std::string address, int32_t port, IExStreamVideoManagerCallbacks* callbacks);
  void handleStop();
  void handleSetUIResource(ExStreamUIResource resource);
  void handleStopActiveStream();
  void handleFiredSockets(const std::set<KZPLAT::Socket*>* fired);
  void checkHeartbeatTimeout();
  void handleServerThreadStopped();
  void handleNothing() {}
  void serverProc();

  // The sockets of the set that are readable, or writable while frames
  // wait for them, within kSelectWaitMs; empty on time-out.
  std::set<KZPLAT::Socket*> waitForSockets(const std::set<KZPLAT::Socket*>& watched,
                                           const std::set<KZPLAT::Socket*>& sending);
  // Sends what each client takes of its waiting frames; closes the clients
  // whose connection broke or that stopped reading.
  void pumpClients();
  void acceptClient();
  void readClient(KZPLAT::Socket* socket);
  // Closes the client's socket, forgets it and has its session release its
  // stream; the session goes once the caller drops its copy.
  Client removeClient(std::map<KZPLAT::Socket*, Client>::iterator it, bool stopWithMessage);
  void closeRetiredSockets();
  void updateState();
  void* firstView() const;
  IExStreamVideoManagerCallbacks* callbacks() const;

  // Fields guarded by _mutex: _activeSessionId, _sockets, _sendingSockets, _videoSinks,
  // _sessions (written under it by the queue, which alone changes it and
  // so reads it without), _callbacks, _uiResource and the two test hooks.
  uint32_t _nextSessionId = 0;
  int32_t _activeSessionId = -1;
  uint32_t _recvBufferSize = 1024;
  std::unique_ptr<uint8_t[]> _recvBuffer;
  uint64_t _lastHeartbeatCheckMs = 0;
  KZPLAT::WorkQueue _queue;
  KZPLAT::Thread _serverThread;
  KZPLAT::TCPServerSock _serverSocket;
  std::set<KZPLAT::Socket*> _sockets;
  // Client sockets whose session has frames waiting: the server thread also
  // wakes when they can take more.
  std::set<KZPLAT::Socket*> _sendingSockets;
  std::map<std::string, int32_t> _videoSinks;
  std::map<KZPLAT::Socket*, Client> _sessions;
  std::string _address = "0.0.0.0";
  int32_t _port = 9518;
  IExStreamVideoManagerCallbacks* _callbacks = nullptr;
  ExStreamUIResource _uiResource;

  mutable KZPLAT::Mutex _mutex;
  // Serialises start's restart with shutdown.
  KZPLAT::Mutex _lifecycleMutex;
  bool _shutDown = false;
  // True from handleStart until the server procedure has ended.
  std::atomic<bool> _serverRunning{false};
  // Client sockets already out of _sockets whose handles wait to be closed
  // until the server thread's current query has ended; also keeps the
  // sockets that query names alive. Queue thread only.
  std::vector<std::shared_ptr<KZPLAT::TCPClientSock>> _retiredSockets;
  std::shared_ptr<ExstreamSession> _testActiveSession;
  std::unique_ptr<ExstreamRelayFactory> _relays;
  KZME::VideoRenderSource* _renderSource = nullptr;
};

}  // namespace KZSERVICE
