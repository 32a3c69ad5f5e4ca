/*
 * Checks that a typed record survives the trip through an Event. makeServiceEvent files a copy of
 * the record in the event's arguments under the event's own name, and readEventParam looks it up
 * by that name and copies it out. A record that is missing or filed under another key makes the
 * read fail and leaves the output alone. The last test sends an event through KZMessageProcessor
 * to a registered handler.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "kzplat/src/Event.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"

namespace KZSERVICE {
namespace {

using KZPLAT::Event;
using KZPLAT::EvtArgument;

// Every record type of the service events.
using EaAllRecords =
    std::tuple<HowlingDetectedParam, BestMicChangeRequestParam, MicVolumeRequestParam, MicClippingDetectedParam,
               MicOutEnergyReport, ContentSceneChangedParam, VideoInputExceptionParam, AudioInputExceptionParam,
               VideoSourceRequestedParam, VideoSourceReleasedParam, VideoSinkRequestedParam, VideoSinkReleasedParam,
               AudioSourceRequestedParam, AudioSourceReleasedParam, AudioSinkRequestedParam, AudioSinkReleasedParam,
               ActiveAudioDeviceSrcChanged, AiFaceRecvParam, AI_FaceDetectionResult, AI_MotionDetectionResult,
               AI_SilenceSignResult, BroadcastRecvParam, UnicastRecvParam, EventNetCauseMuteParam,
               EventDualStreamNoBandwidthParam, VTXStatusChangeParam, EventReportParam, EventReportNewParam,
               TMMBRReceivedParam, DBRReceivedParam, SFRReceivedParam, SendARRParam,
               std::shared_ptr<KZPLAT::GenericMap>>;

// Builds a default T, so every type in EaAllRecords needs a default constructor.
template <class T>
std::string eaTypeIdOf() {
  return EvtArgument::ParamValue(T()).getTypeId();
}

// Walks the tuple with a fold over the comma operator, one type after another. A new record type
// is covered once it is added to EaAllRecords.
TEST(EventArgsTest, EveryRecordTravelsUnderItsOwnTypeId) {
  std::set<std::string> ids;
  std::apply(
      [&](auto... records) {
        (
            [&](auto record) {
              using T = decltype(record);
              const std::string id = eaTypeIdOf<T>();
              EXPECT_EQ(id, eaTypeIdOf<T>());  // the same text on every call
              // insert() reports false when the text is already in the set, which would mean two
              // record types share an id.
              EXPECT_TRUE(ids.insert(id).second) << id;
              Event event = makeServiceEvent("kMsgEaAny", record);
              T out;
              // The shared_ptr entry is null here; a stored null pointer still counts as a record
              // that is present.
              EXPECT_TRUE(readEventParam(event, &out)) << id;
            }(records),
            ...);
      },
      EaAllRecords());
  EXPECT_EQ(ids.size(), std::tuple_size_v<EaAllRecords>);
  // The readable name of the type, as the compiler spells it without its
  // own decorations.
  EXPECT_EQ(eaTypeIdOf<HowlingDetectedParam>(), "KZSERVICE::HowlingDetectedParam");
  EXPECT_NE(eaTypeIdOf<HowlingDetectedParam>(), eaTypeIdOf<BestMicChangeRequestParam>());
}

TEST(EventArgsTest, CopiesOfAnEventOwnTheirRecords) {
  VideoSourceRequestedParam request;
  request.id = "camera-0";
  request.key = 1;
  request.width = 1280;
  request.height = 720;
  request.frameRate = 30.0f;
  auto original = std::make_unique<Event>(makeServiceEvent(kMsgVideoSourceRequested, request));
  // The event must hold its own copy, so this change may not show up in it.
  request.id = "changed after storing";

  {
    // The clone is read, overwritten and destroyed before the original is read again. If both
    // shared one record, the original would lose "camera-0" here.
    Event clone(*original);
    VideoSourceRequestedParam fromClone;
    ASSERT_TRUE(readEventParam(clone, &fromClone));
    EXPECT_EQ(fromClone.id, "camera-0");
    clone.args.setParam(kMsgVideoSourceRequested, VideoSourceRequestedParam());
  }  // the clone and its record go

  VideoSourceRequestedParam fromOriginal;
  ASSERT_TRUE(readEventParam(*original, &fromOriginal));
  EXPECT_EQ(fromOriginal.id, "camera-0");
  EXPECT_EQ(fromOriginal.width, 1280);
  EXPECT_EQ(fromOriginal.frameRate, 30.0f);

  // Nested lists are copied as deep as the record.
  AiFaceRecvParam face;
  face.result.faces.resize(2);
  face.result.faces[1].id = 7;
  Event faceEvent = makeServiceEvent(kMsgAiFaceRecv, face);
  // Emptying the source list shows that the event did not keep a reference to it; both faces must
  // still be read back.
  face.result.faces.clear();
  AiFaceRecvParam readBack;
  ASSERT_TRUE(readEventParam(faceEvent, &readBack));
  ASSERT_EQ(readBack.result.faces.size(), 2u);
  EXPECT_EQ(readBack.result.faces[1].id, 7);
}

TEST(EventArgsTest, DefaultRecordsStartDefined) {
  // Declared without an initializer on purpose for the check: fields lacking a default of their
  // own would hold indeterminate values.
  ActiveAudioDeviceSrcChanged device;
  EXPECT_EQ(device.source.di, "defaultAudioDevice");
  EXPECT_EQ(std::make_tuple(device.source.local, device.source.aeCase, device.source.dt, device.source.et,
                            device.source.weight, device.source.cid),
            std::make_tuple(true, 1, 1, 0, 1, -1));
  EXPECT_EQ(device.sessionId, 0);
  EXPECT_EQ(device.value, 0u);
}

TEST(EventArgsTest, EventWithoutItsRecordIsReportedAndDropped) {
  KZPLAT::LogCapture log;
  Event bare(kMsgHowlingDetected);
  HowlingDetectedParam out;
  // A value that differs from the default, so that a reset of the output would be noticed as well
  // as a write.
  out.sessionId = 9;
  EXPECT_FALSE(readEventParam(bare, &out));
  EXPECT_EQ(out.sessionId, 9);  // untouched
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "get kMsgHowlingDetected param failed");
  EXPECT_EQ(lines[0].tag, "KZSRV");
  EXPECT_EQ(lines[0].level, 0);

  // A record stored under another key is not the event's argument.
  Event misfiled(kMsgHowlingDetected);
  misfiled.args.setParam("otherKey", HowlingDetectedParam());
  EXPECT_FALSE(readEventParam(misfiled, &out));
  // The capture still holds the line of the first failed read, hence 2.
  EXPECT_EQ(log.count("get kMsgHowlingDetected param failed"), 2u);
}

TEST(EventArgsTest, RecordReachesAHandlerOnTheServiceThread) {
  struct Listener {
    HowlingDetectedParam seen;
    int calls = 0;
    void onHowling(const Event& event, EvtArgument*) {
      ++calls;
      // The result is not checked here; a failed read would leave seen at its defaults and fail
      // the checks on detected and sessionId below.
      readEventParam(event, &seen);
    }
  } listener;
  // Declared after the listener, so it is destroyed first and the listener outlives it.
  KZMessageProcessor processor;
  processor.registerHandler(&listener, kMsgHowlingDetected, &Listener::onHowling);
  HowlingDetectedParam howling;
  howling.sessionId = 1;
  howling.sType = 0;
  howling.detected = true;
  processor.post(makeServiceEvent(kMsgHowlingDetected, howling), nullptr);
  // post() returns before the handler has run. This second event, waited for, comes behind the
  // first, so the listener's fields can be read on the test thread afterwards.
  processor.postSync(Event("kMsgEaFlush"), nullptr);
  EXPECT_EQ(listener.calls, 1);
  EXPECT_EQ(listener.seen.sessionId, 1);
  EXPECT_TRUE(listener.seen.detected);
  processor.unregisterHandlers(&listener);
}

}  // namespace
}  // namespace KZSERVICE
