/*
 * Stands in for signalling in tests of the surveillance manager. Four controller methods write a
 * text line to one shared list, which a test empties with take() and compares with the calls it
 * expects; the other overrides do nothing, return an empty or zero value, or store a pointer. The
 * callback stored by setSurCallBack lets a test play signalling's part and report back.
 * SurvMediaParams supplies what such a report carries: keyed parameter objects and a map of
 * pointers to them, so it has to outlive the use of that map.
 */
#pragma once

// Doubles for the surveillance tests: a signalling controller that records
// what the surveillance manager asks of it, and the media parameters
// signalling hands over for a watch.

#include <map>
#include <string>
#include <vector>

#include "gandar/source/GanControlInterface.h"
#include "gandar/source/ProcChainParams.h"
#include "service/tests/MediaKeyTestSupport.h"

namespace KZSERVICE {
namespace survtest {

// The controller's side: what the manager asked of signalling, one line per
// call ("startWatch(1:A,B)" with the cameras' device ids).
class RecordingSurvController : public Gandar::GanControlInterface {
 public:
  // Calls stay in the order they arrived. There is no lock, so read the list only while no other
  // thread can be calling the controller.
  std::vector<std::string> calls;
  // Borrowed pointer, null until the manager registers itself; the latest registration replaces
  // the one before.
  Gandar::ISurCallBack* surCallBack = nullptr;
  KZPLAT::WorkQueue* workQueue = nullptr;
  // A copy of the latest message's bytes, needed because msgReceived() frees the buffer it was
  // given.
  std::vector<uint8_t> lastFrame;
  int32_t lastIndex = 0;

  void setUICallBack(Gandar::IUICallBack*) override {}
  void setMPCallBack(Gandar::IMPCallBack*) override {}
  void setSurCallBack(Gandar::ISurCallBack* callback) override { surCallBack = callback; }
  void setWorkQueue(KZPLAT::WorkQueue* queue) override { workQueue = queue; }
  // Increments before returning, so the first call gets 1 and the second 2; 0 stays free as the
  // value before any call.
  int32_t newCallIndex() override { return ++lastIndex; }
  void setFeatureFlag(int32_t, bool) override {}
  void setConfigId(int32_t id, const std::string& value) override {
    calls.push_back("setConfigId(" + std::to_string(id) + "," + value + ")");
  }
  // Takes ownership of data, which must come from new[]. The length is read through the pointer
  // and left unchanged.
  void msgReceived(uint8_t* data, int32_t* length) override {
    lastFrame.assign(data, data + *length);
    calls.push_back("msgReceived(" + std::to_string(*length) + ")");
    // Must come after the copy into lastFrame; a caller that also freed the buffer would free it
    // twice.
    delete[] data;
  }
  void setConfigContent(const std::string&) override {}
  void forceUpdateSettings(const std::string&) override {}
  void networkChanged(const std::string&) override {}
  std::string callMake(const Gandar::MakeCallParams&, const std::string&) override { return ""; }
  std::string callMakeAnswer(const Gandar::AnswerCallParams&, const std::string&) override { return ""; }
  void callDrop(int32_t, const std::string&, const std::string&) override {}
  void callModeChanged(int32_t, int32_t, bool, bool) override {}
  void updatePairId(int32_t, const std::string&) override {}
  void whiteboardStart(int32_t) override {}
  void whiteboardStop(int32_t) override {}
  void contentliveStart(int32_t, int32_t, bool) override {}
  void contentliveStop(int32_t, int32_t) override {}
  void annotationStart(int32_t) override {}
  void annotationStop(int32_t) override {}
  void recordCtrlStart(int32_t, const std::string&, bool) override {}
  void recordCtrlStop(int32_t, const std::string&) override {}
  void recordCtrlOperate(int32_t, const std::string&, const std::string&) override {}
  void liveCtrlStart(int32_t, const std::string&) override {}
  void liveCtrlStop(int32_t) override {}
  void terminateRecord(int32_t, const std::string&, bool) override {}
  void checkRecord(int32_t, const std::string&, const std::string&) override {}
  void addOtherCallee(int32_t, const std::string&, const std::map<std::string, std::vector<std::string>>&,
                      std::string) override {}
  void cancelAddCallee(int32_t, const std::vector<std::string>&) override {}
  void dialDtmf(int32_t, const std::string&, const std::string&) override {}
  void mute(int32_t, int32_t, bool, int32_t, bool) override {}
  int32_t orientationChanged(int32_t) override { return 0; }
  void callEventNotify(int32_t, const std::string&, int32_t, const std::string&) override {}
  void setForcedFocus(int32_t, bool) override {}
  void sendInformation(int32_t, const std::vector<std::string>&, const std::string&) override {}
  std::string getLocalUri() override { return ""; }
  int32_t updateRoster(int32_t, const std::map<std::string, std::string>&) override { return 0; }
  void recoverCall(int32_t) override {}
  void reservedOperation(int32_t, int32_t, int32_t) override {}
  void noMediaFlowTimeout(int32_t, int32_t, bool) override {}
  void changeMediaServer(int32_t, const std::string&) override {}
  // An empty list still leaves a line, such as "startWatch(1:)".
  void startWatch(int32_t callIndex, std::vector<Gandar::SurvTarget> list) override {
    calls.push_back("startWatch(" + std::to_string(callIndex) + ":" + devices(list) + ")");
  }
  void stopWatch(int32_t callIndex, std::vector<Gandar::SurvTarget> list) override {
    calls.push_back("stopWatch(" + std::to_string(callIndex) + ":" + devices(list) + ")");
  }
  std::string getSigVersion() override { return ""; }
  void startMonitor(int32_t, const std::vector<std::string>&) override {}
  void stopMonitor(int32_t, const std::vector<std::string>&) override {}

  // Swapping leaves calls empty, so the next take() shows just what happened since this one.
  // lastFrame and lastIndex keep their values.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

 private:
  // Joins the ids in list order: "A" is added bare because text is still empty, then "B" with a
  // comma, giving "A,B". An empty id at the front leaves no trace.
  static std::string devices(const std::vector<Gandar::SurvTarget>& list) {
    std::string text;
    for (const Gandar::SurvTarget& target : list) text += (text.empty() ? "" : ",") + target.deviceID;
    return text;
  }
};

// The watch's chains as signalling describes them: audio receive (1), video
// receive (3) and camera control (6), on loopback with the given RTCP peers.
struct SurvMediaParams {
  SurvMediaParams(uint16_t audioPeer, uint16_t videoPeer) {
    Gandar::NetworkParams net;
    net._localIP = "127.0.0.1";
    net._remoteIP = "127.0.0.1";
    net._remoteRTCPPort = audioPeer;
    audioRecv.setNetworkParams(net);
    // The record is reused with just the RTCP port changed, so both receive chains share the
    // loopback addresses.
    net._remoteRTCPPort = videoPeer;
    videoRecv.setNetworkParams(net);
    mediakeytest::giveKey(&audioRecv);
    mediakeytest::giveKey(&videoRecv);
    // Camera control gets a key but no network parameters.
    mediakeytest::giveKey(&cameraControl);
  }
  // The pointers lead into this object and become invalid with it; a copy of the object would hand
  // out different ones.
  std::map<int32_t, Gandar::ProcChainParams*> map() {
    return {{1, &audioRecv}, {3, &videoRecv}, {6, &cameraControl}};
  }

  Gandar::AudioParams audioRecv;
  Gandar::VideoPeopleParams videoRecv;
  Gandar::ProcChainParams cameraControl;
};

}  // namespace survtest
}  // namespace KZSERVICE
