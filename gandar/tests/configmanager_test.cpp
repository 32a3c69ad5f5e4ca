// Server configuration and forced settings: what each key does to the
// stored values, the user info and the process-wide settings, and what
// malformed text leaves alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/UserInfo.h"
#include "kzplat/src/LogCapture.h"

namespace configmanagertest {

using Gandar::ConfigManager;
using Gandar::UserInfo;

// The stored configuration is split: some getters are static and process-wide, others belong to
// the ConfigManager object. Fresh `config` and `user` members cover the second kind, while the
// reset on both sides of a test covers the first, so no test depends on what ran before it.
class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigManager::resetProcessValuesForTest(); }
  void TearDown() override { ConfigManager::resetProcessValuesForTest(); }

  ConfigManager config;
  UserInfo user;
};

// Baseline for the tests that check what survives bad input. Service numbers travel as one
// comma-separated string, and the cloud address carries an IPv4 tail that must not end up in the
// stored prefix.
const char* const kFullConfig =
    R"({"uri":"alice@vesk","number":"1001","displayName":"Alice","callMode":"AUDIO_ONLY","siteCode":"site-1",)"
    R"("sdpAppend":"a=x","feccOri":3,"supportMultipleCall":true,"serviceNumber":"110,120",)"
    R"("cloudIPAddress":"64:ff9b::1.2.3.4"})";

TEST_F(ConfigManagerTest, EveryKeyReachesItsValue) {
  // The address is set without a UserInfo, so it can reach `user` only through the later calls
  // that are handed one. Setting it after them would leave the user's address empty.
  config.setLocalIpAddr("10.0.0.5");
  config.setConfigId(0, "6.1", &user);
  config.setConfigContent(kFullConfig, &user);

  EXPECT_EQ(user.getUri(), "alice@vesk");
  EXPECT_EQ(user.getNumber(), "1001");
  EXPECT_EQ(user.getDisplayName(), "Alice");
  EXPECT_EQ(user.getCallMode(), 1);
  EXPECT_EQ(user.getSiteCode(), "site-1");
  EXPECT_EQ(user.getLocalIpAddr(), "10.0.0.5");
  EXPECT_EQ(user.getSigVersion(), "2.1");
  EXPECT_EQ(user.getEngineVersion(), "6.1");
  EXPECT_EQ(ConfigManager::getSdpAppend(), "a=x");
  EXPECT_EQ(ConfigManager::getOrientation(), 3);
  EXPECT_TRUE(ConfigManager::isSupportMultipleCall());
  EXPECT_EQ(ConfigManager::getServiceNumbers(), (std::vector<std::string>{"110", "120"}));
  EXPECT_EQ(config.getCloudIPv6Prefix(), "64:ff9b::");
}

TEST_F(ConfigManagerTest, ValuesOfAnotherJsonTypeAreIgnored) {
  config.setConfigContent(kFullConfig, &user);
  // Nothing is converted between JSON types, not even text that looks right: the string "4" leaves
  // orientation at 3, and the string "false" leaves multiple calls enabled. One badly typed value
  // must not clear what an earlier configuration stored.
  config.setConfigContent(
      R"({"uri":5,"number":true,"displayName":[1],"callMode":1,"siteCode":7,"sdpAppend":{},"feccOri":"4",)"
      R"("supportMultipleCall":"false","serviceNumber":12,"cloudIPAddress":2001})",
      &user);
  EXPECT_EQ(user.getUri(), "alice@vesk");
  EXPECT_EQ(user.getNumber(), "1001");
  EXPECT_EQ(user.getDisplayName(), "Alice");
  EXPECT_EQ(user.getCallMode(), 1);
  EXPECT_EQ(user.getSiteCode(), "site-1");
  EXPECT_EQ(ConfigManager::getSdpAppend(), "a=x");
  EXPECT_EQ(ConfigManager::getOrientation(), 3);
  EXPECT_TRUE(ConfigManager::isSupportMultipleCall());
  EXPECT_EQ(ConfigManager::getServiceNumbers(), (std::vector<std::string>{"110", "120"}));
  EXPECT_EQ(config.getCloudIPv6Prefix(), "64:ff9b::");
}

TEST_F(ConfigManagerTest, TextThatIsNoObjectChangesNothing) {
  config.setConfigContent(kFullConfig, &user);
  // The samples cover a truncated object, valid JSON of other kinds, and an object wrapped in an
  // array. The truncated one matters because its uri is complete, yet bob@vesk must not be taken
  // from a text that fails as a whole.
  for (const char* text : {"", "{\"uri\":\"bob@vesk\"", "not json", "[{\"uri\":\"bob@vesk\"}]", "\"uri\"", "42",
                           "null"}) {
    SCOPED_TRACE(text);
    KZPLAT::LogCapture log;
    config.setConfigContent(text, &user);
    EXPECT_EQ(user.getUri(), "alice@vesk");
    EXPECT_EQ(config.getUri(), "alice@vesk");
    EXPECT_EQ(ConfigManager::getSdpAppend(), "a=x");
    // Empty text is reported with its own message, before any talk of JSON objects.
    EXPECT_TRUE(log.contains(*text == '\0' ? "configuration data is empty!" : "is not a JSON object!"));
  }
}

