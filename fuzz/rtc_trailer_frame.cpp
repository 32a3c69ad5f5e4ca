// Arbitrary bytes as a received media datagram and as a TCP media stream.
// The trailer strip must agree with a trailer written anew, on raw bytes and
// on a Sample (whose check word must survive). The stream is fed to the
// frame splitter in chunks whose sizes come from the first input byte; the
// frames and the unfinished tail must equal what a one-shot parse finds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Sample.h"

namespace {

void rtcFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void rtcFuzzTrailer(const uint8_t* data, uint32_t size) {
  KZPLAT::Nullable<uint16_t> id;
  const uint32_t length = KZPLAT::RTCSocket::stripMultiplexTrailer(data, size, &id);
  if (id.isEmpty()) {
    rtcFuzzCheck(length == size);
  } else {
    rtcFuzzCheck(size > 6 && length == size - 4);
    uint8_t trailer[4];
    // The check reads bytes 2..3 of the datagram as received.
    KZPLAT::RTCSocket::writeMultiplexTrailer(data, size, id.value(), trailer);
    rtcFuzzCheck(std::memcmp(trailer, data + length, 4) == 0);
  }

  KZPLAT::Sample sample(size, 0, 16);
  if (size > 0) rtcFuzzCheck(sample.writeData(data, size));
  const KZPLAT::Nullable<uint16_t> sampleId = KZPLAT::RTCSocket::stripMultiplexTrailer(sample);
  rtcFuzzCheck(sampleId == id);
  rtcFuzzCheck(sample.getUsedSize() == length);
  rtcFuzzCheck(sample.isCheckWordIntact());
}

void rtcFuzzFrames(const uint8_t* data, size_t size, uint8_t chunkSeed) {
  std::vector<std::vector<uint8_t>> expected;
  size_t pos = 0;
  while (size - pos >= 2) {
    const size_t payload = (size_t(data[pos]) << 8) | data[pos + 1];
    if (size - pos - 2 < payload) break;
    expected.emplace_back(data + pos + 2, data + pos + 2 + payload);
    pos += 2 + payload;
  }
  const std::vector<uint8_t> tail(data + pos, data + size);

  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> pending;
  size_t from = 0;
  uint32_t state = chunkSeed | 1u;
  while (from < size) {
    state = state * 1103515245u + 12345u;
    const size_t chunk = 1 + (state >> 16) % (chunkSeed % 4 == 0 ? 3 : 700);
    const size_t to = from + chunk < size ? from + chunk : size;
    KZPLAT::RTCSocket::splitTcpFrames(pending, data + from, to - from,
                                      [&](const uint8_t* p, uint32_t n) { got.emplace_back(p, p + n); });
    from = to;
  }
  rtcFuzzCheck(got == expected);
  rtcFuzzCheck(pending == tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t chunkSeed = data[0];
  ++data;
  --size;
  if (size <= KZPLAT::RTCSocket::kRtcRecvBufferSize) rtcFuzzTrailer(data, static_cast<uint32_t>(size));
  rtcFuzzFrames(data, size, chunkSeed);
  return 0;
}
