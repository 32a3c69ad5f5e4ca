// Arbitrary statistics text, as the service hands it over, through the
// reader behind the host's statistics record, twice into the same record.
// Checks: the sent-stream entries always name "local"; a text without
// "networkInfo" leaves every network figure as the previous text left it;
// nothing reads out of bounds or stops.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesksdk/src/SdkStatistics.h"

namespace {

void statisticsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void statisticsFuzzCheckLocal(const VeskSDK::SDKStreamStats& stats) {
  for (uint32_t i = 0; i < stats.audioTx.size(); ++i) {
    statisticsFuzzCheck(std::string(stats.audioTx[i].disName.c_str()) == "local");
  }
  for (uint32_t i = 0; i < stats.videoTx.size(); ++i) {
    statisticsFuzzCheck(std::string(stats.videoTx[i].disName.c_str()) == "local");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  VeskSDK::SDKStatistics stats;
  stats.rtt = 11;
  stats.txLost = 12;
  VeskSDK::readStatistics(text, &stats);
  statisticsFuzzCheckLocal(stats.people);
  statisticsFuzzCheckLocal(stats.content);
  const bool hasNetwork = text.find("networkInfo") != std::string::npos;
  if (!hasNetwork) statisticsFuzzCheck(stats.rtt == 11 && stats.txLost == 12);
  const int32_t rtt = stats.rtt;
  VeskSDK::readStatistics("{}", &stats);
  statisticsFuzzCheck(stats.rtt == rtt && stats.people.audioRx.size() == 0 && stats.content.videoTx.size() == 0);
  return 0;
}
