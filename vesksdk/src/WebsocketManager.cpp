#include "vesksdk/src/WebsocketManager.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "kzplat/src/Log.h"
#include "kzplat/src/Thread.h"
#include "vesksdk/src/CredentialMask.h"

namespace VeskSDK {

namespace {

const char kTag[] = "VeskSDK";
const uint32_t kPollIntervalMs = 20;
const uint32_t kPongCheckMs = 10000;

// A post's result as success: the single-thread queue gives a sequence
// number (-1 when refused), the pooled one 1 (0 when refused).
bool postAccepted(int32_t result) { return KZPLAT::isNewThreadPoolEnabled() ? result > 0 : result >= 0; }

bool isSnConflict(int32_t code) { return code == 4000 || code == 4001 || code == 4003; }

// The process-wide manager. Destroyed at exit by a handler registered after
// the manager was made, so it stops its queue before anything the queue's
// thread uses goes away.
std::mutex gInstanceLock;
WebsocketManager* gInstance = nullptr;

void destroyInstance() {
  WebsocketManager* instance;
  {
    std::lock_guard<std::mutex> lock(gInstanceLock);
    instance = gInstance;
    gInstance = nullptr;
  }
  delete instance;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client.

WebsocketClient::WebsocketClient(el_connection* connection, WebsocketListener* listener,
                                 KZPLAT::WorkQueue* workQueue)
    : _connection(connection), _listener(listener), _workQueue(workQueue) {}

WebsocketClient::~WebsocketClient() {
  if (_workQueue == nullptr) return;
  KZPLAT_POST_AND_WAIT(*_workQueue, true, this, &WebsocketClient::_stopPongCheckTimer);
  KZPLAT_POST_AND_WAIT(*_workQueue, true, this, &WebsocketClient::_disconnect, false);
  _workQueue->removeTasksOf(this);
}

bool WebsocketClient::sendMessage(const char* bytes, int32_t length) {
  if (_workQueue == nullptr) return false;
  std::string copy;
  if (bytes != nullptr && length > 0) copy.assign(bytes, static_cast<size_t>(length));
  bool post = false;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(_outboxLock);
    _outboxBytes += copy.size();
    _outbox.push_back(std::move(copy));
    // The newest frame always stays, however long it is.
    while (_outbox.size() > 1 && (_outbox.size() > kMaxQueuedFrames || _outboxBytes > kMaxQueuedBytes)) {
      _outboxBytes -= _outbox.front().size();
      _outbox.pop_front();
      dropped = ++_droppedFrames;
    }
    post = !_drainPosted;
    _drainPosted = true;
  }
  // One line for the first drop and then one per hundred: a stalled peer
  // must not flood the log as well.
  if (dropped != 0 && dropped % 100 == 1) {
    KZPLAT::log(kTag, KZPLAT::kLogWarning, "websocket send queue full, oldest frame dropped (%llu so far)",
                static_cast<unsigned long long>(dropped));
  }
  if (!post) return true;
  if (postAccepted(KZPLAT_POST(*_workQueue, true, this, &WebsocketClient::_handleSendMessage))) return true;
  std::lock_guard<std::mutex> lock(_outboxLock);
  _outbox.clear();
  _outboxBytes = 0;
  _drainPosted = false;
  return false;
}

size_t WebsocketClient::queuedFramesForTest() const {
  std::lock_guard<std::mutex> lock(_outboxLock);
  return _outbox.size();
}

uint64_t WebsocketClient::droppedFramesForTest() const {
  std::lock_guard<std::mutex> lock(_outboxLock);
  return _droppedFrames;
}

void WebsocketClient::onEvent(int kind, el_connection* connection, const websocket_message* message) {
  std::unique_ptr<WSMessageCopy> copy;
  if (message != nullptr) {
    copy = std::make_unique<WSMessageCopy>();
    if (message->data != nullptr && message->size > 0) {
      copy->payload.assign(reinterpret_cast<const char*>(message->data), message->size);
    }
    copy->flags = message->flags;
  }
  if (kind == WS_MSG_TYPE_CONNECTED && connection != nullptr) {
    char address[256];
    std::memset(address, 0, sizeof(address));
    el_connection_address_text(connection, address, sizeof(address), EL_SOCK_STRINGIFY_IP);
    copy = std::make_unique<WSMessageCopy>();
    copy->localAddress = address;
  }
  KZPLAT_POST(*_workQueue, true, this, &WebsocketClient::_handleProcessResponse, kind, connection, std::move(copy));
}

void WebsocketClient::processForTest(int kind, const websocket_message* message) {
  std::unique_ptr<WSMessageCopy> copy;
  if (message != nullptr) {
    copy = std::make_unique<WSMessageCopy>();
    copy->payload.assign(reinterpret_cast<const char*>(message->data), message->size);
    copy->flags = message->flags;
  }
  _handleProcessResponse(kind, _connection, copy);
}

void WebsocketClient::_handleSendMessage() {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(_outboxLock);
      _drainPosted = false;
      if (_outbox.empty()) return;
      // The rest waits for the library's next write (WS_MSG_TYPE_SENT).
      if (usable() && _state == 2 && _connection->send_buf.len >= kSendBufferHighWater) return;
      bytes = std::move(_outbox.front());
      _outbox.pop_front();
      _outboxBytes -= bytes.size();
    }
    KZPLAT::log(kTag, KZPLAT::kLogInfo, "%s, length=%d", "VeskSDK::WebsocketClient::_handleSendMessage",
                static_cast<int>(bytes.size()));
    if (usable() && _state == 2) {
      el_websocket_send_frame(_connection, WEBSOCKET_OP_BINARY, bytes.data(), bytes.size());
    } else {
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "websocket connect is closed ");
    }
  }
}

