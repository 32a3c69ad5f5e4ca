/*
 * Stands in for the five media chains below the chain manager, so that a test can check which
 * calls the manager makes and in which order. The test installs a World and gives fakeFactories()
 * to the manager; the fakes made there enter themselves in the World by name, log calls to it and
 * answer statistics queries from it. FakeChain holds the shared part: the name, the logging and
 * the optional thread. The World has to be installed before the first chain is built and has to
 * outlive the last one, because constructor and destructor both use it.
 */
#pragma once

// Recording fake processing chains for the chain manager's tests. Every
// call a test cares about is written as "<chain>.<call>" into the world's
// call list; the chains' statistics come from the world. Started fakes may
// run a thread that keeps calling the linked sibling chains, as real chains
// do, so that a sibling deleted while still linked shows up under ASan.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/StreamAssignment.h"
#include "media_engine/include/StreamRequest.h"
#include "kzudp/include/DBARecords.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "service/src/conference/ProcChainManager.h"

namespace KZSERVICE {
namespace fakechains {

// World and FakeChain refer to each other. World stores pointers only, so this declaration is
// enough for it.
class FakeChain;

// What the fakes share with the test: the call list, the statistics they
// report and the chains alive. One world at a time (installed by the test).
struct World {
  // The fakes write calls, chains and the two DBA lists under this mutex. They read threaded and
  // the statistics without it, so a test should fill those while no chain can be asking for them.
  std::mutex m;
  std::vector<std::string> calls;
  std::map<std::string, FakeChain*> chains;
  // Read at each start, so a change affects only chains started afterwards; a running thread goes
  // on until its chain is stopped or destroyed.
  bool threaded = false;
  // Per-stream statistics the fakes report, by SSRC.
  std::map<uint32_t, KZME::AudioTxStreamStatistics> atxStreams;
  std::map<uint32_t, KZME::AudioRxStreamStatistics> arxStreams;
  std::map<uint32_t, KZME::VideoTxStreamStatistics> vtxStreams;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> vrxStreams;
  // The send chains' private-transport totals.
  KZME::RTPStreamStatistics atxRtp;
  KZME::RTPStreamStatistics vtxRtp;
  // How often the video send fake was asked for its report figures.
  int vtxReportQueries = 0;
  // What each factory was given.
  std::map<std::string, const void*> callbacksGiven;
  // The message chain's factory receives no session, so "H224" has an entry in callbacksGiven but
  // none here.
  std::map<std::string, KZNW::IRTCPSession*> sessionsGiven;
  // What the audio send fakes were handed for the transport's adaptation.
  std::vector<KZME::DBAParam> dbaParams;
  std::vector<KZUDP::KZUDPDBAInput> dbaInputs;

  // Takes the mutex itself, so a caller must not hold it.
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(call);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    // Swapping reads and empties the list in one step under the lock, so successive takes split
    // the log without loss or repeat even if a chain logs from another thread.
    out.swap(calls);
    return out;
  }
  // The pointer does not own the chain and goes stale when the chain is deleted, so ask again
  // after each step that may delete one. A deleted chain gives null.
  FakeChain* chain(const std::string& name) {
    std::lock_guard<std::mutex> lock(m);
    auto it = chains.find(name);
    return it == chains.end() ? nullptr : it->second;
  }
};

// Returns a reference to the pointer, so a test installs its World by assigning its address to
// world() and removes it by assigning null. As the function is inline, all source files of the
// program share the one pointer.
inline World*& world() {
  static World* current = nullptr;
  return current;
}

class FakeChain {
 public:
  // The name is the key, so one chain per name may be alive at a time: a second one would take
  // over the entry of the first, and the destructor of either erases it.
  explicit FakeChain(std::string name) : _name(std::move(name)) {
    std::lock_guard<std::mutex> lock(world()->m);
    world()->chains[_name] = this;
  }
  // The thread is joined first, while the links and the mutex it uses still exist. add() has to
  // come before the lock_guard because it locks the same mutex.
  virtual ~FakeChain() {
    joinWorker();
    world()->add(_name + ".~");
    std::lock_guard<std::mutex> lock(world()->m);
    world()->chains.erase(_name);
  }
  // The World keeps the address of the chain and the thread captures this, so a chain has to stay
  // where it was built. Deleting the copies rules out moves as well.
  FakeChain(const FakeChain&) = delete;
  FakeChain& operator=(const FakeChain&) = delete;

