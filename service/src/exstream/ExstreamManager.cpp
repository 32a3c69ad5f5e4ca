#include "service/src/exstream/ExstreamManager.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SocketUtil.h"
#include "kzplat/src/Utils.h"
#include "service/src/exstream/ExstreamLog.h"

namespace KZSERVICE {

namespace {

KZPLAT::Mutex& exsInstanceMutex() {
  static KZPLAT::Mutex* mutex = new KZPLAT::Mutex();  // lives until the process ends
  return *mutex;
}

ExstreamManager* exsInstance = nullptr;

// Bytes of a client read as the log shows them. The frame bodies carry the
// client's SRTP and authentication keys in Base64, so only the leading bytes
// (a frame header when the read starts one) are written out.
std::string exsMaskedDump(const uint8_t* data, uint32_t count) {
  constexpr uint32_t kShown = 4;
  const uint32_t shown = count < kShown ? count : kShown;
  std::string text = KZPLAT::hexDump(data, shown);
  if (count > shown) text += "... (" + std::to_string(count - shown) + " bytes masked)";
  return text;
}

}  // namespace

ExstreamManager& ExstreamManager::getInstance() {
  KZPLAT::AutoLock lock(&exsInstanceMutex());
  if (exsInstance == nullptr) exsInstance = new ExstreamManager();
  return *exsInstance;
}

void ExstreamManager::resetInstanceForTest() {
  ExstreamManager* instance = nullptr;
  {
    KZPLAT::AutoLock lock(&exsInstanceMutex());
    instance = exsInstance;
    exsInstance = nullptr;
  }
  if (instance == nullptr) return;
  instance->shutdown();
  delete instance;
}

ExstreamManager::ExstreamManager()
    : _recvBuffer(new uint8_t[1024]), _lastHeartbeatCheckMs(KZPLAT::currentTimeMs()), _queue("ExstreamManager") {
  _renderSource = KZME::getVideoRenderSource(0, 3);
  if (_renderSource) _renderSource->setCallback(this);
  _queue.start(KZPLAT::kPriorityNormal);
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: constructed");
}

ExstreamManager::~ExstreamManager() {
  bool running = false;
  {
    KZPLAT::AutoLock lock(&_lifecycleMutex);
    running = !_shutDown;
  }
  if (running) {
    // Rather than stop the process, close what the missing shutdown left.
    exstreamLog(KZPLAT::kLogError, "ExstreamManager: please shutdown it first");
    shutdown();
  }
  // Once this returns the render source no longer calls here. A registry
  // that was rebuilt meanwhile (tests do) no longer holds the old source.
  if (_renderSource && KZME::getVideoRenderSource(0, 3) == _renderSource) _renderSource->setCallback(nullptr);
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: destructed");
}

std::shared_ptr<ExstreamSession> ExstreamManager::getActiveSession() const {
  KZPLAT::AutoLock lock(&_mutex);
  if (_testActiveSession) return _testActiveSession;
  if (_activeSessionId < 0) return nullptr;
  for (const auto& entry : _sessions) {
    if (entry.second.session->getId() == static_cast<uint32_t>(_activeSessionId)) return entry.second.session;
  }
  return nullptr;
}

void ExstreamManager::setActiveSession(std::shared_ptr<ExstreamSession> session) {
  KZPLAT::AutoLock lock(&_mutex);
  _testActiveSession = std::move(session);
}

void ExstreamManager::setRelayFactoryForTest(const ExstreamRelayFactory& relays) {
  KZPLAT::AutoLock lock(&_mutex);
  _relays.reset(new ExstreamRelayFactory(relays));
}

void ExstreamManager::start(const std::string& address, int32_t port, IExStreamVideoManagerCallbacks* callbacks) {
  {
    KZPLAT::AutoLock lock(&_lifecycleMutex);
    if (_shutDown) {
      // A host starting the service again after a shutdown in the same
      // process.
      _recvBuffer.reset(new uint8_t[_recvBufferSize]);
      _queue.start(KZPLAT::kPriorityNormal);
      _shutDown = false;
    }
  }
  KZPLAT_POST(_queue, true, this, &ExstreamManager::handleStart, address, port, callbacks);
}

void ExstreamManager::stop() { KZPLAT_POST(_queue, true, this, &ExstreamManager::handleStop); }

void ExstreamManager::stopActiveStream() {
  KZPLAT_POST(_queue, true, this, &ExstreamManager::handleStopActiveStream);
}

void ExstreamManager::setUIResource(ExStreamUIResource resource) {
  KZPLAT_POST(_queue, true, this, &ExstreamManager::handleSetUIResource, std::move(resource));
}

void ExstreamManager::shutdown() {
  KZPLAT::AutoLock lock(&_lifecycleMutex);
  if (_shutDown) return;
  KZPLAT_POST_AND_WAIT(_queue, true, this, &ExstreamManager::handleStop);
  // The server procedure posts its cleanup before it ends; the queue still
  // runs, so the waited no-op after the join comes after that cleanup.
  _serverThread.join();
  KZPLAT_POST_AND_WAIT(_queue, true, this, &ExstreamManager::handleNothing);
  _queue.stop();
  _recvBuffer.reset();
  _shutDown = true;
}

void ExstreamManager::handleStart(std::string address, int32_t port, IExStreamVideoManagerCallbacks* callbacks) {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::handleStart()");
  if (_serverRunning.load()) {
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server already started");
    return;
  }
  {
    KZPLAT::AutoLock lock(&_mutex);
    // Without a named address the server stays on this machine: clients are
    // not authenticated, and any host reaching the port could take over the
    // call's media.
    _address = address.empty() ? "127.0.0.1" : address;
    _port = port;
    _callbacks = callbacks;
  }
  // A procedure that failed to open ended on its own; its thread may still
  // be writing its last line.
  _serverThread.join();
  _serverRunning.store(true);
  if (!_serverThread.start(KZPLAT::makeRunnable("thd", this, &ExstreamManager::serverProc), "EXSMThread",
                           KZPLAT::kPriorityNormal)) {
    _serverRunning.store(false);
  }
}

void ExstreamManager::serverProc() {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server proc started");
  std::string address;
  int32_t port = 0;
  {
    KZPLAT::AutoLock lock(&_mutex);
    address = _address;
    port = _port;
  }
  const bool portValid = port >= 0 && port <= 65535;
  if (!portValid || !_serverSocket.open(address, static_cast<uint16_t>(port))) {
    exstreamLog(KZPLAT::kLogError, "ExstreamManager: create server socket %s:%u failed", address.c_str(),
                static_cast<unsigned>(port));
    _serverSocket.close();
    _serverRunning.store(false);
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server proc stopped");
    return;
  }
  // A connection reset between the readiness query and accept must not
  // leave the queue waiting in accept.
  _serverSocket.setBlocking(false);
  if (!_serverSocket.listen(kListenBacklog)) {
    exstreamLog(KZPLAT::kLogError, "ExstreamManager: server socket listen on %s:%u failed", address.c_str(),
                static_cast<unsigned>(port));
    _serverSocket.close();
    _serverRunning.store(false);
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server proc stopped");
    return;
  }
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server socket listen on %s:%u success", address.c_str(),
              static_cast<unsigned>(port));
  {
    KZPLAT::AutoLock lock(&_mutex);
    _sockets.insert(&_serverSocket);
  }
  while (!_serverThread.isStopRequested()) {
    std::set<KZPLAT::Socket*> watched;
    std::set<KZPLAT::Socket*> sending;
    {
      KZPLAT::AutoLock lock(&_mutex);
      watched = _sockets;
      sending = _sendingSockets;
    }
    std::set<KZPLAT::Socket*> fired = waitForSockets(watched, sending);
    if (_serverThread.isStopRequested()) break;
    KZPLAT_POST_AND_WAIT(_queue, true, this, &ExstreamManager::handleFiredSockets,
                         static_cast<const std::set<KZPLAT::Socket*>*>(&fired));
    KZPLAT_POST_AND_WAIT(_queue, true, this, &ExstreamManager::checkHeartbeatTimeout);
  }
  // The cleanup task ends the running state, so that no start opens the
  // listening socket again before that task has closed it.
  KZPLAT_POST(_queue, true, this, &ExstreamManager::handleServerThreadStopped);
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server proc stopped");
}

