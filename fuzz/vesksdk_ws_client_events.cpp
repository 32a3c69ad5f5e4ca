// Arbitrary events into a websocket client's handling, as the manager's
// queue would run them: each record is a kind byte, a flag byte, a length
// byte pair and that many payload bytes. Whatever arrives, a close frame's
// code is read only from a close frame of two or more bytes, a data frame
// reaches the listener whole with its first byte as the kind, and the
// listener hears of at most one close per opening.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesksdk/src/WebsocketManager.h"

namespace {

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

struct FuzzListener : VeskSDK::WebsocketListener {
  std::string lastPayload;
  int32_t lastKind = -1;
  int32_t lastError = -1;
  int closes = 0;
  void onWsMessage(int32_t kind, const char* payload, int32_t length) override {
    lastKind = kind;
    lastPayload.assign(payload, static_cast<size_t>(length));
  }
  void onWsClose(bool) override { ++closes; }
  void onWsError(int32_t code) override { lastError = code; }
  void onWsConnect(const std::string&) override {}
  void onWsSend() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzListener listener;
  VeskSDK::WebsocketClient client(nullptr, &listener, nullptr);
  size_t off = 0;
  int openings = 1;
  while (size - off >= 4) {
    const int kind = data[off] % 6;
    const unsigned char flags = data[off + 1];
    size_t length = static_cast<size_t>(data[off + 2]) << 8 | data[off + 3];
    off += 4;
    if (length > size - off) length = size - off;
    std::string payload(reinterpret_cast<const char*>(data + off), length);
    off += length;
    websocket_message message{reinterpret_cast<unsigned char*>(&payload[0]), static_cast<uint32_t>(length), flags};
    const bool withMessage = kind == VeskSDK::WS_MSG_TYPE_FRAME && (flags & 0x40) == 0;
    if (kind == VeskSDK::WS_MSG_TYPE_CONNECTED) ++openings;
    listener.lastKind = -1;
    listener.lastError = -1;
    client.processForTest(kind, withMessage ? &message : nullptr);
    fuzzCheck(listener.closes <= openings);
    if (!withMessage) continue;
    if (flags & 0x08) {
      int32_t want = 0;
      if ((flags & 0x0f) == 8 && length >= 2) {
        want = static_cast<unsigned char>(payload[0]) * 256 + static_cast<unsigned char>(payload[1]);
      }
      fuzzCheck(listener.lastError == want);
    } else {
      fuzzCheck(listener.lastPayload == payload);
      fuzzCheck(listener.lastKind == (payload.empty() ? 0 : static_cast<unsigned char>(payload[0])));
    }
  }
  return 0;
}