void WebsocketClient::_handleProcessResponse(int kind, el_connection* connection,
                                             const std::unique_ptr<WSMessageCopy>& message) {
  if (_listener == nullptr) {
    KZPLAT::log(kTag, KZPLAT::kLogInfo, "listener is null, ignore wesocket message");
    return;
  }
  if (connection != _connection) {
    KZPLAT::log(kTag, KZPLAT::kLogInfo, "message [ type = %d ] from connection %p, but current cn is %p, ignore this message",
                kind, static_cast<void*>(connection), static_cast<void*>(_connection));
    return;
  }
  KZPLAT::log(kTag, KZPLAT::kLogInfo, "WebsocketClient::_handleProcessResponse wsMsgType = %d, wsm=%p", kind,
              static_cast<void*>(message.get()));
  switch (kind) {
    case WS_MSG_TYPE_CLOSE:
      if (_state != 0) {
        _stopPongCheckTimer();
        _listener->onWsClose(true);
        _state = 0;
      }
      break;
    case WS_MSG_TYPE_CONNECTED:
      _listener->onWsConnect(message ? message->localAddress : std::string());
      _state = 2;
      break;
    case WS_MSG_TYPE_RESTART_PONG_CHECK:
      _stopPongCheckTimer();
      if (_workQueue != nullptr) _pongCheckTimerId = KZPLAT_POST_TIMER(*_workQueue, kPongCheckMs, false, this, &WebsocketClient::pongTimeout);
      break;
    case WS_MSG_TYPE_PONG:
      _stopPongCheckTimer();
      break;
    case WS_MSG_TYPE_SENT:
      _listener->onWsSend();
      // The library's send buffer shrank: waiting frames may follow.
      _handleSendMessage();
      break;
    case WS_MSG_TYPE_FRAME:
      if (!message) {
        KZPLAT::log(kTag, KZPLAT::kLogInfo, "websocket message is null for WSFrame, invalidate");
        break;
      }
      handleFrame(*message);
      break;
    default:
      break;
  }
}

