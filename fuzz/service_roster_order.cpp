// Arbitrary endpoint maps and states, speakers, forced call-URI maps and
// windows through the roster manager's three orderings, and custom layouts
// into an extended layout manager with a people session 0 and a content
// session 1 that lays them out from that roster while the clock advances.
// Each record starts with an operation byte:
//  - 0: endpoint maps of sessions 0 to 2 with random states
//  - 1: an active speaker of a random session
//  - 2: an ordering of a random form with random forced call URIs
//  - 3: the sessions' types change
//  - 4: the queries
//  - 5: a custom layout of random views for the layout manager
//  - 6: another event of the layout manager (bandwidth, call mode, decoder
//       parameters, sinks, content, reset, a UI pick)
//  - 7: the clock moves on, and the due timers run
// Every ordering must list distinct participants of the roster; every UI
// pick names a configured UI resource.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/LayoutFuzzSupport.h"
#include "service/src/layoutex/LayoutManagerEx.h"
#include "service/src/prelayout/RosterManager.h"

namespace {

using layoutfuzz::FuzzBytes;
using layoutfuzz::FuzzWorld;
using layoutfuzz::takeRoster;

// Adds up the session count of each summary and feeds nothing back, so roster changes cannot
// re-enter the manager from here.
class QuietRosterOwner : public KZSERVICE::IRosterManagerCallback {
 public:
  void onRosterInfoChanged(const KZSERVICE::RosterSummary& summary) override { reports += summary.sessions.size(); }
  uint64_t reports = 0;
};

// Stands in for the host of the layout manager. It only counts tiles and stream requests and never
// calls back into the manager, so the input alone decides which events happen.
class QuietLayoutOwner : public KZSERVICE::ILayoutManagerExCallback {
 public:
  void onExpectedRecvBandwidthChanged(uint32_t, uint32_t) override {}
  void onLayoutResultChanged(const KZSERVICE::SDKLayoutResult& result) override { tiles += result.participants.size(); }
  void onVrxParamChanged(int32_t, const KZSERVICE::SessionLayoutResultEx&) override {}
  void sendStreamRequest(int32_t, const std::vector<KZSERVICE::StreamRequest>& streams) override {
    requests += streams.size();
  }
  uint64_t tiles = 0;
  uint64_t requests = 0;
};

// One list serves both as the configured UI resources and as the set that layoutEvent checks picks
// against, so an id added here is accepted in both places.
const std::vector<int32_t> rosterOrderUIResources{31, 32, 33, 34};

// Builds 0 to 11 views, each from a flags byte, a pid byte and two bytes each for width and
// height. For flags 0x2C (44): sid is 44 % 3 = 2, bit 2 sets reqFace, bit 3 gives q 300, the clear
// bit 4 gives p 200, and bit 5 sets ed.
KZSERVICE::CustomLayoutInfo takeCustomLayout(FuzzBytes& in) {
  KZSERVICE::CustomLayoutInfo info;
  info.layoutMode = "1+N";
  const uint64_t count = in.take(1) % 12;
  // Emptiness is tested only before an entry, so a view begun on the last input byte is still
  // added.
  for (uint64_t i = 0; i < count && !in.empty(); ++i) {
    KZSERVICE::CustomLayoutEntry e;
    const uint64_t flags = in.take(1);
    // The remainder is of the whole byte, so the sid depends on the option bits too. Sid 2 is
    // possible although the layout manager is told only of sessions 0 and 1.
    e.sid = static_cast<int32_t>(flags % 3);
    e.reqFace = (flags >> 2) & 1;
    e.q = ((flags >> 3) & 1) ? 300 : 200;
    e.p = ((flags >> 4) & 1) ? 100 : 200;
    if ((flags >> 5) & 1) e.ed = "ed";
    e.pid = static_cast<uint32_t>(in.take(1));
    e.w = static_cast<uint32_t>(in.take(2));
    e.h = static_cast<uint32_t>(in.take(2));
    info.req.push_back(e);
  }
  return info;
}

// Kind, sid and value are read for every kind, even where a case ignores some of them, so an event
// has a fixed six-byte head. Kinds 3 and 7 read more after it. Adding a kind changes the modulus
// and with it the meaning of existing inputs.
void layoutEvent(FuzzBytes& in, KZSERVICE::LayoutManagerEx& layouts) {
  const uint64_t kind = in.take(1) % 9;
  const int32_t sid = static_cast<int32_t>(in.take(1) % 3);
  const uint64_t value = in.take(4);
  switch (kind) {
    case 0:
      layouts.onRecvBandwidthChanged(static_cast<uint32_t>(value));
      break;
    case 1:
      layouts.onCallModeChanged(static_cast<int32_t>(value % 10));
      break;
    case 2: {
      KZSERVICE::VideoRecvParamEx param;
      // The cast can turn large values negative, and the same low bit sets ice, so odd ids come
      // with ice on and even ids with it off.
      param.firstStreamId = static_cast<int>(value);
      param.basic.ice = (value & 1) != 0;
      layouts.updateDecoderParam(sid, param);
      break;
    }
    case 3:
      // Only the names s0 to s7 exist, so that a later release in case 4 has a fair chance of
      // naming a sink requested earlier.
      layouts.onVideoSinkRequested(sid, "s" + std::to_string(value % 8), static_cast<uint32_t>(in.take(1)),
                                   static_cast<uint32_t>(in.take(2)), static_cast<uint32_t>(in.take(2)),
                                   static_cast<uint32_t>(in.take(2)), static_cast<uint32_t>(in.take(2)));
      break;
    case 4:
      layouts.onVideoSinkReleased(sid, "s" + std::to_string(value % 8));
      break;
    case 5:
      layouts.onContentSendingPipelingStarted((value & 1) != 0);
      break;
    case 6:
      layouts.reset(sid);
      break;
    case 7: {
      // Both start and value stay unreduced 32-bit numbers, so a pick is also asked for far beyond
      // the four configured resources.
      const uint32_t start = static_cast<uint32_t>(in.take(4));
      for (int32_t id : layouts.allocateUIResources(sid, start, static_cast<uint32_t>(value))) {
        if (std::find(rosterOrderUIResources.begin(), rosterOrderUIResources.end(), id) ==
            rosterOrderUIResources.end()) {
          __builtin_trap();
        }
      }
      break;
    }
    default:
      if (value & 1) {
        layouts.reloadSettings();
      } else {
        layouts.onDecoderResoruceChanged();
      }
      break;
  }
}

// Gives 0 to 5 URIs from sip:0 to sip:31, repeats included. The queries draw from the same range.
// The loop needs no emptiness test because the count is at most five.
std::vector<std::string> takeCallUris(FuzzBytes& in) {
  std::vector<std::string> uris;
  const uint64_t count = in.take(1) % 6;
  for (uint64_t i = 0; i < count; ++i) uris.push_back("sip:" + std::to_string(in.take(1) % 32));
  return uris;
}

// Each participant of a session appears once in an ordering.
void checkDistinct(const std::vector<KZSERVICE::RosterKey>& keys) {
  std::set<std::pair<int32_t, uint32_t>> seen;
  for (const KZSERVICE::RosterKey& key : keys) {
    // The key is the pair, so pid 5 in sessions 0 and 1 passes, while a second (0, 5) traps. A
    // negative session id traps at once.
    if (key.sessionId < 0 || !seen.emplace(key.sessionId, key.pid).second) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The world outlives the single input, so its clock and queue carry on from one input to the
  // next, while the managers below are built anew each time.
  static FuzzWorld world;
  // The initialiser runs once per process, before the first managers exist; the settings it writes
  // are global and hold for every later input.
  static const bool configured = [] {
    KZSERVICE::SDKSettings& s = KZSERVICE::SDKSettingsManager::getInstance().settings();
    s.set(KZSERVICE::SettingsKey::streamContentEnabled, true);
    s.set(KZSERVICE::SettingsKey::enableLowBandwidthContentPrefer, true);
    KZSERVICE::KZServiceSettings::setUIResources(rosterOrderUIResources);
    return true;
  }();
  (void)configured;
  FuzzBytes in(data, size);
  // Both owners are handed over as raw pointers, so they are declared before the managers and
  // outlive them.
  QuietRosterOwner owner;
  QuietLayoutOwner layoutOwner;
  std::unique_ptr<KZSERVICE::RosterManager> manager;
  std::unique_ptr<KZSERVICE::LayoutManagerEx> layouts;
  world.onService([&] {
    // The roster manager comes first because the layout manager takes a pointer to it. Both are
    // given the same two session records, so they start out agreeing.
    manager = std::make_unique<KZSERVICE::RosterManager>(&world.queue, &owner);
    KZSERVICE::SessionMuteState content;
    content.sid = 1;
    content.sType = 1;
    manager->updateSessions({{0, KZSERVICE::SessionMuteState()}, {1, content}});
    layouts = std::make_unique<KZSERVICE::LayoutManagerEx>(0, &world.queue, manager.get(), &layoutOwner);
    layouts->onAVSessionCreated(KZSERVICE::SessionMuteState());
    layouts->onAVSessionCreated(content);
  });
  while (!in.empty()) {
    const uint64_t op = in.take(1) % 8;
    switch (op) {
      case 0: {
        KZSERVICE::RosterManager::EndpointMaps maps;
        KZSERVICE::RosterManager::EndpointStates states;
        // A bit mask of the sessions present: 5 fills sessions 0 and 2 and leaves session 1 out of
        // both maps.
        const uint64_t sessions = in.take(1);
        for (int32_t sid = 0; sid < 3; ++sid) {
          if (((sessions >> sid) & 1) == 0) continue;
          maps[sid] = takeRoster(in);
          // The index is overwritten with a random byte, so participants may share an index or
          // have one that disagrees with the pid order.
          for (auto& [pid, p] : maps[sid]) p.index = static_cast<uint32_t>(in.take(1));
          KZSERVICE::SessionEPMapState& state = states[sid];
          // The total is independent of the number of endpoints and can be negative after the
          // cast.
          state.total = static_cast<int32_t>(in.take(4));
          state.self.pid = static_cast<uint32_t>(in.take(1));
          const uint64_t flags = in.take(1);
          state.self.ff = flags & 1;
          state.self.la = (flags >> 1) & 1;
        }
        // One free byte, so sequence numbers may repeat or run backwards between updates.
        const uint32_t sequence = static_cast<uint32_t>(in.take(1));
        world.onService([&] { manager->onParticipantsChanged(maps, states, sequence); });
        break;
      }
      case 1: {
        // Session 3 can be drawn here but is never put into the roster, which covers a speaker of
        // an unknown session.
        const int32_t sid = static_cast<int32_t>(in.take(1) % 4);
        const uint32_t pid = static_cast<uint32_t>(in.take(1));
        world.onService([&] { manager->onActiveSpeakerChanged(sid, pid); });
        break;
      }
      case 2: {
        KZSERVICE::RosterManager::ForcedCallUris forced;
        // The right side of an assignment is evaluated first since C++17, so the URI list is taken
        // from the input before the session byte.
        forced[static_cast<int32_t>(in.take(1) % 3)] = takeCallUris(in);
        const uint64_t form = in.take(1) % 3;
        // The list, start and length are read for every form, also where the form ignores them, so
        // the record layout does not depend on the form.
        const std::vector<std::string> listed = takeCallUris(in);
        const uint32_t start = static_cast<uint32_t>(in.take(4));
        const uint32_t length = static_cast<uint32_t>(in.take(1));
        world.onService([&] {
          std::vector<KZSERVICE::RosterKey> sorted;
          std::vector<KZSERVICE::RosterKey> extra;
          if (form == 0) {
            manager->getSortedRosterKeys(forced, sorted);
          } else if (form == 1) {
            manager->getSortedRosterKeys(listed, forced, extra, sorted);
          } else {
            manager->getSortedRosterKeys(start, length, forced, extra, sorted);
          }
          checkDistinct(sorted);
          // Holds for all three forms, whatever the forced URIs or the window ask for: an ordering
          // may be shorter than the roster but not longer.
          if (sorted.size() > manager->getRosterCount()) __builtin_trap();
        });
        break;
      }
      case 3: {
        const uint64_t types = in.take(1);
        world.onService([&] {
          std::map<int32_t, KZSERVICE::SessionMuteState> sessions;
          for (int32_t sid = 0; sid < 3; ++sid) {
            sessions[sid].sid = sid;
            // The shifted byte is not masked to two bits. For types 27 the sessions get 27 % 3 =
            // 0, 6 % 3 = 0 and 1 % 3 = 1.
            sessions[sid].sType = static_cast<int32_t>((types >> (2 * sid)) % 3);
          }
          manager->updateSessions(sessions);
        });
        break;
      }
      case 5: {
        const KZSERVICE::CustomLayoutInfo info = takeCustomLayout(in);
        world.onService([&] { layouts->customLayout(info); });
        break;
      }
      case 6:
        // The event takes its bytes inside the posted call, so onService must finish it before the
        // main loop reads the input again.
        world.onService([&] { layoutEvent(in, *layouts); });
        break;
      case 7:
        world.advance(in.take(2) % 6000);
        break;
      default: {
        const uint32_t start = static_cast<uint32_t>(in.take(1));
        const uint32_t end = static_cast<uint32_t>(in.take(1));
        const std::string uri = "sip:" + std::to_string(in.take(1) % 32);
        // The answers are not checked. The key that getContentSender may fill is passed on to
        // isLatestActiveSpeaker, and pid stays 0 unless the URI lookup sets it.
        world.onService([&] {
          manager->checkRosterRangeExist(start, end);
          manager->checkRosterExist({{0, {uri}}, {1, {uri}}});
          KZSERVICE::RosterKey key;
          manager->getContentSender(key);
          uint32_t pid = 0;
          manager->getPidByCallUri(uri, pid);
          manager->getCallUriByPid(static_cast<int32_t>(pid));
          manager->isLatestActiveSpeaker(key);
          manager->getPeopleCount();
        });
        break;
      }
    }
  }
  // The layouts go first: they read the roster until they are deleted.
  world.onService([&] {
    // This is the smart pointer's reset, which deletes the manager, not the reset(sid) used in
    // layoutEvent. It runs on the service side, while both owners still exist.
    layouts.reset();
    manager.reset();
  });
  return 0;
}
