// An MCU broadcast roster text, as the message chain hands it over, into a
// conference's broadcast handler. The first byte picks the message type and
// whether the local endpoint's URI is set; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/Conference.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

constexpr int32_t broadcastFuzzCall = 3;

struct BroadcastFuzzQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// One clock, one service queue and one conference for the whole run.
struct BroadcastFuzzWorld {
  BroadcastFuzzWorld() {
    KZPLAT::setLogLevel(0);
    // The process's tables and codec resources the call's layout fronts read.
    KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
    settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, 2);
    KZSERVICE::KZServiceSettings::setLayoutMode(settings, KZSERVICE::SettingsKey::layoutMode, 5);
    KZSERVICE::BandwidthTableSet::createInstance();
    KZSERVICE::CodecResourceManager::initInstance(nullptr)->reloadSettings(true);
    onService([this] {
      conference = std::make_unique<KZSERVICE::Conference>(broadcastFuzzCall, &processor, nullptr, nullptr);
    });
  }
  KZPLAT::ManualClock clock;
  KZSERVICE::KZMessageProcessor processor;
  std::unique_ptr<KZSERVICE::Conference> conference;

  void onService(std::function<void()> f) {
    BroadcastFuzzQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &BroadcastFuzzQueueCall::run, &f);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BroadcastFuzzWorld* world = new BroadcastFuzzWorld();  // lives for the process
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  KZSERVICE::CallInfo info;
  info.localUri = (mode & 2) ? "me@vesk" : "";
  world->onService([&] { world->conference->setCallInfo(info); });
  KZSERVICE::BroadcastRecvParam param;
  param.confId = broadcastFuzzCall;
  param.sessionId = 0;
  param.type = (mode & 1) ? 1 : 0;
  param.msg.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  world->processor.postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgBroadcastRecv, param), nullptr);
  return 0;
}