  const std::string& name() const { return _name; }
  void rec(const std::string& call) { world()->add(_name + "." + call); }
  // Called by the sibling chains' threads.
  void poke() { _pokes.fetch_add(1); }
  // Grows while a started, threaded sibling is linked to this chain, so a test can see that the
  // link is in use.
  uint64_t pokes() const { return _pokes.load(); }

  // Gives "null" for no chain, the name for a fake, and "?" for a chain that is not a fake, for
  // which the caller's dynamic_cast gave null. The raw pointer is needed to tell the first case
  // from the last.
  static std::string nameOf(const void* chain, const FakeChain* fake) {
    return chain == nullptr ? "null" : (fake ? fake->name() : "?");
  }

 protected:
  bool fakeStart() {
    rec("start");
    // A second start without a stop is logged but keeps the running thread: assigning to a
    // joinable std::thread would end the process through std::terminate.
    if (world()->threaded && !_worker.joinable()) {
      // Set before the thread exists. Otherwise its first look at _running could end the loop at
      // once, and joinWorker would wait for rounds that never come.
      _running = true;
      _worker = std::thread([this] { loop(); });
    }
    return true;
  }
  bool fakeStop() {
    rec("stop");
    joinWorker();
    return true;
  }
  // Slot 0 or 1 of the sibling links, under the lock the thread calls them with.
  void setSibling(int slot, FakeChain* sibling) {
    // The thread holds this lock for a whole pass over the links, so once this call returns the
    // old sibling is not called through this slot any more. That is why a chain has to be unlinked
    // first and deleted second.
    std::lock_guard<std::mutex> lock(_siblingsMutex);
    _siblings[slot] = sibling;
  }

 private:
  void loop() {
    while (_running.load()) {
      {
        // Held across the calls to poke(), which takes no lock of its own, so two chains linked to
        // each other cannot deadlock.
        std::lock_guard<std::mutex> lock(_siblingsMutex);
        for (FakeChain* sibling : _siblings) {
          if (sibling) sibling->poke();
        }
      }
      // Counts finished passes over the links; joinWorker measures its wait by it.
      _rounds.fetch_add(1);
      std::this_thread::yield();
    }
  }
  // Lets the thread finish two more rounds with the links as they are now,
  // so that a sibling deleted while linked is always called once more.
  void joinWorker() {
    // Covers a chain that was never started with a thread and one that was already stopped, so a
    // stop followed by the destructor waits once.
    if (!_worker.joinable()) return;
    // One round would not be enough, as it may be half done. With seen = 7, round 8 may already
    // have passed a link when the wait began, but round 9 starts later and goes through both links
    // in full.
    const uint64_t seen = _rounds.load();
    while (_rounds.load() < seen + 2) std::this_thread::yield();
    // Cleared only after the wait, since the loop could otherwise leave before the two rounds are
    // done and the wait would not end.
    _running = false;
    _worker.join();
  }

