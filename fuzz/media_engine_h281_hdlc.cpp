// Arbitrary bytes as a received H.224 camera-control payload: unframed as
// HDLC, then parsed (framed and unframed alike, as the chain does with and
// without HDLC framing). A frame that unframes must pack again and unframe to
// the same frame; the input itself, taken as a frame, must survive packing
// and unframing. Inputs and outputs sit in exact-size heap blocks, so
// AddressSanitizer reports any access past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media_engine/src/Message/H281FrameUnpacker.h"
#include "media_engine/src/Message/HdlcFramer.h"

namespace {

void h281FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<uint8_t[]> h281FuzzBlock(size_t size) {
  return std::unique_ptr<uint8_t[]>(new uint8_t[size ? size : 1]);
}

// Packs the frame and unframes the result: it must come back unchanged
// whenever its length is one the unframer accepts.
void h281FuzzRoundTrip(const uint8_t* frame, size_t length) {
  const size_t capacity = HdlcFramer::packedCapacity(length);
  auto packed = h281FuzzBlock(capacity);
  size_t packedLength = 0;
  h281FuzzCheck(HdlcFramer::pack(frame, length, packed.get(), capacity, &packedLength));
  h281FuzzCheck(packedLength < capacity);

  auto back = h281FuzzBlock(HdlcFramer::kMaxFrameLength);
  size_t backLength = 0;
  const bool ok = HdlcFramer::unpack(packed.get(), packedLength, back.get(), HdlcFramer::kMaxFrameLength, &backLength);
  const bool expected = length >= HdlcFramer::kMinFrameLength && length <= HdlcFramer::kMaxFrameLength;
  h281FuzzCheck(ok == expected);
  if (ok) h281FuzzCheck(backLength == length && std::memcmp(back.get(), frame, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = h281FuzzBlock(size);
  if (size > 0) std::memcpy(input.get(), data, size);

  H281Message message;
  const bool parsed = H281FrameUnpacker::parse(input.get(), size, &message);
  h281FuzzCheck(!parsed || (message.action >= 1 && message.action <= 3 && message.value <= 15));

  auto frame = h281FuzzBlock(HdlcFramer::kMaxFrameLength);
  size_t frameLength = 0;
  if (HdlcFramer::unpack(input.get(), size, frame.get(), HdlcFramer::kMaxFrameLength, &frameLength)) {
    h281FuzzCheck(frameLength >= HdlcFramer::kMinFrameLength && frameLength <= HdlcFramer::kMaxFrameLength);
    auto exact = h281FuzzBlock(frameLength);
    std::memcpy(exact.get(), frame.get(), frameLength);
    H281FrameUnpacker::parse(exact.get(), frameLength, &message);
    h281FuzzRoundTrip(exact.get(), frameLength);
  } else {
    h281FuzzCheck(frameLength == 0);
  }

  if (size > 0) h281FuzzRoundTrip(input.get(), size);

  // The first octets as a local request: whatever builds must parse back as
  // a camera action.
  if (size >= 2) {
    H281Request request;
    request.value = static_cast<KZNW::FECCValue>(int8_t(input[0]));
    request.timeout = int8_t(input[1]);
    auto built = h281FuzzBlock(H281FrameUnpacker::kMaxBuiltFrameLength);
    size_t builtLength = 0;
    if (H281FrameUnpacker::buildAction(request, built.get(), H281FrameUnpacker::kMaxBuiltFrameLength, &builtLength)) {
      h281FuzzCheck(H281FrameUnpacker::parse(built.get(), builtLength, &message));
    }
  }
  return 0;
}
