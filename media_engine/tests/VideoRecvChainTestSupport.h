#pragma once

// Doubles around the video receive chain: the owner's callbacks, an RTCP
// session, paired audio receive and video send chains and a shared receive
// stage, each recording what the chain asks of it under its own lock.

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/IProcChain.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"

namespace vrecvtest {

// Log of text lines in the order they were added. Every method takes the lock, so chain threads
// can add while the test thread reads.
class Events {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(_lock);
    _events.push_back(e);
  }
  // Swaps the log with an empty vector, so the lines are handed over once and a later take() or
  // count() sees just what was added since.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(_lock);
    std::vector<std::string> out;
    out.swap(_events);
    return out;
  }
  // Counts without consuming. The match is on leading text, so "nack 1" also counts "nack 12:5";
  // include the colon to pin down one SSRC. A line shorter than the prefix does not match, and an
  // empty prefix matches every line.
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(_lock);
    return size_t(std::count_if(_events.begin(), _events.end(),
                                [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }));
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _events;
};

// Comma-separated decimal text: {3, 4, 5} gives "3,4,5" and an empty vector gives "".
template <class T>
std::string joined(const std::vector<T>& values) {
  std::string text;
  for (const T& v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

class RecordingRtcpSession : public KZNW::IRTCPSession {
 public:
  void resetStat() override {}
  void update(const KZNW::RTCPSessionParam&) override {}
  uint64_t getRecvPacketCount() override { return 0; }
  void addObserver(KZNW::IRTCPSessionObserver*) override {}
  void removeObserver(KZNW::IRTCPSessionObserver*) override {}
  void sendReport(const KZNW::RtpStatisticsMap&, const KZNW::RtpStatisticsMap&) override {}
  // SSRC 7 with sequence numbers 10 and 11 is logged as "nack 7:10,11". The retransmission request
  // below has the same layout under another word, so a test can tell which of the two was used.
  void sendNACKFeedback(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    events.add("nack " + std::to_string(ssrc) + ":" + joined(seqs));
  }
  void sendRetransReq(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    events.add("retrans " + std::to_string(ssrc) + ":" + joined(seqs));
  }
  void sendTMMBRFeedback(uint32_t, uint32_t, uint16_t) override {}
  // All SSRCs of one call share a line, so count("fir") gives the number of calls, not of streams.
  void sendFIRFeedback(const std::vector<uint32_t>& ssrcs) override { events.add("fir " + joined(ssrcs)); }
  void sendARRFeedback(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void sendARRAckFeedback(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void sendDBRRequest(uint8_t, uint16_t, uint16_t, uint16_t, bool) override {}
  void sendTimeSyncRequest(uint16_t, uint32_t) override {}
  void sendAudioSyncMap(uint16_t, uint32_t, const std::map<uint32_t, uint32_t>&) override {}
  void sendMediaSync(uint32_t, uint32_t, uint8_t) override {}
  void sendKeepaliveMessagePacket() override {}
  uint64_t getSessionHandle() override { return 1; }
  void setUseTcp(bool on) override { events.add(on ? "rtcp tcp" : "rtcp udp"); }
  Events events;
};

class RecordingCallbacks : public KZME::IVideoRecvProcChainCallbacks {
 public:
  void onVideoRecvError(uint32_t ssrc, uint32_t kind) override {
    events.add("error " + std::to_string(ssrc) + " " + std::to_string(kind));
  }
  void onAiFaceRecv(const KZME::AIParam&) override { events.add("face"); }
  // Changes the record as the service's proxy does.
  void onVideoStreamInfo(KZME::VideoStreamInfo& info) override {
    // The caller's record is changed through the reference before the line is written, so the log
    // shows the new value: a sourceId of 5 is logged as "info 6", and the caller then reads 6 as
    // well.
    info.sourceId += 1;
    events.add("info " + std::to_string(info.sourceId));
  }
  Events events;
};

class FakeVideoSendChain : public KZME::IVideoSendProcChain {
 public:
  bool start() override { return true; }
  bool stop() override { return true; }
  bool updateEx(const KZME::ProcChainParamEx&) override { return true; }
  bool update(const KZME::VideoSendParam&) override { return true; }
  std::map<uint32_t, KZME::VideoTxStreamStatistics> getStatistics() override { return {}; }
  KZME::RTPStreamStatistics getKzRtpStatistics() override { return {}; }
  std::vector<KZME::ReportVideoTxStatistics> getReportStatistics() override { return {}; }
  KZME::ReportKZUDPStatistics getKzRtpReportStatistics() override { return {}; }
  KZME::VideoSendParam getParam() override { return {}; }
  void updateRtpStatistics(KZME::RTPStreamStatisticsMap) override {}
  void requestIDR(uint32_t, bool) override {}
  void forceSendAllIDR() override {}
  void enableVidEncRD(bool) override {}
  void onProbeRequestMessage(bool, uint32_t, uint32_t, bool, uint64_t) override {}
  void changedDataSource(int) override {}
  // The one call this double logs, as address and port joined by a colon.
  void updateNatAddr(const std::string& ip, uint16_t port) override {
    events.add("nat " + ip + ":" + std::to_string(port));
  }
  void setTcp(bool) override {}
  KZME::StreamStatistics getStreamStatus() override { return {}; }
  Events events;
};

// Records the video delays the video chain hands it; no clock of its own.
class FakeAudioRecvChain : public KZME::IAudioRecvProcChain {
 public:
  bool start() override { return true; }
  bool stop() override { return true; }
  bool update(const KZME::AudioRecvParam&) override { return true; }
  void setPeerProcChain(KZME::IAudioSendProcChain*) override {}
  void setRawDataInput(KZME::IRawDataReceiver*) override {}
  std::map<uint32_t, KZME::AudioRxStreamStatistics> getStatistics() override { return {}; }
  std::vector<KZME::ReportAudioRxStatistics> getReportStatistics() override { return {}; }
  KZME::AudioRecvParam getParam() override { return {}; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap) override {}
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t, bool) override { return {}; }
  void setExtraDelay(int) override {}
  void setLipSyncDelay(uint32_t, int) override {}
  std::map<uint32_t, int32_t> getAudioWallClocks() override { return {}; }
  void startPlaySound(const std::string&) override {}
  void stopPlaySound(const std::string&) override {}
  void setFixedDelay(int) override {}
  void output() override {}
  void enableMediaFilePlay(bool) override {}
  void setMediaFileShareOnlyMode(bool) override {}
  // Each call appends a pair, so repeated delays for the same csrc all stay, in call order.
  void setVideoDelay(uint32_t csrc, int ms) override {
    std::lock_guard<std::mutex> lock(_lock);
    _delays.emplace_back(csrc, ms);
  }
  KZME::IPtsSource* getPtsSource() override { return nullptr; }
  void setTcp(bool) override {}
  KZME::packetStreamStatistics getStreamStatus() override { return {}; }

  // Returns a copy and clears nothing, unlike Events::take(), so a later call repeats the earlier
  // pairs.
  std::vector<std::pair<uint32_t, int>> delays() {
    std::lock_guard<std::mutex> lock(_lock);
    return _delays;
  }

 private:
  std::mutex _lock;
  std::vector<std::pair<uint32_t, int>> _delays;
};

// A shared receive stage that records the routes it is given (with the
// number of sub-pipelines the chain holds at that moment, read through
// `subCount`) and answers scripted status records.
class RecordingReceiveStage : public KZNW::IPacketReceiveProcessor {
 public:
  RecordingReceiveStage(const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param)
      : IPacketReceiveProcessor(std::move(param), name, false, 1) {}

  // Text form of an SSRC for both the log lines and the keys of `heads`. An empty Nullable becomes
  // "-", so a route without an SSRC is found under that key.
  static std::string ssrcText(const KZPLAT::Nullable<unsigned>& s) {
    return s.isEmpty() ? std::string("-") : std::to_string(s.value());
  }
  // Routes for no SSRC and for 7, with two sub-pipelines held, give "connect -,7 subs=2". The lock
  // is held per entry and released before subCount runs, so that function may take _lock itself
  // without deadlocking. Connecting an SSRC again replaces its head.
  void safeConnect(std::list<std::pair<KZPLAT::Nullable<unsigned>, KZME::Processor*>> routes) override {
    std::string text;
    for (const auto& r : routes) {
      text += (text.empty() ? "" : ",") + ssrcText(r.first);
      std::lock_guard<std::mutex> lock(_lock);
      heads[ssrcText(r.first)] = r.second;
    }
    events.add("connect " + text + " subs=" + std::to_string(subCount ? subCount() : 0));
  }
  // Logs only; `heads` is left as it was, so an entry there means a route was connected at some
  // time, not that it still is.
  void safeDisconnect(std::list<KZPLAT::Nullable<unsigned>> ssrcs) override {
    std::string text;
    for (const auto& s : ssrcs) text += (text.empty() ? "" : ",") + ssrcText(s);
    events.add("disconnect " + text + " subs=" + std::to_string(subCount ? subCount() : 0));
  }
  // Appends to what the caller already has in `out` rather than replacing it.
  void getStatus(std::vector<KZNW::PacketReceiveSessionStatus>* out) override {
    std::lock_guard<std::mutex> lock(_lock);
    out->insert(out->end(), status.begin(), status.end());
  }
  KZME::packetStreamStatistics getStreamStatus() override { return streamStatus; }
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override { return false; }
  void useTcp(bool on) override { events.add(on ? "stage tcp" : "stage udp"); }

  Events events;
  // Called inside safeConnect and safeDisconnect on the calling thread. While unset, the lines
  // report subs=0.
  std::function<size_t()> subCount;
  // Guards `heads` and `status` in the methods above. It is public, as they are, so a test
  // touching either while the chain runs must take it too; `events` has its own lock.
  std::mutex _lock;
  // Last processor connected per ssrcText key, as plain pointers that this stage never deletes.
  std::map<std::string, KZME::Processor*> heads;
  std::vector<KZNW::PacketReceiveSessionStatus> status;
  KZME::packetStreamStatistics streamStatus;
};

}  // namespace vrecvtest