  std::string _name;
  std::mutex _siblingsMutex;
  // Slot 0 holds the peer or audio chain; slot 1 is used by the video receive fake alone. The
  // video send and message fakes link to nothing.
  FakeChain* _siblings[2] = {nullptr, nullptr};
  std::atomic<bool> _running{false};
  std::atomic<uint64_t> _rounds{0};
  std::atomic<uint64_t> _pokes{0};
  std::thread _worker;
};

inline std::string flag(bool value) { return value ? "1" : "0"; }

// Calls with an empty body here, such as setMute or sendDtmf, leave no trace in the log. Give them
// a rec() before a test relies on them.
class FakeAudioSend : public KZME::IAudioSendProcChain, public FakeChain {
 public:
  FakeAudioSend() : FakeChain("ATX") {}
  bool start() override { return fakeStart(); }
  bool stop() override { return fakeStop(); }
  bool update(const KZME::AudioSendParam& p) override {
    param = p;
    // Only the mute flag goes into the text; the other fields can be read from param after the
    // call.
    rec("update(mute=" + flag(p.mute) + ")");
    return true;
  }
  void setPeerProcChain(KZME::IAudioRecvProcChain* chain) override {
    // The interface and FakeChain are unrelated types, so it takes a dynamic_cast to get across to
    // the other base of the object. A null chain gives null, and setting that as the sibling cuts
    // the link.
    FakeChain* fake = dynamic_cast<FakeChain*>(chain);
    setSibling(0, fake);
    rec("setPeerProcChain(" + nameOf(chain, fake) + ")");
  }
  void setRawDataInput(KZME::IRawDataReceiver* input) override { rec(input ? "setRawDataInput(set)" : "setRawDataInput(null)"); }
  // In this interface the per-stream map comes from getRtpStatistics, and getStatistics gives the
  // report list. The other media fakes have the map under getStatistics and the list under
  // getReportStatistics.
  std::map<uint32_t, KZME::AudioTxStreamStatistics> getRtpStatistics() override { return world()->atxStreams; }
  KZME::RTPStreamStatistics getKzRtpStatistics() override { return world()->atxRtp; }
  std::vector<KZME::ReportAudioTxStatistics> getStatistics() override {
    // One default record, while the audio receive fake reports two, so the sizes of the two lists
    // differ in a combined report.
    return std::vector<KZME::ReportAudioTxStatistics>(1);
  }
  KZME::ReportKZUDPStatistics getActualBitrate() override {
    KZME::ReportKZUDPStatistics r;
    // Differs from the 1500000 of the video send fake, so a report shows which chain the figure
    // was read from.
    r.sendBitrate = 64000;
    return r;
  }
  KZME::AudioSendParam getParam() override { return param; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap streams) override {
    // Just the number of streams is logged: a map with two entries gives "ATX.onRtcpReport(2)".
    rec("onRtcpReport(" + std::to_string(streams.size()) + ")");
  }
  void setSRTPMode(int, const std::vector<uint8_t>&, const std::vector<uint8_t>&) override {}
  void setAudioEvent(const std::string& event) override { rec("setAudioEvent(" + event + ")"); }
  void setAudioFeature(uint32_t aec, uint32_t mask, uint32_t delay) override {
    rec("setAudioFeature(" + std::to_string(aec) + "," + std::to_string(mask) + "," + std::to_string(delay) + ")");
  }
  void enableHowlingDetect(bool) override {}
  void notifyAudioDeviceEvent(int type, const KZME::AudioDeviceEvent&) override {
    rec("notifyAudioDeviceEvent(" + std::to_string(type) + ")");
  }
  void enableAEDumper(const std::string& path, uint32_t mb) override {
    rec("enableAEDumper(" + path + "," + std::to_string(mb) + ")");
  }
  void disableAEDumper() override { rec("disableAEDumper"); }
  void markAEDumper() override { rec("markAEDumper"); }
  void setAudioInDRCParam(int gain) override { rec("setAudioInDRCParam(" + std::to_string(gain) + ")"); }
  void onProbeRequestMessage(bool enable, uint32_t bw, uint16_t a, bool b, uint64_t c) override {
    rec("onProbeRequestMessage(" + flag(enable) + "," + std::to_string(bw) + "," + std::to_string(a) + "," +
        flag(b) + "," + std::to_string(c) + ")");
  }
  void enableMediaFileDataSource(bool enable) override { rec("enableMediaFileDataSource(" + flag(enable) + ")"); }
  void reserved23(int) override {}
  void setMute(bool) override {}
  void updateNatAddr(const std::string&, uint16_t) override {}
  void sendDtmf(const std::string&) override {}
  void setTcp(bool enable) override { rec("setTcp(" + flag(enable) + ")"); }
  void enableAudioDecisionDump(bool enabled, bool loop) override {
    rec("enableAudioDecisionDump(" + flag(enabled) + "," + flag(loop) + ")");
  }
  void audioConfigUpdate() override { rec("audioConfigUpdate"); }
  void updateDbaParam(const KZME::DBAParam& p) override {
    {
      // The inner block releases the mutex before rec(), which locks it again through add(); one
      // scope for both would deadlock. Storing first also means that a reader who finds
      // "updateDbaParam" in the log finds the parameter stored.
      std::lock_guard<std::mutex> lock(world()->m);
      world()->dbaParams.push_back(p);
    }
    rec("updateDbaParam");
  }
  void dbaTimer(const KZUDP::KZUDPDBAInput& input) override {
    {
      // Scoped like the block in updateDbaParam, and for the same reason.
      std::lock_guard<std::mutex> lock(world()->m);
      world()->dbaInputs.push_back(input);
    }
    rec("dbaTimer");
  }
  void setAudioSendValue(int value) override { rec("setAudioSendValue(" + std::to_string(value) + ")"); }
  void resetRecvProcChain() override { rec("resetRecvProcChain"); }

