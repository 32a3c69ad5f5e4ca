// The signalling controller: frames both ways, the host callbacks, the
// network and configuration entries, and the call index, driven through the
// real delivery manager and stack.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GanProto/GandarControl.pb.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/source/UserInfo.h"
#include "gandar/tests/ControllerFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "gandar/tests/FakeHost.h"
#include "gandar/tests/GanProtoc.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"

namespace controllertest {

using Gandar::GanController;
using gandartest::FakeHost;

using FakeCall = gandartest::RecordingCall;

// Adds the two ways a host feeds the controller, raw frames and configuration text, to the shared
// fixture. The tests then look at what the fake host recorded, at the log, and at the state behind
// the controller's getters.
class ControllerTest : public gandartest::ControllerFixture {
 protected:
  // Hands a copy of `bytes` to msgReceived in a fresh array, as the host does.
  void receive(const std::vector<uint8_t>& bytes) {
    // msgReceived takes over the array of a non-empty frame, so each call needs its own heap copy.
    // Passing the vector's storage would have it freed twice. For an empty frame, new[] still
    // gives a non-null pointer, so that case exercises the length check and not the null check.
    uint8_t* data = new uint8_t[bytes.size()];
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    int32_t length = static_cast<int32_t>(bytes.size());
    controller->msgReceived(data, &length);
    // An empty frame is refused before it is taken over.
    if (bytes.empty()) delete[] data;
  }

