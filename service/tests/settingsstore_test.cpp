/*
 * Exercises a store that keeps every setting as text and converts it on reading, together with the
 * device selections held by the same manager. A hand-written table lists each key with its type,
 * default and the moment it is registered, and drives the checks after creation and after a
 * provider's defaults are applied. Further tests feed the store odd texts, absent keys and JSON
 * members of the wrong kind, and follow an audio device through the mapping to a session. Both
 * managers are process-wide singletons, so the fixture puts them back before and after each test.
 * The last test reads and writes from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/src/common/EventArgRecords.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

// The vocabulary as the service defines it. Registered: 'C' by the store's
// creation, 'P' by a provider's construction, 'B' by both, 'S' by the status
// store, '-' never (only the SDK layer or the server set the key).
struct SsKeyRow {
  const char* key;
  SettingType type;
  // Null means that the key has no default at all, which is not the same as an empty default:
  // deviceId has "", AESMethod has null.
  const char* defaultText;
  char registered;
};

// A second copy of the vocabulary, so a key added or changed in the service has to be changed here
// as well. Rows marked '-' have a null default and all others have a text; ssExpectTypedDefault
// relies on that.
const SsKeyRow kSsKeyRows[] = {
    {"AESMethod", SettingType::kText, nullptr, '-'},
    {"AndroidRoomSystemProductLine", SettingType::kText, "UNKNOWN", 'P'},
    {"audioMicDeviceParam", SettingType::kText, nullptr, '-'},
    {"audioSpkDeviceParam", SettingType::kText, nullptr, '-'},
    {"broadcastLayoutReq", SettingType::kBool, "0", 'P'},
    {"KEY_DBA_DOWN_LINK_LIMIT", SettingType::kUInt, "838860800", 'P'},
    {"KEY_DBA_UP_LINK_LIMIT", SettingType::kUInt, "838860800", 'P'},
    {"deviceId", SettingType::kText, "", 'B'},
    {"KEY_DEVICE_MODEL", SettingType::kText, "UNKNOWN", 'C'},
    {"deviceParingId", SettingType::kText, "", 'B'},
    {"keyDisableArx", SettingType::kBool, "0", 'P'},
    {"disableChangeMcu", SettingType::kBool, "0", 'P'},
    {"disableChangeTcp", SettingType::kBool, "0", 'P'},
    {"keyDisableVtx", SettingType::kBool, "0", 'P'},
    {"enableArbitraryResolutionNew", SettingType::kBool, "0", 'P'},
    {"enableAudioTestEnhance", SettingType::kText, nullptr, '-'},
    {"enableAutoTxMute", SettingType::kBool, "1", 'P'},
    {"enableCBR", SettingType::kBool, nullptr, '-'},
    {"enableCodec265V2", SettingType::kBool, "0", 'C'},
    {"enableContentHwEnc", SettingType::kBool, "0", 'P'},
    {"enableContentMode", SettingType::kBool, "1", 'P'},
    {"enableDba", SettingType::kBool, "true", 'P'},
    {"enableDSCPtosMode", SettingType::kBool, "0", 'P'},
    {"enableFaceRecognize", SettingType::kBool, "0", 'P'},
    {"enableFEC", SettingType::kText, nullptr, '-'},
    {"enableHighBandwidth", SettingType::kBool, "0", 'C'},
    {"enableHighQualityVBR", SettingType::kBool, "0", 'C'},
    {"enableLocalAS", SettingType::kBool, "0", 'P'},
    {"enableLowBandwidthContentPrefer", SettingType::kBool, "0", 'C'},
    {"enableMulti720P", SettingType::kBool, "0", 'P'},
    {"enableNat", SettingType::kText, nullptr, '-'},
    {"enableNewRtp", SettingType::kText, nullptr, '-'},
    {"enablePreLayout", SettingType::kBool, "0", 'P'},
    {"enableThumb360p", SettingType::kBool, "0", 'P'},
    {"cvtxEncoderGroups", SettingType::kText, nullptr, '-'},
    {"cvtxEncoderGroups265V2", SettingType::kText, nullptr, '-'},
    {"pvtxEncoderGroups", SettingType::kText, nullptr, '-'},
    {"pvtxEncoderGroups265V2", SettingType::kText, nullptr, '-'},
    {"kForceBypassAE", SettingType::kBool, "0", 'P'},
    {"KEY_FORCE_MEDIA_REMOTE_ADDR", SettingType::kText, nullptr, '-'},
    {"forceSite", SettingType::kText, "", 'P'},
    {"KEY_HW_VERSION", SettingType::kText, "UNKNOWN", 'C'},
    {"intraPeriod", SettingType::kText, nullptr, '-'},
    {"LanguageType", SettingType::kText, "", 'P'},
    {"layoutMode", SettingType::kText, "1+N", 'P'},
    {"layoutUIResource", SettingType::kText, nullptr, '-'},
    {"location", SettingType::kText, "locationDefault", 'B'},
    {"KEY_LOG_LEVEL", SettingType::kInt, "3", 'C'},
    {"KEY_LOG_PATH", SettingType::kText, "", 'C'},
    {"enableLowBwModel", SettingType::kBool, "0", 'P'},
    {"matrixApplicationServer", SettingType::kText, "", 'P'},
    {"cvrxFrameRate", SettingType::kText, nullptr, '-'},
    {"cvrxFrameRate265V2", SettingType::kText, nullptr, '-'},
    {"cvtxFrameRate", SettingType::kText, nullptr, '-'},
    {"cvtxFrameRate265V2", SettingType::kText, nullptr, '-'},
    {"maxFrameRateCvtxCapture", SettingType::kText, nullptr, '-'},
    {"pvrxFrameRate", SettingType::kText, nullptr, '-'},
    {"pvrxFrameRate265V2", SettingType::kText, nullptr, '-'},
    {"pvtxFrameRate", SettingType::kText, nullptr, '-'},
    {"pvtxFrameRate265V2", SettingType::kText, nullptr, '-'},
    {"maxFrameRatePvtxCapture", SettingType::kText, nullptr, '-'},
    {"maxRecvVideo", SettingType::kInt, "5", 'B'},
    {"cvrxResolution", SettingType::kText, nullptr, '-'},
    {"cvrxResolution265V2", SettingType::kText, nullptr, '-'},
    {"cvtxResolution", SettingType::kText, nullptr, '-'},
    {"cvtxResolution265V2", SettingType::kText, nullptr, '-'},
    {"maxResolutionCvtxCapture", SettingType::kText, nullptr, '-'},
    {"pvrxResolution", SettingType::kText, nullptr, '-'},
    {"pvrxResolution265V2", SettingType::kText, nullptr, '-'},
    {"pvtxResolution", SettingType::kText, nullptr, '-'},
    {"pvtxResolution265V2", SettingType::kText, nullptr, '-'},
    {"maxResolutionPvtxCapture", SettingType::kText, nullptr, '-'},
    {"MicEnergyReport", SettingType::kBool, "1", 'C'},
    {"KEY_MPDEBUG_MASK", SettingType::kUInt, "0", 'C'},
    {"KEY_MPDEBUG_PATH", SettingType::kText, "", 'C'},
    {"KEY_VESK_MACHINE_TYPE", SettingType::kText, "", 'C'},
    {"deviceSubType", SettingType::kText, "UNKNOWN", 'C'},
    {"enableNetIndictorMode", SettingType::kBool, "1", 'P'},
    {"KEY_NET_KEY", SettingType::kText, "", 'C'},
    {"KEY_NET_TYPE", SettingType::kInt, "1", 'C'},
    {"keyNetworkSignalStrength", SettingType::kText, "-1", 'S'},
    {"KEY_OS_VERSION", SettingType::kText, "UNKNOWN", 'C'},
    {"outDRCGain", SettingType::kDecimal, "100", 'P'},
    {"outDRCLimit", SettingType::kDecimal, "95", 'P'},
    {"pushAudioToRender", SettingType::kBool, "0", 'P'},
    {"pushVideoToRender", SettingType::kBool, "0", 'P'},
    {"KEY_RECORD_PATH", SettingType::kText, "", 'C'},
    {"requestIntraPeriod", SettingType::kText, nullptr, '-'},
    {"ResolutionFrameratePriorityMode", SettingType::kInt, "0", 'C'},
    {"screenNum", SettingType::kInt, "1", 'P'},
    {"KEY_SDK_PATH", SettingType::kText, "", 'C'},
    {"securityKey", SettingType::kText, "", 'P'},
    {"RemoteSDKConfig", SettingType::kText, nullptr, '-'},
    {"downLinkCeilingRate", SettingType::kInt, "819200", 'P'},
    {"downLinkProtectCeilingRate", SettingType::kUInt, nullptr, '-'},
    {"enableRtpRetrans", SettingType::kBool, "1", 'P'},
    {"faceDetectFR", SettingType::kDecimal, nullptr, '-'},
    {"faceDetectHeight", SettingType::kUInt, nullptr, '-'},
    {"faceDetectMinFaceSize", SettingType::kUInt, nullptr, '-'},
    {"faceDetectPreciseMode", SettingType::kBool, nullptr, '-'},
    {"FaceDectScaleFactor", SettingType::kDecimal, nullptr, '-'},
    {"FaceDetectThreshold", SettingType::kDecimalList, nullptr, '-'},
    {"faceDetectWidth", SettingType::kUInt, nullptr, '-'},
    {"faceTrackingFR", SettingType::kDecimal, nullptr, '-'},
    {"faceTrackingHeight", SettingType::kText, nullptr, '-'},
    {"faceTrackingWidth", SettingType::kText, nullptr, '-'},
    {"upLinkCeilingRate", SettingType::kInt, "819200", 'P'},
    {"upLinkProtectCeilingRate", SettingType::kUInt, nullptr, '-'},
    {"mediaConfig", SettingType::kText, nullptr, '-'},
    {"SocksProxyIp", SettingType::kText, nullptr, '-'},
    {"SocksProxyPassword", SettingType::kText, nullptr, '-'},
    {"SocksProxyPort", SettingType::kInt, nullptr, '-'},
    {"SocksProxyUserName", SettingType::kText, nullptr, '-'},
    {"streamContentEnabled", SettingType::kBool, "1", 'P'},
    {"KEY_SW_VERSION", SettingType::kText, "UNKNOWN", 'C'},
    {"KEY_SYS_TYPE", SettingType::kInt, "0", 'C'},
    {"toggleCustomLayout", SettingType::kBool, "0", 'P'},
    {"encoderGroupsCVTx", SettingType::kText, nullptr, '-'},
    {"encoderGroups", SettingType::kText, nullptr, '-'},
    {"maxFrameRateCVTx", SettingType::kText, nullptr, '-'},
    {"maxFrameRateRx", SettingType::kText, nullptr, '-'},
    {"maxFrameRateTx", SettingType::kText, nullptr, '-'},
    {"maxResolutionCVRx", SettingType::kText, nullptr, '-'},
    {"maxResolutionCVTx", SettingType::kText, nullptr, '-'},
    {"maxResolutionRx", SettingType::kText, nullptr, '-'},
    {"maxResolutionTx", SettingType::kText, nullptr, '-'},
    {"uiNeedBulkRoster", SettingType::kBool, "0", 'P'},
    {"uiNeedRoster", SettingType::kBool, "0", 'P'},
    {"displayName", SettingType::kText, "", 'P'},
    {"userId", SettingType::kText, "", 'B'},
    {"uri", SettingType::kText, "", 'B'},
};

// Returns a reference into the singleton, so whatever a test writes through it stays until the
// next reset.
SDKSettings& ssStore() {
  return SDKSettingsManager::getInstance().settings();
}

// Every case starts from a store that was just created, with no device
// selection and a fresh status store.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // The device selection needs a call of its own because it is held beside the keyed settings, and
  // the status store is a separate singleton with its own defaults.
  void SetUp() override {
    SDKSettingsManager::getInstance().resetDefaults();
    SDKSettingsManager::getInstance().clearDeviceSelection();
    SDKStatusManager::getInstance().resetDefaults();
  }
  // Resetting afterwards as well keeps values of the last test here from reaching other suites in
  // the same program.
  void TearDown() override { SetUp(); }
};

// The stored default read back through the typed getter of the key's type.
void ssExpectTypedDefault(const SsKeyRow& row) {
  SCOPED_TRACE(row.key);
  // Building a string from a null pointer is undefined, so a row without a default must not get
  // here. Callers pass just the rows they expect to be registered.
  const std::string text = row.defaultText;
  EXPECT_EQ(ssStore().getString(row.key), text);
  switch (row.type) {
    case SettingType::kBool:
      // Boolean defaults come in two spellings: most rows use "0" or "1", but enableDba has
      // "true".
      EXPECT_EQ(ssStore().get<bool>(row.key), text == "1" || text == "true");
      break;
    case SettingType::kInt:
      EXPECT_EQ(ssStore().get<int>(row.key), std::stoi(text));
      break;
    case SettingType::kUInt:
      // Read as unsigned long because an unsigned setting may lie above the int range, where stoi
      // would throw; the startup test below stores 4000000000.
      EXPECT_EQ(ssStore().get<unsigned int>(row.key), static_cast<unsigned int>(std::stoul(text)));
      break;
    case SettingType::kDecimal:
      EXPECT_FLOAT_EQ(ssStore().get<float>(row.key), std::stof(text));
      break;
    // Text keys are fully covered by the string comparison above, and the one decimal list key has
    // no default to read back.
    default:
      break;
  }
}

TEST_F(SettingsStoreTest, KeyTableHoldsEveryKeyWithItsTypeAndDefault) {
  const auto& table = settingsKeyTable();
  // Equal sizes, 131 distinct keys and a successful lookup of every row together rule out a
  // missing key, an extra one and a duplicate.
  ASSERT_EQ(table.size(), sizeof(kSsKeyRows) / sizeof(kSsKeyRows[0]));
  std::set<std::string> distinct;
  for (const SettingsKeyInfo& info : table) distinct.insert(info.key);
  EXPECT_EQ(distinct.size(), 131u);

  for (const SsKeyRow& row : kSsKeyRows) {
    SCOPED_TRACE(row.key);
    const SettingsKeyInfo* info = findSettingsKey(row.key);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->key, row.key);
    EXPECT_EQ(info->type, row.type);
    // Null has to stay null. Were it turned into an empty text, a key without a default could no
    // longer be told from one whose default is empty.
    if (row.defaultText == nullptr) {
      EXPECT_EQ(info->defaultText, nullptr);
    } else {
      ASSERT_NE(info->defaultText, nullptr);
      EXPECT_STREQ(info->defaultText, row.defaultText);
    }
  }
  // The same letters in another case don't match maxRecvVideo, so lookup is case sensitive.
  EXPECT_EQ(findSettingsKey("maxrecvvideo"), nullptr);
  EXPECT_EQ(findSettingsKey(""), nullptr);
  // The count can be checked against the rows: 21 marked 'C' and 6 marked 'B' make 27.
  EXPECT_EQ(settingsCreationDefaults().size(), 27u);
  EXPECT_EQ(settingsProviderDefaults().size(), 45u);
}

TEST_F(SettingsStoreTest, CreationAndProviderDefaultsRegisterExactlyTheirKeys) {
  for (const SsKeyRow& row : kSsKeyRows) {
    const bool created = row.registered == 'C' || row.registered == 'B';
    // Checked for every row, registered or not, so a key that turns up too early fails just as a
    // missing one does.
    EXPECT_EQ(ssStore().hasKey(row.key), created) << row.key;
    if (created) ssExpectTypedDefault(row);
  }
  // An absent key without a default also reads as "", so the text alone wouldn't show that this
  // key is registered. hasKey tells the two apart.
  EXPECT_TRUE(ssStore().hasKey("deviceParingId"));
  EXPECT_EQ(ssStore().getString("deviceParingId"), "");

  // Uses a record left as built, so the startup keys written from it must still hold the table's
  // defaults, KEY_LOG_LEVEL "3" for example.
  SDKSettingsManager::getInstance().applyProviderDefaults(ProviderSettingValues());
  for (const SsKeyRow& row : kSsKeyRows) {
    // Rows marked 'S' stay out even now, because their key belongs to the status store.
    const bool registered = row.registered != '-' && row.registered != 'S';
    EXPECT_EQ(ssStore().hasKey(row.key), registered) << row.key;
    if (registered) ssExpectTypedDefault(row);
  }
  // The default keeps its spelling in the store; it isn't rewritten to "1" although it reads as
  // true.
  EXPECT_EQ(ssStore().getString("enableDba"), "true");
  EXPECT_TRUE(ssStore().get<bool>("enableDba"));
  EXPECT_EQ(ssStore().get<unsigned int>("KEY_DBA_UP_LINK_LIMIT"), 838860800u);
  EXPECT_EQ(ssStore().getString("outDRCGain"), "100");
  // The text "100" can be read as float or double alike, since conversion happens on reading and
  // the store keeps no numeric type.
  EXPECT_DOUBLE_EQ(ssStore().get<double>("outDRCGain"), 100.0);
}

// Any record with the configuration's member names will do.
struct SsStartupConfig {
  std::string logFilePath = "/var/log/vesk/veskSdk.log";
  // Differs from the default of 3, as sysType 10 differs from 0, so a value that wasn't written
  // can't pass unnoticed.
  int32_t logLevel = 2;
  int32_t sysType = 10;
  std::string machineType = "veskMachineType";
  std::string deviceModel = "deviceMode";
  std::string osVersion = "osVersion";
  std::string swVersion = "swVersion";
  std::string hwVersion = "hwVersion";
  std::string mediaDebugPath = "/var/log/vesk";
  // Lies above 2147483647, the largest int, so a signed step anywhere between this record and the
  // typed read would spoil it.
  uint32_t mediaDebugMask = 4000000000u;
  std::string recordPath = "/rec";
  std::string sdkPath = ".";
  // Contains a blank, so the text has to be stored and returned whole rather than cut at the first
  // word.
  std::string productLine = "line two";
};

TEST_F(SettingsStoreTest, ProviderDefaultsWriteTheStartupConfigurationAndResetAccountKeys) {
  SDKSettingsManager& manager = SDKSettingsManager::getInstance();
  manager.applyProviderDefaults(SsStartupConfig());
  const std::map<std::string, std::string> expected = {
      {"KEY_LOG_PATH", "/var/log/vesk/veskSdk.log"}, {"KEY_LOG_LEVEL", "2"},
      {"KEY_SYS_TYPE", "10"},                        {"KEY_VESK_MACHINE_TYPE", "veskMachineType"},
      {"KEY_DEVICE_MODEL", "deviceMode"},            {"KEY_OS_VERSION", "osVersion"},
      {"KEY_SW_VERSION", "swVersion"},               {"KEY_HW_VERSION", "hwVersion"},
      {"KEY_MPDEBUG_PATH", "/var/log/vesk"},         {"KEY_MPDEBUG_MASK", "4000000000"},
      {"KEY_RECORD_PATH", "/rec"},                   {"KEY_SDK_PATH", "."},
      {"AndroidRoomSystemProductLine", "line two"},
  };
  for (const auto& entry : expected) EXPECT_EQ(ssStore().getString(entry.first), entry.second) << entry.first;
  EXPECT_EQ(ssStore().get<unsigned int>("KEY_MPDEBUG_MASK"), 4000000000u);

  // What the SDK layer stored goes back to the defaults with the next
  // provider; keys outside both default lists stay.
  ssStore().loadFromJson(R"({"uri":"a@b","userId":"7","deviceId":"d","displayName":"n",)"
                         R"("AESMethod":"AES_CM_128","maxRecvVideo":16})");
  manager.applyProviderDefaults(SsStartupConfig());
  for (const char* key : {"uri", "userId", "deviceId", "displayName"}) EXPECT_EQ(ssStore().getString(key), "") << key;
  // This key is in both default lists, so the loaded 16 goes back to 5. AESMethod below is in
  // neither, so it keeps the loaded value.
  EXPECT_EQ(ssStore().get<int>("maxRecvVideo"), 5);
  EXPECT_EQ(ssStore().getString("AESMethod"), "AES_CM_128");
}

// Reads of stored texts follow the platform store's conversions; none of
// them may fail or crash.
TEST_F(SettingsStoreTest, TypedReadsOfOddTextsFollowTheStoreConversions) {
  struct Row {
    const char* text;
    bool asBool;
    int asInt;
    float asFloat;
  };
  // As a boolean, just "1", "true" and "True" among these count as true; "TRUE" and " 1" don't.
  // Numbers are read from the front as far as they go, leading blanks skipped: "12abc" gives 12,
  // and "1.5e3" gives 1 as an int, which stops at the point, but 1500 as a float. A text with no
  // number in front reads as 0.
  const Row rows[] = {
      {"1", true, 1, 1.0f},       {"true", true, 0, 0.0f},     {"True", true, 0, 0.0f},
      {"TRUE", false, 0, 0.0f},   {"yes", false, 0, 0.0f},     {"0", false, 0, 0.0f},
      {" 1", false, 1, 1.0f},     {"abc", false, 0, 0.0f},     {"12abc", false, 12, 12.0f},
      {"", false, 0, 0.0f},       {"-7", false, -7, -7.0f},    {"30.0", false, 30, 30.0f},
      {"1.5e3", false, 1, 1500.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("text '") + row.text + "'");
    // Setting a text directly isn't checked against the key's type: "abc" is stored under a
    // boolean key. Loading from JSON is stricter, as the tests further down show.
    ssStore().set("MicEnergyReport", std::string(row.text));
    EXPECT_EQ(ssStore().get<bool>("MicEnergyReport"), row.asBool);
    EXPECT_EQ(ssStore().get<int>("MicEnergyReport"), row.asInt);
    EXPECT_FLOAT_EQ(ssStore().get<float>("MicEnergyReport"), row.asFloat);
    // The original text is still there after the typed reads, so a read doesn't rewrite the stored
    // value.
    EXPECT_EQ(ssStore().getString("MicEnergyReport"), row.text);
  }

  // A boolean written as such is stored as "1" or "0", not as a word.
  ssStore().set("MicEnergyReport", true);
  EXPECT_EQ(ssStore().getString("MicEnergyReport"), "1");
  ssStore().set("MicEnergyReport", false);
  EXPECT_EQ(ssStore().getString("MicEnergyReport"), "0");
}

TEST_F(SettingsStoreTest, AbsentKeysReadAsTheirRegisteredDefaultWithoutAsserting) {
  // Provider keys before any provider: their registered default.
  EXPECT_FALSE(ssStore().hasKey("enableDba"));
  // The key was just shown to be absent, so this true can't be a stored value; it comes from the
  // key table's default text "true".
  EXPECT_TRUE(ssStore().get<bool>("enableDba"));
  EXPECT_EQ(ssStore().get<unsigned int>("KEY_DBA_DOWN_LINK_LIMIT"), 838860800u);
  EXPECT_EQ(ssStore().getString("layoutMode"), "1+N");
  // Keys without a default, and texts that are no key at all.
  EXPECT_FALSE(ssStore().get<bool>("enableCBR"));
  // With no default to fall back on, the result is the empty value of the type asked for: false,
  // 0, an empty text or an empty list.
  EXPECT_EQ(ssStore().get<int>("SocksProxyPort"), 0);
  EXPECT_EQ(ssStore().getString("AESMethod"), "");
  EXPECT_TRUE(ssStore().get<std::vector<double>>("FaceDetectThreshold").empty());
  EXPECT_EQ(ssStore().get<int>("no such key"), 0);
  EXPECT_EQ(ssStore().get<std::string>("no such key"), "");
  // Reading never registers anything.
  EXPECT_FALSE(ssStore().hasKey("enableDba"));
  EXPECT_FALSE(ssStore().hasKey("enableCBR"));
}

// One member loaded into the store: the key's text afterwards (null: still absent).
struct SsLoadRow {
  const char* json;
  const char* key;
  const char* after;
};

// For a number key a member is taken when it is a number of the right kind and range, or a text
// that is one from end to end. So 16.0 is stored as "16", while 1.5, 5000000000 and "9 " leave the
// default 5, although a typed read of a stored "9 " would stop at the blank. For the unsigned key
// 4294967295 is the highest value taken; -1 and 4294967296 leave it at 0.
TEST_F(SettingsStoreTest, LoadedMembersOfTheWrongKindKeepTheKeysValue) {
  // Accepted booleans may keep their spelling, as "false" does, while 2 and "yes" leave the
  // default "1". A text list is joined with commas, and a decimal list is stored with a blank
  // after every number, the last one included. A key without a default stays absent when its
  // member is refused. The last row lacks the closing brace, so the 8 in it isn't taken either.
  const SsLoadRow rows[] = {
      // Integer key (default 5).
      {R"({"maxRecvVideo":8})", "maxRecvVideo", "8"},
      {R"({"maxRecvVideo":"9"})", "maxRecvVideo", "9"},
      {R"({"maxRecvVideo":16.0})", "maxRecvVideo", "16"},
      {R"({"maxRecvVideo":"abc"})", "maxRecvVideo", "5"},
      {R"({"maxRecvVideo":"9 "})", "maxRecvVideo", "5"},
      {R"({"maxRecvVideo":1.5})", "maxRecvVideo", "5"},
      {R"({"maxRecvVideo":5000000000})", "maxRecvVideo", "5"},
      {R"({"maxRecvVideo":true})", "maxRecvVideo", "5"},
      {R"({"maxRecvVideo":[1,2]})", "maxRecvVideo", "5"},
      {R"({"maxRecvVideo":{"a":1}})", "maxRecvVideo", "5"},
      // Boolean key (default true).
      {R"({"MicEnergyReport":false})", "MicEnergyReport", "0"},
      {R"({"MicEnergyReport":0})", "MicEnergyReport", "0"},
      {R"({"MicEnergyReport":"false"})", "MicEnergyReport", "false"},
      {R"({"MicEnergyReport":"yes"})", "MicEnergyReport", "1"},
      {R"({"MicEnergyReport":2})", "MicEnergyReport", "1"},
      {R"({"MicEnergyReport":["true"]})", "MicEnergyReport", "1"},
      // Unsigned key.
      {R"({"KEY_MPDEBUG_MASK":4294967295})", "KEY_MPDEBUG_MASK", "4294967295"},
      {R"({"KEY_MPDEBUG_MASK":-1})", "KEY_MPDEBUG_MASK", "0"},
      {R"({"KEY_MPDEBUG_MASK":4294967296})", "KEY_MPDEBUG_MASK", "0"},
      // Integer key without a default.
      {R"({"SocksProxyPort":"1080"})", "SocksProxyPort", "1080"},
      {R"({"SocksProxyPort":"socks"})", "SocksProxyPort", nullptr},
      // Decimal key.
      {R"({"faceDetectFR":2.5})", "faceDetectFR", "2.5"},
      {R"({"faceDetectFR":"2.5"})", "faceDetectFR", "2.5"},
      {R"({"faceDetectFR":"fast"})", "faceDetectFR", nullptr},
      {R"({"faceDetectFR":false})", "faceDetectFR", nullptr},
      // Decimal list.
      {R"({"FaceDetectThreshold":[0.5,0.75]})", "FaceDetectThreshold", "0.5 0.75 "},
      {R"({"FaceDetectThreshold":"0.5"})", "FaceDetectThreshold", nullptr},
      // Text keys take any value the store keeps.
      {R"({"uri":"sip:a@b"})", "uri", "sip:a@b"},
      {R"({"uri":5})", "uri", "5"},
      {R"({"pvtxResolution":["1280_720","640_360"]})", "pvtxResolution", "1280_720,640_360"},
      {R"({"uri":{"nested":"x"}})", "uri", ""},
      // Keys outside the vocabulary are stored as they come.
      {R"({"deviceType":"box"})", "deviceType", "box"},
      // Not a JSON object: nothing changes.
      {R"({"maxRecvVideo":8)", "maxRecvVideo", "5"},
  };
  for (const SsLoadRow& row : rows) {
    SCOPED_TRACE(row.json);
    // Each row needs a new store. Otherwise the "8" from the first row would still be there when a
    // refused value should leave 5, and SocksProxyPort would still hold "1080" in the row that
    // expects it absent.
    SDKSettingsManager::getInstance().resetDefaults();
    ssStore().loadFromJson(row.json);
    if (row.after == nullptr) {
      EXPECT_FALSE(ssStore().hasKey(row.key));
    } else {
      // Checked before the text because reading an absent key falls back to its default, which
      // would hide that the key is missing.
      ASSERT_TRUE(ssStore().hasKey(row.key));
      EXPECT_EQ(ssStore().getString(row.key), row.after);
    }
  }
}

TEST_F(SettingsStoreTest, ADocumentWithSomeBadMembersStillLoadsTheGoodOnes) {
  // The unusable "many" and "sometimes" stand before and between usable members, so giving up at
  // the first bad one would lose values checked below.
  ssStore().loadFromJson(R"({"maxRecvVideo":"many","uri":"sip:x","enableHighBandwidth":true,)"
                         R"("KEY_NET_TYPE":-3,"location":"lab","MicEnergyReport":"sometimes",)"
                         R"("FaceDetectThreshold":[0.9,0.7,0.7]})");
  EXPECT_EQ(ssStore().get<int>("maxRecvVideo"), 5);
  EXPECT_EQ(ssStore().getString("uri"), "sip:x");
  EXPECT_TRUE(ssStore().get<bool>("enableHighBandwidth"));
  // A negative number is fine for this signed key, whereas the unsigned key in the previous test
  // refuses -1.
  EXPECT_EQ(ssStore().get<int>("KEY_NET_TYPE"), -3);
  EXPECT_EQ(ssStore().getString("location"), "lab");
  // "sometimes" was refused, so this is still the creation default and not a value from the
  // document.
  EXPECT_TRUE(ssStore().get<bool>("MicEnergyReport"));
  const std::vector<double> thresholds = ssStore().get<std::vector<double>>("FaceDetectThreshold");
  // JSON decimals arrive with single precision.
  ASSERT_EQ(thresholds.size(), 3u);
  // Compared as floats: 0.9 held in single precision and widened to double is no longer the double
  // 0.9, so an exact comparison of doubles would fail.
  EXPECT_FLOAT_EQ(static_cast<float>(thresholds[0]), 0.9f);
  EXPECT_FLOAT_EQ(static_cast<float>(thresholds[2]), 0.7f);
}

TEST_F(SettingsStoreTest, StatusStoreStartsAtMinusOneAndLoadsUpdates) {
  // Taken by reference, so the loads below change the singleton's own store and the reads see
  // them.
  SDKSettings& status = SDKStatusManager::getInstance().settings();
  EXPECT_EQ(status.getString("keyNetworkSignalStrength"), "-1");
  EXPECT_FALSE(status.hasKey("maxRecvVideo"));
  status.loadFromJson(R"({"keyNetworkSignalStrength":"3"})");
  EXPECT_EQ(status.getString("keyNetworkSignalStrength"), "3");
  // The first update brings a text and this one a number. Both end up as text, so the reader
  // needn't care which form was sent.
  status.loadFromJson(R"({"keyNetworkSignalStrength":4})");
  EXPECT_EQ(status.getString("keyNetworkSignalStrength"), "4");
  // The settings store is another store.
  EXPECT_FALSE(ssStore().hasKey("keyNetworkSignalStrength"));
}

// The id is derived from the name, "mic" giving "id-mic". The threaded test uses this to tell
// whether both fields of a record come from the same write.
KZME::AudioDeviceInfo ssDevice(const std::string& name) {
  KZME::AudioDeviceInfo param;
  param.name = name;
  param.deviceId = "id-" + name;
  param.type = 3;
  return param;
}

TEST_F(SettingsStoreTest, AudioDeviceParamsKeepOneMicrophoneAndOneSpeaker) {
  SDKSettingsManager& manager = SDKSettingsManager::getInstance();
  // With nothing selected the getter answers with a record as built by default, whose name is
  // "unknown", so callers get a usable value and no error.
  EXPECT_EQ(manager.getAudioDeviceParam(KZME::kAudioDeviceCapture), KZME::AudioDeviceInfo());
  EXPECT_EQ(manager.getAudioDeviceParam(KZME::kAudioDeviceCapture).name, "unknown");

  manager.setAudioDeviceParam(KZME::kAudioDeviceCapture, ssDevice("mic"));
  // Other type values share the speaker's place: what is stored under 2 is read back as
  // kAudioDeviceRender, and -1 reads it too. Just kAudioDeviceCapture reaches the microphone.
  manager.setAudioDeviceParam(static_cast<KZME::AudioDeviceType>(2), ssDevice("speaker"));
  EXPECT_EQ(manager.getAudioDeviceParam(KZME::kAudioDeviceCapture), ssDevice("mic"));
  EXPECT_EQ(manager.getAudioDeviceParam(KZME::kAudioDeviceRender), ssDevice("speaker"));
  EXPECT_EQ(manager.getAudioDeviceParam(static_cast<KZME::AudioDeviceType>(-1)), ssDevice("speaker"));

  manager.setAudioDeviceParam(KZME::kAudioDeviceRender, ssDevice("headset"));
  EXPECT_EQ(manager.getAudioDeviceParam(KZME::kAudioDeviceRender), ssDevice("headset"));
  // Replacing the speaker must leave the microphone as it was, since the two are kept apart.
  EXPECT_EQ(manager.getAudioDeviceParam(KZME::kAudioDeviceCapture), ssDevice("mic"));
}

TEST_F(SettingsStoreTest, SessionDeviceMapsAnswerUnknownSessionsWithEmptyValues) {
  SDKSettingsManager& manager = SDKSettingsManager::getInstance();
  EXPECT_TRUE(manager.getAudioDeviceSources(0).empty());
  EXPECT_EQ(manager.getExVideoDevice(3), KZME::ExVideoDeviceSource());

  KZME::AudioDeviceSource first;
  first.di = "mic-a";
  first.cid = 1;
  KZME::AudioDeviceSource second = first;
  second.di = "mic-b";
  manager.setAudioDeviceSources({first, second}, 1);
  // A second call for the same session replaces its list. If it appended, the check below would
  // find mic-a as well as mic-b.
  manager.setAudioDeviceSources({second}, 1);
  EXPECT_EQ(manager.getAudioDeviceSources(1), (std::vector<KZME::AudioDeviceSource>{second}));
  // Storing sources for session 1 doesn't make session 0 known.
  EXPECT_TRUE(manager.getAudioDeviceSources(0).empty());

  manager.setExVideoDevice({"cam", 4}, 0);
  manager.setExVideoDevice({"cam2", 5}, 0);
  // The extra parentheses are needed because the macro would otherwise take the comma inside the
  // braces as a separator between its arguments.
  EXPECT_EQ(manager.getExVideoDevice(0), (KZME::ExVideoDeviceSource{"cam2", 5}));
  EXPECT_EQ(manager.getExVideoDevice(1), KZME::ExVideoDeviceSource());
}

// The search takes two steps. The mapping entry whose audio side has the same di and cid gives a
// video device, and the lowest session using exactly that device is the answer. For mic-y with cid
// 2 the mapping gives cam-y with cid 2, which sessions 2 and 3 hold, so the result is 2. If either
// step finds nothing, the result is -1.
TEST_F(SettingsStoreTest, FindAudioSourceSessionFollowsTheMappingToTheLowestSession) {
  SDKSettingsManager& manager = SDKSettingsManager::getInstance();
  manager.setExVideoDevice({"cam-x", 9}, 4);
  manager.setExVideoDevice({"cam-y", 2}, 2);
  manager.setExVideoDevice({"cam-y", 2}, 3);
  // Session 1 has the right device name with another cid. If the search ignored the cid, it would
  // answer 1 for mic-y instead of 2.
  manager.setExVideoDevice({"cam-y", 7}, 1);
  // Each pair has the audio device on the left and the video device on the right.
  manager.setAVDeviceMapping({
      {{"mic-y", 2}, {"cam-y", 2}},
      {{"mic-x", 9}, {"cam-x", 9}},
      {{"mic-z", 1}, {"cam-z", 1}},
      {{"mic-w", 3}, {"cam-y", 3}},
  });

  struct Row {
    const char* di;
    int32_t cid;
    int session;
  };
  const Row rows[] = {
      {"mic-y", 2, 2},   // two sessions have the device: the lower index
      {"mic-x", 9, 4},
      {"mic-z", 1, -1},  // mapped, but no session has the video device
      {"mic-w", 3, -1},  // mapped to a device id in use with another cid
      {"mic-y", 3, -1},  // no mapping for this cid
      {"nobody", 2, -1},
  };
  for (const Row& row : rows) {
    ActiveAudioDeviceSrcChanged change;
    change.source.di = row.di;
    change.source.cid = row.cid;
    EXPECT_EQ(manager.findAudioSourceSession(change), row.session) << row.di << "/" << row.cid;
  }

  // An empty list replaces the mapping. The sessions keep their video devices, but mic-y with cid
  // 2, which led to session 2 before, now leads nowhere.
  manager.setAVDeviceMapping({});
  ActiveAudioDeviceSrcChanged change;
  change.source.di = "mic-y";
  change.source.cid = 2;
  EXPECT_EQ(manager.findAudioSourceSession(change), -1);
}

// Readers on several threads while one thread rewrites settings and the
// device selection: every value read is one that was written whole.
TEST_F(SettingsStoreTest, ConcurrentReadersSeeOnlyWholeValues) {
  SDKSettingsManager& manager = SDKSettingsManager::getInstance();
  constexpr int kRounds = 2000;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  // The reader threads just count what they find wrong, and the test checks the total once after
  // they have all ended. The counter is atomic because several of them may raise it at the same
  // time.
  std::atomic<int> faults{0};

  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Runs through 1 to 8 again and again. The default 5 lies in that range, so a reader that
      // gets in before the first write sees nothing wrong.
      const int value = 1 + i % 8;
      // Sets layoutMode to MxN, and the next call overwrites it with Room or 1+N. Readers may meet
      // any of the three, so all of them are in their list of accepted texts.
      ssStore().loadFromJson("{\"maxRecvVideo\":" + std::to_string(value) + ",\"layoutMode\":\"MxN\"}");
      ssStore().set("layoutMode", std::string(i % 2 ? "Room" : "1+N"));
      // Name and id carry the same number, as do the camera's id and cid below. A record mixed
      // from two writes would therefore disagree with itself.
      manager.setAudioDeviceParam(KZME::kAudioDeviceRender, ssDevice("speaker" + std::to_string(value)));
      manager.setExVideoDevice({"cam" + std::to_string(value), value}, 0);
      manager.setAVDeviceMapping({{{"mic", 1}, {"cam" + std::to_string(value), value}}});
    }
    // Set after the last write and what ends the readers' loops; without it they would run on and
    // the joins below would not return.
    done = true;
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // Captures by reference are allowed because the threads are joined before the captured
    // variables go out of scope.
    readers.emplace_back([&] {
      const std::set<std::string> layouts = {"1+N", "Room", "MxN"};
      ActiveAudioDeviceSrcChanged change;
      change.source.di = "mic";
      change.source.cid = 1;
      while (!done) {
        const int recv = ssStore().get<int>("maxRecvVideo");
        if (recv < 1 || recv > 8) ++faults;
        if (layouts.count(ssStore().getString("layoutMode")) == 0) ++faults;
        const KZME::AudioDeviceInfo speaker = manager.getAudioDeviceParam(KZME::kAudioDeviceRender);
        // Until the first write the getter returns the default record, whose id doesn't follow the
        // naming rule, so that one is let through.
        if (speaker != KZME::AudioDeviceInfo() && speaker.deviceId != "id-" + speaker.name) ++faults;
        const KZME::ExVideoDeviceSource camera = manager.getExVideoDevice(0);
        // An empty id means that no camera has been set for the session yet.
        if (!camera.deviceId.empty() && camera.deviceId != "cam" + std::to_string(camera.cid)) ++faults;
        const int session = manager.findAudioSourceSession(change);
        // Camera and mapping are written by two separate calls. In between, the camera may be cam2
        // while the mapping still names cam1, so -1 is a proper answer. Any number but 0 or -1 is
        // wrong, since just session 0 gets a camera.
        if (session != 0 && session != -1) ++faults;
      }
    });
  }
  // The writer is joined first because it sets the flag the readers wait for. Each thread has to
  // be joined, as destroying one that is still joinable ends the program.
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  // The last round has i = 1999, and 1999 % 8 is 7, so the final value is 8. This shows that the
  // last write wasn't lost.
  EXPECT_EQ(ssStore().get<int>("maxRecvVideo"), 1 + (kRounds - 1) % 8);
}

}  // namespace
}  // namespace KZSERVICE
