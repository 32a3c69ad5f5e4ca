// Arbitrary bytes as a settings text through the provider's whole settings
// task, with an active call whose main media session takes the bandwidth
// limits. After each text: the signalling configuration was sent once, as a
// JSON object whose offer additions are empty or a JSON object keeping the
// forced site; no capped frame rate or resolution width is above its cap;
// the call's bandwidth limits never arrive negative or above the configured
// limit. Each input starts from the settings the provider was made with and
// a new call, and leaves no SOCKS thread running.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "service/src/common/KZServiceProviderSettingsText.h"
#include "service/src/conference/Conference.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/ProviderTestSupport.h"

namespace {

constexpr int32_t kAsfCall = 3;

void asfCheck(bool ok) {
  if (!ok) std::abort();
}

// One provider for the whole run: it starts and joins threads of its own,
// which would cost more than the task under test for every input. The
// manual clock, installed before any queue starts, keeps the components'
// timers from firing between and during inputs.
struct AsfWorld {
  AsfWorld() {
    clock = std::make_unique<KZPLAT::ManualClock>();
    provider = KZSERVICE::providertest::makeQuietProvider(&listener, &components);
    KZPLAT::setLogLevel(0);
    KZPLAT::Logger::getInstance().setDiscard(true);
  }
  void onService(std::function<void()> f) { KZSERVICE::providertest::runOnServiceThread(*provider, std::move(f)); }

  std::unique_ptr<KZPLAT::ManualClock> clock;
  KZSERVICE::providertest::CallLog log;
  KZSERVICE::providertest::RecordingComponents components{&log};
  KZSERVICE::providertest::RecordingListener listener{&log};
  std::unique_ptr<KZSERVICE::KZServiceProvider> provider;
};

// The store as the provider left it at construction: the creation defaults
// and the provider's own.
void asfResetSettings() {
  KZSERVICE::KZServiceConfig config;
  config.sysType = 10;  // as the quiet provider
  KZSERVICE::SDKSettingsManager::getInstance().resetDefaults();
  KZSERVICE::SDKSettingsManager::getInstance().applyProviderDefaults(config);
}

std::string asfText(const KZSERVICE::SDKSettings& settings, const char* key) {
  return settings.hasKey(key) ? settings.getString(key) : std::string();
}

void asfCheckFrameRateCap(const KZSERVICE::SDKSettings& settings, const char* capKey, const char* cappedKey) {
  const std::string cap = asfText(settings, capKey);
  if (cap.empty() || cap == "0") return;
  const float capValue = std::strtof(cap.c_str(), nullptr);
  const float capped = std::strtof(asfText(settings, cappedKey).c_str(), nullptr);
  if (!std::isfinite(capValue) || !std::isfinite(capped)) return;
  asfCheck(capped - capValue <= 0.1f);
}

int64_t asfWidth(const std::string& resolution) {
  return KZSERVICE::providersettings::leadingInteger(resolution.substr(0, resolution.find('_')));
}

void asfCheckResolutionCap(const KZSERVICE::SDKSettings& settings, const char* capKey, const char* cappedKey) {
  const std::string cap = asfText(settings, capKey);
  if (cap.empty()) return;
  const std::string capped = asfText(settings, cappedKey);
  asfCheck(!capped.empty());
  asfCheck(asfWidth(capped) <= asfWidth(cap));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AsfWorld* world = new AsfWorld();  // lives for the process
  asfResetSettings();
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  KZSERVICE::providertest::RecordingConferenceManager* manager = world->components.conferenceManager_;
  KZSERVICE::Conference* call = nullptr;
  uint32_t userTxBefore = 0;
  uint32_t userRxBefore = 0;
  world->onService([&] {
    manager->configureTexts.clear();
    call = KZSERVICE::providertest::addCallWithMainSession(manager, kAsfCall);
    userTxBefore = call->dbaConfig().userTx;
    userRxBefore = call->dbaConfig().userRx;
  });

  const std::string json(reinterpret_cast<const char*>(data), size);
  world->provider->applySettings(json);

  std::vector<std::string> configured;
  uint32_t userTx = 0;
  uint32_t userRx = 0;
  world->onService([&] {
    configured = manager->configureTexts;
    userTx = call->dbaConfig().userTx;
    userRx = call->dbaConfig().userRx;
    manager->deleteConference(kAsfCall, "STATE:200");
  });

  asfCheck(configured.size() == 1);
  asfCheck(KZPLAT::isJsonObjectText(configured[0]));
  const KZPLAT::GenericMap sent = KZPLAT::jsonToGenericMap(configured[0]);
  asfCheck(sent.getType("sdpAppend") == KZPLAT::GenericMap::kTypeString);
  const std::string sdpAppend = sent.getString("sdpAppend");
  const KZPLAT::GenericMap input = KZPLAT::jsonToGenericMap(json);
  const std::string forceSite =
      input.getType("forceSite") == KZPLAT::GenericMap::kTypeString ? input.getString("forceSite") : std::string();
  if (!sdpAppend.empty()) {
    asfCheck(KZPLAT::isJsonObjectText(sdpAppend));
    if (!forceSite.empty()) {
      const KZPLAT::GenericMap additions = KZPLAT::jsonToGenericMap(sdpAppend);
      asfCheck(additions.getType("forceSite") == KZPLAT::GenericMap::kTypeString &&
               additions.getString("forceSite") == forceSite);
    }
  } else {
    asfCheck(forceSite.empty());
  }

  asfCheckFrameRateCap(settings, "maxFrameRateTx", "pvtxFrameRate");
  asfCheckFrameRateCap(settings, "maxFrameRateRx", "pvrxFrameRate");
  asfCheckFrameRateCap(settings, "maxFrameRateCVTx", "cvtxFrameRate");
  asfCheckFrameRateCap(settings, "maxFrameRateCVTx", "cvrxFrameRate");
  asfCheckResolutionCap(settings, "maxResolutionTx", "pvtxResolution");
  asfCheckResolutionCap(settings, "maxResolutionRx", "pvrxResolution");
  asfCheckResolutionCap(settings, "maxResolutionCVTx", "cvtxResolution");
  asfCheckResolutionCap(settings, "maxResolutionCVRx", "cvrxResolution");

  // Unchanged limits are the call's own defaults; new ones come from the store.
  constexpr uint32_t kSignedMax = std::numeric_limits<int32_t>::max();
  if (userTx != userTxBefore) {
    asfCheck(userTx <= kSignedMax && userTx <= settings.get<unsigned int>("KEY_DBA_UP_LINK_LIMIT"));
  }
  if (userRx != userRxBefore) {
    asfCheck(userRx <= kSignedMax && userRx <= settings.get<unsigned int>("KEY_DBA_DOWN_LINK_LIMIT"));
  }

  KZPLAT::RTCSocket::RTCSocketFactory::getInstance().setSocksProxy(false, std::string(), 0, std::string(),
                                                                   std::string());
  // Keys the text added, and what the listener heard, would otherwise
  // outlive the input.
  asfResetSettings();
  world->log.clear();
  return 0;
}
