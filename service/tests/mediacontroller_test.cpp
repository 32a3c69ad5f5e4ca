// The media controller's decisions: one truth table over its inputs, then
// the transitions between decisions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/conference/MediaController.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {
namespace {

using ControllerTestCalls = std::vector<std::string>;

// Keeps the controller's start and stop calls as readable text in the order they arrive, such as
// "VTX stop", so a test can compare a whole decision, order included, with one list.
class ControllerTestRecordingCallback : public IMediaControllerCallback {
 public:
  void startProcChain(int32_t procId) override { calls.push_back(name(procId) + " start"); }
  void stopProcChain(int32_t procId) override { calls.push_back(name(procId) + " stop"); }
  ControllerTestCalls take() {
    // The swap leaves the record empty, so each take returns only the calls made since the take
    // before it.
    ControllerTestCalls out;
    out.swap(calls);
    return out;
  }

 private:
  static std::string name(int32_t id) {
    static const char* const names[] = {"ATX", "ARX", "VTX", "VRX"};
    // An id outside 0 to 3 is kept as its number, so a call for an unexpected chain fails the
    // comparison with a legible entry instead of reading past the table.
    return id >= 0 && id < 4 ? names[id] : std::to_string(id);
  }
  ControllerTestCalls calls;
};

enum ControllerTestSelf { controllerTestSelfDefault, controllerTestSelfPlain, controllerTestSelfVideoMuted, controllerTestSelfAudioMuted, controllerTestSelfDefaultWithExtra };

// The two default kinds return before deviceId is set: one is untouched, the other differs in
// extra alone. The remaining kinds set deviceId, which is enough to make the record count as not
// default.
SelfParticipantInfo controllerTestSelf(ControllerTestSelf kind) {
  SelfParticipantInfo self;
  if (kind == controllerTestSelfDefault) return self;
  if (kind == controllerTestSelfDefaultWithExtra) {
    self.eInfo.extra = "anything";
    return self;
  }
  self.eInfo.deviceId = "me@example";
  if (kind == controllerTestSelfVideoMuted) self.eInfo.videoMute = 1;
  if (kind == controllerTestSelfAudioMuted) self.eInfo.audioMute = 1;
  return self;
}

// Builds one participant for each mute value, keyed by its own pid from 100 up. {1, 2} gives pid
// 100 with videoMute 1 and pid 101 with videoMute 2; an empty list gives an empty map.
ParticipantMap controllerTestParticipants(const std::vector<uint8_t>& videoMutes) {
  ParticipantMap map;
  uint32_t pid = 100;
  for (uint8_t vm : videoMutes) {
    ParticipantInfo p;
    p.pid = pid;
    p.videoMute = vm;
    map[pid++] = p;
  }
  return map;
}

// The first evaluation of one set of inputs: every chain is pending, so each
// of the four is called once, in the order VRX, VTX, ATX, ARX.
TEST(MediaControllerTest, FirstDecisionTruthTable) {
  struct Row {
    const char* what;
    bool forceTx;
    bool open[4];       // ATX, ARX, VTX, VRX
    bool localMute[4];  // ATX, ARX, VTX, VRX
    bool disableVtx;
    std::vector<uint8_t> videoMutes;
    ControllerTestSelf self;
    bool inactive;
    // This array follows the order of the calls, while open and localMute are indexed by chain id.
    // A new row that mixes up the two orders would expect audio results for video chains.
    bool run[4];  // VRX, VTX, ATX, ARX
  };
  // The rows show how videoMute works: 1 takes away VRX, 2 takes away VTX, 3 both, and one
  // participant without the bit is enough to keep a chain, so 1 and 2 together stop nothing. With
  // forceTx and no participants, sending depends on a self record that is not default and on that
  // record's own mutes.
  const Row rows[] = {
      {"no participants", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {}, controllerTestSelfPlain, false, {0, 0, 1, 0}},
      {"videoMute 0", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {0}, controllerTestSelfPlain, false, {1, 1, 1, 1}},
      {"videoMute 1", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {1}, controllerTestSelfPlain, false, {0, 1, 1, 1}},
      {"videoMute 2", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {2}, controllerTestSelfPlain, false, {1, 0, 1, 1}},
      {"videoMute 3", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {3}, controllerTestSelfPlain, false, {0, 0, 1, 1}},
      {"videoMute 1 and 2", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {1, 2}, controllerTestSelfPlain, false, {1, 1, 1, 1}},
      {"inactive", false, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {0}, controllerTestSelfPlain, true, {0, 0, 0, 0}},
      {"VRX muted", false, {1, 1, 1, 1}, {0, 0, 0, 1}, false, {0}, controllerTestSelfPlain, false, {0, 1, 1, 1}},
      {"VTX muted", false, {1, 1, 1, 1}, {0, 0, 1, 0}, false, {0}, controllerTestSelfPlain, false, {1, 0, 1, 1}},
      {"audio mutes ignored", false, {1, 1, 1, 1}, {1, 1, 0, 0}, false, {0}, controllerTestSelfPlain, false, {1, 1, 1, 1}},
      {"video send banned", false, {1, 1, 1, 1}, {0, 0, 0, 0}, true, {0}, controllerTestSelfPlain, false, {1, 0, 1, 1}},
      {"ATX and VRX closed", false, {0, 1, 1, 0}, {0, 0, 0, 0}, false, {0}, controllerTestSelfPlain, false, {0, 1, 0, 1}},
      {"nothing open", false, {0, 0, 0, 0}, {0, 0, 0, 0}, false, {0}, controllerTestSelfPlain, false, {0, 0, 0, 0}},
      {"force, default self", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {}, controllerTestSelfDefault, false, {0, 0, 0, 0}},
      {"force, default self with extra", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {}, controllerTestSelfDefaultWithExtra,
       false, {0, 0, 0, 0}},
      {"force, plain self", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {}, controllerTestSelfPlain, false, {0, 1, 1, 0}},
      {"force, self video muted", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {}, controllerTestSelfVideoMuted, false,
       {0, 0, 1, 0}},
      {"force, self audio muted", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {}, controllerTestSelfAudioMuted, false,
       {0, 1, 0, 0}},
      {"force, nobody wants video", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {3}, controllerTestSelfPlain, false,
       {0, 1, 1, 1}},
      {"force, inactive", true, {1, 1, 1, 1}, {0, 0, 0, 0}, false, {0}, controllerTestSelfPlain, true, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    ControllerTestRecordingCallback callback;
    // Each row needs a new controller: a used one would call only the chains whose decision
    // changed, and the list of four would come out short.
    MediaController controller(&callback, row.forceTx);
    AVSessionParam mutes;
    mutes.isAtxMute = row.localMute[0];
    mutes.isArxMute = row.localMute[1];
    mutes.isVtxMute = row.localMute[2];
    mutes.isVrxMute = row.localMute[3];
    controller.setMuteInfo(mutes);
    controller.updateDisableVtx(row.disableVtx);
    for (int id = 0; id < 4; ++id) controller.setOpenStatus(id, row.open[id]);
    controller.updateParticipants(controllerTestParticipants(row.videoMutes), controllerTestSelf(row.self));
    EXPECT_TRUE(callback.take().empty()) << row.what << ": nothing before the inactive state is known";

    // Even false is news here, because the controller holds back its first decision until it has
    // been told the inactive state once.
    controller.changeInactive(row.inactive);
    const char* const names[] = {"VRX", "VTX", "ATX", "ARX"};
    ControllerTestCalls expected;
    // A chain that may not run gets a stop although it was never started, so the expected list has
    // four entries in every row.
    for (int i = 0; i < 4; ++i) expected.push_back(std::string(names[i]) + (row.run[i] ? " start" : " stop"));
    EXPECT_EQ(callback.take(), expected) << row.what;
  }
}

// After the first decision only changes are applied.
TEST(MediaControllerTest, LaterDecisionsCallOnlyChangedChains) {
  KZPLAT::LogCapture logs;
  ControllerTestRecordingCallback callback;
  MediaController controller(&callback, false);
  for (int id = 0; id < 4; ++id) controller.setOpenStatus(id, true);
  controller.updateParticipants(controllerTestParticipants({0}), controllerTestSelf(controllerTestSelfPlain));
  controller.changeInactive(false);
  EXPECT_EQ(callback.take().size(), 4u);

  controller.changeInactive(false);
  EXPECT_TRUE(callback.take().empty());

  // The ban waits for the next evaluation.
  controller.updateDisableVtx(true);
  EXPECT_TRUE(callback.take().empty());
  // An audio id without a record mutes nothing; the call is made for the evaluation it triggers,
  // which now picks up the ban.
  controller.setLocalMute(PROCID_ATX, nullptr);
  EXPECT_EQ(callback.take(), ControllerTestCalls({"VTX stop"}));
  // Lifting the ban is held back in the same way. It shows as the "VTX start" of the next call,
  // whose receive record does not fit the VTX chain and so does not mute it.
  controller.updateDisableVtx(false);

  // The local mute of a video chain comes from its service record; a record
  // of another kind, or none, changes nothing.
  auto recvMuted = std::make_shared<VideoRecvParamEx>();
  recvMuted->mute = true;
  auto sendMuted = std::make_shared<VideoSendParamEx>();
  sendMuted->mute = true;
  controller.setLocalMute(PROCID_VTX, recvMuted);
  EXPECT_EQ(callback.take(), ControllerTestCalls({"VTX start"}));
  controller.setLocalMute(PROCID_VTX, nullptr);
  EXPECT_TRUE(callback.take().empty());
  controller.setLocalMute(PROCID_VRX, sendMuted);
  EXPECT_TRUE(callback.take().empty());
  controller.setLocalMute(PROCID_VRX, recvMuted);
  EXPECT_EQ(callback.take(), ControllerTestCalls({"VRX stop"}));
  EXPECT_TRUE(logs.contains("MediaController set 3 local mute 1"));
  controller.setLocalMute(PROCID_VTX, sendMuted);
  EXPECT_EQ(callback.take(), ControllerTestCalls({"VTX stop"}));

  // Inactive stops what runs; a repeat only logs.
  controller.changeInactive(true);
  // Both video chains are already stopped by their local mutes, so only the audio chains are left
  // to stop.
  EXPECT_EQ(callback.take(), ControllerTestCalls({"ATX stop", "ARX stop"}));
  logs.clear();
  controller.changeInactive(true);
  EXPECT_TRUE(callback.take().empty());
  EXPECT_TRUE(logs.contains("MediaController::changeInactive 1"));
  controller.changeInactive(false);
  // The video chains stay silent because their local mutes outlast the inactive spell.
  EXPECT_EQ(callback.take(), ControllerTestCalls({"ATX start", "ARX start"}));

  // Closing stops; unknown ids change nothing.
  controller.setOpenStatus(PROCID_ARX, false);
  EXPECT_EQ(callback.take(), ControllerTestCalls({"ARX stop"}));
  controller.setOpenStatus(PROCID_FECCTX, true);
  controller.setLocalMute(PROCID_ALL, sendMuted);
  EXPECT_TRUE(callback.take().empty());
  EXPECT_TRUE(logs.contains("MediaController set 4 open staus 1"));
}

// Equality has to pass over extra but notice ae and vmr. The second half checks the same view of
// extra in the log: a self record with nothing but extra set is still reported as default.
TEST(MediaControllerTest, RosterEntriesCompareWithoutExtra) {
  ParticipantInfo a;
  ParticipantInfo b;
  b.extra = "{\"x\":1}";
  EXPECT_TRUE(a == b);
  b.ae = false;
  EXPECT_FALSE(a == b);
  // Copying a back removes the differences in extra and ae, so vmr alone decides the next
  // comparison.
  b = a;
  b.vmr = 2;
  EXPECT_TRUE(a != b);

  KZPLAT::LogCapture logs;
  ControllerTestRecordingCallback callback;
  MediaController controller(&callback, true);
  controller.updateParticipants(controllerTestParticipants({0, 1}), controllerTestSelf(controllerTestSelfDefaultWithExtra));
  EXPECT_TRUE(logs.contains("MediaController updateParticipants num=2, _selfParticipantInfo of eInfo is default"));
  controller.updateParticipants({}, controllerTestSelf(controllerTestSelfPlain));
  EXPECT_TRUE(logs.contains("MediaController updateParticipants num=0, _selfParticipantInfo of eInfo not default"));
}

}  // namespace
}  // namespace KZSERVICE