  // Holds what the factory or the latest update() gave, and is what getParam() returns.
  KZME::AudioSendParam param;
};

class FakeAudioRecv : public KZME::IAudioRecvProcChain, public FakeChain {
 public:
  FakeAudioRecv() : FakeChain("ARX") {}
  bool start() override { return fakeStart(); }
  bool stop() override { return fakeStop(); }
  bool update(const KZME::AudioRecvParam& p) override {
    param = p;
    rec("update(localSendMute=" + flag(p.localSendMute) + ")");
    return true;
  }
  void setPeerProcChain(KZME::IAudioSendProcChain* chain) override {
    FakeChain* fake = dynamic_cast<FakeChain*>(chain);
    // The two audio chains may link to each other. Before one is deleted, the link that points at
    // it has to be cut; its own link may stay as long as the sibling is alive, because joinWorker
    // still calls through it.
    setSibling(0, fake);
    rec("setPeerProcChain(" + nameOf(chain, fake) + ")");
  }
  void setRawDataInput(KZME::IRawDataReceiver* input) override { rec(input ? "setRawDataInput(set)" : "setRawDataInput(null)"); }
  std::map<uint32_t, KZME::AudioRxStreamStatistics> getStatistics() override { return world()->arxStreams; }
  std::vector<KZME::ReportAudioRxStatistics> getReportStatistics() override {
    return std::vector<KZME::ReportAudioRxStatistics>(2);
  }
  KZME::AudioRecvParam getParam() override { return param; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap streams) override {
    rec("onRtcpReport(" + std::to_string(streams.size()) + ")");
  }
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t, bool) override { return {}; }
  void setExtraDelay(int) override {}
  void setLipSyncDelay(uint32_t, int) override {}
  std::map<uint32_t, int32_t> getAudioWallClocks() override { return {}; }
  void startPlaySound(const std::string& file) override { rec("startPlaySound(" + file + ")"); }
  void stopPlaySound(const std::string& file) override { rec("stopPlaySound(" + file + ")"); }
  void setFixedDelay(int) override {}
  void output() override {}
  void enableMediaFilePlay(bool enable) override { rec("enableMediaFilePlay(" + flag(enable) + ")"); }
  void setMediaFileShareOnlyMode(bool enable) override { rec("setMediaFileShareOnlyMode(" + flag(enable) + ")"); }
  void setVideoDelay(uint32_t, int) override {}
  KZME::IPtsSource* getPtsSource() override { return nullptr; }
  void setTcp(bool enable) override { rec("setTcp(" + flag(enable) + ")"); }
  KZME::packetStreamStatistics getStreamStatus() override { return {}; }

  KZME::AudioRecvParam param;
};

