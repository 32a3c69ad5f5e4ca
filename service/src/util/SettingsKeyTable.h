#pragma once

// The service's settings vocabulary: every key text, how its value is typed,
// and the defaults the service registers. Keys compare as plain text; the
// constants below are named after their own text so that a key is found by
// grepping for it.

#include <string>
#include <vector>

namespace KZSERVICE {

// How a key's text is read back, and which JSON values may replace it.
enum class SettingType {
  kText,         // any text
  kBool,         // "1"/"0" from the typed writer; "true", "1", "True" read as true
  kInt,          // signed 32-bit decimal
  kUInt,         // unsigned 32-bit decimal
  kDecimal,      // single-precision decimal in general notation
  kDecimalList,  // decimals separated by blanks
};

namespace SettingsKey {

inline constexpr char AESMethod[] = "AESMethod";
inline constexpr char AndroidRoomSystemProductLine[] = "AndroidRoomSystemProductLine";
inline constexpr char audioMicDeviceParam[] = "audioMicDeviceParam";
inline constexpr char audioSpkDeviceParam[] = "audioSpkDeviceParam";
inline constexpr char broadcastLayoutReq[] = "broadcastLayoutReq";
inline constexpr char KEY_DBA_DOWN_LINK_LIMIT[] = "KEY_DBA_DOWN_LINK_LIMIT";
inline constexpr char KEY_DBA_UP_LINK_LIMIT[] = "KEY_DBA_UP_LINK_LIMIT";
inline constexpr char deviceId[] = "deviceId";
inline constexpr char KEY_DEVICE_MODEL[] = "KEY_DEVICE_MODEL";
inline constexpr char deviceParingId[] = "deviceParingId";
inline constexpr char keyDisableArx[] = "keyDisableArx";
inline constexpr char disableChangeMcu[] = "disableChangeMcu";
inline constexpr char disableChangeTcp[] = "disableChangeTcp";
inline constexpr char keyDisableVtx[] = "keyDisableVtx";
inline constexpr char enableArbitraryResolutionNew[] = "enableArbitraryResolutionNew";
inline constexpr char enableAudioTestEnhance[] = "enableAudioTestEnhance";
inline constexpr char enableAutoTxMute[] = "enableAutoTxMute";
inline constexpr char enableCBR[] = "enableCBR";
inline constexpr char enableCodec265V2[] = "enableCodec265V2";
inline constexpr char enableContentHwEnc[] = "enableContentHwEnc";
inline constexpr char enableContentMode[] = "enableContentMode";
inline constexpr char enableDba[] = "enableDba";
inline constexpr char enableDSCPtosMode[] = "enableDSCPtosMode";
inline constexpr char enableFaceRecognize[] = "enableFaceRecognize";
inline constexpr char enableFEC[] = "enableFEC";
inline constexpr char enableHighBandwidth[] = "enableHighBandwidth";
inline constexpr char enableHighQualityVBR[] = "enableHighQualityVBR";
inline constexpr char enableLocalAS[] = "enableLocalAS";
inline constexpr char enableLowBandwidthContentPrefer[] = "enableLowBandwidthContentPrefer";
inline constexpr char enableMulti720P[] = "enableMulti720P";
inline constexpr char enableNat[] = "enableNat";
inline constexpr char enableNewRtp[] = "enableNewRtp";
inline constexpr char enablePreLayout[] = "enablePreLayout";
inline constexpr char enableThumb360p[] = "enableThumb360p";
inline constexpr char cvtxEncoderGroups[] = "cvtxEncoderGroups";
inline constexpr char cvtxEncoderGroups265V2[] = "cvtxEncoderGroups265V2";
inline constexpr char pvtxEncoderGroups[] = "pvtxEncoderGroups";
inline constexpr char pvtxEncoderGroups265V2[] = "pvtxEncoderGroups265V2";
inline constexpr char kForceBypassAE[] = "kForceBypassAE";
inline constexpr char KEY_FORCE_MEDIA_REMOTE_ADDR[] = "KEY_FORCE_MEDIA_REMOTE_ADDR";
inline constexpr char forceSite[] = "forceSite";
inline constexpr char KEY_HW_VERSION[] = "KEY_HW_VERSION";
inline constexpr char intraPeriod[] = "intraPeriod";
inline constexpr char LanguageType[] = "LanguageType";
inline constexpr char layoutMode[] = "layoutMode";
inline constexpr char layoutUIResource[] = "layoutUIResource";
inline constexpr char location[] = "location";
inline constexpr char KEY_LOG_LEVEL[] = "KEY_LOG_LEVEL";
inline constexpr char KEY_LOG_PATH[] = "KEY_LOG_PATH";
inline constexpr char enableLowBwModel[] = "enableLowBwModel";
inline constexpr char matrixApplicationServer[] = "matrixApplicationServer";
inline constexpr char cvrxFrameRate[] = "cvrxFrameRate";
inline constexpr char cvrxFrameRate265V2[] = "cvrxFrameRate265V2";
inline constexpr char cvtxFrameRate[] = "cvtxFrameRate";
inline constexpr char cvtxFrameRate265V2[] = "cvtxFrameRate265V2";
inline constexpr char maxFrameRateCvtxCapture[] = "maxFrameRateCvtxCapture";
inline constexpr char pvrxFrameRate[] = "pvrxFrameRate";
inline constexpr char pvrxFrameRate265V2[] = "pvrxFrameRate265V2";
inline constexpr char pvtxFrameRate[] = "pvtxFrameRate";
inline constexpr char pvtxFrameRate265V2[] = "pvtxFrameRate265V2";
inline constexpr char maxFrameRatePvtxCapture[] = "maxFrameRatePvtxCapture";
inline constexpr char maxRecvVideo[] = "maxRecvVideo";
inline constexpr char cvrxResolution[] = "cvrxResolution";
inline constexpr char cvrxResolution265V2[] = "cvrxResolution265V2";
inline constexpr char cvtxResolution[] = "cvtxResolution";
inline constexpr char cvtxResolution265V2[] = "cvtxResolution265V2";
inline constexpr char maxResolutionCvtxCapture[] = "maxResolutionCvtxCapture";
inline constexpr char pvrxResolution[] = "pvrxResolution";
inline constexpr char pvrxResolution265V2[] = "pvrxResolution265V2";
inline constexpr char pvtxResolution[] = "pvtxResolution";
inline constexpr char pvtxResolution265V2[] = "pvtxResolution265V2";
inline constexpr char maxResolutionPvtxCapture[] = "maxResolutionPvtxCapture";
inline constexpr char MicEnergyReport[] = "MicEnergyReport";
inline constexpr char KEY_MPDEBUG_MASK[] = "KEY_MPDEBUG_MASK";
inline constexpr char KEY_MPDEBUG_PATH[] = "KEY_MPDEBUG_PATH";
inline constexpr char KEY_VESK_MACHINE_TYPE[] = "KEY_VESK_MACHINE_TYPE";
inline constexpr char deviceSubType[] = "deviceSubType";
inline constexpr char enableNetIndictorMode[] = "enableNetIndictorMode";
inline constexpr char KEY_NET_KEY[] = "KEY_NET_KEY";
inline constexpr char KEY_NET_TYPE[] = "KEY_NET_TYPE";
inline constexpr char keyNetworkSignalStrength[] = "keyNetworkSignalStrength";
inline constexpr char KEY_OS_VERSION[] = "KEY_OS_VERSION";
inline constexpr char outDRCGain[] = "outDRCGain";
inline constexpr char outDRCLimit[] = "outDRCLimit";
inline constexpr char pushAudioToRender[] = "pushAudioToRender";
inline constexpr char pushVideoToRender[] = "pushVideoToRender";
inline constexpr char KEY_RECORD_PATH[] = "KEY_RECORD_PATH";
inline constexpr char requestIntraPeriod[] = "requestIntraPeriod";
inline constexpr char ResolutionFrameratePriorityMode[] = "ResolutionFrameratePriorityMode";
inline constexpr char screenNum[] = "screenNum";
inline constexpr char KEY_SDK_PATH[] = "KEY_SDK_PATH";
inline constexpr char securityKey[] = "securityKey";
inline constexpr char RemoteSDKConfig[] = "RemoteSDKConfig";
inline constexpr char downLinkCeilingRate[] = "downLinkCeilingRate";
inline constexpr char downLinkProtectCeilingRate[] = "downLinkProtectCeilingRate";
inline constexpr char enableRtpRetrans[] = "enableRtpRetrans";
inline constexpr char faceDetectFR[] = "faceDetectFR";
inline constexpr char faceDetectHeight[] = "faceDetectHeight";
inline constexpr char faceDetectMinFaceSize[] = "faceDetectMinFaceSize";
inline constexpr char faceDetectPreciseMode[] = "faceDetectPreciseMode";
inline constexpr char FaceDectScaleFactor[] = "FaceDectScaleFactor";
inline constexpr char FaceDetectThreshold[] = "FaceDetectThreshold";
inline constexpr char faceDetectWidth[] = "faceDetectWidth";
inline constexpr char faceTrackingFR[] = "faceTrackingFR";
inline constexpr char faceTrackingHeight[] = "faceTrackingHeight";
inline constexpr char faceTrackingWidth[] = "faceTrackingWidth";
inline constexpr char upLinkCeilingRate[] = "upLinkCeilingRate";
inline constexpr char upLinkProtectCeilingRate[] = "upLinkProtectCeilingRate";
inline constexpr char mediaConfig[] = "mediaConfig";
inline constexpr char SocksProxyIp[] = "SocksProxyIp";
inline constexpr char SocksProxyPassword[] = "SocksProxyPassword";
inline constexpr char SocksProxyPort[] = "SocksProxyPort";
inline constexpr char SocksProxyUserName[] = "SocksProxyUserName";
inline constexpr char streamContentEnabled[] = "streamContentEnabled";
inline constexpr char KEY_SW_VERSION[] = "KEY_SW_VERSION";
inline constexpr char KEY_SYS_TYPE[] = "KEY_SYS_TYPE";
inline constexpr char toggleCustomLayout[] = "toggleCustomLayout";
inline constexpr char encoderGroupsCVTx[] = "encoderGroupsCVTx";
inline constexpr char encoderGroups[] = "encoderGroups";
inline constexpr char maxFrameRateCVTx[] = "maxFrameRateCVTx";
inline constexpr char maxFrameRateRx[] = "maxFrameRateRx";
inline constexpr char maxFrameRateTx[] = "maxFrameRateTx";
inline constexpr char maxResolutionCVRx[] = "maxResolutionCVRx";
inline constexpr char maxResolutionCVTx[] = "maxResolutionCVTx";
inline constexpr char maxResolutionRx[] = "maxResolutionRx";
inline constexpr char maxResolutionTx[] = "maxResolutionTx";
inline constexpr char uiNeedBulkRoster[] = "uiNeedBulkRoster";
inline constexpr char uiNeedRoster[] = "uiNeedRoster";
inline constexpr char displayName[] = "displayName";
inline constexpr char userId[] = "userId";
inline constexpr char uri[] = "uri";

}  // namespace SettingsKey

// Default texts shared by the tables.
inline constexpr char kSettingUnknown[] = "UNKNOWN";
inline constexpr char kSettingLocationDefault[] = "locationDefault";
inline constexpr char kSettingLayoutModeDefault[] = "1+N";
inline constexpr char kSettingEmpty[] = "";

// One key of the vocabulary. defaultText is the text the store holds once
// the key's default is registered (by the settings store's creation, by a
// provider's construction or, for the status key, by the status store), or
// null for keys that only the SDK layer or the server configuration set.
struct SettingsKeyInfo {
  const char* key;
  SettingType type;
  const char* defaultText;
  bool reserved;  // a name that no component reads or writes
};

// One registered default, written in table order.
struct SettingDefault {
  const char* key;
  SettingType type;
  const char* text;
};

// The whole vocabulary: 131 distinct keys. Built once; any thread.
const std::vector<SettingsKeyInfo>& settingsKeyTable();
// The key's entry, or null for a text that is not a settings key. Any thread.
const SettingsKeyInfo* findSettingsKey(const std::string& key);
// Written, in order, when the settings store is created: 27 keys.
const std::vector<SettingDefault>& settingsCreationDefaults();
// Written, in order, by every provider construction after the keys of its
// start-up configuration: 45 keys.
const std::vector<SettingDefault>& settingsProviderDefaults();

}  // namespace KZSERVICE