std::set<KZPLAT::Socket*> ExstreamManager::waitForSockets(const std::set<KZPLAT::Socket*>& watched,
                                                          const std::set<KZPLAT::Socket*>& sending) {
  std::vector<pollfd> entries;
  std::vector<KZPLAT::Socket*> owners;
  entries.reserve(watched.size());
  owners.reserve(watched.size());
  for (KZPLAT::Socket* socket : watched) {
    if (!socket->isOpen()) continue;
    pollfd entry{};
    entry.fd = socket->getHandle();
    entry.events = static_cast<short>(POLLIN | (sending.count(socket) ? POLLOUT : 0));
    entries.push_back(entry);
    owners.push_back(socket);
  }
  std::set<KZPLAT::Socket*> readable;
  // Waits out the time on the process clock even with nothing to watch, but
  // never past the heartbeat sweep that is due: a clock that reached the
  // sweep between the last check and this wait must not need a second move
  // (the wait's deadline is counted from the moved clock) before it runs.
  // The sweep's time is written by the queue's task this thread waited for.
  const uint64_t now = KZPLAT::currentTimeMs();
  const uint64_t due = _lastHeartbeatCheckMs + kHeartbeatIntervalMs;
  const int waitMs = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(kSelectWaitMs, due - now));
  if (KZPLAT::pollOnClock(entries.data(), entries.size(), waitMs) <= 0) return readable;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A socket that can only take more is pumped by the pass, not read.
    if (entries[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) readable.insert(owners[i]);
  }
  return readable;
}