class FakeVideoSend : public KZME::IVideoSendProcChain, public FakeChain {
 public:
  FakeVideoSend() : FakeChain("VTX") {}
  bool start() override { return fakeStart(); }
  bool stop() override { return fakeStop(); }
  bool updateEx(const KZME::ProcChainParamEx& p) override {
    // A parameter of another type is logged as "updateEx(?)", a matching one with value 3 and kind
    // 1 as "updateEx(3,1)". param is left alone, so getParam() does not show what came this way.
    const auto* extra = dynamic_cast<const KZME::VideoSendParamEx*>(&p);
    rec("updateEx(" + (extra ? std::to_string(extra->value) + "," + std::to_string(extra->kind) : "?") + ")");
    return true;
  }
  bool update(const KZME::VideoSendParam& p) override {
    param = p;
    rec("update(fecOnRetrans=" + flag(p.basic.fecOnRetrans) + ",fecNum=" + std::to_string(p.basic.fecNum) + ")");
    return true;
  }
  std::map<uint32_t, KZME::VideoTxStreamStatistics> getStatistics() override { return world()->vtxStreams; }
  KZME::RTPStreamStatistics getKzRtpStatistics() override { return world()->vtxRtp; }
  std::vector<KZME::ReportVideoTxStatistics> getReportStatistics() override {
    // Counted and not logged, so these queries do not appear in what take() returns.
    ++world()->vtxReportQueries;
    return std::vector<KZME::ReportVideoTxStatistics>(1);
  }
  KZME::ReportKZUDPStatistics getKzRtpReportStatistics() override {
    KZME::ReportKZUDPStatistics r;
    r.sendBitrate = 1500000;
    return r;
  }
  KZME::VideoSendParam getParam() override { return param; }
  void updateRtpStatistics(KZME::RTPStreamStatisticsMap streams) override {
    rec("updateRtpStatistics(" + std::to_string(streams.size()) + ")");
  }
  void requestIDR(uint32_t, bool) override {}
  void forceSendAllIDR() override { rec("forceSendAllIDR"); }
  void enableVidEncRD(bool enable) override { rec("enableVidEncRD(" + flag(enable) + ")"); }
  void onProbeRequestMessage(bool enable, uint32_t bw, uint32_t a, bool b, uint64_t c) override {
    rec("onProbeRequestMessage(" + flag(enable) + "," + std::to_string(bw) + "," + std::to_string(a) + "," +
        flag(b) + "," + std::to_string(c) + ")");
  }
  void changedDataSource(int source) override { rec("changedDataSource(" + std::to_string(source) + ")"); }
  void updateNatAddr(const std::string&, uint16_t) override {}
  void setTcp(bool enable) override { rec("setTcp(" + flag(enable) + ")"); }
  KZME::StreamStatistics getStreamStatus() override { return {}; }

  KZME::VideoSendParam param;
};

class FakeVideoRecv : public KZME::IVideoRecvProcChain, public FakeChain {
 public:
  FakeVideoRecv() : FakeChain("VRX") {}
  bool start() override { return fakeStart(); }
  bool stop() override { return fakeStop(); }
  bool update(const KZME::VideoRecvParam& p) override {
    param = p;
    rec("update");
    return true;
  }
  std::map<uint32_t, KZME::VideoRxStreamStatistics> getStatistics() override { return world()->vrxStreams; }
  std::vector<KZME::ReportVideoRxStatistics> getReportStatistics() override {
    return std::vector<KZME::ReportVideoRxStatistics>(1);
  }
  void onRtcpReport(KZME::RTPStreamStatisticsMap streams) override {
    rec("onRtcpReport(" + std::to_string(streams.size()) + ")");
  }
  KZME::VideoRecvParam getParam() override { return param; }
  void setAudioRecvProcChain(KZME::IAudioRecvProcChain* chain) override {
    FakeChain* fake = dynamic_cast<FakeChain*>(chain);
    // The audio and video links have separate slots, so cutting one leaves the other in place.
    // Both have to be cut before the chains they point at are deleted.
    setSibling(0, fake);
    rec("setAudioRecvProcChain(" + nameOf(chain, fake) + ")");
  }
  void setVideoSendProcChain(KZME::IVideoSendProcChain* chain) override {
    FakeChain* fake = dynamic_cast<FakeChain*>(chain);
    setSibling(1, fake);
    rec("setVideoSendProcChain(" + nameOf(chain, fake) + ")");
  }
  void setLipSyncEnabled(bool enable) override { rec("setLipSyncEnabled(" + flag(enable) + ")"); }
  void setRawDataInput(KZME::IRawDataReceiver* input) override { rec(input ? "setRawDataInput(set)" : "setRawDataInput(null)"); }
  void setAvSyncOffset(int ms) override { rec("setAvSyncOffset(" + std::to_string(ms) + ")"); }
  void setTcp(bool enable) override { rec("setTcp(" + flag(enable) + ")"); }
  KZME::packetStreamStatistics getStreamStatus() override { return {}; }
  void requestAllIDR() override { rec("requestAllIDR"); }

  KZME::VideoRecvParam param;
};

