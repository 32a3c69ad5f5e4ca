// Dump records and the network-status values from arbitrary packets, as the
// dumper makes them from whatever the receive path hands it: every record
// class writes its index header and payload without reading past the
// packet. The first byte chooses the sample's description.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kzplat/src/RTCSocket.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DumpRecords.h"
#include "media_engine/src/Dump/NetStatusDataHelper.h"

namespace {

FILE* dumpRecordsSink() {
  static FILE* sink = fopen("/dev/null", "wb");
  return sink;
}

std::shared_ptr<KZPLAT::Sample> dumpRecordsSample(uint8_t choice, const uint8_t* data, uint32_t size) {
  std::shared_ptr<KZPLAT::Sample> sample;
  switch (choice % 4) {
    case 0:
      sample = KZME::createSample(size + 1);
      break;
    case 1: {
      sample = KZME::createVideoSampleUnpooled(size + 1);
      if (sample && size >= 4) {
        auto* video = sample->getParam<KZME::VideoSampleParam>();
        video->w = static_cast<uint16_t>((data[0] << 8) | data[1]);
        video->h = static_cast<uint16_t>((data[2] << 8) | data[3]);
        video->type = data[0];
      }
      break;
    }
    case 2:
      sample = KZME::createAudioSample(size + 1);
      break;
    default:
      sample = KZPLAT::RTCSocket::allocateRecvSample(size);
      break;
  }
  if (sample && size > 0) sample->writeData(0, data, size);
  return sample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  auto sample = dumpRecordsSample(data[0], data + 1, static_cast<uint32_t>(size - 1));
  if (!sample) return 0;
  const KZME::DumpParam param({1, 2}, "127.0.0.1", 6000, "127.0.0.1", 5000);
  for (int32_t kind = KZME::DumpType_ContentEncYuv; kind <= KZME::DumpType_RtcpOut; ++kind) {
    KZME::DumpDataPtr record = KZME::makeDumpData(sample, kind, 7);
    if (!record) __builtin_trap();
    record->timestampMs = 1700000000123ull;
    record->writeHeader(dumpRecordsSink());
    record->writePayload(dumpRecordsSink(), sample, param);
  }
  KZME::NetStatusDataHelper helper;
  helper.dumpDumpData(KZME::netStatusDataOf(sample));
  return 0;
}
