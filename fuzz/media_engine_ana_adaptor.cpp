// Arbitrary packets (payload types, stamps, flags, 0..1500 payload bytes,
// several SSRCs and CSRCs) into the net adaptor's putData, interleaved with
// getData pulls and control updates: every pull yields one full frame and
// the adaptor keeps its bounds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/NetAdaptor.h"
#include "media_engine/src/ana/PacketParam.h"

namespace {

// Turns the input into a script of calls on one adaptor, with a single output frame reused for
// every pull. Each opcode byte picks the call by its range: below 0xA0 a packet, below 0xF0 a
// burst of one to four pulls, from 0xF0 up a control update. A broken rule aborts here, which the
// fuzzer reports as a crash.
void anaAdaptorCheck(bool ok) {
  if (!ok) std::abort();
}

const int32_t kAnaAdaptorPayloadTypes[8] = {99, 99, 0, 8, 9, 113, 127, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  FuzzBytes in{data, size};
  std::unique_ptr<ANA::INetAdaptor> adaptor = ANA::createNetAdaptor(ANA::NetAdaptorParam());
  anaAdaptorCheck(adaptor != nullptr);
  std::shared_ptr<KZPLAT::Sample> frame = KZME::createAudioSample(1920);
  anaAdaptorCheck(frame->emplaceParam<ANA::PacketParam>() != nullptr);
  static uint8_t payload[1500];
  int pulls = 0;

  // The pull cap is tested only between operations, so a burst begun at 399 can end at 403.
  while (in.size > 0 && pulls < 400) {
    const uint32_t op = in.take(1);
    if (op < 0xA0) {
      // Opcode bits do double duty: 0x80 takes a length up to 1500, exactly what payload holds,
      // 0x40 fixes 160, otherwise one byte gives 0 to 255.
      const uint32_t bytes = (op & 0x80) ? in.take(2) % 1501 : (op & 0x40) ? 160 : in.take(1);
      auto packet = KZME::createAudioSample(bytes + 16);
      ANA::PacketParam* p = packet->emplaceParam<ANA::PacketParam>();
      anaAdaptorCheck(p != nullptr);
      p->ssrc = in.take(1) & 7;
      p->csrc = in.take(1) & 3;
      p->seq = uint16_t(in.take(2));
      p->timestamp = in.take(4);
      p->netRecvTimestamp = in.take(4);
      p->payloadType = kAnaAdaptorPayloadTypes[op & 7];
      // The signed cast admits negative durations: 0xF0 becomes -16.
      p->durationMs = (op & 0x20) ? int32_t(int8_t(in.take(1))) : 20;
      p->isRdt = (op & 0x10) != 0;
      p->isProbe = (op & 0x08) != 0;
      p->size = int32_t(bytes);
      // Mixing in the index keeps the payload varied when input bytes repeat.
      for (uint32_t i = 0; i < bytes; ++i) payload[i] = uint8_t(in.take(1) ^ (i * 37));
      if (bytes > 0) anaAdaptorCheck(packet->writeData(0, payload, bytes));
      adaptor->putData(packet);
    } else if (op < 0xF0) {
      const uint32_t n = 1 + (op & 3);
      for (uint32_t i = 0; i < n; ++i, ++pulls) {
        anaAdaptorCheck(adaptor->getData(*frame));
        anaAdaptorCheck(frame->getUsedSize() == 1920);
      }
    } else {
      ANA::ControlParam control;
      // The int16_t cast lets negative values through: 0xFFFF becomes -1.
      control.comM = int32_t(int16_t(in.take(2)));
      control.comF = int32_t(int16_t(in.take(2)));
      control.mode = uint8_t(in.take(1) & 1);
      control.flag = uint8_t(in.take(1) & 1);
      adaptor->updateContorlParam(in.take(1) & 7, control);
    }
  }
  anaAdaptorCheck(adaptor->getStatistics().size() <= ANA::NetAdaptor::kMaxProcesses);
  return 0;
}
