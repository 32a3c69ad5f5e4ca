// Arbitrary rosters, summaries, speakers, sink events, SSRCs and custom
// layouts into a layout manager adaptor with a people and a content session
// while the clock advances. The first byte picks the system type and the
// number of UI resources; then each record starts with an operation byte:
//  - 0: rosters of both sessions with random summaries and a sequence
//  - 1: an active speaker or a major session of a random session
//  - 2: a sink request or release
//  - 3: decoder parameters (start SSRC) and a receive bandwidth
//  - 4: a UI resource asked for a random start SSRC and SSRC
//  - 5: the clock advances by up to 25.5 s; due timers run
//  - 6: a custom layout (plain or split by session) of random entries
//  - 7: other host requests and call events
//  - 8: the statistics queries
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/LayoutFuzzSupport.h"
#include "service/src/layout/LayoutManagerAdaptor.h"

namespace {

using layoutfuzz::FuzzBytes;
using layoutfuzz::FuzzWorld;
using layoutfuzz::takeRoster;

// Checks what the adaptor hands out: a UI resource comes from the list.
class CheckingConference : public KZSERVICE::ILayoutManagerAdaptorCallback {
 public:
  // The overrides do no layout work of their own. They only add to a shared total, so the adaptor
  // can call them in any order and as often as it likes.
  void onExpectedRecvBandwidthChanged(uint32_t, uint32_t) override { ++calls; }
  // Adding the element count reads the list that was handed over, and the extra one makes a
  // callback with an empty list count too: a roster of 3 people adds 4, an empty one adds 1.
  void onRosterChanged(const KZSERVICE::RosterInfo& info) override { calls += info.peopleElements.size() + 1; }
  void onRosterNotice(int32_t) override { ++calls; }
  void updateExpectedRecvStreams(int, const std::vector<KZSERVICE::StreamRequest>& streams) override {
    calls += streams.size() + 1;
  }
  void onRosterExChanged(const KZSERVICE::RosterInfoEx& info) override { calls += info.sessionElements.size() + 1; }
  void onSessionLayoutResultChanged(int, const KZSERVICE::SDKLayoutResult& result) override {
    calls += result.participants.size() + 1;
  }
  void onLayoutResultChanged(const KZSERVICE::SDKLayoutResult& result) override {
    calls += result.participants.size() + 1;
  }
  void onVrxParamChanged(int, const KZSERVICE::SessionLayoutResult& result) override {
    calls += result.recvParam.subParams.size() + 1;
  }
  void sendStreamRequest(int, const std::vector<KZSERVICE::StreamRequest>& streams) override {
    calls += streams.size() + 1;
  }
  void sendMcuRosterReq(int, const KZSERVICE::McuRosterReq& request, bool, bool, bool) override {
    calls += request.forced.size() + 1;
  }
  uint64_t calls = 0;
};

}  // namespace

