// Arbitrary rosters, sink events, conference-management records (any
// polling text) and decoder parameters into a people layout manager while
// the clock advances. Each record starts with an operation byte:
//  - 0: a roster of up to 16 participants with random flags and states
//  - 1: a sink request or release for a random participant
//  - 2: a conference-management record with a random polling text and time
//  - 3: decoder parameters (start SSRC, ICE flag) and a receive bandwidth
//  - 4: a calculation and a generated result
//  - 5: the clock advances by up to 25.5 s; due timers run
//  - 6: other updates (speaker, call mode, content, custom layout, roster)
//  - 7: the statistics queries
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/LayoutFuzzSupport.h"
#include "service/src/layout/LayoutManager.h"

namespace {

using layoutfuzz::FuzzBytes;
using layoutfuzz::FuzzWorld;
using layoutfuzz::takeRoster;
using layoutfuzz::takeText;

// Stands in for the owner of the layout manager: it counts results and hands out UI resources by a
// fixed rule, so the same input gets the same answers.
class CountingOwner : public KZSERVICE::LayoutManagerCallback {
 public:
  void onSessionResultChanged(int32_t, const KZSERVICE::SessionLayoutResult& result) override {
    calls += result.sdkResult.participants.size() + 1;
  }
  std::vector<int32_t> allocateUIResources(int32_t, uint32_t, uint32_t ssrc) override {
    // SSRCs divisible by 3, including 0, get no resource; the others get one id from 0 to 6. SSRC
    // 10 gets id 3, and SSRCs 1 and 8 both get id 1, so the manager also meets streams that share
    // a resource.
    if (ssrc % 3 == 0) return {};
    return {static_cast<int32_t>(ssrc % 7)};
  }
  uint64_t calls = 0;
};

// Answers the capability queries with constants, so each input meets the same decoder limits:
// 1920x1080 at 30 from one query and 1280x720 at 60 from the other.
class FuzzPeopleManager : public KZSERVICE::PeopleLayoutManager {
 public:
  FuzzPeopleManager(KZPLAT::WorkQueue* queue, KZSERVICE::LayoutManagerCallback* owner)
      : PeopleLayoutManager(0, queue, owner) {
    setMaxRxCapRestriction(KZSERVICE::VideoCapability(1920, 1080, 30.0f));
  }
  void getMaxDecCap(KZSERVICE::VideoCapability& cap) override { cap = KZSERVICE::VideoCapability(1920, 1080, 30.0f); }
  void getMaxDecCap265(KZSERVICE::VideoCapability& cap) override { cap = KZSERVICE::VideoCapability(1280, 720, 60.0f); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzWorld world;
  // Outlives the manager that holds its address, being declared first; the manager is also reset
  // explicitly at the end.
  CountingOwner owner;
  FuzzBytes in(data, size);
  std::unique_ptr<FuzzPeopleManager> manager;
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  // Written before the manager is constructed and again for each input, because the settings
  // object is shared by the whole process. An even byte selects 5, an odd one 13.
  settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, in.take(1) % 2 == 0 ? 5 : 13);
  world.onService([&] { manager = std::make_unique<FuzzPeopleManager>(&world.queue, &owner); });
  while (!in.empty()) {
    const uint64_t op = in.take(1) % 8;
    switch (op) {
      case 0: {
        const KZSERVICE::ParticipantMap roster = takeRoster(in);
        const bool valid = in.take(1) & 1;
        // Any 32-bit value, so it can be negative or contradict the roster, whatever the valid
        // flag says.
        const int32_t number = static_cast<int32_t>(in.take(4));
        world.onService([&] { manager->updateParticipants(roster, valid, number); });
        break;
      }
      case 1: {
        const uint32_t pid = static_cast<uint32_t>(in.take(1));
        const std::string id = "src-" + std::to_string(in.take(1) % 8);
        // Sizes are read only for a request, so a release record is four bytes shorter.
        if (in.take(1) & 1) {
          KZSERVICE::VideoSinkRequestedParam sink;
          sink.id = id;
          sink.pid = static_cast<int32_t>(pid);
          // The shift by 100 brings in zero and negative sizes: the range is -100 to 65435, and an
          // input value of 100 gives 0.
          sink.width = static_cast<int32_t>(in.take(2)) - 100;
          sink.height = static_cast<int32_t>(in.take(2)) - 100;
          world.onService([&] { manager->onVideoSinkRequested(sink); });
        } else {
          KZSERVICE::VideoSinkReleasedParam release;
          release.id = id;
          world.onService([&] { manager->onVideoSinkReleased(release); });
        }
        break;
      }
      case 2: {
        KZSERVICE::ConfMgmtInfo info;
        // Each of the five low bits sets one field independently, so combinations such as roll
        // call and venue check together occur. For example 13 (binary 01101) gives chairman mode
        // with an empty URI, role 1, roll call on and venue check off.
        const uint64_t flags = in.take(1);
        info.isChairmanMode = flags & 1;
        info.chairmanUri = (flags & 2) ? "sip:chair" : "";
        info.chairmanRole = static_cast<int32_t>((flags >> 2) & 1);
        info.isRollCall = (flags >> 3) & 1;
        info.isCheckVenue = (flags >> 4) & 1;
        info.rollCallPid = static_cast<uint32_t>(in.take(1));
        info.venuePid = static_cast<uint32_t>(in.take(1));
        info.pollingMode = takeText(in, 24);
        info.pollingTime = static_cast<int32_t>(in.take(4));
        world.onService([&] { manager->updateConfMgmtInfo(info); });
        break;
      }
      case 3: {
        KZSERVICE::VideoRecvParamEx param;
        param.firstStreamId = static_cast<int>(in.take(4));
        param.basic.ice = in.take(1) & 1;
        const uint32_t bw = static_cast<uint32_t>(in.take(4));
        // Both updates run in one task, so the bandwidth is applied directly after the new decoder
        // parameters.
        world.onService([&] {
          manager->updateDecoderParam(param);
          manager->updateRecvBandwidth(bw);
        });
        break;
      }
      case 4: {
        const int32_t reason = static_cast<int32_t>(in.take(1));
        // The result is generated right after the calculation in the same task, with no other
        // record between them. The reason is any value from 0 to 255.
        world.onService([&] {
          manager->calculateExpectedLayout();
          manager->generateResult(reason);
        });
        break;
      }
      case 5:
        world.advance(in.take(1) * 100);
        break;
      case 6: {
        const uint64_t what = in.take(1);
        const uint32_t value = static_cast<uint32_t>(in.take(2));
        world.onService([&] {
          switch (what % 8) {
            case 0: manager->onActiveSpeakerChanged(value & 0xff); break;
            case 1: manager->updateCallMode(static_cast<int32_t>(value % 9)); break;
            case 2: manager->updateStreamContentState(value & 1, value >> 8); break;
            case 3: manager->ignoreContent(value & 1); break;
            case 4: manager->setManualPollingMode(value & 1); break;
            case 5: manager->toggleCustomLayout(value & 1); break;
            case 6: {
              KZSERVICE::CustomLayoutInfo info;
              // The low three bits give the entry count and the rest the first participant id,
              // which then counts up. Value 43 gives 3 entries with ids 5, 6 and 7; a value whose
              // low bits are 0 gives an empty layout.
              for (uint32_t i = 0; i < (value & 7); ++i) {
                KZSERVICE::CustomLayoutEntry e;
                e.pid = (value >> 3) + i;
                info.req.push_back(e);
              }
              manager->customLayout(info);
              break;
            }
            default: manager->requestRoster(static_cast<int32_t>(value & 0xff), static_cast<int32_t>(value >> 8)); break;
          }
        });
        break;
      }
      default: {
        std::map<uint32_t, KZME::VideoRxStreamStatistics> stats;
        KZME::VideoRxStreamStatistics s;
        s.decoder.outputCount = in.take(2);
        s.decoder.width = static_cast<uint32_t>(in.take(2));
        s.decoder.height = static_cast<uint32_t>(in.take(2));
        // The SSRC comes from the input and need not belong to any stream the manager has
        // requested.
        stats[static_cast<uint32_t>(in.take(4))] = s;
        world.onService([&] {
          manager->getLayoutQuality(stats);
          manager->dumpStatistics({KZSERVICE::VideoRxStreamSummary{}});
        });
        break;
      }
    }
  }
  // Destroyed on the service queue like every other use of the manager, and while the owner is
  // still alive.
  world.onService([&] { manager.reset(); });
  return 0;
}
