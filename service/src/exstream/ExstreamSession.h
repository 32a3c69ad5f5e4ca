#pragma once

// One client connection of the external stream server: the version
// handshake, the client's sender description and the receiving side
// answered to it, the video and audio relay hosts with their local
// previews, the stream list the call needs, heartbeats and the end of the
// stream.
//
// Threads: everything runs on the server's "ExstreamManager" queue thread
// except onStreamListChanged (the video host's thread; it only posts onto
// that queue) and the accessors getVideoHost, getAudioHost and
// getClientMaxStreamCount (any thread, for the active session).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IExStreamPreview.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/exstream/ExstreamCallbacks.h"
#include "service/src/exstream/MessageAssembler.h"

namespace KZPLAT {
class TCPClientSock;
class WorkQueue;
}  // namespace KZPLAT

namespace KZME {
class AudioRenderSource;
}

namespace KZSERVICE {

// Where a session gets its relay objects and render sources. The default
// takes the engine's factories and the render sources video (0, 3) and
// audio (0, 2); tests hand in recording objects. A factory may return null.
struct ExstreamRelayFactory {
  std::function<std::shared_ptr<KZME::IExStreamVideoHost>(const std::string& name)> videoHost;
  std::function<std::shared_ptr<KZME::IExStreamAudioHost>(const std::string& name)> audioHost;
  std::function<std::shared_ptr<KZME::IExStreamVideoPreview>(uint32_t id)> videoPreview;
  std::function<std::shared_ptr<KZME::IExStreamAudioPreview>(uint32_t id)> audioPreview;
  KZME::VideoRenderSource* videoRenderSource = nullptr;
  KZME::AudioRenderSource* audioRenderSource = nullptr;

  static ExstreamRelayFactory engine();
};

class ExstreamSession : public KZME::IExStreamVideoHostCallback,
                        public KZME::IExStreamAudioHostCallback,
                        public KZME::IVideoGetHandler {
 public:
  static constexpr uint32_t kSendBufferSize = 512;
  // Frames the client has not taken yet wait in the session, never in a
  // blocking send: every client shares the server's queue. Past this many
  // bytes, or when the client takes nothing for kDrainTimeoutMs while
  // frames wait, the connection is closed.
  static constexpr uint32_t kMaxQueuedBytes = 64 * 1024;
  static constexpr uint64_t kDrainTimeoutMs = 3000;
  static constexpr const char* kVersion = "1.0.0";

  // A connection accepted by the server: `socket` (non-blocking) and
  // `manager` stay the server's and outlive the session; `queue` is the server's
  // "ExstreamManager" queue, which runs every session task. Constructed and
  // destroyed on that queue's thread.
  ExstreamSession(uint32_t id, KZPLAT::TCPClientSock* socket, IExStreamVideoSessionCallbacks* manager,
                  KZPLAT::WorkQueue* queue, const ExstreamRelayFactory& relays = ExstreamRelayFactory::engine());
  // A session without connection, relay objects or server, whose hosts and
  // stream count are set directly: what the send path's tests stand on.
  explicit ExstreamSession(uint32_t id);
  ~ExstreamSession() override;
  ExstreamSession(const ExstreamSession&) = delete;
  ExstreamSession& operator=(const ExstreamSession&) = delete;

  // The bytes of one socket read. After a call to the manager's
  // onSessionError the session has returned without touching its state.
  void onData(const uint8_t* data, uint32_t count);
  // Heartbeat sweep: true when a message was handled since the last sweep.
  bool checkHeartbeat();
  // Ends the stream and tells the client (message 2).
  void stopStream();
  // Ends the stream without a message; also when none was started.
  void endStream();
  // Frames one message and sends what the socket takes now; the rest waits
  // for pumpOutput. A frame that does not fit beside the waiting ones
  // breaks the connection.
  void sendMessage(const KZPLAT::GenericMap& message);
  // Sends what the socket takes of the waiting frames, without waiting.
  // False once the connection is broken: a send failed, the waiting frames
  // overflowed, or the client took nothing for kDrainTimeoutMs up to `nowMs`
  // (the process clock). The server then closes the session.
  bool pumpOutput(uint64_t nowMs);
  // Bytes of frames waiting for the client.
  uint32_t queuedBytes() const { return static_cast<uint32_t>(_outQueue.size() - _outHead); }

  uint32_t getId() const { return _id; }
  std::string getDisplayName() const { return _displayName; }
  // Any thread; fixed after construction.
  std::shared_ptr<KZME::IExStreamVideoHost> getVideoHost() const { return _videoHost; }
  std::shared_ptr<KZME::IExStreamAudioHost> getAudioHost() const { return _audioHost; }
  // How many video streams the client can encode at once, 1..3 (2 by
  // default). Any thread.
  int32_t getClientMaxStreamCount() const { return _clientMaxStreamCount.load(); }

  // Test seams of the bare session; not for a connected one.
  void setVideoHost(std::shared_ptr<KZME::IExStreamVideoHost> host) { _videoHost = std::move(host); }
  void setAudioHost(std::shared_ptr<KZME::IExStreamAudioHost> host) { _audioHost = std::move(host); }
  void setClientMaxStreamCount(int32_t count) { _clientMaxStreamCount.store(count); }

  // From the video host, under its lock, on its thread: posts a copy onto
  // the queue, which sends the list to the client (message 4).
  void onStreamListChanged(const KZME::ExStreamVideoHostParam& param) override;
  // The render source's pull while the video is forwarded: nothing to give.
  bool onGetData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) override;