  void configure(const std::string& json) { controller->setConfigContent(json); }
};

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// ---------------------------------------------------------------------------
// Frames

TEST_F(ControllerTest, InboundFrameTable) {
  struct Case {
    std::vector<uint8_t> frame;
    bool accepted;
    const char* logged;  // a fragment of the refusal line
  };
  // A frame is a five-byte header followed by the payload. Length is checked first, then byte 0
  // must be 0xE1, then byte 4, the proto flag, must be 1 or 2. Bytes 1 to 3 do not decide: the row
  // with 0xFF, 0x00 and 0x77 is accepted. In the last row the payload is the single byte 0x08.
  const Case cases[] = {
      {{}, false, "data is null or length <= 0"},
      {{0xE1}, false, "frame too short. length:1"},
      {{0xE1, 0x02, 0x01, 0x01}, false, "frame too short. length:4"},
      {{0x00, 0x02, 0x01, 0x01, 0x01}, false, "unsupport type. firstByte:0"},
      {{0xE2, 0x02, 0x01, 0x01, 0x01, 0x08}, false, "unsupport type. firstByte:226"},
      {{0xE1, 0x02, 0x01, 0x01, 0x00}, false, "sigflag: 1 protoflag: 0 error"},
      {{0xE1, 0x02, 0x01, 0x04, 0x03, 0x08}, false, "sigflag: 4 protoflag: 3 error"},
      {{0xE1, 0x02, 0x01, 0x01, 0x01}, true, nullptr},
      {{0xE1, 0xFF, 0x00, 0x77, 0x02, 0x08, 0x00}, true, nullptr},
      {{0xE1, 0x02, 0x01, 0x04, 0x01, 0x08}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    uint8_t protoFlag = 0;
    KZPLAT::LogCapture log;
    // The decoder is tried directly first, to see its output values, and the same frame then goes
    // through msgReceived below.
    EXPECT_EQ(GanController::decodeBinarys(c.frame.empty() ? nullptr : c.frame.data(),
                                           static_cast<int32_t>(c.frame.size()), payload, payloadLength, protoFlag),
              c.accepted);
    if (c.accepted) {
      // Exactly the bytes behind the header, in place.
      EXPECT_EQ(payload, c.frame.data() + 5);
      EXPECT_EQ(payloadLength, c.frame.size() - 5);
      EXPECT_EQ(protoFlag, c.frame[4]);
    }
    // Drops the decoder's own lines, so the checks below see just what msgReceived logged.
    log.clear();
    receive(c.frame);
    // The "unkown msg" line belongs to frames that were taken over and then failed to decode. An
    // empty frame is turned away earlier and must not produce it.
    EXPECT_EQ(log.contains("GanController::msgReceived unkown msg."), !c.accepted && !c.frame.empty());
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
  // Nothing reaches the host for a frame it sent in.
  EXPECT_TRUE(host.frames.empty());
  EXPECT_TRUE(host.events.empty());

  KZPLAT::LogCapture log;
  int32_t length = 5;
  // The length alone is plausible here, so it is the null pointer that causes the refusal.
  controller->msgReceived(nullptr, &length);
  EXPECT_TRUE(log.contains("data is null or length <= 0"));
}

TEST_F(ControllerTest, OutboundFrameHeaders) {
  struct Case {
    int32_t sigMode;
    uint8_t protoFlag;
    uint8_t sigFlag;
    bool surveillance;
  };
  // Sig mode picks both the header byte and the host callback: mode 0 writes 1 and takes the
  // normal path, mode 1 writes 4 and takes the surveillance path. With mode 1 and proto flag 2,
  // "abc" leaves as E1 02 01 04 02 61 62 63.
  for (const Case& c : {Case{0, 1, 1, false}, Case{0, 2, 1, false}, Case{1, 1, 4, true}, Case{1, 2, 4, true}}) {
    host.frames.clear();
    EXPECT_EQ(controller->msgSend(7, Gandar::GanBuffer("abc", 3), "call-7", c.sigMode, c.protoFlag), 0);
    ASSERT_EQ(host.frames.size(), 1u);
    const gandartest::FakeHostFrame& frame = host.frames[0];
    EXPECT_EQ(frame.bytes, (std::vector<uint8_t>{0xE1, 0x02, 0x01, c.sigFlag, c.protoFlag, 'a', 'b', 'c'}));
    EXPECT_EQ(frame.surveillance, c.surveillance);
    EXPECT_EQ(frame.flag, c.surveillance ? 0 : 1);
    EXPECT_EQ(frame.callId, "call-7");
  }

  // An empty payload is a bare header.
  host.frames.clear();
  // The header is written even with no payload, which gives the five-byte minimum the inbound side
  // accepts.
  EXPECT_EQ(controller->msgSend(0, Gandar::GanBuffer(), "", 0, 2), 0);
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.frames[0].bytes, (std::vector<uint8_t>{0xE1, 0x02, 0x01, 0x01, 0x02}));

  // Another sig mode, or a surveillance frame without its callback: nothing
  // is sent, and that is no failure.
  host.frames.clear();
  EXPECT_EQ(controller->msgSend(0, Gandar::GanBuffer("x", 1), "", 2, 1), 0);
  controller->setSurCallBack(nullptr);
  EXPECT_EQ(controller->msgSend(0, Gandar::GanBuffer("x", 1), "", 1, 1), 0);
  EXPECT_TRUE(host.frames.empty());
}

TEST_F(ControllerTest, MeetingCheckIsAnsweredThroughTheStack) {
  // The meeting check is answered by the stack, and the first usable address is what starts it.
  controller->networkChanged("127.0.0.1");
  ASSERT_TRUE(controller->getCallManager()->isStackStarted());

  // protoc encodes the request from text, so the input does not depend on the message code under
  // test. The bracketed type URL fills the Any field with a MeetingInfo body.
  const auto [encodeStatus, payload] = gandartest::ganProtoc(
      "--encode=GanProto.GanControlMsg GandarControl.proto",
      "controlBody { [type.googleapis.com/GanProto.GanControlBody.MeetingInfo] "
      "{ meetingId: \"m-77\" vc: \"vc-1\" uri: \"bob@vesk\" } }");
  ASSERT_EQ(encodeStatus, 0) << payload;
  // Proto flag 2 marks the payload as a control message; the answer is expected under the same
  // header.
  std::vector<uint8_t> frame = {0xE1, 0x02, 0x01, 0x01, 0x02};
  frame.insert(frame.end(), payload.begin(), payload.end());
  receive(frame);

  ASSERT_EQ(host.frames.size(), 1u);
  const std::vector<uint8_t>& answer = host.frames[0].bytes;
  // Guards the iterator arithmetic below, which would run past the end of a shorter answer.
  ASSERT_GT(answer.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 5),
            (std::vector<uint8_t>{0xE1, 0x02, 0x01, 0x01, 0x02}));
  EXPECT_FALSE(host.frames[0].surveillance);
  // Decoding the outer message shows the body's type URL but leaves the body itself as bytes,
  // hence the second protoc pass further down.
  const auto [decodeStatus, text] = gandartest::ganProtoc("--decode=GanProto.GanControlMsg GandarControl.proto",
                                                          std::string(answer.begin() + 5, answer.end()));
  ASSERT_EQ(decodeStatus, 0) << text;
  EXPECT_NE(text.find("type_url: \"type.googleapis.com/GanProto.GanControlBody.MeetingInfo\""), std::string::npos)
      << text;
  // The body inside the Any, read back by protoc as well.
  GanProto::GanControlMsg parsed;
  // The generated class is used just to lift the body's bytes out of the Any; judging their
  // content is left to protoc.
  ASSERT_TRUE(parsed.ParseFromArray(answer.data() + 5, static_cast<int>(answer.size() - 5)));
  const auto [bodyStatus, body] = gandartest::ganProtoc(
      "--decode=GanProto.GanControlBody.MeetingInfo GandarControl.proto", parsed.controlbody().value());
  ASSERT_EQ(bodyStatus, 0) << body;
  EXPECT_NE(body.find("meetingId: \"m-77\""), std::string::npos) << body;
  EXPECT_NE(body.find("uri: \"bob@vesk\""), std::string::npos) << body;
  // No call of ours is in that meeting.
  EXPECT_EQ(body.find("inSameMeeting: true"), std::string::npos) << body;
}

// ---------------------------------------------------------------------------
// Network and calls

TEST_F(ControllerTest, NetworkChangedTable) {
  struct Case {
    const char* current;  // set first ("" leaves none)
    const char* address;
    bool accepted;
    const char* logged;
  };
  const Case cases[] = {
      {"", "", false, "IP address not change, do not process"},
      {"", "10.0.0.1", true, nullptr},
      {"", "256.1.1.1", false, "received unavailable address!"},
      {"", "1.2.3", false, "received unavailable address!"},
      {"", "10.0.0.1.5", false, "received unavailable address!"},
      {"", "::1", true, nullptr},
      {"", "fe80::1%eth0", true, nullptr},
      // A host name would need a lookup on the service queue: refused.
      {"", "localhost", false, "received unavailable address!"},
      {"10.0.0.1", "10.0.0.1", false, "IP address not change, do not process"},
      {"10.0.0.1", "10.0.0.2", true, nullptr},
      {"10.0.0.1", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.address);
    // Every row needs a controller whose stack has not started. The assignment builds the new
    // controller before it deletes the old one, so two exist for a moment.
    controller = std::make_unique<GanController>(nullptr);
    if (*c.current != '\0') controller->networkChanged(c.current);
    KZPLAT::LogCapture log;
    controller->networkChanged(c.address);
    // A refused address leaves the previous one in force, in the configuration and the user info
    // alike.
    const std::string expected = c.accepted ? c.address : c.current;
    EXPECT_EQ(controller->getConfigManager()->getLocalIpAddr(), expected);
    EXPECT_EQ(controller->getUserInfo()->getLocalIpAddr(), expected);
    // The line is expected for refused rows too, so it reports the request and does not prove that
    // the address was taken.
    EXPECT_TRUE(log.contains(std::string("IP address changed from \"") + c.current + "\" into \"" + c.address + "\""));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // The stack starts with the first address and stays through a loss.
    EXPECT_EQ(controller->getCallManager()->isStackStarted(), !expected.empty() || *c.current != '\0');
    EXPECT_EQ(controller->getRetransmitMgr()->isChannelUp(), !expected.empty());
  }
}

TEST_F(ControllerTest, NetworkLossEndsUnconnectedCallsUnlessDeliveryIsReliable) {
  // The same loss is played with and without reliable delivery. A connected call waits for
  // reconnection both times; the offering call is ended with SIG:499 only when delivery is not
  // reliable.
  for (bool reliable : {false, true}) {
    SCOPED_TRACE(reliable);
    controller = std::make_unique<GanController>(nullptr);
    // RemoteSDKConfig is JSON text inside a JSON string, with the switch itself given as the
    // string "true". It has to be set before the calls are added, because configuration is parked
    // while the call table is not empty.
    if (reliable) configure(R"({"RemoteSDKConfig":"{\"enableRetransmit\":\"true\"}"})");
    controller->networkChanged("10.0.0.1");
    auto connected = std::make_unique<FakeCall>(1, Gandar::CALL_STATE_CONNECTED);
    auto offering = std::make_unique<FakeCall>(2, Gandar::CALL_STATE_OFFERING);
    // addCall takes ownership, so plain pointers are kept to read the records afterwards. They
    // stay usable because ending a fake call records the reason and leaves it in the table.
    FakeCall* connectedCall = connected.get();
    FakeCall* offeringCall = offering.get();
    controller->getCallManager()->addCall(std::move(connected));
    controller->getCallManager()->addCall(std::move(offering));

    controller->networkChanged("");
    EXPECT_TRUE(connectedCall->isWaitingReconnect());
    EXPECT_TRUE(connectedCall->endReasons.empty());
    EXPECT_EQ(offeringCall->endReasons, reliable ? std::vector<std::string>{} : std::vector<std::string>{"SIG:499"});
  }
}

TEST_F(ControllerTest, PlacingNeedsStackAndIdentity) {
  Gandar::MakeCallParams make;
  make.callIndex = 3;
  make.calleeUri = "bob@vesk";
  Gandar::AnswerCallParams answer;
  answer.callIndex = 4;
  answer.calleeUri = "carol@vesk";

  // A refused call returns an empty id, and the host learns why through an exception report with
  // the caller's index and the callee. Without a stack the code is SIG:4455.
  EXPECT_EQ(controller->callMake(make, ""), "");
  EXPECT_EQ(controller->callMakeAnswer(answer, ""), "");
  std::vector<gandartest::FakeHostEvent> reports = host.named("onExceptionReport");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].callIndex, 3);
  EXPECT_EQ(reports[0].args, (std::vector<std::string>{"SIG:4455", "bob@vesk"}));
  EXPECT_EQ(reports[1].callIndex, 4);
  EXPECT_EQ(reports[1].args, (std::vector<std::string>{"SIG:4455", "carol@vesk"}));

  // An address starts the stack, but no user URI is configured yet.
  controller->networkChanged("10.0.0.1");
  // Clears the two earlier reports so that the count below covers the next attempt alone.
  host.events.clear();
  KZPLAT::LogCapture log;
  EXPECT_EQ(controller->callMake(make, ""), "");
  reports = host.named("onExceptionReport");
  ASSERT_EQ(reports.size(), 1u);
  // The stack is now running, so the next check fails instead: SIG:4456 stands for the missing
  // local identity, and the log shows which of the two values is empty.
  EXPECT_EQ(reports[0].args, (std::vector<std::string>{"SIG:4456", "bob@vesk"}));
  EXPECT_TRUE(log.contains("local addr:10.0.0.1, local uri:"));
}

