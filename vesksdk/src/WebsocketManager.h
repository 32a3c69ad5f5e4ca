#pragma once

// The websocket channel to the access server: one process-wide manager that
// owns the event-loop library's manager and the queue "VeskSDK_websocket" on
// which every socket operation runs, and one client per connection that turns
// library events into calls of a WebsocketListener. Whether to reconnect is the
// listener's decision; this layer only reports closes with a retry flag.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kzplat/src/WorkQueue.h"
#include "vesksdk/src/evloop.h"
#include "vesksdk/src/evloop_http.h"

namespace VeskSDK {

// Kind of a client event.
enum WSMsgType {
  WS_MSG_TYPE_CLOSE = 0,
  WS_MSG_TYPE_CONNECTED = 1,
  WS_MSG_TYPE_FRAME = 2,
  WS_MSG_TYPE_RESTART_PONG_CHECK = 3,
  WS_MSG_TYPE_PONG = 4,
  WS_MSG_TYPE_SENT = 5,
};

// First byte of a data frame's payload.
enum WSMessageKind {
  WS_MESSAGE_SIGNALING = 1,
  WS_MESSAGE_BUSINESS = 2,
  WS_MESSAGE_REAL_NOTIFICATION = 3,
  WS_MESSAGE_BIND = 20,
};

// Every call comes from the queue "VeskSDK_websocket".
class WebsocketListener {
 public:
  virtual ~WebsocketListener() = default;
  // A data frame: kind is the payload's first byte, which the payload still
  // holds. The bytes are valid only during the call.
  virtual void onWsMessage(int32_t kind, const char* payload, int32_t length) = 0;
  // The connection ended; retry asks for a reconnect.
  virtual void onWsClose(bool retry) = 0;
  // A control frame arrived: a close frame's code, 0 for pings, pongs and
  // close frames without a code.
  virtual void onWsError(int32_t code) = 0;
  // The websocket is open; the local IP address as text.
  virtual void onWsConnect(const std::string& localAddress) = 0;
  // A write or an idle ping happened.
  virtual void onWsSend() = 0;
};

// The copy of a library event's message that crosses into a queued task.
struct WSMessageCopy {
  std::string payload;
  unsigned char flags = 0;
  // For the handshake's event: the local address, read while the connection
  // surely lives (the task may run after the library freed it).
  std::string localAddress;
};

class WebsocketManager;

class WebsocketClient {
 public:
  // Frames waiting to go out are held here, not in the library's send
  // buffer, once that holds kSendBufferHighWater bytes (a peer that stopped
  // reading). Past kMaxQueuedFrames frames or kMaxQueuedBytes bytes the
  // oldest waiting frame is dropped with a warning. A call's signalling
  // stays far below either bound.
  static constexpr size_t kMaxQueuedFrames = 1024;
  static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  static constexpr size_t kSendBufferHighWater = 256 * 1024;

  WebsocketClient(el_connection* connection, WebsocketListener* listener, KZPLAT::WorkQueue* workQueue);
  // On the manager's queue (inside _destroyConnection): an open or connecting
  // client sends a close frame and reports onWsClose(false); its queued tasks
  // are dropped.
  virtual ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Any thread: copies the bytes and queues them as one binary frame. False
  // when the client has no queue or the post was refused (the frame is not
  // kept then).
  bool sendMessage(const char* bytes, int32_t length);
  // Frames waiting to go out and the frames dropped so far. Any thread.
  size_t queuedFramesForTest() const;
  uint64_t droppedFramesForTest() const;
  // The manager's queue: queues the event (with a copy of the message).
  void onEvent(int kind, el_connection* connection, const websocket_message* message);
  // The manager's queue, at the library's close event: from here on the
  // connection is freed memory that no task may touch.
  void markReleased() { _released = true; }

  int32_t getState() const { return _state; }
  el_connection* getConnection() const { return _connection; }
  // Test hook: runs an event's task at once on the caller's thread, for a
  // client made without a connection or queue.
  void processForTest(int kind, const websocket_message* message);

 private:
  // Hands waiting frames to the connection until none is left or its send
  // buffer reaches the high-water mark.
  void _handleSendMessage();
  void _handleProcessResponse(int kind, el_connection* connection, const std::unique_ptr<WSMessageCopy>& message);
  void pongTimeout();
  void _stopPongCheckTimer();
  void _disconnect(bool retry);
  void sendCloseFrame();
  // Whether the connection may still be written to.
  bool usable() const { return _connection != nullptr && !_released; }
  void handleFrame(const WSMessageCopy& message);

  el_connection* _connection;
  WebsocketListener* _listener;
  KZPLAT::WorkQueue* _workQueue;
  KZPLAT::WorkQueue::TimerId _pongCheckTimerId = nullptr;
  // 1 connecting, 2 open, 0 closed.
  int32_t _state = 1;
  bool _released = false;

  // The frames sendMessage took and the connection has not: written on any
  // thread, taken on the manager's queue.
  mutable std::mutex _outboxLock;
  std::deque<std::string> _outbox;
  size_t _outboxBytes = 0;
  bool _drainPosted = false;  // a _handleSendMessage is queued and has not begun
  uint64_t _droppedFrames = 0;
};

class WebsocketManager {
 public:
  // The process-wide manager, made on first use (any thread).
  static WebsocketManager* getInstance();
  // Test only: stops and joins the queue, frees every client and connection;
  // the next getInstance makes a new manager. Not on the manager's queue.
  static void resetForTest();

  virtual ~WebsocketManager();
  WebsocketManager(const WebsocketManager&) = delete;
  WebsocketManager& operator=(const WebsocketManager&) = delete;

  // Blocks until the connection exists on the manager's queue; none when the
  // URL cannot be connected or the queue does not run.
  WebsocketClient* createConnection(const std::string& url, WebsocketListener* listener);
  // Queues the client's destruction; the caller must not use it afterwards.
  void destroyConnection(WebsocketClient* client);

  // The library's user handler of every connection the manager opens.
  static void eventHandler(el_connection* nc, int ev, void* data);

  // Test hook: lets the timers due now run, then waits for every task queued
  // before; returns the number of clients in the map. Not on the queue.
  size_t flushForTest();

 private:
  WebsocketManager();

  void _createConnection(const std::string& url, WebsocketListener* listener, WebsocketClient** client);
  void _destroyConnection(WebsocketClient* client);
  void wsPoll();
  void countClients(size_t* count);
  void handleEvent(el_connection* nc, int ev, void* data);

  std::map<el_connection*, WebsocketClient*> _connections;
  // Every client made and not yet destroyed, closed ones included: a stop
  // drops the destroy tasks still queued, and the manager's end frees what
  // they would have.
  std::set<WebsocketClient*> _clients;
  el_manager _mgr{};
  KZPLAT::WorkQueue _workQueue;
};

}  // namespace VeskSDK
