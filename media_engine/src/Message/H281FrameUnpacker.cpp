#include "media_engine/src/Message/H281FrameUnpacker.h"

#include <cstring>

#include "kzplat/src/Log.h"

namespace {

const char kH281LogTag[] = "ME";

// Octet 8 of a single-segment H.224 frame: beginning and end of segment.
constexpr uint8_t kH224SingleSegment = 0xC0;
constexpr uint8_t kH224ClientManagement = 0;
constexpr uint8_t kH224CameraControl = 1;

constexpr uint8_t kH281Start = 1;
constexpr uint8_t kH281Continue = 2;
constexpr uint8_t kH281Stop = 3;

// Direction pairs of octet 10, per axis.
constexpr uint8_t kH281PanMask = 0xC0;
constexpr uint8_t kH281TiltMask = 0x30;
constexpr uint8_t kH281ZoomMask = 0x0C;

// Timeout of a start whose frame carries none (or 0).
constexpr uint8_t kH281DefaultStartTimeout = 10;
// What a continue is read as: the repeat timeout our own sender uses.
constexpr uint8_t kH281ContinueTimeout = 80;

struct H281ActionFrame {
  uint8_t action;      // octet 9
  uint8_t directions;  // octet 10
  bool withTimeout;    // octet 11 present: a 12-octet frame
};

// Indexed by request value 1..15 (KZNW::FECCValue).
constexpr H281ActionFrame kH281ActionFrames[] = {
    {kH281Start, 0x80, false},  // 1 pan first, continuous
    {kH281Start, 0x80, true},   // 2 pan first, step
    {kH281Start, 0xC0, false},  // 3 pan second, continuous
    {kH281Start, 0xC0, true},   // 4 pan second, step
    {kH281Stop, 0xC0, false},   // 5 pan stop
    {kH281Start, 0x30, false},  // 6 tilt first, continuous
    {kH281Start, 0x30, true},   // 7 tilt first, step
    {kH281Start, 0x20, false},  // 8 tilt second, continuous
    {kH281Start, 0x20, true},   // 9 tilt second, step
    {kH281Stop, 0x30, false},   // 10 tilt stop
    {kH281Start, 0x0C, false},  // 11 zoom first, continuous
    {kH281Start, 0x0C, true},   // 12 zoom first, step
    {kH281Start, 0x08, false},  // 13 zoom second, continuous
    {kH281Start, 0x08, true},   // 14 zoom second, step
    {kH281Stop, 0x0C, false},   // 15 zoom stop
};
static_assert(sizeof(kH281ActionFrames) / sizeof(kH281ActionFrames[0]) == 15, "one frame per request value 1..15");

// Header of a frame we send, client id at octet 7.
void writeH224Header(uint8_t* frame, uint8_t clientId) {
  const uint8_t header[9] = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, clientId, kH224SingleSegment};
  std::memcpy(frame, header, sizeof(header));
}

bool writeCmeFrame(const uint8_t* body, size_t bodyLength, uint8_t* frame, size_t capacity, size_t* length) {
  *length = 0;
  if (!frame || capacity < 9 + bodyLength) return false;
  writeH224Header(frame, kH224ClientManagement);
  std::memcpy(frame + 9, body, bodyLength);
  *length = 9 + bodyLength;
  return true;
}