void ExstreamManager::closeRetiredSockets() {
  for (auto& socket : _retiredSockets) socket->close();
  _retiredSockets.clear();
}

void ExstreamManager::handleFiredSockets(const std::set<KZPLAT::Socket*>* fired) {
  for (KZPLAT::Socket* socket : *fired) {
    if (socket == &_serverSocket) {
      acceptClient();
    } else {
      readClient(socket);
    }
  }
  pumpClients();
  closeRetiredSockets();
}

void ExstreamManager::pumpClients() {
  const uint64_t now = KZPLAT::currentTimeMs();
  bool removed = false;
  std::set<KZPLAT::Socket*> sending;
  for (auto it = _sessions.begin(); it != _sessions.end();) {
    const Client& client = it->second;
    if (client.session->pumpOutput(now)) {
      if (client.session->queuedBytes() > 0) sending.insert(it->first);
      ++it;
      continue;
    }
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: dropped connection from %s:%u",
                client.socket->getRemoteIp().c_str(), static_cast<unsigned>(client.socket->getRemotePort()));
    auto next = std::next(it);
    removeClient(it, false);
    it = next;
    removed = true;
  }
  {
    KZPLAT::AutoLock lock(&_mutex);
    _sendingSockets.swap(sending);
  }
  if (removed) updateState();
}

void ExstreamManager::acceptClient() {
  std::unique_ptr<KZPLAT::TCPClientSock> accepted = _serverSocket.accept(false);
  if (!accepted) return;
  std::shared_ptr<KZPLAT::TCPClientSock> socket(std::move(accepted));
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: received connection from %s:%u", socket->getRemoteIp().c_str(),
              static_cast<unsigned>(socket->getRemotePort()));
  if (_sessions.size() >= kMaxClients) {
    exstreamLog(KZPLAT::kLogError, "ExstreamManager: too many clients, closed connection from %s:%u",
                socket->getRemoteIp().c_str(), static_cast<unsigned>(socket->getRemotePort()));
    socket->close();
    return;
  }
  // Copies: a stopped session may report back into the map.
  std::vector<std::shared_ptr<ExstreamSession>> existing;
  for (auto& entry : _sessions) existing.push_back(entry.second.session);
  for (auto& session : existing) session->stopStream();
  ExstreamRelayFactory relays;
  {
    KZPLAT::AutoLock lock(&_mutex);
    relays = _relays ? *_relays : ExstreamRelayFactory::engine();
  }
  Client client;
  client.socket = socket;
  client.session = std::make_shared<ExstreamSession>(_nextSessionId++, socket.get(), this, &_queue, relays);
  {
    KZPLAT::AutoLock lock(&_mutex);
    _sessions[socket.get()] = client;
    _sockets.insert(socket.get());
  }
  updateState();
}