TEST_F(ControllerTest, DroppingAnUnknownCallReportsItEnded) {
  KZPLAT::LogCapture log;
  // Before the stack exists, a drop is logged and the host hears nothing.
  controller->callDrop(9, "", "SIG:487");
  EXPECT_TRUE(log.contains("gan stack is not initialized!"));
  EXPECT_TRUE(host.events.empty());

  controller->networkChanged("10.0.0.1");
  // The host must not be left with a call nobody else knows, so it is told state 5. The reason is
  // STATE:200 and not the SIG:487 passed in.
  controller->callDrop(9, "", "SIG:487");
  const std::vector<gandartest::FakeHostEvent> states = host.named("onCallStateUpdated");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].callIndex, 9);
  EXPECT_EQ(states[0].args, (std::vector<std::string>{"5", "STATE:200", "", "", "", "", "", ""}));

  // A known call is asked to end instead.
  auto call = std::make_unique<FakeCall>(10, Gandar::CALL_STATE_CONNECTED);
  FakeCall* known = call.get();
  controller->getCallManager()->addCall(std::move(call));
  controller->callDrop(10, "", "SIG:487");
  // For a call in the table the caller's reason is handed on unchanged. The count below stays at
  // one because ending is left to the call, with no immediate report from the controller.
  EXPECT_EQ(known->endReasons, std::vector<std::string>{"SIG:487"});
  EXPECT_EQ(host.named("onCallStateUpdated").size(), 1u);
}

