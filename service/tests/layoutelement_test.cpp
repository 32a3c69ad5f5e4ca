/*
 * Checks the life of a single tile: how expectations, sink requests and releases move it between
 * states, and what a change of participant clears. The tests drive LayoutElement directly, putting
 * a tile into a given state through its fields and then calling one method at a time. The return
 * values of the sink methods matter as much as the state, as they tell whether something changed.
 * A tile's stream is tied to its source id, so the tests use ids such as "s1" and "s2" to tell a
 * matching stream from another.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using layouttest::FakeLayoutResourceManager;
using layouttest::participant;

const VideoCapability cap720p(1280, 720, 30.0f);

// A tile of participant 5 in the given state; a received one holds "s1".
LayoutElement tileIn(int32_t state, ILayoutResourceManager* manager = nullptr) {
  LayoutElement t = layouttest::tile(manager, 5);
  t._state = state;
  if (state == kLayoutStateReceived) {
    t._sourceId = "s1";
    t._width = 640;
    t._height = 360;
    // Matches the state, so a repeated request with the same stream counts as no change.
    t._reportedState = kLayoutStateReceived;
  }
  return t;
}

TEST(LayoutElementTest, TransitionTable) {
  enum Event { kExpectVideo, kExpectNothing, kSinkRequest, kSinkRelease };
  struct Row {
    Event event;
    std::set<int32_t> from;
    int32_t to;  // -1: unchanged
    // What the sink method returned. setExpected() returns nothing, so its rows hold false.
    bool result;
  };
  const std::set<int32_t> noVideo = {1, 2, 7, 8, 9};  // observing, mute, telephone, audio only, received audio only
  // For each of the four events the start states cover 0 to 11 without overlap, so a new state has
  // to be added to one row of every event.
  const std::vector<Row> table = {
      {kExpectVideo, {0, 3, 4, 5, 10, 11}, 3, false},
      {kExpectVideo, {6}, 6, false},
      {kExpectVideo, noVideo, -1, false},
      {kExpectNothing, {0, 3, 4, 5, 6, 10, 11}, 0, false},
      {kExpectNothing, noVideo, -1, false},
      {kSinkRequest, {0, 3}, 6, true},
      {kSinkRequest, {6}, 6, true},  // another source id replaces the stream
      {kSinkRequest, {1, 2, 4, 5, 7, 8, 9, 10, 11}, -1, false},
      {kSinkRelease, {6}, 3, true},
      {kSinkRelease, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}, -1, false},
  };
  for (const Row& row : table) {
    for (int32_t from : row.from) {
      LayoutElement t = tileIn(from);
      // Given in every state, so a release of "s1" matches the source and can be declined by the
      // state alone. It also lets the expectation rows show that the source is cleared.
      t._sourceId = "s1";
      bool result = false;
      switch (row.event) {
        case kExpectVideo: t.setExpected(cap720p); break;
        case kExpectNothing: t.setExpected(VideoCapability()); break;
        // "s2" differs from the source held, which makes the request a change even for a tile that
        // is already receiving.
        case kSinkRequest: result = t.onVideoSinkRequested("s2", 5, 1280, 720, 0, 0); break;
        case kSinkRelease: result = t.onVideoSinkReleased("s1"); break;
      }
      SCOPED_TRACE("event " + std::to_string(row.event) + " from " + std::to_string(from));
      EXPECT_EQ(t._state, row.to < 0 ? from : row.to);
      EXPECT_EQ(result, row.result);
      if (row.event == kExpectVideo || row.event == kExpectNothing) {
        EXPECT_EQ(t._ssrc, 0u);
        // A receiving tile that still expects video keeps its stream. Expecting nothing takes it
        // to state 0, so its source goes too.
        const bool keepsSource = t._state == kLayoutStateReceived;
        EXPECT_EQ(t._sourceId, keepsSource ? "s1" : "");
        const bool wantsVideo = row.event == kExpectVideo && noVideo.count(from) == 0;
        EXPECT_EQ(t.hasExpectedResolution(), wantsVideo);
      }
    }
  }
}

TEST(LayoutElementTest, SinkRequestsReportChangesOnly) {
  LayoutElement t = tileIn(kLayoutStateRequesting);
  EXPECT_FALSE(t.onVideoSinkRequested("s1", 6, 1280, 720, 0, 0)) << "another participant";
  EXPECT_EQ(t._state, kLayoutStateRequesting);

  EXPECT_TRUE(t.onVideoSinkRequested("s1", 5, 1280, 720, 0, 0));
  EXPECT_EQ(t._state, kLayoutStateReceived);
  EXPECT_EQ(t._reportedState, kLayoutStateReceived);
  EXPECT_EQ(t._sourceId, "s1");
  EXPECT_EQ(t._sinkWidth, 1280u) << "a zero sink size is the stream's";
  EXPECT_EQ(t._sinkHeight, 720u);

  // The new sink size is stored although the call returns false, because the stream itself is
  // still 1280x720.
  EXPECT_FALSE(t.onVideoSinkRequested("s1", 5, 1280, 720, 320, 180)) << "same stream size";
  EXPECT_EQ(t._sinkWidth, 320u);
  EXPECT_TRUE(t.onVideoSinkRequested("s1", 5, 640, 360, 320, 180));
  EXPECT_EQ(t._width, 640u);

  t._reportedState = kLayoutStateNoBandwidth;  // the last result showed it otherwise
  // The arguments are those of the call before, so the true result comes from the reported state
  // alone.
  EXPECT_TRUE(t.onVideoSinkRequested("s1", 5, 640, 360, 320, 180));
  EXPECT_EQ(t._reportedState, kLayoutStateReceived);

  // The pid doesn't match the tile's 5, so the size is ignored.
  t.setSinkSize(6, 1, 1);
  EXPECT_EQ(t._sinkWidth, 320u);
  t.setSinkSize(5, 100, 50);
  EXPECT_EQ(t._sinkHeight, 50u);
}

TEST(LayoutElementTest, ReleasesOfOtherSourcesAreDeclined) {
  LayoutElement t = tileIn(kLayoutStateReceived);
  EXPECT_FALSE(t.onVideoSinkReleased("s9"));
  EXPECT_EQ(t._state, kLayoutStateReceived);
  EXPECT_EQ(t._sourceId, "s1");
  EXPECT_EQ(t._width, 640u);

  EXPECT_TRUE(t.onVideoSinkReleased("s1"));
  EXPECT_EQ(t._state, kLayoutStateRequesting);
  EXPECT_EQ(t._width, 0u);
  EXPECT_EQ(t._sourceId, "");

  // The source matches this time, but the tile is not receiving. The call is declined and logged.
  LayoutElement idle = tileIn(kLayoutStateIdle);
  idle._sourceId = "s1";
  idle._width = 10;
  KZPLAT::LogCapture logs;
  EXPECT_FALSE(idle.onVideoSinkReleased("s1"));
  EXPECT_EQ(idle._width, 0u) << "an unexpected release still clears the stream";
  EXPECT_TRUE(logs.contains(", invalid state"));
}

TEST(LayoutElementTest, MutedTileExpectsNothing) {
  LayoutElement t = tileIn(kLayoutStateMute);
  // Leftovers from before the mute. setExpected() must clear them and not store the new
  // capability, or the muted tile would go on asking for video.
  t._expected = cap720p;
  t._sourceId = "s1";
  t._ssrc = 7;
  t.setExpected(cap720p);
  EXPECT_EQ(t._state, kLayoutStateMute);
  EXPECT_EQ(t._expected.width, 0);
  EXPECT_EQ(t._sourceId, "");
  EXPECT_EQ(t._ssrc, 0u);
}

TEST(LayoutElementTest, IdentityChangeStartsTheTileOver) {
  FakeLayoutResourceManager manager;
  LayoutElement t(&manager);
  // A new tile starts at 100; taking over a participant sets both kinds to 200.
  EXPECT_EQ(t._maxTableKind, 100);
  ParticipantInfo p = participant(5, "sip:a");
  p.videoMute = 3;
  p.audioMute = 1;
  p.index = 4;
  p.isTel = true;
  p.po = true;
  p.vmr = 2;
  t.initFromParticipant(p);
  EXPECT_EQ(t._maxTableKind, 200);
  EXPECT_EQ(t._minTableKind, 200);
  EXPECT_TRUE(t._audioOnlyParticipant && t._videoMuted && t._audioMuted && t._telephone && t._pollingPreferred);
  EXPECT_EQ(t._rosterIndex, 4u);
  EXPECT_EQ(t._muteReason, 2);

  t._state = kLayoutStateReceived;
  t._sourceId = "s1";
  t._ssrc = 9;
  t._uiResource = 3;
  t._activeSpeaker = true;
  t._expected = cap720p;
  // Differs from the 200 set for a new participant, so the check after the identity change can
  // tell that the kind was set again.
  t._maxTableKind = 100;
  p.videoMute = 0;
  t.updateFromParticipant(p);  // same call URI: the stream stays
  EXPECT_EQ(t._state, kLayoutStateReceived);
  EXPECT_EQ(t._ssrc, 9u);
  EXPECT_EQ(t._uiResource, 3);
  EXPECT_TRUE(t._activeSpeaker);
  EXPECT_FALSE(t._videoMuted);

  // The device id is the identity here: the pid is still 5, yet stream, UI resource, speaker flag
  // and expectation all have to go.
  p.deviceId = "sip:b";
  p.displayName = "B";
  t.updateFromParticipant(p);
  EXPECT_EQ(t._state, kLayoutStateIdle);
  EXPECT_EQ(t._ssrc, 0u);
  EXPECT_EQ(t._uiResource, 0);
  EXPECT_EQ(t._sourceId, "");
  EXPECT_FALSE(t._activeSpeaker);
  EXPECT_EQ(t._expected.width, 0);
  EXPECT_EQ(t._maxTableKind, 200);
  EXPECT_EQ(t._name, "B");

  RosterElement r;
  r.callUri = "sip:c";
  r.deviceType = DT_QUORLAN;
  r.ao = true;
  t._state = kLayoutStateReceived;
  // 300 is neither the constructor's value nor the one set for a participant, so finding it again
  // shows the kind was left alone, even though the URI changed.
  t._maxTableKind = 300;
  t.updateFromRosterEntry(r);  // the roster-driven layouts keep the stream and kinds
  EXPECT_EQ(t._state, kLayoutStateReceived);
  EXPECT_EQ(t._maxTableKind, 300);
  EXPECT_EQ(t._id, "sip:c");
  EXPECT_TRUE(t._audioOnlyParticipant);
}

TEST(LayoutElementTest, UIResourceAndRequestFlags) {
  FakeLayoutResourceManager manager;
  manager.freeUIResources = {11};
  LayoutElement t(&manager);
  t._ssrc = 70;
  t.allocateUIResource();
  EXPECT_EQ(t._uiResource, 11);
  // A failed allocation keeps the resource already held. Both attempts reach the manager with the
  // tile's ssrc, as the next checks show.
  t.allocateUIResource();  // none left
  EXPECT_EQ(t._uiResource, 11);
  EXPECT_EQ(manager.uiResourceRequests, (std::vector<uint32_t>{70, 70}));

  // Has no manager, so allocating must end in a log line and not in a call through a null pointer.
  LayoutElement orphan;
  KZPLAT::LogCapture logs;
  orphan.allocateUIResource();
  EXPECT_TRUE(logs.contains("allocate ui resource failed, no valid layout resource manager."));

  // Requesting takes a resolution, a bandwidth and an ssrc together. The steps below add the first
  // two one at a time, then remove the ssrc, which is enough to turn it false again.
  EXPECT_FALSE(t.isRequesting());
  t._expected = cap720p;
  EXPECT_TRUE(t.hasExpectedResolution());
  EXPECT_FALSE(t.hasValidExpectation()) << "no bandwidth assigned yet";
  t._expected.bandwidth = 1;
  EXPECT_TRUE(t.isRequesting());
  t._ssrc = 0;
  EXPECT_FALSE(t.isRequesting());
  // Not one of the known states, so the text must fall back to the unknown name.
  t._state = 42;
  EXPECT_STREQ(t.stateText(), "kLayoutStateUnknown");
}

}  // namespace
}  // namespace KZSERVICE
