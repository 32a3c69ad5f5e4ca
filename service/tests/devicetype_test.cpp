#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Settings.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {
namespace {

namespace KSS = KZServiceSettings;

TEST(DeviceTypeSettingsTest, LayoutModesReadByTheirExactNames) {
  struct Row {
    const char* text;  // null: key absent
    int32_t mode;
  };
  const Row rows[] = {
      {"VeskApp", 0}, {"VeskHome", 1}, {"Multi720P", 2}, {"ScreenWall", 3}, {"Room", 4},
      {"1+N", 5},     {"MxN", 6},      {"room", 7},      {"1+N ", 7},       {"", 7},
      {"5", 7},       {nullptr, 7},
  };
  for (const Row& row : rows) {
    SDKSettings settings;
    if (row.text != nullptr) settings.set("layoutMode", std::string(row.text));
    EXPECT_EQ(KSS::getLayoutMode(settings, "layoutMode"), row.mode) << (row.text ? row.text : "(absent)");
  }
}

TEST(DeviceTypeSettingsTest, SetLayoutModeWritesNamesOfValidModesOnly) {
  SDKSettings settings;
  for (int32_t mode = 0; mode < KSS::kLayoutModeCount; ++mode) {
    ASSERT_TRUE(KSS::setLayoutMode(settings, "layoutMode", mode));
    EXPECT_EQ(KSS::getLayoutMode(settings, "layoutMode"), mode);
  }
  EXPECT_EQ(settings.getString("layoutMode"), "MxN");
  for (int32_t mode : {7, -1, 100}) {
    EXPECT_FALSE(KSS::setLayoutMode(settings, "layoutMode", mode)) << mode;
    EXPECT_EQ(settings.getString("layoutMode"), "MxN");
  }
  EXPECT_FALSE(KSS::setLayoutMode(settings, "other", 7));
  EXPECT_FALSE(settings.hasKey("other"));
}

TEST(DeviceTypeSettingsTest, LayoutCallersReadThroughTheServiceStoreOnly) {
  // The platform store's reads and loader know nothing of the key table; the
  // service store holds one rather than being one, so no caller can take it
  // as a platform store and read or load past the table.
  static_assert(!std::is_base_of<KZPLAT::Settings, SDKSettings>::value, "a platform store");
  static_assert(!std::is_convertible<SDKSettings&, const KZPLAT::Settings&>::value, "a platform store");

  KZPLAT::LogCapture log;
  SDKSettings settings;
  // Absent keys: no mode, and typed reads give the table's defaults.
  EXPECT_EQ(KSS::getLayoutMode(settings, SettingsKey::layoutMode), KSS::kLayoutModeNone);
  EXPECT_EQ(settings.getString(SettingsKey::layoutMode), kSettingLayoutModeDefault);
  EXPECT_FALSE(settings.get<bool>(SettingsKey::enablePreLayout));
  // A loaded member of the wrong kind is filtered; the layout text is taken.
  settings.set(SettingsKey::enablePreLayout, true);
  settings.loadFromJson(R"({"layoutMode": "Room", "enablePreLayout": "yes"})");
  EXPECT_EQ(KSS::getLayoutMode(settings, SettingsKey::layoutMode), 4);
  EXPECT_TRUE(settings.get<bool>(SettingsKey::enablePreLayout));
  EXPECT_TRUE(log.contains("enablePreLayout of the wrong kind ignored"));
}

class HardwareModelTest : public ::testing::Test {
 protected:
  void SetUp() override { SDKSettingsManager::getInstance().resetDefaults(); }
  void TearDown() override { SDKSettingsManager::getInstance().resetDefaults(); }
};

TEST_F(HardwareModelTest, RoomSystemsNameTheirModel) {
  struct Row {
    int32_t sysType;
    const char* productLine;  // null: key absent
    bool roomSystem;
    int32_t index;  // starts at 99
  };
  const Row rows[] = {
      {10, KSS::kRoomModelA, false, 99},
      {0, nullptr, false, 99},
      {14, nullptr, true, 99},
      {14, KSS::kRoomModelA, true, 0},
      {14, KSS::kRoomModelB, true, 1},
      {14, KSS::kRoomModelC, true, 2},
      {14, "UNKNOWN", true, 3},
      {14, "", true, 3},
  };
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.sysType) + " " + (row.productLine ? row.productLine : "(absent)"));
    SDKSettingsManager::getInstance().resetDefaults();
    settings.set(SettingsKey::KEY_SYS_TYPE, row.sysType);
    if (row.productLine != nullptr) settings.set(SettingsKey::AndroidRoomSystemProductLine, std::string(row.productLine));
    int32_t index = 99;
    EXPECT_EQ(KSS::getHardwareModelIndex(&index), row.roomSystem);
    EXPECT_EQ(index, row.index);
  }
  // The model names differ from one another and from the provider's default.
  EXPECT_EQ(std::set<std::string>({KSS::kRoomModelA, KSS::kRoomModelB, KSS::kRoomModelC, "UNKNOWN"}).size(), 4u);
}

TEST_F(HardwareModelTest, AMissingSystemTypeIsNoRoomSystem) {
  SDKSettingsManager::getInstance().settings().clear();
  int32_t index = 99;
  EXPECT_FALSE(KSS::getHardwareModelIndex(&index));
  EXPECT_EQ(index, 99);
}

TEST(DeviceTypeSettingsTest, UIResourcesReadBackAsAnOrderedSet) {
  EXPECT_TRUE(KSS::setUIResources({3, 1, 3}));
  EXPECT_EQ(KSS::getUIResources(), (std::set<int32_t>{1, 3}));
  // The layout classes hand the resources out in the host's order.
  EXPECT_EQ(getLayoutUIResources(), (std::vector<int32_t>{3, 1, 3}));
  EXPECT_EQ(KZME::EngineConfig::getInstance().getUIResourceList(), (std::vector<int64_t>{3, 1, 3}));
  EXPECT_TRUE(KSS::setUIResources({-5, 2147483647, 0}));
  EXPECT_EQ(KSS::getUIResources(), (std::set<int32_t>{-5, 0, 2147483647}));
  EXPECT_TRUE(KSS::setUIResources({}));
  EXPECT_TRUE(KSS::getUIResources().empty());
}

}  // namespace
}  // namespace KZSERVICE
