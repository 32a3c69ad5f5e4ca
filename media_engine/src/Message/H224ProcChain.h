#pragma once

// The H.224 far-end camera control and control-message chain of a call. For now
// a placeholder that keeps its record (an update replaces it) and answers
// getParam; every other operation does nothing (sendFecc reports that nothing
// was sent) until the private transport builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZME {
class IMessageProcChainCallbacks;
}

namespace KZMG {

class H224ProcChain : public KZME::IMessageProcChain {
 public:
  // callbacks are not owned (may be null).
  H224ProcChain(const KZME::H224Param& param, KZME::IMessageProcChainCallbacks* callbacks);
  ~H224ProcChain() override;

  KZME::H224Param getParam() const { return _param; }

  bool start() override { return true; }
  bool stop() override { return true; }
  bool update(const KZME::H224Param& param) override {
    _param = param;
    return true;
  }
  // Nothing is sent before the chain is built.
  bool sendFecc(uint32_t ssrc, int32_t action, int32_t value, int32_t timeout) override { return false; }
  void sendForceLayoutReq(const std::vector<uint32_t>& participantIds) override {}
  void sendForceRosterReq(const std::vector<uint32_t>& endpointIds, uint32_t sequence) override {}
  void sendLayoutPollingReq(int startIdx, int number) override {}
  void sendFecReq(bool fecOnRetrans, int fecNum) override {}
  void sendStatisticsStartToMcu(const KZME::StatisticsStartParam& start) override {}
  void sendStatistics(const KZME::McuStatistics& statistics) override {}
  void sendUdpStreamAssignment(const std::vector<KZSERVICE::StreamAssignment>& assignments) override {}
  void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests,
                            const KZME::UdpLayoutInfo& layout) override {}
  void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests) override {}
  void sendUdpConfParam(const KZME::UdpConfParam& param) override {}
  void sendEntryList(const std::vector<KZPLAT::EventSummary>& entries) override {}
  void setTcp(bool enable) override {}
  void sendBroadcast(uint8_t type, const std::string& text) override {}
  void sendAudioRequest(const std::vector<KZME::AudioRequestItem>& items, bool flag) override {}
  void sendStartMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) override {}
  void sendUpdateMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) override {}
  void sendStopMediaSession(int sessionId) override {}

 private:
  KZME::H224Param _param;
};

}  // namespace KZMG