TEST_F(ControllerTest, StackReachesLogAndDeliveryThroughItsCallbackObject) {
  controller->networkChanged("10.0.0.1");
  // The stack finds its way back through this process-wide pointer, not through a controller
  // passed to it.
  Gandar::IGanCallBack* callback = Gandar::getStackCallback();
  ASSERT_NE(callback, nullptr);
  KZPLAT::LogCapture log;
  // Stack levels are mapped to log levels: 1 becomes a warning, while 7 and the negative -2 both
  // become debug. The prefix tells signalling lines from SDP lines.
  Gandar::stackLog(7, "line %d", 7);
  Gandar::stackSdpLog(1, "m=%s", "audio");
  Gandar::stackLog(-2, "negative");
  const std::vector<KZPLAT::LogCapture::Line> lines = log.lines();
  // Stops before the indexing below, and also proves that each call wrote exactly one line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[STKSIG]line 7");
  EXPECT_EQ(lines[0].level, KZPLAT::kLogDebug);
  EXPECT_EQ(lines[0].tag, "GD");
  EXPECT_EQ(lines[1].text, "[STKSDP]m=audio");
  EXPECT_EQ(lines[1].level, KZPLAT::kLogWarning);
  EXPECT_EQ(lines[2].level, KZPLAT::kLogDebug);

  KZPLAT::WorkQueue queue("sigctl_test");
  controller->setWorkQueue(&queue);
  EXPECT_EQ(callback->getWorkQueue(), &queue);
  // The queue is a local object of this test and the controller holds just a pointer to it, so the
  // pointer is withdrawn before the remaining steps.
  controller->setWorkQueue(nullptr);

  // The call is created without a handle, so it is found under -1. An unknown handle such as 44
  // yields -1 as the index and leaves an error in the log.
  controller->getCallManager()->addCall(std::make_unique<FakeCall>(12, Gandar::CALL_STATE_IDLE));
  EXPECT_EQ(callback->getCallIndex(-1), 12);
  EXPECT_EQ(callback->getCallIndex(44), -1);
  EXPECT_TRUE(log.contains("getCallIndex is error! HGANCALL:44"));

  // An outbound message goes through reliable delivery onto the host channel
  // as a frame; the call index, not a handle, comes with it.
  Gandar::GanMsg bye(Gandar::BYE, Gandar::SUB_BYE);
  bye.setCallId("c-1");
  // The message object stays with the caller, which is why it can be built again below to compare
  // lengths. The frame is that encoding plus the five header bytes.
  EXPECT_EQ(callback->onGanStkSendMsg(12, &bye, 0, 1), 0);
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_EQ(host.frames[0].callId, "c-1");
  const Gandar::GanBuffer sent = bye.buildProtoMsg();
  EXPECT_EQ(host.frames[0].bytes.size(), sent.length() + 5);

  // The controller gone, the stack's lines go nowhere.
  controller.reset();
  // Deleting the controller must clear the pointer; otherwise the stack would call into a
  // destroyed object.
  EXPECT_EQ(Gandar::getStackCallback(), nullptr);
}