void ExstreamManager::readClient(KZPLAT::Socket* socket) {
  auto it = _sessions.find(socket);
  if (it == _sessions.end()) {
    // Removed since the query saw it (its handle is closed after this pass).
    exstreamLog(KZPLAT::kLogError, "ExstreamManager: not found ExstreamSession for client %p",
                static_cast<void*>(socket));
    return;
  }
  // Held for the whole task: the session's own error may erase the entry.
  const std::shared_ptr<KZPLAT::TCPClientSock> client = it->second.socket;
  const std::shared_ptr<ExstreamSession> session = it->second.session;
  const std::string ip = client->getRemoteIp();
  const unsigned port = client->getRemotePort();
  int32_t size = static_cast<int32_t>(_recvBufferSize);
  if (client->recv(_recvBuffer.get(), size) && size > 0) {
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: received %u bytes from %s:%u", static_cast<unsigned>(size),
                ip.c_str(), port);
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: receiver buffer:\n%s",
                exsMaskedDump(_recvBuffer.get(), static_cast<uint32_t>(size)).c_str());
    session->onData(_recvBuffer.get(), static_cast<uint32_t>(size));
    return;
  }
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: dropped connection from %s:%u", ip.c_str(), port);
  removeClient(it, false);
  updateState();
}

ExstreamManager::Client ExstreamManager::removeClient(std::map<KZPLAT::Socket*, Client>::iterator it,
                                                      bool stopWithMessage) {
  Client client = it->second;
  if (stopWithMessage) client.session->stopStream();
  // The peer sees the end now; the handle itself is closed once the server
  // thread is not querying it (this may run while it is).
  if (client.socket->isOpen()) ::shutdown(client.socket->getHandle(), SHUT_RDWR);
  _retiredSockets.push_back(client.socket);
  {
    KZPLAT::AutoLock lock(&_mutex);
    _sockets.erase(it->first);
    _sendingSockets.erase(it->first);
  }
  if (!stopWithMessage) client.session->endStream();
  {
    KZPLAT::AutoLock lock(&_mutex);
    _sessions.erase(it);
  }
  return client;
}

void ExstreamManager::checkHeartbeatTimeout() {
  const uint64_t now = KZPLAT::currentTimeMs();
  if (now - _lastHeartbeatCheckMs < kHeartbeatIntervalMs) return;
  bool removed = false;
  for (auto it = _sessions.begin(); it != _sessions.end();) {
    const std::shared_ptr<ExstreamSession> session = it->second.session;
    exstreamLog(KZPLAT::kLogDebug, "ExstreamManager: check session %u heartbeat", session->getId());
    if (session->checkHeartbeat()) {
      ++it;
      continue;
    }
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: clean zombie session %u, socket %p, session %p",
                session->getId(), static_cast<void*>(it->first), static_cast<void*>(session.get()));
    auto next = std::next(it);
    removeClient(it, false);
    it = next;
    removed = true;
  }
  if (removed) updateState();
  _lastHeartbeatCheckMs = now;
}

void ExstreamManager::handleStop() {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::handleStop()");
  if (!_serverRunning.load()) {
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server already stopped");
  } else if (_serverThread.isStopRequested()) {
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: server is stopping");
  } else {
    _serverThread.requestStop();
  }
}

void ExstreamManager::handleServerThreadStopped() {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: stop all sessions and close sockets");
  while (!_sessions.empty()) removeClient(_sessions.begin(), false);
  closeRetiredSockets();
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: close server socket");
  _serverSocket.close();
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: clear everything");
  KZPLAT::AutoLock lock(&_mutex);
  _sockets.clear();
  _sendingSockets.clear();
  _callbacks = nullptr;
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: stopped");
  _serverRunning.store(false);
}

void ExstreamManager::handleSetUIResource(ExStreamUIResource resource) {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::handleSetUIResource(), %s", toString(resource).c_str());
  KZPLAT::AutoLock lock(&_mutex);
  _uiResource = std::move(resource);
}

void ExstreamManager::handleStopActiveStream() {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::stopActiveStream()");
  int32_t active = -1;
  {
    KZPLAT::AutoLock lock(&_mutex);
    active = _activeSessionId;
  }
  if (active < 0) return;
  for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
    if (it->second.session->getId() != static_cast<uint32_t>(active)) continue;
    removeClient(it, true);
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: dropped connection");
    updateState();
    return;
  }
}

