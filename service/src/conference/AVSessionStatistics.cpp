// What an AV session reports of its statistics: the statistics start
// message to the conference server and the answers to the statistics
// collector's queries.
#include <string>

#include "kzplat/src/Log.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/src/Message/ControlMessageRecords.h"
#include "service/src/conference/AVSession.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

constexpr uint8_t statisticsStartFlagValue = 8;

std::string statsTextOr(const char* key, const char* fallback) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  return settings.hasKey(key) ? settings.getString(key) : std::string(fallback);
}

}  // namespace

void AVSession::sendStatisticsStart() {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  KZME::StatisticsStartParam start;
  start.reserved = 0;
  start.flag = statisticsStartFlagValue;
  start.netType = static_cast<uint8_t>(
      settings.hasKey(SettingsKey::KEY_NET_TYPE) ? settings.get<int>(SettingsKey::KEY_NET_TYPE) : 0);
  start.sysType = static_cast<uint8_t>(settings.get<int>(SettingsKey::KEY_SYS_TYPE));
  start.deviceId = statsTextOr(SettingsKey::deviceId, "");
  start.swVersion = statsTextOr(SettingsKey::KEY_SW_VERSION, "unknown");
  start.osVersion = statsTextOr(SettingsKey::KEY_OS_VERSION, "unknown");
  start.pairingId = statsTextOr(SettingsKey::deviceParingId, "");
  start.machineType = statsTextOr(SettingsKey::KEY_VESK_MACHINE_TYPE, "unknown");
  _statisticsStartFlag = statisticsStartFlagValue;
  if (KZME::IMessageProcChain* chain = messageChain()) chain->sendStatisticsStartToMcu(start);
}

void AVSession::getProcChainParams(ProcChainParamGroup& out) { out = _procChainManager.getProcChainParams(); }

void AVSession::getSendInfo(SendReportStatistics& out) { out = _procChainManager.getSendReportStatistics(); }

}  // namespace KZSERVICE
