// What a media stage pays to ask for a dump whose kind is switched off: the
// mask test on every packet of the send and receive paths.
#include <benchmark/benchmark.h>

#include <memory>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"

namespace {

void BM_RequestDumpKindOff(benchmark::State& state) {
  KZME::DataDumper dumper(KZME::DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);  // running, mask 0
  std::shared_ptr<KZPLAT::Sample> packet = KZME::createSample(1200);
  packet->setUsedSize(1200);
  const KZME::DumpParam param(1, "127.0.0.1", 5000, "127.0.0.1", 5000);
  for (auto _ : state) {
    dumper.requestDump(packet, KZME::DumpType_AudioIn, param);
    benchmark::ClobberMemory();
  }
  dumper.stop();
}
BENCHMARK(BM_RequestDumpKindOff);

}  // namespace
