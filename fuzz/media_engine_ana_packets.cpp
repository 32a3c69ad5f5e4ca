// Arbitrary packet sequences through the packet pre-processor, the jitter
// buffer and the playout controller, with a 20 ms pull between bursts: the
// buffers stay within their bounds and every decision is a known status.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/LogicController.h"
#include "media_engine/src/ana/PacketParam.h"
#include "media_engine/src/ana/PacketPreProcessor.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace {

// Replays the input as a run of one-byte operations: values below 0xC0 insert a packet, those
// below 0xF0 call setControl and the rest pull audio. The controller is built on a view of both
// buffers, so packets pushed and samples appended here shape its next decision. The loop carries
// out each decision itself, with constant samples standing in for decoded audio. Bounds are tested
// after every operation, and a broken one aborts the run.
void anaPacketsCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzBytes in{data, size};
  ANA::PacketPreProcessor pre;
  ANA::JitterBuffer jb;
  ANA::PcmBuffer pcm(9600, 4800);  // small, so growth is exercised too
  ANA::ProcessBufferView view(jb, pcm);
  ANA::LogicController controller(view);
  static const std::vector<int16_t> frame(960 * 4, 1000);
  std::vector<int16_t> out(960);
  uint64_t rdtAccepted = 0;

  while (in.size > 0) {
    const uint32_t op = in.take(1);
    if (op < 0xC0) {
      auto sample = std::make_shared<KZPLAT::Sample>(0, uint32_t(sizeof(ANA::PacketParam)), 0);
      ANA::PacketParam* p = sample->emplaceParam<ANA::PacketParam>();
      anaPacketsCheck(p != nullptr);
      p->ssrc = in.take(1);
      p->csrc = in.take(1);
      p->seq = uint16_t(in.take(2));
      p->timestamp = in.take(4);
      p->netRecvTimestamp = in.take(4);
      p->payloadType = int32_t(in.take(1));
      // Bit 0x40 lets a raw 32-bit value through, negative ones included; otherwise the low two
      // bits give 20 to 80 ms. Op 0x12 gives 20 * (1 + 2) = 60 ms and also sets isRdt.
      p->durationMs = (op & 0x40) ? int32_t(in.take(4)) : 20 * int32_t(1 + (op & 3));
      p->isRdt = (op & 0x10) != 0;
      anaPacketsCheck(pre.process(*sample));
      // The unwrapped times are read only after process() has run and only when neither is marked
      // absent. The packet goes to the jitter buffer either way.
      if (!p->unwrappedSendAbsent && !p->unwrappedRecvAbsent) {
        controller.update(p->unwrappedSendTime, p->durationMs, p->unwrappedRecvTime);
      }
      // The count takes in accepted pushes only and never falls on a pop, so it can serve as the
      // upper bound for rdtStored() below.
      if (jb.push(sample) && p->isRdt) ++rdtAccepted;
    } else if (op < 0xF0) {
      controller.setControl(int32_t(int16_t(in.take(2))), int32_t(int16_t(in.take(2))), uint8_t(in.take(1) & 1),
                            uint8_t(in.take(1) & 1));
    } else {
      // One 20 ms pull: decide until a frame can be played (bounded).
      for (int step = 0; step < 16; ++step) {
        const int32_t status = controller.decide();
        anaPacketsCheck(status >= ANA::kStatusOutput && status <= ANA::kStatusDrop);
        ANA::PacketRef packet;
        switch (status) {
          case ANA::kStatusOutput:
            anaPacketsCheck(pcm.readHead(out.data(), 960) == 960);
            break;
          case ANA::kStatusDecode:
            if (jb.pop(packet)) pcm.appendTyped(frame.data(), 960, ANA::kSegmentDecoded);
            break;
          case ANA::kStatusPlc: {
            const int32_t length = controller.concealLength();
            jb.pop(packet);
            // The source frame holds 960 * 4 = 3840 samples, so a longer conceal length is cut to
            // that and the copy stays inside it.
            if (length > 0) pcm.appendTyped(frame.data(), uint32_t(std::min<int32_t>(length, 3840)), ANA::kSegmentConcealed);
            break;
          }
          case ANA::kStatusCng:
            pcm.appendTyped(frame.data(), 960, ANA::kSegmentComfortNoise);
            break;
          case ANA::kStatusExpand:
            pcm.appendTyped(frame.data(), 960, ANA::kSegmentExpanded);
            break;
          case ANA::kStatusStretch:
            pcm.appendTyped(frame.data(), 480, ANA::kSegmentStretched);
            break;
          case ANA::kStatusCompress:
            pcm.dropTail(480);
            break;
          case ANA::kStatusDrop:
            while (controller.levelMs() > 1500 && !jb.empty()) jb.popFront(packet);
            pcm.clear();
            break;
          default:
            break;
        }
        // The breaks above leave only the switch; this one ends the pull once a frame has been
        // played.
        if (status == ANA::kStatusOutput) break;
      }
      anaPacketsCheck(jb.count() <= ANA::JitterBuffer::kCapacity);
      anaPacketsCheck(jb.rdtStored() <= rdtAccepted);
      anaPacketsCheck(controller.target() >= 20 || controller.comM() < 0 || controller.comF() < 0);
      anaPacketsCheck(pre.streamCount() <= ANA::PacketPreProcessor::kMaxStreams);
    }
  }
  return 0;
}
