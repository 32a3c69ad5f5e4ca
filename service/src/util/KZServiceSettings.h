#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace KZSERVICE {

class SDKSettings;

// Settings whose text or number selects behaviour elsewhere: layout mode
// names, the hardware model of a room-system device and the host's layout UI
// resources. Every function runs on the caller's thread; the stores they use
// guard themselves.
namespace KZServiceSettings {

// Layout modes by their names in the settings: 0 "VeskApp", 1 "VeskHome",
// 2 "Multi720P", 3 "ScreenWall", 4 "Room", 5 "1+N", 6 "MxN".
inline constexpr int32_t kLayoutModeCount = 7;
// No configured mode: an absent key or a text that names no mode.
inline constexpr int32_t kLayoutModeNone = 7;

// The system type ("KEY_SYS_TYPE") of a room-system device.
inline constexpr int32_t kRoomSystemSysType = 14;
// The room-system product line's hardware models, as "AndroidRoomSystemProductLine" names them.
inline constexpr char kRoomModelA[] = "RoomSystemModelA";
inline constexpr char kRoomModelB[] = "RoomSystemModelB";
inline constexpr char kRoomModelC[] = "RoomSystemModelC";
// Index of any other room system.
inline constexpr int32_t kRoomModelOther = 3;

// The mode named by the key's text (exact, case-sensitive), or kLayoutModeNone.
int32_t getLayoutMode(const SDKSettings& settings, const std::string& key);
// Stores the mode's name under the key; false, storing nothing, for a mode outside 0..6.
bool setLayoutMode(SDKSettings& settings, const std::string& key, int32_t mode);

// Whether the device is a room system ("KEY_SYS_TYPE" 14 in the service's
// settings). For a room system with "AndroidRoomSystemProductLine" set, *index
// becomes 0, 1 or 2 for the three named models and 3 for any other text;
// otherwise *index is left as it was.
bool getHardwareModelIndex(int32_t* index);

// Replaces the engine configuration's UI resource list with the identifiers,
// in their order.
bool setUIResources(const std::vector<int32_t>& resources);
// The identifiers of the UI resource list, ascending, without duplicates.
std::set<int32_t> getUIResources();

}  // namespace KZServiceSettings

// The ids of the host's UI render resources in the order of the engine
// configuration's list, which is the order the layout classes hand them out.
// Any thread.
std::vector<int32_t> getLayoutUIResources();

}  // namespace KZSERVICE
