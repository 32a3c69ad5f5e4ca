// Arbitrary endpoint maps and states, speakers, forced call-URI maps and
// windows through the roster manager's three orderings. Each record starts
// with an operation byte:
//  - 0: endpoint maps of sessions 0 to 2 with random states
//  - 1: an active speaker of a random session
//  - 2: an ordering of a random form with random forced call URIs
//  - 3: the sessions' types change
//  - 4: the queries
// Every ordering must list distinct participants of the roster.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/LayoutFuzzSupport.h"
#include "service/src/prelayout/RosterManager.h"

namespace {

using layoutfuzz::FuzzBytes;
using layoutfuzz::FuzzWorld;
using layoutfuzz::takeRoster;

class QuietRosterOwner : public KZSERVICE::IRosterManagerCallback {
 public:
  void onRosterInfoChanged(const KZSERVICE::RosterSummary& summary) override { reports += summary.sessions.size(); }
  uint64_t reports = 0;
};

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
    if (key.sessionId < 0 || !seen.emplace(key.sessionId, key.pid).second) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzWorld world;
  FuzzBytes in(data, size);
  QuietRosterOwner owner;
  std::unique_ptr<KZSERVICE::RosterManager> manager;
  world.onService([&] {
    manager = std::make_unique<KZSERVICE::RosterManager>(&world.queue, &owner);
    KZSERVICE::SessionMuteState content;
    content.sid = 1;
    content.sType = 1;
    manager->updateSessions({{0, KZSERVICE::SessionMuteState()}, {1, content}});
  });
  while (!in.empty()) {
    const uint64_t op = in.take(1) % 5;
    switch (op) {
      case 0: {
        KZSERVICE::RosterManager::EndpointMaps maps;
        KZSERVICE::RosterManager::EndpointStates states;
        const uint64_t sessions = in.take(1);
        for (int32_t sid = 0; sid < 3; ++sid) {
          if (((sessions >> sid) & 1) == 0) continue;
          maps[sid] = takeRoster(in);
          for (auto& [pid, p] : maps[sid]) p.index = static_cast<uint32_t>(in.take(1));
          KZSERVICE::SessionEPMapState& state = states[sid];
          state.total = static_cast<int32_t>(in.take(4));
          state.self.pid = static_cast<uint32_t>(in.take(1));
          const uint64_t flags = in.take(1);
          state.self.ff = flags & 1;
          state.self.la = (flags >> 1) & 1;
        }
        const uint32_t sequence = static_cast<uint32_t>(in.take(1));
        world.onService([&] { manager->onParticipantsChanged(maps, states, sequence); });
        break;
      }
      case 1: {
        const int32_t sid = static_cast<int32_t>(in.take(1) % 4);
        const uint32_t pid = static_cast<uint32_t>(in.take(1));
        world.onService([&] { manager->onActiveSpeakerChanged(sid, pid); });
        break;
      }
      case 2: {
        KZSERVICE::RosterManager::ForcedCallUris forced;
        forced[static_cast<int32_t>(in.take(1) % 3)] = takeCallUris(in);
        const uint64_t form = in.take(1) % 3;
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
            sessions[sid].sType = static_cast<int32_t>((types >> (2 * sid)) % 3);
          }
          manager->updateSessions(sessions);
        });
        break;
      }
      default: {
        const uint32_t start = static_cast<uint32_t>(in.take(1));
        const uint32_t end = static_cast<uint32_t>(in.take(1));
        const std::string uri = "sip:" + std::to_string(in.take(1) % 32);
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
  world.onService([&] { manager.reset(); });
  return 0;
}
