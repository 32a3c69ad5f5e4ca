#pragma once

// H.281 far-end camera control inside H.224 frames: the action frames built
// for a local request, the two client-management (CME) answers, and the
// parser of received frames. Everything works on caller-owned buffers (the
// H.224 chain's 1024-octet samples), keeps no state between calls and
// allocates nothing; any thread may call, as long as the buffers it passes
// are its own.
//
// H.224 frame as built: 00 71 03 | 00 00 destination | 00 00 source |
// client id (0 client management, 1 camera control) | C0 (single segment) |
// client data. Multi-octet fields are most significant octet first.

#include <cstddef>
#include <cstdint>

#include "media_engine/include/FECCTypes.h"

// A local camera request, as the H.224 chain is given it. A cleared request
// is all zero. The fields are kept at the width the chain receives them in,
// so an out-of-range value is refused instead of wrapping onto a valid one.
struct H281Request {
  KZNW::FECCAction action = KZNW::FECCAction(0);  // not used by the frame builder
  KZNW::FECCValue value = KZNW::FECCValue(0);     // 1..15 build a frame
  int32_t timeout = 0;                            // written capped to 0..80

  void clear() { *this = H281Request(); }
};

// What the parser read from a received frame. A fresh message is all zero
// with cmeAnswer kCmeNoAnswer; parse starts every call from a fresh message.
struct H281Message {
  // Answer that a client-management question asks for.
  enum CmeAnswer : uint32_t {
    kCmeClientList = 0,         // answer with buildClientList
    kCmeExtraCapabilities = 1,  // answer with buildExtraCapabilities
    kCmeNoAnswer = 2,
  };
  // Axis of a camera action.
  enum ActionKind : uint8_t {
    kActionNone = 0,
    kActionPan = 1,
    kActionTilt = 2,
    kActionZoom = 3,
  };

  uint32_t destAddress = 0;  // octets 3-4
  uint8_t clientId = 0;      // octet 7, bits 6-0
  uint8_t action = kActionNone;
  uint8_t value = 0;    // a KZNW::FECCValue code; 0 when the direction bits are 01
  uint8_t timeout = 0;  // 0 for a stop
  uint32_t cmeAnswer = kCmeNoAnswer;
};

class H281FrameUnpacker {
 public:
  // Longest frame buildAction, buildClientList and buildExtraCapabilities
  // write; a buffer of this capacity always suffices.
  static constexpr size_t kMaxBuiltFrameLength = 15;
  // Shortest frame parse reads.
  static constexpr size_t kMinFrameLength = 11;
  // Largest timeout octet an action frame carries.
  static constexpr int32_t kMaxTimeout = 80;

  // Writes the action frame of request.value (1..15) into frame and its
  // length (11 or 12) into *length. False, with the warning "H281FrameUnpacker
  // invalid request", for any other value; false also when capacity is below
  // the frame's length. On false nothing is written and *length is 0.
  static bool buildAction(const H281Request& request, uint8_t* frame, size_t capacity, size_t* length);

  // The client list (13 octets) and the extra capabilities (15 octets), the
  // two answers to a peer's client-management questions. True, except when
  // capacity is below the frame's length (nothing written, *length 0).
  static bool buildClientList(uint8_t* frame, size_t capacity, size_t* length);
  static bool buildExtraCapabilities(uint8_t* frame, size_t capacity, size_t* length);

  // Reads a received H.224 frame of length octets (never more). True for a
  // camera action (kind, value and timeout filled). False for anything else:
  // a frame that is short or not ours, an unsupported action, or a
  // client-management frame, whose question is left in message->cmeAnswer.
  // *message is reset first, so a false result never carries a stale answer.
  static bool parse(const uint8_t* frame, size_t length, H281Message* message);
};
