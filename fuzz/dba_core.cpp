// Arbitrary statistics sequences and setter calls for the bandwidth
// adaptation core. Each record starts with an operation byte:
//  - 0..3: one statistics step. Counter deltas, time step (0 = time stands
//    still), rtt, jitter, dbr and flag come from the input; a mode byte can
//    make one counter jump to an arbitrary value or go back.
//  - 4: a setter or a reset with a 32-bit value.
//  - 5: the getters.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dba/include/IDBA.h"
#include "dba/tests/DbaTestSupport.h"

namespace {

void step(DBA::IDBA& dba, DBA::ReceiveStatistics& s, dba_test::FuzzBytes& in) {
  s.num += in.take(2);
  s.lostNum += in.take(1);
  s.size += in.take(3);
  const uint64_t packets = in.take(1);
  s.qt += packets * in.take(2);
  s.qtNum += packets;
  s.rrNumerator += in.take(1);
  s.rrDenominator += in.take(1);
  s.time += in.take(1) * 10;
  s.rtt = static_cast<uint32_t>(in.take(2));
  s.jitter = static_cast<uint32_t>(in.take(1));
  const uint64_t mode = in.take(1);
  s.flag = (mode & 1) != 0;
  if (mode & 2) s.dbr = static_cast<uint32_t>(in.take(4));
  if (mode & 4) {
    uint64_t* counters[] = {&s.num, &s.lostNum, &s.size, &s.qt, &s.qtNum, &s.rrNumerator, &s.rrDenominator, &s.time};
    uint64_t& counter = *counters[(mode >> 3) % 8];
    counter = (mode & 0x80) ? in.take(8) : counter - in.take(2);
  }
  dba.onReceiveStatistics(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dba_test::FormattingCallback owner;
  std::unique_ptr<DBA::IDBA> dba(DBA::createDBA(&owner));
  if (!dba) return 0;
  DBA::ReceiveStatistics s;
  dba_test::FuzzBytes in(data, size);
  while (!in.empty()) {
    const uint64_t op = in.take(1) % 6;
    if (op <= 3) {
      step(*dba, s, in);
    } else if (op == 4) {
      const uint64_t which = in.take(1) % 6;
      const uint32_t value = static_cast<uint32_t>(in.take(4));
      switch (which) {
        case 0: dba->setMinBitrate(value); break;
        case 1: dba->setLocalMaxBitrate(value); break;
        case 2: dba->setOption(value); break;
        case 3: dba->setRemoteMaxBitrate(value); break;
        case 4: dba->setRateParam(value); break;
        default: dba->reset(value); break;
      }
    } else {
      DBA::DBAStatus status;
      dba->getStatistics(&status);
      (void)dba->getState();
      (void)dba->getValue();
    }
  }
  return 0;
}