void ExstreamManager::updateState() {
  ExStreamState state;
  for (const auto& entry : _sessions) {
    ExStreamState::Session item;
    item.id = entry.second.session->getId();
    item.name = entry.second.session->getDisplayName();
    state.sessions.push_back(item);
  }
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::updateState(), %s", toString(state).c_str());
  IExStreamVideoManagerCallbacks* receiver = callbacks();
  if (receiver) receiver->onExStreamStateChanged(state);
}

IExStreamVideoManagerCallbacks* ExstreamManager::callbacks() const {
  KZPLAT::AutoLock lock(&_mutex);
  return _callbacks;
}

void* ExstreamManager::firstView() const {
  KZPLAT::AutoLock lock(&_mutex);
  return _uiResource.views.empty() ? nullptr : _uiResource.views.front();
}

void ExstreamManager::onSessionChanged(uint32_t sessionId) {
  (void)sessionId;
  updateState();
}

void ExstreamManager::onStreamStarted(uint32_t sessionId) {
  int32_t active = -1;
  {
    KZPLAT::AutoLock lock(&_mutex);
    active = _activeSessionId;
  }
  if (active == static_cast<int32_t>(sessionId)) return;
  if (active >= 0) {
    std::shared_ptr<ExstreamSession> previous;
    for (const auto& entry : _sessions) {
      if (entry.second.session->getId() == static_cast<uint32_t>(active)) previous = entry.second.session;
    }
    if (previous) previous->stopStream();
  }
  {
    KZPLAT::AutoLock lock(&_mutex);
    _activeSessionId = static_cast<int32_t>(sessionId);
  }
  updateState();
}

void ExstreamManager::onStreamStopped(uint32_t sessionId) {
  {
    KZPLAT::AutoLock lock(&_mutex);
    if (_activeSessionId == static_cast<int32_t>(sessionId)) _activeSessionId = -1;
  }
  updateState();
}

void ExstreamManager::onSessionError(uint32_t sessionId, int32_t error) {
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: session %u has error=%d", sessionId, error);
  for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
    if (it->second.session->getId() != sessionId) continue;
    exstreamLog(KZPLAT::kLogInfo, "ExstreamManager: destory session %u for error: %d", sessionId, error);
    // The session may be inside its own onData: the task that called it
    // holds a copy, so it is destroyed only once onData has returned.
    removeClient(it, false);
    updateState();
    return;
  }
  exstreamLog(KZPLAT::kLogError, "ExstreamManager: session %u has error=%d not found", sessionId, error);
}

bool ExstreamManager::getPreviewSurface(void** view) {
  KZPLAT::AutoLock lock(&_mutex);
  if (_uiResource.views.empty()) return false;
  *view = _uiResource.views.front();
  return true;
}

void ExstreamManager::onVideoSinkRequested(const std::string& sourceId, int32_t sourceKey, int32_t sid,
                                           int32_t width, int32_t height, int32_t, int32_t, int32_t) {
  ExStreamVideoInfo info;
  info.width = width;
  info.height = height;
  info.sid = sid;
  info.sourceKey = sourceKey;
  info.sourceId = sourceId;
  info.viewId = firstView();
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::onVideoSinkRequested(), %s", toString(info).c_str());
  IExStreamVideoManagerCallbacks* receiver = callbacks();
  if (receiver) receiver->onExStreamVideoReceived(info);
  KZPLAT::AutoLock lock(&_mutex);
  _videoSinks[sourceId] = sid;
}

void ExstreamManager::onVideoSinkReleased(const std::string& sourceId, int32_t sourceKey) {
  ExStreamVideoInfo info;
  {
    KZPLAT::AutoLock lock(&_mutex);
    auto it = _videoSinks.find(sourceId);
    if (it != _videoSinks.end()) info.sid = it->second;
  }
  info.sourceKey = sourceKey;
  info.sourceId = sourceId;
  info.viewId = firstView();
  exstreamLog(KZPLAT::kLogInfo, "ExstreamManager::onVideoSinkReleased(), %s", toString(info).c_str());
  IExStreamVideoManagerCallbacks* receiver = callbacks();
  if (receiver) receiver->onExStreamVideoRemoved(info);
  KZPLAT::AutoLock lock(&_mutex);
  _videoSinks.erase(sourceId);
}

}  // namespace KZSERVICE