// ---------------------------------------------------------------------------
// Configuration through the controller

TEST_F(ControllerTest, ConfigurationWaitsForTheLastCall) {
  Gandar::GanCallManager* calls = controller->getCallManager();
  // With calls in the table the texts are parked, and the second replaces the first. That is why
  // the local URI is still empty after both.
  calls->addCall(std::make_unique<FakeCall>(1, Gandar::CALL_STATE_CONNECTED));
  calls->addCall(std::make_unique<FakeCall>(2, Gandar::CALL_STATE_CONNECTED));
  configure(R"({"uri":"first@vesk"})");
  configure(R"({"uri":"alice@vesk","displayName":"Alice"})");
  EXPECT_EQ(controller->getLocalUri(), "");

  // Handle -1 selects by index. One call remains after this, so the text stays parked.
  calls->destroyCall(-1, 1);
  EXPECT_EQ(controller->getLocalUri(), "");
  KZPLAT::LogCapture log;
  // Removing the last call empties the table and applies the parked text at once, with no further
  // call from the host. The log capture starts just before, so the count of one shows that the
  // replaced text was never applied.
  calls->destroyCall(-1, 2);
  EXPECT_EQ(controller->getLocalUri(), "alice@vesk");
  EXPECT_EQ(controller->getUserInfo()->getDisplayName(), "Alice");
  EXPECT_EQ(controller->getConfigManager()->getPendingConfig(), "");
  EXPECT_EQ(log.count("Enter, Gandar::ConfigManager::setConfigContent"), 1u);

  // Applied once: a later empty table has nothing parked.
  log.clear();
  controller->checkPendingConfig();
  EXPECT_EQ(log.count("Enter, Gandar::ConfigManager::setConfigContent"), 0u);
}

