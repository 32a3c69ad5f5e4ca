#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "media_engine/include/IProcChain.h"
#include "service/src/conference/ProcChainManager.h"
#include "service/src/statistics/MediaStatistics.h"
#include "service/src/statistics/MediaStatisticsSummarizer.h"

namespace KZSERVICE {

// The statistics side of an AV session: the call-long media statistics of
// the call record, the per-period quality summary, and the session's chains
// read through its processing-chain manager.
class MediaStatisticsBuilder {
 public:
  // manager is not owned and outlives the builder.
  explicit MediaStatisticsBuilder(ProcChainManager* manager)
      : _mediaStatistics(std::make_unique<MediaStatistics>(mediaStatisticsPeriodMs)),
        _summarizer(std::make_unique<MediaStatisticsSummarizer>()),
        _chainManager(manager) {}
  virtual ~MediaStatisticsBuilder() = default;
  MediaStatisticsBuilder(const MediaStatisticsBuilder&) = delete;
  MediaStatisticsBuilder& operator=(const MediaStatisticsBuilder&) = delete;

  // The call record's media statistics of the session into map (cleared
  // first): "timer" and one object per dictionary, each dictionary restarting
  // once read. The session adds what it knows beyond its dictionaries. On
  // "KZSRV_PROC".
  virtual void reportNetworkStatus(KZPLAT::GenericMap& map) { _mediaStatistics->toMap(map); }

  static constexpr int32_t mediaStatisticsPeriodMs = 2000;

  // The per-stream records (by SSRC) of the chain under procId; an empty map
  // or a default record when no chain of that kind is open there. Each is a
  // copy taken through the chain's own thread-safe operation.
  std::map<uint32_t, KZME::AudioRxStreamStatistics> getAudioRxStreamStatistics(int procId) {
    auto* chain = chainAs<KZME::IAudioRecvProcChain>(procId);
    return chain ? chain->getStatistics() : std::map<uint32_t, KZME::AudioRxStreamStatistics>();
  }
  std::map<uint32_t, KZME::AudioTxStreamStatistics> getAudioTxStreamStatistics(int procId) {
    auto* chain = chainAs<KZME::IAudioSendProcChain>(procId);
    return chain ? chain->getRtpStatistics() : std::map<uint32_t, KZME::AudioTxStreamStatistics>();
  }
  std::map<uint32_t, KZME::VideoRxStreamStatistics> getVideoRxStreamStatistics(int procId) {
    auto* chain = chainAs<KZME::IVideoRecvProcChain>(procId);
    return chain ? chain->getStatistics() : std::map<uint32_t, KZME::VideoRxStreamStatistics>();
  }
  std::map<uint32_t, KZME::VideoTxStreamStatistics> getVideoTxStreamStatistics(int procId) {
    auto* chain = chainAs<KZME::IVideoSendProcChain>(procId);
    return chain ? chain->getStatistics() : std::map<uint32_t, KZME::VideoTxStreamStatistics>();
  }
  KZME::RTPStreamStatistics getAudioTxRtpStatistics(int procId) {
    auto* chain = chainAs<KZME::IAudioSendProcChain>(procId);
    return chain ? chain->getKzRtpStatistics() : KZME::RTPStreamStatistics();
  }
  KZME::RTPStreamStatistics getVideoTxRtpStatistics(int procId) {
    auto* chain = chainAs<KZME::IVideoSendProcChain>(procId);
    return chain ? chain->getKzRtpStatistics() : KZME::RTPStreamStatistics();
  }

 protected:
  std::unique_ptr<MediaStatistics> _mediaStatistics;
  std::unique_ptr<MediaStatisticsSummarizer> _summarizer;
  ProcChainManager* _chainManager;  // not owned

 private:
  // A chain of another kind under that id counts as none.
  template <class Chain>
  Chain* chainAs(int procId) {
    return _chainManager ? dynamic_cast<Chain*>(_chainManager->getProcChain(procId)) : nullptr;
  }
};

}  // namespace KZSERVICE