// Each input gets its own conference and adaptor, while the world and the settings singleton carry
// over to the next input. The adaptor is created, called and destroyed only inside onService
// tasks. Those tasks capture locals by reference, so the code depends on onService returning only
// after the task has run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzWorld world;
  FuzzBytes in(data, size);
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  // One byte holds three choices: bit 0 the system type, bit 1 the low-bandwidth preference, bits
  // 2 to 4 the number of UI resources. For example 13 (binary 01101) gives type 14, preference
  // off, and 3 resources with ids 1000, 1001 and 1002.
  const uint32_t setup = static_cast<uint32_t>(in.take(1));
  // These settings are process-wide and keep the values of the previous input, so each one is
  // written again here, before the adaptor is built.
  settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, (setup & 1) != 0 ? 14 : 5);
  settings.set(KZSERVICE::SettingsKey::streamContentEnabled, true);
  settings.set(KZSERVICE::SettingsKey::uiNeedRoster, true);
  settings.set(KZSERVICE::SettingsKey::enableLowBandwidthContentPrefer, (setup & 2) != 0);
  std::vector<int32_t> resources;
  // The ids run without gaps from 1000, which lets operation 4 test membership with a plain range
  // check. Other numbering would need a lookup there.
  for (uint32_t i = 0; i < ((setup >> 2) & 7); ++i) resources.push_back(static_cast<int32_t>(1000 + i));
  KZSERVICE::KZServiceSettings::setUIResources(resources);

  // Declared before the adaptor, so it is destroyed after it; the adaptor is given its address and
  // may call it for as long as it lives.
  CheckingConference conference;
  std::unique_ptr<KZSERVICE::LayoutManagerAdaptor> adaptor;
  world.onService([&] {
    adaptor = std::make_unique<KZSERVICE::LayoutManagerAdaptor>(1, &world.queue, &conference);
    KZSERVICE::SessionMuteState people;
    people.sid = 0;
    adaptor->onAVSessionCreated(people);
    KZSERVICE::SessionMuteState content;
    content.sid = 1;
    content.sType = 1;
    adaptor->onAVSessionCreated(content);
  });
  while (!in.empty()) {
    const uint64_t op = in.take(1) % 9;
    switch (op) {
      case 0: {
        KZSERVICE::SessionParticipants participants;
        KZSERVICE::SessionRosterSummaries summaries;
        for (int32_t sid = 0; sid < 2; ++sid) {
          participants[sid] = takeRoster(in);
          const uint64_t flags = in.take(1);
          // The roster is already stored at this point, so the adaptor sees a session with
          // participants but no entry in the summaries. The entry is created only by the indexing
          // on the next line.
          if ((flags & 1) == 0) continue;  // a session without a summary
          KZSERVICE::SessionRosterSummary& s = summaries[sid];
          s.hasValidNum = (flags & 2) != 0;
          // Four free bytes: the number can be negative or disagree with the roster size, and it
          // is filled in even when hasValidNum is false.
          s.participantNum = static_cast<int32_t>(in.take(4));
          s.hasSelfPid = (flags & 4) != 0;
          s.selfPid = static_cast<uint32_t>(in.take(1));
          s.contentStopped = (flags & 8) != 0;
          s.contentStoppedUnlessForced = (flags & 16) != 0;
        }
        // Taken from the input and not counted up, so sequences can repeat or go backwards between
        // records.
        const uint32_t sequence = static_cast<uint32_t>(in.take(1));
        world.onService([&] { adaptor->onParticipantsChanged(participants, summaries, sequence); });
        break;
      }
      case 1: {
        // Yields -1 to 2. Sessions 0 and 1 exist from the start, session 2 exists only if
        // operation 7 created it, and -1 names no session.
        const int session = static_cast<int>(in.take(1) % 4) - 1;
        const uint32_t pid = static_cast<uint32_t>(in.take(1));
        const bool major = (in.take(1) & 1) != 0;
        world.onService([&] {
          if (major) {
            // Only the first argument is raised to 0; the last one still carries the -1. A session
            // byte of 4 therefore gives session 0 first and -1 last.
            adaptor->onMajorSessionChanged(session < 0 ? 0 : session, "sip:" + std::to_string(pid % 32), session);
          } else {
            adaptor->onActiveSpeakerChanged(session, pid);
          }
        });
        break;
      }
      case 2: {
        const int session = static_cast<int>(in.take(1) % 3);
        // Just eight ids, so a release often names a sink that an earlier record requested, and a
        // repeated request often reuses an id with another size or participant.
        const std::string id = "src-" + std::to_string(in.take(1) % 8);
        const uint32_t pid = static_cast<uint32_t>(in.take(1));
        const uint32_t width = static_cast<uint32_t>(in.take(4));
        const uint32_t height = static_cast<uint32_t>(in.take(2));
        // Read after the participant and the sizes, so both kinds of record use the same number of
        // bytes even though a release ignores those values.
        const bool release = (in.take(1) & 1) != 0;
        world.onService([&] {
          if (release) {
            adaptor->onVideoSinkReleased(session, id);
          } else {
            adaptor->onVideoSinkRequested(session, id, pid, width, height);
          }
        });
        break;
      }
      case 3: {
        const int session = static_cast<int>(in.take(1) % 3);
        KZSERVICE::VideoRecvParamEx param;
        param.firstStreamId = static_cast<int>(in.take(4));
        const uint32_t bandwidth = static_cast<uint32_t>(in.take(4));
        world.onService([&] {
          adaptor->updateDecoderParam(session, param);
          adaptor->onRecvBandwidthChanged(bandwidth);
        });
        break;
      }
      case 4: {
        const int32_t session = static_cast<int32_t>(in.take(1) % 3);
        const uint32_t start = static_cast<uint32_t>(in.take(4));
        // Half of the cases put the SSRC 0 to 255 above the start, the other half anywhere. The
        // sum is unsigned and wraps: start 0xFFFFFFFF plus 2 gives 1, an SSRC below its start.
        const uint32_t ssrc = (in.take(1) & 1) != 0 ? start + static_cast<uint32_t>(in.take(1))
                                                    : static_cast<uint32_t>(in.take(4));
        world.onService([&] {
          for (int32_t id : adaptor->allocateUIResources(session, start, ssrc)) {
            // With three resources the ids 1000 to 1002 pass. With none, both bounds meet at 1000,
            // so returning any id at all stops the run.
            if (id < 1000 || id >= 1000 + static_cast<int32_t>(resources.size())) __builtin_trap();
          }
        });
        break;
      }
      case 5:
        world.advance(in.take(1) * 100);
        break;
      case 6: {
        KZSERVICE::CustomLayoutInfo info;
        info.customId = static_cast<int32_t>(in.take(1));
        info.layoutMode = (in.take(1) & 1) != 0 ? "1+N" : "MxN";
        const uint64_t entries = in.take(1) % 8;
        // Stops as soon as the input runs out, so a large count in the last bytes does not add
        // entries that have no data behind them.
        for (uint64_t i = 0; i < entries && !in.empty(); ++i) {
          KZSERVICE::CustomLayoutEntry e;
          e.sid = static_cast<int32_t>(in.take(1) % 3);
          e.pid = static_cast<uint32_t>(in.take(1));
          e.w = static_cast<uint32_t>(in.take(2));
          e.h = static_cast<uint32_t>(in.take(2));
          e.q = (in.take(1) & 1) != 0 ? 300 : 200;
          info.req.push_back(e);
        }
        const bool split = (in.take(1) & 1) != 0;
        world.onService([&] {
          if (split) {
            adaptor->customLayoutEx(info);
          } else {
            adaptor->customLayout(info);
          }
        });
        break;
      }
      case 7: {
        const uint64_t what = in.take(1);
        const uint32_t value = static_cast<uint32_t>(in.take(2));
        // The same two bytes are cut up differently by each case. For requestRoster, 0x0503
        // becomes the arguments 3 and 5; for toggleCustomLayout, bits 0 and 1 are two independent
        // flags.
        world.onService([&] {
          switch (what % 12) {
            case 0: adaptor->onCallModeChanged(static_cast<int>(value % 10)); break;
            case 1: adaptor->onContentSendingPipelingStarted(value & 1); break;
            case 2: adaptor->toggleCustomLayout(value & 1, (value >> 1) & 1); break;
            case 3: adaptor->setLayoutForceTarget(value & 0xff); break;
            case 4: adaptor->setLayoutOffset(value); break;
            case 5: adaptor->setContentMode(value & 1); break;
            case 6: adaptor->requestRoster(value & 0xff, value >> 8); break;
            case 7: adaptor->reset(static_cast<int>(value % 3)); break;
            case 8: adaptor->onReinviteSuccess(); break;
            case 9: adaptor->requestLayoutInfo(); break;
            // Sessions can be destroyed twice, or destroyed and never created, and later records
            // of any kind may still name them.
            case 10: adaptor->onAVSessionDestoried(static_cast<int>(value % 3)); break;
            default: {
              // Can repeat an existing session or change its type: value 6 gives session 0 with
              // type 1, the type the content session started with.
              KZSERVICE::SessionMuteState session;
              session.sid = static_cast<int32_t>(value % 3);
              session.sType = static_cast<int32_t>((value >> 2) % 3);
              adaptor->onAVSessionCreated(session);
              break;
            }
          }
        });
        break;
      }
      default: {
        KZSERVICE::StatisticsSnapshot statistics;
        const std::string sid = std::to_string(in.take(1) % 3);
        KZME::VideoRxStreamStatistics s;
        s.decoder.outputCount = in.take(2);
        s.decoder.width = static_cast<uint32_t>(in.take(2));
        s.decoder.height = static_cast<uint32_t>(in.take(2));
        // The per-SSRC map gets the filled record, while the stream list gets a default-built
        // summary, so the two need not describe the same stream.
        statistics.videoRx[sid].bySsrc[static_cast<uint32_t>(in.take(4))] = s;
        statistics.videoRx[sid].streams.push_back(KZSERVICE::VideoRxStreamSummary{});
        world.onService([&] {
          adaptor->getLayoutQuality(statistics);
          adaptor->dumpLayoutStatistics(statistics);
        });
        break;
      }
    }
  }
  // Announcement and destruction share one task, in this order. The adaptor has to be gone before
  // the function returns, because the queue it was given lives on in the static world while the
  // conference does not.
  world.onService([&] {
    adaptor->willDestoried();
    adaptor.reset();
  });
  return 0;
}
