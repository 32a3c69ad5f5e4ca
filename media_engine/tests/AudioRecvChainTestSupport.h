#pragma once

// Doubles around the audio receive chain: its owner's callbacks, a paired
// send chain that records what the receive chain asks of it, and a render
// source that records registrations. Each records under its own lock.

#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/IProcChain.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"

namespace arecvtest {

// An ordered log that may be written from the chain's threads while the test reads it. Repeated
// events are kept, so a test can also count them.
class Events {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(_lock);
    _events.push_back(e);
  }
  // Returns a copy, so the caller can look through it without the lock while more events arrive.
  // An event added between all() and a following clear() is dropped unseen.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(_lock);
    return _events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    _events.clear();
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _events;
};

// Arguments follow the event name, separated by spaces: onSendARR(3, 2) is logged as "arr 3 2".
// Tests compare these strings, so a change of wording here must be made there too.
class RecvCallbacks : public KZME::IAudioRecvProcChainCallbacks {
 public:
  void onActiveSpeakerChanged(uint32_t ssrc) override { events.add("speaker " + std::to_string(ssrc)); }
  void onSendARR(uint32_t num, uint32_t repeat) override {
    events.add("arr " + std::to_string(num) + " " + std::to_string(repeat));
  }
  void onAudioPayloadChanged(uint32_t pt) override { events.add("pt " + std::to_string(pt)); }
  // The literal becomes a std::string first, because adding a char to a plain literal would move
  // the pointer instead of appending the digit.
  void onDTMFDetected(char digit) override { events.add(std::string("dtmf ") + digit); }
  Events events;
};

// Only howling detection and NAT address updates are logged. Start, stop and update report
// success, and the getters return default-constructed values.
class FakeSendChain : public KZME::IAudioSendProcChain {
 public:
  bool start() override { return true; }
  bool stop() override { return true; }
  bool update(const KZME::AudioSendParam&) override { return true; }
  void setPeerProcChain(KZME::IAudioRecvProcChain*) override {}
  void setRawDataInput(KZME::IRawDataReceiver*) override {}
  std::map<uint32_t, KZME::AudioTxStreamStatistics> getRtpStatistics() override { return {}; }
  KZME::RTPStreamStatistics getKzRtpStatistics() override { return {}; }
  std::vector<KZME::ReportAudioTxStatistics> getStatistics() override { return {}; }
  KZME::ReportKZUDPStatistics getActualBitrate() override { return {}; }
  KZME::AudioSendParam getParam() override { return {}; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap) override {}
  void setSRTPMode(int, const std::vector<uint8_t>&, const std::vector<uint8_t>&) override {}
  void setAudioEvent(const std::string&) override {}
  void setAudioFeature(uint32_t, uint32_t, uint32_t) override {}
  void enableHowlingDetect(bool enable) override { events.add(enable ? "howling on" : "howling off"); }
  void notifyAudioDeviceEvent(int, const KZME::AudioDeviceEvent&) override {}
  void enableAEDumper(const std::string&, uint32_t) override {}
  void disableAEDumper() override {}
  void markAEDumper() override {}
  void setAudioInDRCParam(int) override {}
  void onProbeRequestMessage(bool, uint32_t, uint16_t, bool, uint64_t) override {}
  void enableMediaFileDataSource(bool) override {}
  void reserved23(int) override {}
  void setMute(bool) override {}
  void updateNatAddr(const std::string& ip, uint16_t port) override {
    events.add("nat " + ip + ":" + std::to_string(port));
  }
  void sendDtmf(const std::string&) override {}
  void setTcp(bool) override {}
  void enableAudioDecisionDump(bool, bool) override {}
  void audioConfigUpdate() override {}
  void updateDbaParam(const KZME::DBAParam&) override {}
  void dbaTimer(const KZUDP::KZUDPDBAInput&) override {}
  void setAudioSendValue(int) override {}
  void resetRecvProcChain() override {}
  Events events;
};

class FakeRenderSource : public KZME::AudioRenderSource {
 public:
  explicit FakeRenderSource(int32_t key) : _key(key) {}
  bool getData(const std::string&, float*, uint32_t, const PCMFormat&) override { return false; }
  bool getPeakMeters(const std::string&, KZME::PeakMeterList&) override { return false; }
  // There is one slot whatever the id, so a second registration replaces the first handler. The
  // event is added while _lock is held, so a test that sees it gets the new pointer from
  // handler().
  bool registerHandler(const std::string& id, KZME::IAudioGetHandler* handler) override {
    std::lock_guard<std::mutex> lock(_lock);
    _handler = handler;
    events.add("register " + id);
    return true;
  }
  bool unregisterHandler(const std::string& id) override {
    std::lock_guard<std::mutex> lock(_lock);
    _handler = nullptr;
    events.add("unregister " + id);
    return true;
  }
  void setCallback(KZME::IAudioRenderSourceCallback*) override {}
  int32_t getSourceKey() override { return _key; }
  // The pointer is not owned and the lock is released on return, so the test must make sure the
  // handler outlives its use.
  KZME::IAudioGetHandler* handler() {
    std::lock_guard<std::mutex> lock(_lock);
    return _handler;
  }
  Events events;

 private:
  std::mutex _lock;
  KZME::IAudioGetHandler* _handler = nullptr;
  const int32_t _key;
};

}  // namespace arecvtest