// Has no sibling links, so in a threaded world its thread just counts empty rounds; starting,
// stopping and joining work as in the other fakes.
class FakeMessage : public KZME::IMessageProcChain, public FakeChain {
 public:
  FakeMessage() : FakeChain("H224") {}
  bool start() override { return fakeStart(); }
  bool stop() override { return fakeStop(); }
  bool update(const KZME::H224Param&) override {
    rec("update");
    return true;
  }
  bool sendFecc(uint32_t, int32_t, int32_t, int32_t) override { return true; }
  void sendForceLayoutReq(const std::vector<uint32_t>& ids) override { rec("sendForceLayoutReq(" + join(ids) + ")"); }
  void sendForceRosterReq(const std::vector<uint32_t>& ids, uint32_t seq) override {
    // The ids 3 and 5 with seq 7 give "sendForceRosterReq(3,5;seq=7)".
    rec("sendForceRosterReq(" + join(ids) + ";seq=" + std::to_string(seq) + ")");
  }
  void sendLayoutPollingReq(int start, int count) override {
    rec("sendLayoutPollingReq(" + std::to_string(start) + "," + std::to_string(count) + ")");
  }
  void sendFecReq(bool onRetrans, int num) override {
    rec("sendFecReq(" + flag(onRetrans) + "," + std::to_string(num) + ")");
  }
  void sendStatisticsStartToMcu(const KZME::StatisticsStartParam& p) override {
    rec("sendStatisticsStartToMcu(" + std::to_string(p.reserved) + "," + std::to_string(p.flag) + "," +
        std::to_string(p.netType) + "," + std::to_string(p.sysType) + "," + p.deviceId + "," + p.swVersion + "," +
        p.osVersion + "," + p.pairingId + "," + p.machineType + ")");
  }
  void sendStatistics(const KZME::McuStatistics& s) override {
    // Four figures of the record are logged. A test of another field has to extend this text,
    // which changes what existing tests compare with.
    rec("sendStatistics(" + s.streamKind + ",start=" + std::to_string(s.startFlag) +
        ",pvrx=" + std::to_string(s.peopleRxPxRatio) + ",up=" + std::to_string(s.upLinkTotalBw) + ")");
  }
  void sendUdpStreamAssignment(const std::vector<KZSERVICE::StreamAssignment>& list) override {
    rec("sendUdpStreamAssignment(" + std::to_string(list.size()) + ")");
  }
  void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>&, const KZME::UdpLayoutInfo&) override {}
  void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& list) override {
    std::vector<uint32_t> pids;
    // Pids keep the order of the requests, repeats included. The overload above, which also takes
    // a layout record, logs nothing, so only this form shows up in a test.
    for (const KZSERVICE::StreamRequest& request : list) pids.push_back(request.pid);
    rec("sendUdpStreamRequest(" + join(pids) + ")");
  }
  void sendUdpConfParam(const KZME::UdpConfParam& p) override {
    rec("sendUdpConfParam(" + std::to_string(p.type) + "," + std::to_string(p.value1) + "," +
        std::to_string(p.value2) + ")");
  }
  // Each record as id:level:count:text.
  void sendEventReport(const std::vector<KZME::EventInfo>& events) override {
    std::string text;
    for (const KZME::EventInfo& e : events) {
      if (!text.empty()) text += ",";
      text += std::to_string(e.value1) + ":" + std::to_string(e.value8) + ":" + std::to_string(e.value2) + ":" + e.text;
    }
    rec("sendEventReport(" + text + ")");
  }
  void useTcp(bool enable) override { rec("useTcp(" + flag(enable) + ")"); }
  void sendBroadcast(uint8_t type, const std::string& text) override {
    // std::to_string prints the type as a number, where streaming a uint8_t would print a
    // character.
    rec("sendBroadcast(" + std::to_string(type) + "," + text + ")");
  }
  void sendAudioRequest(const std::vector<KZME::AudioRequestItem>& items, bool f) override {
    std::string text;
    // Pid 4 with solo and pid 6 without, and f set, give "4:1,6:0;1"; an empty list gives ";1".
    for (const KZME::AudioRequestItem& item : items) {
      if (!text.empty()) text += ",";
      text += std::to_string(item.pid) + ":" + flag(item.solo);
    }
    rec("sendAudioRequest(" + text + ";" + flag(f) + ")");
  }
  void sendStartMediaSession(int sid, bool a, bool b, bool c, bool d) override {
    // The four flags run together without commas: session 1 with a and c set gives
    // "sendStartMediaSession(1,1010)".
    rec("sendStartMediaSession(" + std::to_string(sid) + "," + flag(a) + flag(b) + flag(c) + flag(d) + ")");
  }
  void sendUpdateMediaSession(int sid, bool a, bool b, bool c, bool d) override {
    rec("sendUpdateMediaSession(" + std::to_string(sid) + "," + flag(a) + flag(b) + flag(c) + flag(d) + ")");
  }
  void sendStopMediaSession(int sid) override { rec("sendStopMediaSession(" + std::to_string(sid) + ")"); }

 private:
  // An empty list gives an empty text, so a request without ids is logged as
  // "sendForceLayoutReq()".
  static std::string join(const std::vector<uint32_t>& ids) {
    std::string text;
    for (uint32_t id : ids) {
      if (!text.empty()) text += ",";
      text += std::to_string(id);
    }
    return text;
  }
};