// Request value of a start or continue, from the pair of the chosen axis:
// 11 and 10 are the axis' two directions, 01 has no code.
uint8_t h281ValueOf(uint8_t kind, uint8_t directions) {
  switch (kind) {
    case H281Message::kActionPan:
      switch (directions & kH281PanMask) {
        case 0xC0:
          return KZNW::FECC_PAN_SECOND_STEP;
        case 0x80:
          return KZNW::FECC_PAN_FIRST_STEP;
        default:
          return 0;
      }
    case H281Message::kActionTilt:
      switch (directions & kH281TiltMask) {
        case 0x30:
          return KZNW::FECC_TILT_FIRST_STEP;
        case 0x20:
          return KZNW::FECC_TILT_SECOND_STEP;
        default:
          return 0;
      }
    case H281Message::kActionZoom:
      switch (directions & kH281ZoomMask) {
        case 0x0C:
          return KZNW::FECC_ZOOM_FIRST_STEP;
        case 0x08:
          return KZNW::FECC_ZOOM_SECOND_STEP;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

}  // namespace

bool H281FrameUnpacker::buildAction(const H281Request& request, uint8_t* frame, size_t capacity, size_t* length) {
  *length = 0;
  const int32_t value = request.value;
  if (value < 1 || value > 15) {
    KZPLAT::log(kH281LogTag, KZPLAT::kLogWarning, "H281FrameUnpacker invalid request");
    return false;
  }
  const H281ActionFrame& entry = kH281ActionFrames[value - 1];
  const size_t frameLength = entry.withTimeout ? 12 : 11;
  if (!frame || capacity < frameLength) return false;
  writeH224Header(frame, kH224CameraControl);
  frame[9] = entry.action;
  frame[10] = entry.directions;
  if (entry.withTimeout) {
    // Written whole, as peers have always received it: a timeout above 15
    // also sets the octet's upper (reserved) bits.
    int32_t timeout = request.timeout < 0 ? 0 : request.timeout;
    if (timeout > kMaxTimeout) timeout = kMaxTimeout;
    frame[11] = static_cast<uint8_t>(timeout);
  }
  *length = frameLength;
  return true;
}

bool H281FrameUnpacker::buildClientList(uint8_t* frame, size_t capacity, size_t* length) {
  // Message code 1, type 0, one client: camera control (high bit: has
  // extra capabilities).
  static const uint8_t body[] = {0x01, 0x00, 0x01, 0x81};
  return writeCmeFrame(body, sizeof(body), frame, capacity, length);
}

bool H281FrameUnpacker::buildExtraCapabilities(uint8_t* frame, size_t capacity, size_t* length) {
  // Message code 2, type 0, client 0x81, then its capability octets.
  static const uint8_t body[] = {0x02, 0x00, 0x81, 0x00, 0x17, 0xF0};
  return writeCmeFrame(body, sizeof(body), frame, capacity, length);
}

bool H281FrameUnpacker::parse(const uint8_t* frame, size_t length, H281Message* message) {
  *message = H281Message();
  if (!frame || length < kMinFrameLength) return false;

  message->destAddress = (uint32_t(frame[3]) << 8) | frame[4];
  message->clientId = frame[7] & 0x7F;
  if (frame[0] != 0x00 || (frame[1] != 0x61 && frame[1] != 0x71) || frame[2] != 0x03 || message->destAddress != 0 ||
      message->clientId > 3) {
    return false;
  }

  if (message->clientId == kH224ClientManagement) {
    const uint8_t code = frame[9];
    const uint8_t type = frame[10];
    if (type == 0xFF && code == 1) message->cmeAnswer = H281Message::kCmeClientList;
    if (type == 0xFF && code == 2) message->cmeAnswer = H281Message::kCmeExtraCapabilities;
    KZPLAT::log(kH281LogTag, KZPLAT::kLogInfo, "H281FrameUnpacker Received CME Message, Message = 0x%x, type = 0x%x",
                code, type);
    return false;
  }

  const uint8_t directions = frame[10];
  if (directions & kH281PanMask) {
    message->action = H281Message::kActionPan;
  } else if (directions & kH281TiltMask) {
    message->action = H281Message::kActionTilt;
  } else if (directions & kH281ZoomMask) {
    message->action = H281Message::kActionZoom;
  } else {
    KZPLAT::log(kH281LogTag, KZPLAT::kLogWarning, "H281FrameUnpacker unsupport Action command");
    return false;
  }

  switch (frame[9]) {
    case kH281Start: {
      const uint8_t timeout = length > 11 ? (frame[11] & 0x0F) : 0;
      message->timeout = timeout ? timeout : kH281DefaultStartTimeout;
      message->value = h281ValueOf(message->action, directions);
      break;
    }
    case kH281Continue:
      message->timeout = kH281ContinueTimeout;
      message->value = h281ValueOf(message->action, directions);
      break;
    case kH281Stop:
      message->value = message->action == H281Message::kActionPan    ? KZNW::FECC_PAN_STOP
                       : message->action == H281Message::kActionTilt ? KZNW::FECC_TILT_STOP
                                                                     : KZNW::FECC_ZOOM_STOP;
      break;
    default:
      KZPLAT::log(kH281LogTag, KZPLAT::kLogWarning, "H281FrameUnpacker unsupport request");
      return false;
  }
  return true;
}
