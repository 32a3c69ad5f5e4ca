// Arbitrary host layout requests (modes, pages, views, polling commands and
// intervals, call-URI lists) into a pre-layout manager with a people
// session 0 and a content session 1, between roster changes, speakers,
// conference-management records, session changes and clock advances. Each
// record starts with an operation byte:
//  - 0: endpoint maps of sessions 0 to 2 with random totals
//  - 1: a layout request
//  - 2: the clock moves on, and the due timers run
//  - 3: an active speaker
//  - 4: a session is created or destroyed
//  - 5: a conference-management record
//  - 6: another event (bandwidth, sinks, decoder parameters, queries)
// At most one polling timer may be armed at any time, and no runner timer
// may fire once the manager is gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/LayoutFuzzSupport.h"
#include "service/src/prelayout/PreLayoutManager.h"

namespace {

using layoutfuzz::FuzzBytes;
using layoutfuzz::FuzzWorld;
using layoutfuzz::takeRoster;

// Besides counting, this callback enforces two rules by trapping: no roster request may arrive
// with its force flag set, and sendDbaParam may not be called at all.
class QuietPreLayoutConference : public KZSERVICE::IPreLayoutManagerCallback {
 public:
  void onVideoStreamChanged(const KZSERVICE::UILayoutResult& result) override { views += result.layoutInfos.size(); }
  void onConfInfoChanged(const KZSERVICE::ConfInfo& info) override { sessions += info.sessionInfos.size(); }
  void sendStreamRequest(int32_t, const std::vector<KZSERVICE::StreamRequest>& streams) override {
    requests += streams.size();
  }
  void sendMcuRosterReq(int32_t, const KZSERVICE::McuRosterReq& request, bool, bool force, bool) override {
    if (force) __builtin_trap();
    requests += request.subscribed.size();
  }
  void sendDbaParam(uint32_t, uint16_t) override { __builtin_trap(); }
  void onExpectedRecvBandwidthChanged(uint32_t, uint32_t) override {}
  void onVrxParamChanged(int32_t, const KZSERVICE::SessionLayoutResultEx&) override {}
  uint64_t views = 0;
  uint64_t sessions = 0;
  uint64_t requests = 0;
};

// Byte 255 gives an empty URI; the others fold onto sip:0 to sip:39, so 45 gives sip:5. The small
// range makes URIs repeat within and between lists.
std::string takeCallUri(FuzzBytes& in) {
  const uint64_t v = in.take(1);
  return v == 255 ? std::string() : "sip:" + std::to_string(v % 40);
}

// Up to 11 URIs, with duplicates and empty ones possible. The list ends early when the input does.
std::vector<std::string> takeCallUriList(FuzzBytes& in) {
  std::vector<std::string> uris;
  const uint64_t count = in.take(1) % 12;
  for (uint64_t i = 0; i < count && !in.empty(); ++i) uris.push_back(takeCallUri(in));
  return uris;
}

// One byte describes the whole view: bits 0 to 2 the resolution less one (-1 to 6), bits 3 and 4
// the quality, bit 5 the face flag, bit 6 the render device. For example 0x6A gives resolution 1,
// quality 1, face on and a device set.
KZSERVICE::UIViewBasicInfo takeView(FuzzBytes& in) {
  KZSERVICE::UIViewBasicInfo view;
  const uint64_t v = in.take(1);
  view.resolution = static_cast<int32_t>(v % 8) - 1;
  view.quality = static_cast<int32_t>((v >> 3) % 4);
  view.reqFace = (v >> 5) & 1;
  if ((v >> 6) & 1) view.renderDeviceId = "render";
  return view;
}

// The top bit of the four bytes becomes the sign, so 0xFFFFFFFF gives -1.
int32_t takeSigned(FuzzBytes& in) { return static_cast<int32_t>(static_cast<uint32_t>(in.take(4))); }

KZSERVICE::UILayoutReq takeRequest(FuzzBytes& in) {
  KZSERVICE::UILayoutReq req;
  // Decides which parts of the request are present and how wide they are: bits 0 and 1 the mode, 2
  // and 3 unrestricted page numbers and sizes, 4 and 5 the two optional URI lists, 6 the realtime
  // flag. A list whose bit is clear uses no input.
  const uint64_t shape = in.take(1);
  req.layoutMode = static_cast<int32_t>(shape % 4);
  // Mostly small pages, sometimes anything at all.
  req.pageIndex = (shape >> 2) & 1 ? takeSigned(in) : static_cast<int32_t>(in.take(1) % 24) - 2;
  // The usual range is 0 to 39, so a page with no views is a common case; the unrestricted form
  // adds negative and huge sizes.
  req.maxViewCountPerPage = (shape >> 3) & 1 ? takeSigned(in) : static_cast<int32_t>(in.take(1) % 40);
  const uint64_t views = in.take(1) % 20;
  for (uint64_t i = 0; i < views && !in.empty(); ++i) {
    KZSERVICE::UICommonReqElement e;
    // From -1 to 2, so a view can name no session, or session 2, which exists only once another
    // record has created it.
    e.sid = static_cast<int32_t>(in.take(1) % 4) - 1;
    e.callUri = takeCallUri(in);
    e.uiSubViewInfo = takeView(in);
    req.commonReq.reqList.push_back(e);
  }
  if ((shape >> 4) & 1) req.commonReq.callUriOrderListByConfMgmt = takeCallUriList(in);
  req.autoPolling.pollingCommand = static_cast<int32_t>(in.take(1) % 5);
  // Ranges from -10 to 2989, so zero and negative intervals reach the manager as well. The manual
  // polling elements below use the same range.
  req.autoPolling.pollingInterval = static_cast<int32_t>(in.take(2) % 3000) - 10;
  const uint64_t polled = in.take(1) % 8;
  for (uint64_t i = 0; i < polled && !in.empty(); ++i) req.autoPolling.reqList.push_back(takeView(in));
  if ((shape >> 5) & 1) req.autoPolling.pollingCallUriList = takeCallUriList(in);
  const uint64_t manual = in.take(1) % 4;
  for (uint64_t i = 0; i < manual && !in.empty(); ++i) {
    KZSERVICE::UIManualPollingElement e;
    e.basicInfo = takeView(in);
    e.pollingInterval = static_cast<int32_t>(in.take(2) % 3000) - 10;
    e.pollingCallUriList = takeCallUriList(in);
    req.manualPolling.reqList.push_back(e);
  }
  req.isRealtime = (shape >> 6) & 1;
  return req;
}

// Counts the two timers of the automatic runner and the one of the manual runner together, so
// switching from one kind of polling to another must disarm the old timer. It reads runner state
// directly and therefore has to run on the service queue.
void checkOneTimer(const KZSERVICE::PreLayoutManager& manager) {
  const int armed = (manager.autoPollingRunner().allTimerArmed() ? 1 : 0) +
                    (manager.autoPollingRunner().listTimerArmed() ? 1 : 0) +
                    (manager.manualPollingRunner().timerArmed() ? 1 : 0);
  if (armed > 1) __builtin_trap();
}

// Called inside a service task and reads its bytes there, which works because the fuzzing thread
// is waiting in onService meanwhile. The session and value are read before the switch, so they are
// used up even by kinds that ignore them.
void otherEvent(FuzzBytes& in, KZSERVICE::PreLayoutManager& manager) {
  const uint64_t kind = in.take(1) % 8;
  const int32_t sid = static_cast<int32_t>(in.take(1) % 3);
  const uint64_t value = in.take(4);
  switch (kind) {
    case 0:
      manager.onRecvBandwidthChanged(static_cast<uint32_t>(value));
      break;
    case 1: {
      KZSERVICE::VideoRecvParamEx param;
      param.firstStreamId = static_cast<int>(value);
      manager.updateDecoderParam(sid, param);
      break;
    }
    case 2:
      // The id and the participant come from the same value: 43 gives s3 and participant 2.
      // Releases draw on the same eight ids, so they often hit a requested sink.
      manager.onVideoSinkRequested(sid, "s" + std::to_string(value % 8), static_cast<uint32_t>(value % 41),
                                   static_cast<uint32_t>(in.take(2)), static_cast<uint32_t>(in.take(2)),
                                   static_cast<uint32_t>(in.take(2)), static_cast<uint32_t>(in.take(2)));
      break;
    case 3:
      manager.onVideoSinkReleased(sid, "s" + std::to_string(value % 8));
      break;
    case 4:
      manager.onCallModeChanged(static_cast<int32_t>(value % 10));
      break;
    case 5:
      manager.reloadSettings();
      break;
    case 6:
      manager.reset(sid);
      break;
    default: {
      // The answers are dropped; what is tested is that the lookups cope with whatever state the
      // earlier records left, including URIs and ids that match nobody.
      manager.getContentSenderPid();
      manager.getPidByCallUri("sip:" + std::to_string(value % 40));
      manager.getCallUriByPid(static_cast<int32_t>(value % 41));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzWorld world;
  // Runs once, on the first input and before any manager exists. No later code here changes these
  // settings, so they hold for all inputs.
  static const bool configured = [] {
    KZSERVICE::SDKSettings& s = KZSERVICE::SDKSettingsManager::getInstance().settings();
    s.set(KZSERVICE::SettingsKey::enablePreLayout, true);
    s.set(KZSERVICE::SettingsKey::streamContentEnabled, true);
    KZSERVICE::KZServiceSettings::setUIResources({41, 42, 43, 44});
    return true;
  }();
  (void)configured;
  FuzzBytes in(data, size);
  QuietPreLayoutConference conference;
  std::unique_ptr<KZSERVICE::PreLayoutManager> manager;
  world.onService([&] {
    manager = std::make_unique<KZSERVICE::PreLayoutManager>(0, &world.queue, &conference);
    KZSERVICE::SessionMuteState content;
    content.sid = 1;
    content.sType = 1;
    manager->onAVSessionCreated(KZSERVICE::SessionMuteState());
    manager->onAVSessionCreated(content);
  });
  while (!in.empty()) {
    const uint64_t op = in.take(1) % 7;
    switch (op) {
      case 0: {
        KZSERVICE::RosterManager::EndpointMaps maps;
        KZSERVICE::RosterManager::EndpointStates states;
        // Bits 0 to 2 choose which sessions appear: 5 reports sessions 0 and 2 and leaves session
        // 1 out of both maps. With none of them set, the manager receives empty maps.
        const uint64_t sessions = in.take(1);
        for (int32_t sid = 0; sid < 3; ++sid) {
          if (((sessions >> sid) & 1) == 0) continue;
          maps[sid] = takeRoster(in);
          // Replaces the index of each participant with 0 to 199, so indexes can collide, leave
          // gaps or be out of order. The total that follows is likewise independent of the number
          // of participants.
          for (auto& [pid, p] : maps[sid]) p.index = static_cast<uint32_t>(in.take(1) % 200);
          states[sid].total = static_cast<int32_t>(in.take(2) % 600);
        }
        world.onService([&] { manager->onParticipantsChanged(maps, states, 1); });
        break;
      }
      case 1: {
        const KZSERVICE::UILayoutReq req = takeRequest(in);
        world.onService([&] { manager->requestLayout(req); });
        break;
      }
      case 2:
        world.advance(in.take(2) % 4000);
        break;
      case 3: {
        const int32_t sid = static_cast<int32_t>(in.take(1) % 4);
        const uint32_t pid = static_cast<uint32_t>(in.take(1));
        world.onService([&] { manager->onActiveSpeakerChanged(sid, pid); });
        break;
      }
      case 4: {
        // The fields overlap in one byte: 21 gives session 0, type 2 and, through bit 4,
        // destruction, which ignores the type. Sessions can be destroyed twice or created again
        // with another type.
        const uint64_t v = in.take(1);
        KZSERVICE::SessionMuteState session;
        session.sid = static_cast<int32_t>(v % 3);
        session.sType = static_cast<int32_t>((v >> 2) % 3);
        world.onService([&] {
          if ((v >> 4) & 1) {
            manager->onAVSessionDestoried(session.sid);
          } else {
            manager->onAVSessionCreated(session);
          }
        });
        break;
      }
      case 5: {
        KZSERVICE::ConfMgmtInfo info;
        const uint64_t v = in.take(1);
        info.isChairmanMode = v & 1;
        // Uses the same forty URIs as the layout requests, so the chairman is often someone a
        // request names; 83 turns chairman mode on with sip:1.
        info.chairmanUri = "sip:" + std::to_string((v >> 1) % 40);
        world.onService([&] { manager->onConfInfoChanged(info); });
        break;
      }
      default:
        world.onService([&] { otherEvent(in, *manager); });
        break;
    }
    // Runs after each record, clock advances included, so a second armed timer is caught at the
    // record that caused it.
    world.onService([&] { checkOneTimer(*manager); });
  }
  // The conference is still alive and the clock moves on afterwards, so a timer left behind and
  // due within that span fires during this input and not in a later one.
  world.onService([&] { manager.reset(); });
  // Whatever was armed is gone with the manager.
  world.advance(4000);
  return 0;
}