TEST_F(ConfigManagerTest, ServiceNumbersSplitAtEveryCommaAndReplace) {
  struct Case {
    const char* text;
    std::vector<std::string> numbers;
  };
  // Empty pieces are kept, so n commas give n + 1 entries: "a,b," gives three and "" gives one
  // empty entry. The same `config` serves the whole table, which also shows that a new list
  // replaces the previous one instead of growing it.
  const Case cases[] = {
      {"1001,1002", {"1001", "1002"}},
      {"a,b,", {"a", "b", ""}},
      {"", {""}},
      {",", {"", ""}},
      {"9", {"9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config.setConfigContent(std::string(R"({"serviceNumber":")") + c.text + "\"}", &user);
    EXPECT_EQ(ConfigManager::getServiceNumbers(), c.numbers);
  }
}

TEST_F(ConfigManagerTest, CallModeTextsIgnoreCase) {
  struct Case {
    const char* text;
    int32_t mode;
  };
  // Note that "audio" is not short for AUDIO_ONLY: it maps to 0, the same mode as "audio_video".
  for (const Case& c : {Case{"AUDIO_ONLY", 1}, Case{"audio", 0}, Case{"Observer", 2}, Case{"observed", 3},
                        Case{"TEL", 4}, Case{"audio_video", 0}}) {
    SCOPED_TRACE(c.text);
    config.setConfigContent(std::string(R"({"callMode":")") + c.text + "\"}", &user);
    EXPECT_EQ(config.getCallMode(), c.mode);
    EXPECT_EQ(user.getCallMode(), c.mode);
  }
}

TEST_F(ConfigManagerTest, CloudPrefixAndSynthesizedAddresses) {
  struct Case {
    const char* address;
    const char* prefix;  // after the key
  };
  // Row order matters, because the prefix carries over between rows. An IPv4 address or an empty
  // one yields no prefix and leaves the stored one, so row two still expects the result of row
  // one, and row four that of row three.
  for (const Case& c : {Case{"2001:db8::", "2001:db8::"}, Case{"10.0.0.1", "2001:db8::"},
                        Case{"64:ff9b::1.2.3.4", "64:ff9b::"}, Case{"", "64:ff9b::"}}) {
    SCOPED_TRACE(c.address);
    config.setConfigContent(std::string(R"({"cloudIPAddress":")") + c.address + "\"}", &user);
    EXPECT_EQ(config.getCloudIPv6Prefix(), c.prefix);
  }

  // The prefix applies to IPv4 peers only while we are on IPv6.
  config.setLocalIpAddr("10.9.9.9");
  EXPECT_EQ(config.synthesizeIpv6Address("10.1.2.3"), "10.1.2.3");
  config.setLocalIpAddr("2001:db8::5");
  // Synthesis puts the stored prefix in front of the dotted address. Peers that are already IPv6,
  // and host names, come back unchanged.
  EXPECT_EQ(config.synthesizeIpv6Address("10.1.2.3"), "64:ff9b::10.1.2.3");
  EXPECT_EQ(config.synthesizeIpv6Address("2001:db8::7"), "2001:db8::7");
  EXPECT_EQ(config.synthesizeIpv6Address("media.example"), "media.example");
  // The prefix is kept per object: a new manager on IPv6 has none, so it returns the IPv4 address
  // as it was.
  ConfigManager fresh;
  fresh.setLocalIpAddr("2001:db8::5");
  EXPECT_EQ(fresh.synthesizeIpv6Address("10.1.2.3"), "10.1.2.3");

  // Forced settings read the same key, and nothing else.
  KZPLAT::LogCapture log;
  // The uri in this text is a decoy; the last check of the test finds it still empty.
  config.forceUpdateSettings(R"({"cloudIPAddress":"fd00:1::9","uri":"bob@vesk"})");
  EXPECT_EQ(config.getCloudIPv6Prefix(), "fd00:1::");
  EXPECT_TRUE(log.contains("forceUpdateSettings update cloudIPv6Prefix: from 64:ff9b:: to fd00:1::"));
  config.forceUpdateSettings(R"({"cloudIPAddress":"10.0.0.1"})");
  config.forceUpdateSettings("not json");
  EXPECT_EQ(config.getCloudIPv6Prefix(), "fd00:1::");
  EXPECT_EQ(config.getUri(), "");
}

TEST_F(ConfigManagerTest, PendingTextLatestWinsAppliedOnceCleared) {
  config.setPendingConfig(R"({"uri":"first@vesk"})");
  config.setPendingConfig(R"({"uri":"latest@vesk"})");
  EXPECT_EQ(user.getUri(), "");
  KZPLAT::LogCapture log;
  // Parking a text touches nothing until this call, which applies the latest one and empties the
  // slot. The second check below therefore finds nothing, and the entry line is logged once.
  config.checkPendingConfig(&user);
  EXPECT_EQ(user.getUri(), "latest@vesk");
  EXPECT_EQ(config.getPendingConfig(), "");
  config.checkPendingConfig(&user);
  EXPECT_EQ(log.count("Enter, Gandar::ConfigManager::setConfigContent"), 1u);
}

TEST_F(ConfigManagerTest, ConfigIdsAndFeatureFlag) {
  EXPECT_EQ(ConfigManager::getEngineVersion(), "2");
  EXPECT_EQ(ConfigManager::getCryptoSuite(), "AES_CM_128_HMAC_SHA1_80");
  // Id 0 is the engine version and id 1 the crypto suite. With a null user the version is stored
  // but copied nowhere, and the later calls for ids 1 and 2 do not copy it either; updateUserInfo
  // does.
  config.setConfigId(0, "7", nullptr);
  config.setConfigId(1, "AES_CM_256", &user);
  config.setConfigId(2, "x", &user);
  EXPECT_EQ(ConfigManager::getEngineVersion(), "7");
  EXPECT_EQ(ConfigManager::getCryptoSuite(), "AES_CM_256");
  EXPECT_EQ(user.getEngineVersion(), "");
  config.updateUserInfo(&user);
  EXPECT_EQ(user.getEngineVersion(), "7");
  // A null user has to be tolerated; returning from the call is the whole check.
  config.updateUserInfo(nullptr);
}

}  // namespace configmanagertest
