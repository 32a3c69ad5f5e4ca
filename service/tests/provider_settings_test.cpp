/*
 * Feeds settings texts to a running service provider and checks where their values end up: in the
 * process-wide settings store, in the active call's bandwidth limits, in the engine configuration,
 * in the event report identity and in the text sent to the conference manager. Store values are
 * read directly from the test thread, while the state of calls and components is read through a
 * job on the service thread. The rows of a table mostly run against one provider, so a row may
 * build on what an earlier row stored.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/EventReport.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/common/KZServiceProviderSettingsText.h"
#include "service/src/conference/Conference.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using providertest::CallLog;

class ProviderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = providertest::makeQuietProvider(&listener, &components);
  }
  void TearDown() override {
    // The provider was handed pointers to the listener and the components, so it goes first, while
    // they still exist; the shared process state is reset after that.
    provider.reset();
    providertest::resetProviderProcessState();
  }
  // The store is a singleton, so tests can prepare values before a call and read the result back
  // without asking the provider.
  SDKSettings& settings() { return SDKSettingsManager::getInstance().settings(); }
  // The settings texts the conference manager was sent, in order.
  std::vector<std::string> configured() {
    // The copy is made by a job on the service's work queue, which gets its turn after the
    // configuration jobs posted before it. Waiting for the job is also what allows it to write
    // into a local vector.
    std::vector<std::string> texts;
    provider->getMessageProcessor()->getWorkQueue()->postAndWait("&provsettingstest::read", false, this,
                                                                  &ProviderSettingsTest::copyConfigured, &texts);
    return texts;
  }
  void copyConfigured(std::vector<std::string>* texts) { *texts = components.conferenceManager_->configureTexts; }
  void onService(std::function<void()> fn) { providertest::runOnServiceThread(*provider, std::move(fn)); }
  // The call is created on the service thread and handed out as a plain pointer. The test thread
  // merely compares it with null; reads through it belong inside onService.
  Conference* activeCallWithMainSession(int32_t callIndex) {
    Conference* conference = nullptr;
    onService([&] { conference = providertest::addCallWithMainSession(components.conferenceManager_, callIndex); });
    return conference;
  }

  // Declared first because the components and the listener below take its address when they are
  // built, and members are destroyed in reverse order.
  CallLog log;
  providertest::RecordingComponents components{&log};
  providertest::RecordingListener listener{&log};
  std::unique_ptr<KZServiceProvider> provider;
  KZPLAT::LogCapture logs;
};

TEST_F(ProviderSettingsTest, CapsLimitFrameRatesAndResolutionWidths) {
  // The frame rate rows show a small tolerance: under a cap of 15.0 the rate 15.05 stays, while
  // 15.2 is cut to 15.0. A rate of "0" counts as not set and takes the cap, and a cap of "0"
  // limits nothing. The key maxFrameRateCVTx caps cvrxFrameRate as well as cvtxFrameRate.
  const struct {
    const char* capKey;
    const char* cap;
    // Resolutions are compared by the width in front of the underscore: 1280_1080 stays under a
    // cap of 1280_720 although it is taller. An empty resolution takes the cap, and leading blanks
    // and a plus sign do not hide the width 1280 in " +1280_720".
    const char* cappedKey;
    const char* before;  // "" leaves the capped key empty
    const char* after;
  } cases[] = {
      {"maxFrameRateTx", "15.0", "pvtxFrameRate", "15.05", "15.05"},
      {"maxFrameRateTx", "15.0", "pvtxFrameRate", "15.2", "15.0"},
      {"maxFrameRateTx", "15.0", "pvtxFrameRate", "0", "15.0"},
      {"maxFrameRateTx", "0", "pvtxFrameRate", "30.0", "30.0"},
      {"maxFrameRateCVTx", "10.0", "cvtxFrameRate", "30.0", "10.0"},
      {"maxFrameRateCVTx", "10.0", "cvrxFrameRate", "30.0", "10.0"},
      {"maxResolutionTx", "1280_720", "pvtxResolution", "1920_1080", "1280_720"},
      {"maxResolutionTx", "1280_720", "pvtxResolution", "1280_1080", "1280_1080"},
      {"maxResolutionTx", "1280_720", "pvtxResolution", "", "1280_720"},
      {"maxResolutionCVRx", "640_360", "cvrxResolution", " +1280_720", "640_360"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capKey) + " " + c.cap + " over " + c.cappedKey + " " + c.before);
    // Without the reset, the cap or the capped value of one row would still be stored when the
    // next row runs.
    SDKSettingsManager::getInstance().resetDefaults();
    settings().set(c.capKey, c.cap);
    settings().set(c.cappedKey, c.before);
    // The text itself carries no setting, so a changed value can only come from the caps being
    // applied to what is already stored.
    provider->applySettings("{}");
    EXPECT_EQ(settings().getString(c.cappedKey), c.after);
  }
  // Without any nested text the task still ends with the configuration, its sdpAppend empty.
  const std::vector<std::string> sent = configured();
  // Ten rows with one applySettings each must have sent exactly ten texts, also when a row changed
  // nothing.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent.back(), R"({"sdpAppend":""})");
}

TEST_F(ProviderSettingsTest, NestedConfigIsUnescapedAndKeepsMaxRecvVideo) {
  // The nested text is escaped twice. Parsing the outer JSON turns each \\\" into \", and
  // unescapeQuotes then turns \" into a plain quote, which leaves
  // {"maxRecvVideo":0,"pvtxFrameRate":"12.0"}. The nested 0 must not replace the outer 3, whereas
  // the nested frame rate is stored.
  provider->applySettings(R"({"maxRecvVideo":3,"mediaConfig":"{\\\"maxRecvVideo\\\":0,\\\"pvtxFrameRate\\\":\\\"12.0\\\"}"})");
  EXPECT_EQ(settings().get<int>("maxRecvVideo"), 3);
  EXPECT_EQ(settings().getString("pvtxFrameRate"), "12.0");
  // The logged text is the unescaped one, with bare quotes.
  EXPECT_TRUE(logs.contains("SProvider: applySetting mediaconfig {\"maxRecvVideo\":0"));
  // A nested value other than 0 does win over the outer one: 5 replaces 3.
  provider->applySettings(R"({"maxRecvVideo":3,"mediaConfig":"{\\\"maxRecvVideo\\\":5}"})");
  EXPECT_EQ(settings().get<int>("maxRecvVideo"), 5);

  // A backslash directly before a quote is dropped, but two backslashes are copied as a pair
  // first. So \\\" becomes \\" because the pair stays and the remaining \" loses its backslash. A
  // lone backslash at the end has nothing to escape and is kept.
  const struct {
    const char* in;
    const char* out;
  } unescape[] = {
      {R"({\"a\":1})", R"({"a":1})"},
      {R"(x\\"y)", R"(x\\"y)"},  // an escaped backslash keeps the quote after it
      {R"(\\\")", R"(\\")"},
      {"plain", "plain"},
      {"end\\", "end\\"},
  };
  for (const auto& c : unescape) EXPECT_EQ(providersettings::unescapeQuotes(c.in), c.out) << c.in;
}

TEST_F(ProviderSettingsTest, BandwidthLimitsCeilingInSixtyFourBits) {
  // The result is the smaller of ceiling times 1024 and the limit, held to INT32_MAX. For 100 the
  // product is 102400, which is below 200000 but above 50000. For 2097151 it is 2147482624, the
  // largest multiple of 1024 that still fits the signed range.
  const struct {
    uint32_t ceiling;
    uint32_t limit;
    int32_t expected;
  } cases[] = {
      {100, 200000, 102400},
      {100, 50000, 50000},
      {2097151, 0xFFFFFFFFu, 2147482624},
      {4194303, 0xFFFFFFFFu, INT32_MAX},    // larger than the adaptation's signed range
      {4194304, 0xFFFFFFFFu, INT32_MAX},    // would wrap to 0 in 32 bits
      {4194305, 3000000, 3000000},          // would wrap to 1024
      {0xFFFFFFFFu, 0x80000000u, INT32_MAX},  // would arrive negative
      {0xFFFFFFFFu, 7, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(providersettings::dbaLimit(c.ceiling, c.limit), c.expected) << c.ceiling;
  // Reading skips leading blanks, accepts a sign and stops at the first character that is not a
  // digit. Without a digit at the start the result is 0.
  EXPECT_EQ(providersettings::leadingInteger("  -12_4"), -12);
  EXPECT_EQ(providersettings::leadingInteger("x12"), 0);
  // A number that is far too long stops at 2147483648, one above INT32_MAX, so the result does not
  // fit an int32_t.
  EXPECT_EQ(providersettings::leadingInteger("99999999999999999999"), 2147483648);
}

TEST_F(ProviderSettingsTest, BandwidthLimitsReachTheActiveCallClamped) {
  Conference* call = activeCallWithMainSession(3);
  ASSERT_NE(call, nullptr);
  // Unsigned, to match the call's limits it is compared with.
  constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
  // The rows depend on their order, since a limit that a text does not name keeps its last value.
  // The second row still expects the 50000 set by the first. The last row names a ceiling alone: 1
  // * 1024 = 1024, held against the uplink limit stored by the second row.
  const struct {
    const char* json;
    uint32_t up;
    uint32_t down;
  } cases[] = {
      {R"({"upLinkCeilingRate":100,"KEY_DBA_UP_LINK_LIMIT":200000,"downLinkCeilingRate":100,"KEY_DBA_DOWN_LINK_LIMIT":50000})",
       102400, 50000},
      // The ceiling at which 32-bit arithmetic wraps to 0, under the widest limit.
      {R"({"upLinkCeilingRate":4194304,"KEY_DBA_UP_LINK_LIMIT":4294967295})", kMax, 50000},
      {R"({"downLinkCeilingRate":4194305,"KEY_DBA_DOWN_LINK_LIMIT":3000000})", kMax, 3000000},
      // The server's nested configuration can carry the ceilings too.
      {R"({"RemoteSDKConfig":"{\"upLinkCeilingRate\":1}"})", 1024, 3000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    provider->applySettings(c.json);
    onService([&] {
      EXPECT_EQ(call->dbaConfig().userTx, c.up);
      EXPECT_EQ(call->dbaConfig().userRx, c.down);
    });
  }
  // A text that names no limit leaves the call's limits alone.
  settings().set("upLinkCeilingRate", 2);
  provider->applySettings(R"({"displayName":"x"})");
  onService([&] { EXPECT_EQ(call->dbaConfig().userTx, 1024u); });
}

TEST_F(ProviderSettingsTest, DualStreamSupportSwitchesTheGateAndTheStoredSetting) {
  for (bool support : {false, true}) {
    SCOPED_TRACE(support);
    // Needed for the second round, which must not find the refusal logged by the first.
    logs.clear();
    provider->setDualStreamSupport(support);
    EXPECT_EQ(settings().get<bool>("streamContentEnabled"), support);
    EXPECT_TRUE(logs.contains("ConfMgr: reload layout settings"));
    // A stop for a call that sends nothing: refused by configuration only when switched off.
    onService([&] {
      provider->getDualStreamClientManager()->dualStreamStop(5, static_cast<DualStreamMode>(1), DualStreamType{});
    });
    EXPECT_EQ(logs.contains("dual stream is not supported by configuration"), !support);
  }
}

TEST_F(ProviderSettingsTest, LayoutConfigReplacesTheEngineResourceList) {
  // The ids must arrive in the given order and with the repeated 7, so the list is neither sorted
  // nor made unique. The last row relies on the one before it, which stored "Multi720P".
  const struct {
    int32_t mode;
    std::vector<int64_t> ids;
    const char* storedMode;
  } cases[] = {
      {5, {7, 3, 7}, "1+N"},
      {2, {}, "Multi720P"},  // an empty list empties the engine's
      {42, {9}, "Multi720P"},  // a mode without a name keeps the stored one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<UILaoyoutResource> resources;
    for (int64_t id : c.ids) resources.push_back(UILaoyoutResource{id});
    logs.clear();
    provider->setLayoutConfig(static_cast<LayoutMode>(c.mode), resources);
    EXPECT_EQ(settings().getString("layoutMode"), c.storedMode);
    EXPECT_EQ(KZME::EngineConfig::getInstance().getUIResourceList(), c.ids);
    EXPECT_TRUE(logs.contains("SProvider: set layout config, uiResources.size: " + std::to_string(c.ids.size())));
    EXPECT_TRUE(logs.contains("ConfMgr: reload layout settings"));
  }
}

TEST_F(ProviderSettingsTest, EventReportIdentityFollowsTheUri) {
  // The device type is the part of the uri after the "@", or the whole uri if there is none. An
  // empty deviceId falls back to the userId, hence "u-1" in the second row.
  const struct {
    const char* json;
    const char* deviceType;
    const char* deviceId;
  } cases[] = {
      {R"({"uri":"alice@SOFT","userId":"u-1","deviceId":"d-1","displayName":"Al"})", "SOFT", "d-1"},
      {R"({"uri":"alice","userId":"u-1","deviceId":"","displayName":"Al"})", "alice", "u-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    provider->applySettings(c.json);
    const KZPLAT::EventReportManagerParam param = KZPLAT::EventReportManager::getInstance().getParam();
    EXPECT_EQ(param.deviceType, c.deviceType);
    EXPECT_EQ(param.deviceId, c.deviceId);
    EXPECT_EQ(param.displayName, "Al");
  }
}

TEST_F(ProviderSettingsTest, SdpAppendIsJsonReadBackByPython) {
  // The site is taken from the applied text and not from earlier rows: the third row no longer has
  // it. For enableNewRtp, "true" and "1" switch the member on, while "yes" and "0" leave it out.
  // With neither member the string stays empty instead of becoming "{}".
  const struct {
    const char* json;
    const char* enableNewRtp;
    const char* expected;  // Python's view of the members, in order
  } cases[] = {
      {R"({"forceSite":"site \"A\"\\1"})", "true", R"([('forceSite', 'site "A"\\1'), ('useNewRtp', 'true')])"},
      {R"({"forceSite":"s"})", "yes", "[('forceSite', 's')]"},
      {"{}", "1", "[('useNewRtp', 'true')]"},
      {"{}", "0", "empty"},
  };
  KZPLAT::test::TempDir dir("provsettings");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    settings().set("enableNewRtp", c.enableNewRtp);
    provider->applySettings(c.json);
    const std::string path = dir.file("configure.json");
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before Python opens it.
    std::ofstream(path) << configured().back();
    // The value of sdpAppend is itself JSON text inside a JSON string, so the script parses twice.
    // Listing the items keeps their order, and a quote or backslash that was escaped wrongly would
    // make a parse fail or change the printed value.
    const std::string seen = KZPLAT::test::commandOutput(
        "python3 -c 'import json,sys; s=json.load(open(sys.argv[1]))[\"sdpAppend\"]; "
        "print(list(json.loads(s).items()) if s else \"empty\", end=\"\")' " + path);
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace KZSERVICE