void WebsocketClient::handleFrame(const WSMessageCopy& message) {
  const std::string& payload = message.payload;
  const auto byteAt = [&payload](size_t i) { return static_cast<unsigned char>(payload[i]); };
  if ((message.flags & 0x08) != 0) {
    // Control frame. Only a close frame carries a code; a ping's or pong's
    // payload is the peer's own bytes and must not end the channel.
    int32_t code = 0;
    if ((message.flags & 0x0f) == WEBSOCKET_OP_CLOSE && payload.size() >= 2) code = byteAt(0) * 256 + byteAt(1);
    _listener->onWsError(code);
    if (isSnConflict(code)) {
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "sn conflict, quit process!!! errorcode %d, message %.*s", code,
                  static_cast<int>(payload.size() - 2), payload.data() + 2);
      // A client already closed (its pong check gave up) reports no second close.
      if (_state != 0) {
        _stopPongCheckTimer();
        _listener->onWsClose(false);
        _state = 0;
      }
    }
    return;
  }
  const int32_t kind = payload.empty() ? 0 : byteAt(0);
  switch (kind) {
    case WS_MESSAGE_SIGNALING:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "get WS_MESSAGE_SIGNALING message ");
      break;
    case WS_MESSAGE_BUSINESS:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "get WS_MESSAGE_BUSINESS message ");
      break;
    case WS_MESSAGE_REAL_NOTIFICATION:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "get WS_MESSAGE_REAL_NOTIFICATION message ");
      break;
    case WS_MESSAGE_BIND:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "get WS_MESSAGE_BIND message ");
      break;
    default:
      break;
  }
  _listener->onWsMessage(kind, payload.data(), static_cast<int32_t>(payload.size()));
}

// A close payload begins with a status code: 1000 (normal closure), then
// the reason "close". The reason alone reads as an invalid code to servers.
void WebsocketClient::sendCloseFrame() {
  if (!usable()) return;
  static const char payload[] = {'\x03', '\xE8', 'c', 'l', 'o', 's', 'e'};
  el_websocket_send_frame(_connection, WEBSOCKET_OP_CLOSE, payload, sizeof(payload));
}

void WebsocketClient::pongTimeout() {
  KZPLAT::log(kTag, KZPLAT::kLogInfo, "websocket pong timeout");
  _stopPongCheckTimer();
  if (_state == 1 || _state == 2) {
    sendCloseFrame();
    if (_listener != nullptr) _listener->onWsClose(true);
    // Closed now, so the library's close that follows asks for no second
    // reconnect.
    _state = 0;
  }
}

void WebsocketClient::_stopPongCheckTimer() {
  if (_pongCheckTimerId != nullptr) {
    _workQueue->cancelTimer(_pongCheckTimerId);
    _pongCheckTimerId = nullptr;
  }
}

void WebsocketClient::_disconnect(bool retry) {
  if (_state == 1 || _state == 2) {
    sendCloseFrame();
    if (_listener != nullptr) _listener->onWsClose(retry);
  }
}

// ---------------------------------------------------------------------------
// Manager.

WebsocketManager* WebsocketManager::getInstance() {
  std::lock_guard<std::mutex> lock(gInstanceLock);
  if (gInstance == nullptr) {
    gInstance = new WebsocketManager();
    std::atexit(destroyInstance);
  }
  return gInstance;
}

void WebsocketManager::resetForTest() { destroyInstance(); }

WebsocketManager::WebsocketManager() : _workQueue("VeskSDK_websocket") {
  _workQueue.start(KZPLAT::kPriorityNormal);
  el_manager_init(&_mgr, this);
  KZPLAT_POST_TIMER(_workQueue, kPollIntervalMs, true, this, &WebsocketManager::wsPoll);
}

WebsocketManager::~WebsocketManager() {
  // The queue's thread is the only user of the map and the library manager:
  // once it is joined both can go from here.
  _workQueue.stop();
  _connections.clear();
  std::set<WebsocketClient*> clients;
  clients.swap(_clients);
  for (WebsocketClient* client : clients) delete client;
  el_manager_free(&_mgr);
}

WebsocketClient* WebsocketManager::createConnection(const std::string& url, WebsocketListener* listener) {
  WebsocketClient* client = nullptr;
  KZPLAT_POST_AND_WAIT(_workQueue, true, this, &WebsocketManager::_createConnection, url, listener, &client);
  return client;
}

void WebsocketManager::destroyConnection(WebsocketClient* client) {
  KZPLAT_POST(_workQueue, true, this, &WebsocketManager::_destroyConnection, client);
}