  // Machine types that never show a local preview: their video always goes
  // to the call only (none known on this platform).
  static const char* const kForwardOnlyMachineTypes[];
  static const size_t kForwardOnlyMachineTypeCount;

 private:
  enum class DisplayMode { kNone, kForward, kPreview };

  void handleStreamListChanged(KZME::ExStreamVideoHostParam param);
  // False when the message is malformed.
  bool handleMessage(int type, const KZPLAT::GenericMap& message);
  bool handleHandshake(const KZPLAT::GenericMap& message);
  bool handleStreamRequest(const KZPLAT::GenericMap& message);
  bool handleStreamResponse(const KZPLAT::GenericMap& message);
  bool handleDisplayName(const KZPLAT::GenericMap& message);
  bool handleStreamCount(const KZPLAT::GenericMap& message);
  void startStream();
  DisplayMode decideMode(void** view);
  void sendAnswer(int type, int64_t errorCode);
  // Hands waiting bytes to the socket until it would block; false on a
  // send failure.
  bool flushOutput();
  void breakConnection(const char* reason);
  std::string renderSourceId() const;

  uint32_t _id;
  std::string _displayName;
  bool _handshakeDone = false;
  bool _hasAudio = false;
  KZPLAT::TCPClientSock* _socket = nullptr;
  uint32_t _sendBufferSize = kSendBufferSize;
  std::unique_ptr<uint8_t[]> _sendBuffer;
  MessageAssembler _assembler;
  std::string _machineType;
  uint32_t _messageCount = 1;
  KZME::ExStreamVideoHostParam _videoParam;
  std::shared_ptr<KZME::IExStreamVideoHost> _videoHost;
  std::shared_ptr<KZME::IExStreamVideoPreview> _videoPreview;
  KZME::BasicParam _audioParam;
  std::shared_ptr<KZME::IExStreamAudioHost> _audioHost;
  std::shared_ptr<KZME::IExStreamAudioPreview> _audioPreview;
  IExStreamVideoSessionCallbacks* _manager = nullptr;
  std::atomic<int32_t> _clientMaxStreamCount{2};

  KZPLAT::WorkQueue* _queue = nullptr;
  KZME::VideoRenderSource* _videoRenderSource = nullptr;
  KZME::AudioRenderSource* _audioRenderSource = nullptr;
  // The mode the running stream was started in, undone by endStream even
  // when the host's views changed meanwhile.
  DisplayMode _streamMode = DisplayMode::kNone;
  // Set once the client cannot be sent to any more: what it receives after
  // that would not be the whole stream of frames.
  bool _sendBroken = false;
  // Frames not yet taken by the socket, from _outHead on; and when the
  // socket last took a byte (or the queue was last empty).
  std::vector<uint8_t> _outQueue;
  size_t _outHead = 0;
  uint64_t _lastSendProgressMs = 0;
  std::vector<KZPLAT::GenericMap> _received;
};

}  // namespace KZSERVICE
