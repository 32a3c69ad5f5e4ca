/*
 * Turns the bytes received on a connection into messages, and messages into frames to send. A read
 * that fits is appended to one fixed buffer, whole frames are cut from its front and decoded, and
 * a partial frame waits there for the next read. That buffer and its fill mark are the only state,
 * so reads must be passed in stream order; encoding and decoding a single frame work on the
 * caller's memory alone.
 */
#include "service/src/exstream/MessageAssembler.h"

#include <cstring>
#include <string>

#include "kzplat/src/Utils.h"
#include "service/src/exstream/ExstreamLog.h"

namespace KZSERVICE {

namespace {

// The JSON text for the log with the values of the key texts masked.
std::string exsMaskedJson(const std::string& json) {
  std::string out = json;
  for (const char* key : {"\"srtpKey\"", "\"authKeyRx\"", "\"authKeyTx\""}) {
    size_t at = 0;
    while ((at = out.find(key, at)) != std::string::npos) {
      at += std::strlen(key);
      size_t open = at;
      while (open < out.size() && (out[open] == ' ' || out[open] == ':' || out[open] == '\t')) ++open;
      if (open >= out.size() || out[open] != '"') continue;
      // A backslash is skipped together with the character after it, so an escaped quote does not
      // end the value early and leave its tail in the log.
      size_t close = open + 1;
      while (close < out.size() && out[close] != '"') close += out[close] == '\\' ? 2 : 1;
      if (close > out.size()) close = out.size();
      out.replace(open + 1, close - open - 1, "***");
      at = open + 1;
    }
  }
  return out;
}

}  // namespace

MessageAssembler::MessageAssembler() : _buffer(new uint8_t[kCapacity]) {}

MessageAssembler::~MessageAssembler() = default;

int32_t MessageAssembler::assemble(const uint8_t* data, uint32_t count, std::vector<KZPLAT::GenericMap>& out) {
  // _cursor never exceeds _capacity, so the subtraction cannot wrap, whereas _cursor + count
  // could. With 2000 bytes held, 48 more fit and 49 are refused.
  if (count > _capacity - _cursor) {
    exstreamLog(KZPLAT::kLogError, "MessageAssembler: message exceed max length %u", _capacity);
    return -1;
  }
  if (count > 0) std::memcpy(_buffer.get() + _cursor, data, count);
  _cursor += count;
  exstreamLog(KZPLAT::kLogInfo, "MessageAssembler: cursor = %u", _cursor);

  bool failed = false;
  while (_cursor >= kHeaderSize) {
    const int type = _buffer[0];
    // Length bytes 0x01 0x2C give 300, hence a frame of 304 bytes.
    const uint32_t length = (static_cast<uint32_t>(_buffer[2]) << 8) | _buffer[3];
    const uint32_t frameLength = length + kHeaderSize;
    exstreamLog(KZPLAT::kLogInfo, "MessageAssembler: type:%d, len:%d, msglen:%d. cursor:%u", type,
                static_cast<int>(length), static_cast<int>(frameLength), _cursor);
    if (_cursor < frameLength) break;
    KZPLAT::GenericMap message;
    if (decodeMessage(message, _buffer.get(), frameLength)) {
      out.push_back(std::move(message));
    } else {
      // The loop goes on after a bad frame: its length is known, so the frames behind it are still
      // found and delivered.
      failed = true;
    }
    // The ranges may overlap, which memcpy does not allow. With 310 bytes held and a 304-byte
    // frame, the last 6 move to the front, where the next header is read.
    std::memmove(_buffer.get(), _buffer.get() + frameLength, _cursor - frameLength);
    _cursor -= frameLength;
  }
  return failed ? -2 : 0;
}

bool MessageAssembler::decodeMessage(KZPLAT::GenericMap& map, const uint8_t* frame, uint32_t frameLength) {
  if (frame == nullptr || frameLength < kHeaderSize) return false;
  const uint32_t length = frameLength - kHeaderSize;
  const std::string body(reinterpret_cast<const char*>(frame + kHeaderSize), length);
  // Base64 yields at most three bytes for four characters, so the body's length is room enough.
  std::string json(length + 1, '\0');
  const size_t decoded = KZPLAT::base64Decode(body, &json[0], length);
  if (decoded == 0) {
    exstreamLog(KZPLAT::kLogError, "EXSMSG: invalid message buffer:%s", KZPLAT::hexDump(frame, frameLength).c_str());
    return false;
  }
  json.resize(decoded);
  exstreamLog(KZPLAT::kLogInfo, "EXSMSG: receive json: %s", exsMaskedJson(json).c_str());
  map.clear();
  map = KZPLAT::jsonToGenericMap(json);
  // Must follow the parse, whose assignment replaces the whole map.
  map.setInteger("type", frame[0]);
  return true;
}

bool MessageAssembler::encodeMessage(const KZPLAT::GenericMap& message, uint8_t* destination, uint32_t& size) {
  const std::string json = KZPLAT::genericMapToJson(message);
  exstreamLog(KZPLAT::kLogInfo, "EXSMSG: send json: %s", exsMaskedJson(json).c_str());
  const std::string text = KZPLAT::base64Encode(json.data(), json.size());
  // A refusal also leaves size unchanged. A size of 512 admits a body of 508 characters, line
  // feeds included.
  if (destination == nullptr || text.size() > 0xFFFF || kHeaderSize + text.size() > size) return false;
  const int64_t type =
      message.getType("type") == KZPLAT::GenericMap::kTypeInteger ? message.getInteger("type") : 0;
  destination[0] = static_cast<uint8_t>(type & 0xFF);
  destination[1] = 0;
  destination[2] = static_cast<uint8_t>(text.size() >> 8);
  destination[3] = static_cast<uint8_t>(text.size() & 0xFF);
  std::memcpy(destination + kHeaderSize, text.data(), text.size());
  size = static_cast<uint32_t>(kHeaderSize + text.size());
  return true;
}

}  // namespace KZSERVICE