void WebsocketManager::_createConnection(const std::string& url, WebsocketListener* listener,
                                         WebsocketClient** client) {
  *client = nullptr;
  KZPLAT::log(kTag, KZPLAT::kLogInfo, "in %s, url=%s", "VeskSDK::WebsocketManager::_createConnection",
              maskCredentials(url).c_str());
  if (url.empty()) return;
  el_connection* nc = el_connect_websocket(&_mgr, &WebsocketManager::eventHandler, url.c_str());
  if (nc == nullptr) {
    KZPLAT::log(kTag, KZPLAT::kLogInfo, "WebsocketManager::createConnection, connect url failed");
    return;
  }
  auto* made = new WebsocketClient(nc, listener, &_workQueue);
  _connections[nc] = made;
  _clients.insert(made);
  KZPLAT::log(kTag, KZPLAT::kLogInfo, "WebsocketManager::createConnection nc %p, url %s ", static_cast<void*>(nc),
              maskCredentials(url).c_str());
  *client = made;
}

void WebsocketManager::_destroyConnection(WebsocketClient* client) {
  // Unknown: never made here, or destroyed already.
  if (_clients.erase(client) == 0) return;
  for (auto it = _connections.begin(); it != _connections.end();) {
    it = it->second == client ? _connections.erase(it) : std::next(it);
  }
  delete client;
}

void WebsocketManager::wsPoll() { el_manager_poll(&_mgr, static_cast<int>(kPollIntervalMs)); }

size_t WebsocketManager::flushForTest() {
  _workQueue.settleTimersForTest();
  size_t count = 0;
  KZPLAT_POST_AND_WAIT(_workQueue, false, this, &WebsocketManager::countClients, &count);
  return count;
}

void WebsocketManager::countClients(size_t* count) { *count = _connections.size(); }

void WebsocketManager::eventHandler(el_connection* nc, int ev, void* data) {
  // Every connection this handler serves was opened on the manager's own
  // library manager, which carries the manager.
  auto* manager = static_cast<WebsocketManager*>(nc->mgr->user_data);
  if (manager != nullptr) manager->handleEvent(nc, ev, data);
}

void WebsocketManager::handleEvent(el_connection* nc, int ev, void* data) {
  const auto found = _connections.find(nc);
  if (found == _connections.end()) return;
  WebsocketClient* client = found->second;
  const void* p = static_cast<void*>(nc);
  switch (ev) {
    case EL_EV_SEND:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "<===nc %p  EL_EV_SEND ", p);
      client->onEvent(WS_MSG_TYPE_SENT, nc, nullptr);
      break;
    case EL_EV_CLOSE:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "<===nc %p  EL_EV_CLOSE ", p);
      // The library frees the connection when this returns; tasks already
      // queued must not write to it.
      client->markReleased();
      client->onEvent(WS_MSG_TYPE_CLOSE, nc, nullptr);
      // A later connection may be given the same address: the entry must
      // not lead its events to this client.
      _connections.erase(found);
      break;
    case EL_EV_WEBSOCKET_HANDSHAKE_DONE:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "<===nc %p EL_EV_WEBSOCKET_HANDSHAKE_DONE ", p);
      client->onEvent(WS_MSG_TYPE_CONNECTED, nc, nullptr);
      break;
    case EL_EV_WEBSOCKET_FRAME:
    case EL_EV_WEBSOCKET_CONTROL_FRAME:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "<===nc %p EL_EV_WEBSOCKET_FRAME ", p);
      client->onEvent(WS_MSG_TYPE_FRAME, nc, static_cast<websocket_message*>(data));
      break;
    case EL_EV_WEBSOCKET_PONG:
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "<===nc %p EL_EV_WEBSOCKET_PONG ", p);
      client->onEvent(WS_MSG_TYPE_PONG, nc, nullptr);
      break;
    case EL_EV_WEBSOCKET_PING_SENT:
      // An idle ping went out: its pong must come within the check time.
      KZPLAT::log(kTag, KZPLAT::kLogInfo, "<===nc %p EL_EV_WEBSOCKET_PING_SENT ", p);
      client->onEvent(WS_MSG_TYPE_RESTART_PONG_CHECK, nc, nullptr);
      break;
    default:
      break;
  }
}

}  // namespace VeskSDK