TEST_F(ControllerTest, CallTableRemovesTheFirstMatchOnly) {
  Gandar::GanCallManager* calls = controller->getCallManager();
  // Hands the call to the manager and returns a plain pointer, which lets the test tell two calls
  // with the same index apart.
  auto add = [&](int32_t index, int32_t handle) {
    auto call = std::make_unique<FakeCall>(index, Gandar::CALL_STATE_CONNECTED, handle);
    FakeCall* raw = call.get();
    calls->addCall(std::move(call));
    return raw;
  };
  add(5, -1);
  FakeCall* second = add(5, -1);
  add(6, 3);
  // Two calls share index 5. The one added first goes, and a lookup by 5 then gives the second.
  calls->destroyCall(-1, 5);
  EXPECT_EQ(calls->getCallCount(), 2u);
  EXPECT_EQ(calls->getCallByIndex(5), second);
  // A handle other than -1 decides alone; the index is not looked at.
  calls->destroyCall(3, 5);
  EXPECT_EQ(calls->getCallByHandle(3), nullptr);
  EXPECT_EQ(calls->getCallByIndex(5), second);
  // No call has handle 7, and index 5 is not used as a fallback, so the remaining call survives.
  calls->destroyCall(7, 5);
  EXPECT_EQ(calls->getCallCount(), 1u);
}

