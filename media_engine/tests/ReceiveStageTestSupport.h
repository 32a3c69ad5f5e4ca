#pragma once

// What stands after a receive stage in its tests: a downstream that keeps
// every sample, and a receive chain's callbacks that record every call.
// Both may be called from the stage's queue while the test reads them.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/include/Processor.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace rxtest {

class SampleCollector : public KZME::NoneThreadProcessor {
 public:
  // keep: hold every sample; otherwise only count them (pooled samples then
  // go back to the pool at once).
  explicit SampleCollector(bool keep = true) : NoneThreadProcessor("collector"), _keep(keep) {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    std::lock_guard<std::mutex> lock(_lock);
    ++_count;
    if (_keep) _samples.push_back(sample);
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_lock);
    return _count;
  }
  std::vector<KZME::SamplePtr> samples() {
    std::lock_guard<std::mutex> lock(_lock);
    return _samples;
  }
  // Every sample's used bytes, one after another.
  rtptest::Bytes joined() {
    std::lock_guard<std::mutex> lock(_lock);
    rtptest::Bytes all;
    for (const auto& s : _samples) all.insert(all.end(), s->getData(), s->getData() + s->getUsedSize());
    return all;
  }

 private:
  const bool _keep;
  std::mutex _lock;
  size_t _count = 0;
  std::vector<KZME::SamplePtr> _samples;
};

struct RecordingChainCallback : KZNW::VideoPktReceiveProcessorCallback {
  std::mutex lock;
  std::vector<std::pair<std::string, uint16_t>> addresses;
  std::vector<uint32_t> idr;
  std::vector<std::vector<uint16_t>> retrans;
  std::vector<std::pair<uint32_t, uint32_t>> cacheTimes;
  int aiRecords = 0;

  void onRecvAddrChange(const std::string& ip, uint16_t port) override {
    std::lock_guard<std::mutex> l(lock);
    addresses.emplace_back(ip, port);
  }
  void onRequestRetrans(uint32_t, const std::vector<uint16_t>& seqs) override {
    std::lock_guard<std::mutex> l(lock);
    retrans.push_back(seqs);
  }
  void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) override {
    std::lock_guard<std::mutex> l(lock);
    cacheTimes.emplace_back(ssrc, ms);
  }
  void onRequestNack(uint32_t, const std::vector<uint16_t>&) override {}
  void onRequestIDR(uint32_t ssrc) override {
    std::lock_guard<std::mutex> l(lock);
    idr.push_back(ssrc);
  }
  void onAiPacketReceived(const KZME::AIParam&) override {
    std::lock_guard<std::mutex> l(lock);
    ++aiRecords;
  }
  size_t idrCount() {
    std::lock_guard<std::mutex> l(lock);
    return idr.size();
  }
  bool wasAsked(uint16_t seq) {
    std::lock_guard<std::mutex> l(lock);
    for (const auto& request : retrans) {
      if (std::find(request.begin(), request.end(), seq) != request.end()) return true;
    }
    return false;
  }
};

}  // namespace rxtest