inline std::unique_ptr<KZME::IAudioSendProcChain> makeAudioSend(const KZME::AudioSendParam& p,
                                                                KZME::IAudioSendProcChainCallbacks* callbacks,
                                                                KZNW::IRTCPSession* session) {
  auto chain = std::make_unique<FakeAudioSend>();
  // Stored before the chain is handed out, so getParam() has the creation values even if no
  // update() follows.
  chain->param = p;
  // Kept as an untyped address, good for identity checks only. Compare it with a pointer of this
  // same callbacks type: an object with several base classes can have a different address for each
  // of them.
  world()->callbacksGiven["ATX"] = callbacks;
  world()->sessionsGiven["ATX"] = session;
  // Logged by the factory and not by the constructor, so a fake that a test builds directly has no
  // "create" in the log.
  chain->rec("create");
  return chain;
}

inline std::unique_ptr<KZME::IAudioRecvProcChain> makeAudioRecv(const KZME::AudioRecvParam& p,
                                                                KZME::IAudioRecvProcChainCallbacks* callbacks,
                                                                KZNW::IRTCPSession* session) {
  auto chain = std::make_unique<FakeAudioRecv>();
  chain->param = p;
  world()->callbacksGiven["ARX"] = callbacks;
  world()->sessionsGiven["ARX"] = session;
  chain->rec("create");
  return chain;
}

inline std::unique_ptr<KZME::IVideoSendProcChain> makeVideoSend(const KZME::VideoSendParam& p,
                                                                KZME::IVideoSendProcChainCallbacks* callbacks,
                                                                KZNW::IRTCPSession* session) {
  auto chain = std::make_unique<FakeVideoSend>();
  chain->param = p;
  world()->callbacksGiven["VTX"] = callbacks;
  world()->sessionsGiven["VTX"] = session;
  chain->rec("create");
  return chain;
}

inline std::unique_ptr<KZME::IVideoRecvProcChain> makeVideoRecv(const KZME::VideoRecvParam& p,
                                                                KZME::IVideoRecvProcChainCallbacks* callbacks,
                                                                KZNW::IRTCPSession* session) {
  auto chain = std::make_unique<FakeVideoRecv>();
  chain->param = p;
  world()->callbacksGiven["VRX"] = callbacks;
  world()->sessionsGiven["VRX"] = session;
  chain->rec("create");
  return chain;
}

// The parameter is dropped, and with no session to note, the callbacks are all that a test can
// check here.
inline std::unique_ptr<KZME::IMessageProcChain> makeMessage(const KZME::H224Param&,
                                                            KZME::IMessageProcChainCallbacks* callbacks) {
  auto chain = std::make_unique<FakeMessage>();
  world()->callbacksGiven["H224"] = callbacks;
  chain->rec("create");
  return chain;
}

// The factories are free functions without state of their own, which is why they find the test's
// World through world(). It has to be installed by the time the manager calls them, not yet when
// this table is made.
inline ProcChainFactories fakeFactories() {
  ProcChainFactories factories;
  factories.audioSend = &makeAudioSend;
  factories.audioRecv = &makeAudioRecv;
  factories.videoSend = &makeVideoSend;
  factories.videoRecv = &makeVideoRecv;
  factories.h224 = &makeMessage;
  return factories;
}

}  // namespace fakechains
}  // namespace KZSERVICE