TEST_F(ControllerTest, ConfigIdsReachUserInfoAndStack) {
  controller->setConfigId(0, "6.1");
  controller->setConfigId(1, "SM4_CTR");
  // An id that stands for nothing is dropped without disturbing the two values set before it.
  controller->setConfigId(7, "ignored");
  EXPECT_EQ(Gandar::ConfigManager::getEngineVersion(), "6.1");
  EXPECT_EQ(Gandar::ConfigManager::getCryptoSuite(), "SM4_CTR");
  EXPECT_EQ(controller->getUserInfo()->getEngineVersion(), "6.1");

  // Flag number 0 is the one that is stored; number 1 leaves the value false.
  controller->setFeatureFlag(1, true);
  EXPECT_FALSE(Gandar::ConfigManager::getFeatureFlag());
  controller->setFeatureFlag(0, true);
  EXPECT_TRUE(Gandar::ConfigManager::getFeatureFlag());

  // Orientation lands in the same process-wide value that the configuration key feccOri sets.
  EXPECT_EQ(controller->orientationChanged(2), 0);
  EXPECT_EQ(Gandar::ConfigManager::getOrientation(), 2);
  EXPECT_EQ(controller->getSigVersion(), "2.1");
}

// ---------------------------------------------------------------------------
// Relays

TEST_F(ControllerTest, RelaysForwardUnchanged) {
  // The numeric state reaches the host as text, "4" for connected. The ten arguments shrink to the
  // event's index and eight strings, since the report is left out.
  controller->callStateChanged(5, Gandar::CALL_STATE_CONNECTED, "STATE:200", "m-1", "report", "alice@vesk",
                               "bob@vesk", "vc-1", "mute", "{}");
  controller->procChainClose(5, 2);
  // The six parts are joined with underscores in the log, e_p_d_q_b_cam, but the host gets the
  // structure itself, whose last part is the display name.
  Gandar::SurvTarget target{"e", "p", "d", "q", "b", "cam"};
  KZPLAT::LogCapture log;
  controller->onWatchIPCStateChanged(6, "conf-1", target, 3, "STATE:200");
  EXPECT_TRUE(log.contains("surID:e_p_d_q_b_cam"));

  ASSERT_EQ(host.events.size(), 3u);
  EXPECT_EQ(host.events[0].name, "onCallStateUpdated");
  // The report text is logged, not passed on.
  EXPECT_EQ(host.events[0].args,
            (std::vector<std::string>{"4", "STATE:200", "m-1", "alice@vesk", "bob@vesk", "vc-1", "mute", "{}"}));
  EXPECT_EQ(host.events[1].name, "procChainClose");
  EXPECT_EQ(host.events[1].args, std::vector<std::string>{"2"});
  EXPECT_EQ(host.events[2].name, "onWatchIPCStateChanged");
  ASSERT_EQ(host.survTargets.size(), 1u);
  EXPECT_EQ(host.survTargets[0].displayName, "cam");

  Gandar::ProcChainParams params;
  controller->procChainOpen(5, 0, &params);
  // The numeric chain id is logged by name: 0 appears as ATX, and 3 as PVRX in the next test.
  EXPECT_TRUE(log.contains("Enter, Gandar::GanController::procChainOpen, ATX, "));
  EXPECT_EQ(host.named("procChainOpen").size(), 1u);
}

TEST_F(ControllerTest, RelaysWithoutCallbackOrRecordDropTheEvent) {
  KZPLAT::LogCapture log;
  // A null record is dropped before the entry line is written, so the log must not mention the
  // method at all. That differs from a missing callback below, where the line is still logged.
  controller->procChainOpen(1, 0, nullptr);
  controller->procChainUpdate(1, 0, nullptr);
  EXPECT_TRUE(host.events.empty());
  EXPECT_FALSE(log.contains("procChainOpen"));
  EXPECT_FALSE(log.contains("procChainUpdate"));

  controller->setUICallBack(nullptr);
  controller->setMPCallBack(nullptr);
  controller->setSurCallBack(nullptr);
  Gandar::ProcChainParams params;
  Gandar::ConfMgmtInfo info;
  controller->callStateChanged(1, Gandar::CALL_STATE_DISCONNECTED, "STATE:200", "", "", "", "", "", "", "");
  controller->exceptionReport(1, "SIG:4455", {"bob@vesk"});
  controller->confMgmtStateChanged(1, "update", info);
  controller->procChainUpdate(1, 3, &params);
  controller->onWatchConfStateChanged(1, "vc", 1, "STATE:200");
  // Starts the stack, so that callDrop gets past its stack check and reaches the report to the
  // missing callback.
  controller->networkChanged("10.0.0.1");
  controller->callDrop(8, "", "STATE:200");
  // A frame with no callback to take it counts as success, so callers do not treat it as a send
  // error.
  EXPECT_EQ(controller->msgSend(0, Gandar::GanBuffer("x", 1), "", 0, 1), 0);
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.frames.empty());
  // The entry line still tells what happened.
  EXPECT_TRUE(log.contains("Enter, Gandar::GanController::procChainUpdate, callIndex[1], eProcId=3, PVRX"));
}

// ---------------------------------------------------------------------------
// Process-wide state

TEST(GanControllerCallIndex, WrapsToOneWithoutOverflow) {
  GanController::resetCallIndexForTest();
  GanController controller(nullptr);
  EXPECT_EQ(controller.newCallIndex(), 1);
  EXPECT_EQ(controller.newCallIndex(), 2);
  // The reset value is the last index handed out, not the next. Starting from INT_MAX - 1 the
  // draws are INT_MAX, then 1, then 2: the wrap skips zero and never goes negative, and the
  // increment never passes the limit.
  GanController::resetCallIndexForTest(INT_MAX - 1);
  EXPECT_EQ(controller.newCallIndex(), INT_MAX);
  EXPECT_EQ(controller.newCallIndex(), 1);
  EXPECT_EQ(controller.newCallIndex(), 2);
}

TEST(GanControllerCallIndex, TwoThreadsNeverShareAnIndex) {
  // Places the wrap inside the run. Of the 10000 draws, the first 1000 end at INT_MAX and the
  // other 9000 run from 1 to 9000, so the two ranges cannot meet and a repeated value can only
  // come from a race.
  GanController::resetCallIndexForTest(INT_MAX - 1000);
  GanController controller(nullptr);
  constexpr int kDraws = 5000;
  std::vector<int32_t> first(kDraws), second(kDraws);
  // Each thread writes to its own vector, and the join comes before either is read, so the counter
  // is the only thing they share.
  std::thread other([&] {
    for (int i = 0; i < kDraws; ++i) second[i] = controller.newCallIndex();
  });
  for (int i = 0; i < kDraws; ++i) first[i] = controller.newCallIndex();
  other.join();
  std::set<int32_t> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  // The set drops duplicates, so full size means that no index was given twice. It is also sorted,
  // so checking its first element rules out zero and negative values for the whole run.
  EXPECT_EQ(all.size(), 2u * kDraws);
  EXPECT_GT(*all.begin(), 0);
  // The counter outlives this controller; without the reset, later tests in the process would
  // carry on from about 9000.
  GanController::resetCallIndexForTest();
}

TEST(GanControllerInstance, RebuiltFromACopyOfTheText) {
  // The text is held on the heap so that it can be destroyed before the rebuild. A controller that
  // kept the caller's pointer would then read freed memory.
  auto text = std::make_unique<std::string>("capability configuration text");
  auto first = std::make_unique<GanController>(text->c_str());
  EXPECT_EQ(GanController::getInstance(), first.get());
  // A second controller takes over; deleting the first leaves it in place.
  auto second = std::make_unique<GanController>(text->c_str());
  text.reset();
  first.reset();
  // The destructor may clear the instance only if it still points to the controller being deleted;
  // here it already points to the second.
  EXPECT_EQ(GanController::getInstance(), second.get());
  second.reset();

  // None left: one is built from the saved text, which outlived the caller's.
  std::unique_ptr<GanController> rebuilt(GanController::getInstance());
  ASSERT_NE(rebuilt, nullptr);
  // Asking again returns the same object and does not build another. Whoever triggers the rebuild
  // has to delete the result, which is why the test puts it in a unique_ptr.
  EXPECT_EQ(GanController::getInstance(), rebuilt.get());
  rebuilt.reset();
}

}  // namespace controllertest
