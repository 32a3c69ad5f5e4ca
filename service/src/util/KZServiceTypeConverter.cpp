/*
 * Builds the media engine's parameter records from signalling's chain records and holds the
 * lookups around them: chain ids, device type names, the endpoint map, key text and a forced
 * remote address. toEngineParam refuses a record without a usable key, bundles its arguments and
 * lets the service chain id pick a builder. The builder fills the common network, key and RTP part
 * through fillBasicParam, then adds what its kind of chain needs, partly from the settings store.
 * The key check has to come first, because fillBasicParam ignores the decoder's result.
 */
#include "service/src/util/KZServiceTypeConverter.h"

#include <array>
#include <utility>

#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/util/ParamEx.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

namespace {

const char converterLogTag[] = "KZSRV";

// Sizes signallingChains and bounds the range checks of its readers. When it is raised, a row has
// to be added too: a missing row is zero-filled without a compile error and would read as service
// id 0, not content.
constexpr int kHighestSignallingId = 11;
// Receive streams without a first participant id.
constexpr int kNoFirstStreamId = 65000;
// RTP time stamps of this system are milliseconds.
constexpr int kRtpMillisecondRate = 1000;
constexpr int kDscpAudio = 192;
constexpr int kDscpVideo = 136;
constexpr int kSysTypeH323 = 6;
constexpr int kSysTypeQrln = 10;
constexpr int kSysTypePstnGateway = 12;

// The service's chain id for one signalling id, and whether that chain carries content. People and
// content rows share service ids, so only the flag tells them apart: signalling ids 2 and 4 both
// give PROCID_VTX, the first with false, the second with true.
struct SignallingChain {
  int serviceId;
  bool content;
};
// Indexed by signalling id.
constexpr std::array<SignallingChain, kHighestSignallingId + 1> signallingChains = {{
    {PROCID_ATX, false},
    {PROCID_ARX, false},
    {PROCID_VTX, false},
    {PROCID_VRX, false},
    {PROCID_VTX, true},
    {PROCID_VRX, true},
    {PROCID_FECCTX, false},
    {PROCID_FECCRX, false},
    {PROCID_ATX, true},
    {PROCID_ARX, true},
    {PROCID_FECCTX, true},
    {PROCID_FECCRX, true},
}};

// A name's position is its number, so inserting or reordering entries would renumber the ones
// behind. The system type constants above agree with these positions: "h323" is 6, "qrln" 10 and
// "pstngw" 12.
constexpr std::array<const char*, 15> deviceTypeNames = {"soft",  "hard",  "browser", "tel",    "record",
                                                         "desk",  "h323",  "torve",   "tvbox",  "confno",
                                                         "qrln",  "wechat", "pstngw", "transEp", "webrtc"};

// Surveillance receive and send streams by position.
struct StreamSize {
  int width;
  int height;
};
// The length of this table is also the limit on how many streams surveillanceStreams makes.
constexpr std::array<StreamSize, 5> surveillanceStreamSizes = {{
    {320, 180},
    {640, 360},
    {1280, 720},
    {1920, 1080},
    {3840, 2160},
}};

const SDKSettings& converterSettings() { return SDKSettingsManager::getInstance().settings(); }

// A text switch: present and "1" or "true".
bool settingIsOn(const char* key) {
  // The comparison is exact, so "TRUE" or "yes" reads as off. An absent key reads as off as well;
  // a caller that has to tell absent from off must ask hasKey itself, as videoSendParam does for
  // enableFEC.
  const SDKSettings& settings = converterSettings();
  if (!settings.hasKey(key)) return false;
  const std::string value = settings.getString(key);
  return value == "1" || value == "true";
}

// Reads a typed value without asking hasKey first, unlike settingIsOn, so the result for an absent
// key is whatever the store's typed read gives.
bool settingFlag(const char* key) { return converterSettings().get<bool>(key); }

int systemType() { return converterSettings().get<int>(SettingsKey::KEY_SYS_TYPE); }

// A pair of local channel ids that replaces signalling's (both non-zero).
struct ChannelPair {
  uint32_t rtp = 0;
  uint32_t rtcp = 0;
};

// Fills the part that all chain records have in common. Builders call it before they look at
// basic.newRtp, which is set here. It should run once per record: decodeKeyText appends, so a
// second call would put the key bytes into encryptionKey twice.
void fillBasicParam(KZME::BasicParam* basic, const Gandar::ProcChainParams& in, const std::string& name,
                    const ChannelPair* channels) {
  const Gandar::NetworkParams& net = in.networkParams;
  basic->dumpSideExternal = 0;
  basic->name = name;
  basic->localIp = net._localIP;
  basic->localPort = net._localPort;
  basic->localRtcpPort = net._localRTCPPort;
  // The peer sends to the negotiated port: the media sockets must be bound
  // to it (an unbound socket would get a port of the system's choosing and
  // hear nothing).
  basic->socketOption = true;

  basic->remoteIp = net._remoteIP;
  basic->remotePort = net._remotePort;
  basic->remoteRtcpPort = net._remoteRTCPPort;
  const SDKSettings& settings = converterSettings();
  if (settings.hasKey(SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR)) {
    const std::string forced = settings.getString(SettingsKey::KEY_FORCE_MEDIA_REMOTE_ADDR);
    if (!forced.empty()) {
      KZPLAT::log(converterLogTag, KZPLAT::kLogInfo, "force set media remote addr to %s", forced.c_str());
      std::string ip;
      int port = 0;
      // A text without a usable port would send the media nowhere; the
      // negotiated address is kept instead.
      if (KZServiceTypeConverter::parseRemoteAddress(forced, &ip, &port)) {
        basic->remoteIp = ip;
        basic->remotePort = port;
        // The forced text holds a single port, so RTP and RTCP both go to it, even where
        // signalling negotiated two different ports.
        basic->remoteRtcpPort = port;
      } else {
        KZPLAT::log(converterLogTag, KZPLAT::kLogWarning, "invalid forced media remote addr %s, ignored",
                    forced.c_str());
      }
    }
  }

  basic->newRtp = settingIsOn(SettingsKey::enableNewRtp);

  // The pair counts only as a whole: with ids 7 and 0 both are dropped and signalling's two ids
  // are used, so RTP and RTCP ids do not come from different sources. Local and remote side get
  // the same id in either case.
  if (channels != nullptr && channels->rtp != 0 && channels->rtcp != 0) {
    basic->localRtpChannelId = basic->remoteRtpChannelId = static_cast<int>(channels->rtp);
    basic->localRtcpChannelId = basic->remoteRtcpChannelId = static_cast<int>(channels->rtcp);
  } else {
    basic->localRtpChannelId = basic->remoteRtpChannelId = net._rtpChannelID;
    basic->localRtcpChannelId = basic->remoteRtcpChannelId = net._rtcpChannelID;
  }

  basic->localPayloadType = in.localPayLoadType;
  basic->remotePayloadType = in.remotePayLoadType;

  // The engine's mode is one above signalling's profile: profile 1, for which hasUsableMediaKey
  // asks 32 bytes, becomes mode 2.
  basic->encryptionMode = in.srtpParams.srtpProfile + 1;
  // toEngineParam has checked that the text decodes.
  if (in.srtpParams.keyLen > 0) KZServiceTypeConverter::decodeKeyText(in.srtpParams.key, &basic->encryptionKey);

  basic->txAuthKey = KZPLAT::stringToBytes(in.authTokenTx);
  basic->rxAuthKey = KZPLAT::stringToBytes(in.authTokenRx);
  basic->enableProbeMeasure = true;
}

// People or content: the surveillance session's kind when given, else the
// media session kind.
bool isPeopleSession(int mediaSessionKind, const AVSessionParam* session) {
  return session != nullptr ? session->sType == 0 : mediaSessionKind == 0;
}
// Content is numbered differently in the two sources: 1 in the session's sType, but 2 as a media
// session kind. Without a session, a kind such as 5 is neither people nor content, and
// audioSendParam then assigns no capture sink.
bool isContentSession(int mediaSessionKind, const AVSessionParam* session) {
  return session != nullptr ? session->sType == 1 : mediaSessionKind == 2;
}

// Signalling's receive entries in the engine's form.
template <class VideoParams>
std::vector<KZME::VideoRecvSubParam> svcEntries(const VideoParams& video) {
  std::vector<KZME::VideoRecvSubParam> entries;
  entries.reserve(video.svcParams.ssrcAttrs.size());
  for (const Gandar::SVCSsrcAttr& attr : video.svcParams.ssrcAttrs) {
    KZME::VideoRecvSubParam entry;
    entry.ssrc = static_cast<unsigned>(attr.ssrc);
    entry.width = attr.width;
    entry.height = attr.height;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The video part of signalling's record, people or content.
struct SignallingVideo {
  std::vector<KZME::VideoRecvSubParam> entries;
  int callFlow = 0;
  bool sendFlag = false;
};

// The record's dynamic type decides between people and content here, not the media session kind. A
// record of neither type gives no entries, call flow 0 and a false send flag, and videoSendParam
// turns that call flow 0 into singleCallFlow 1.
SignallingVideo signallingVideo(const Gandar::ProcChainParams& in) {
  SignallingVideo video;
  if (const auto* people = dynamic_cast<const Gandar::VideoPeopleParams*>(&in)) {
    video.entries = svcEntries(*people);
    video.callFlow = people->svcParams.callFlow;
    video.sendFlag = people->videoSendFlag;
  } else if (const auto* content = dynamic_cast<const Gandar::ContentVideoParams*>(&in)) {
    video.entries = svcEntries(*content);
    video.callFlow = content->svcParams.callFlow;
    video.sendFlag = content->videoSendFlag;
  }
  return video;
}

// Up to five streams of the surveillance call, all on the first SSRC of the
// list, sized by position.
std::vector<KZME::VideoRecvSubParam> surveillanceStreams(const KZME::SessionResource& resource) {
  std::vector<KZME::VideoRecvSubParam> streams;
  // The shorter of the two lists sets the count: three SSRCs give 320x180, 640x360 and 1280x720,
  // and seven still give five streams. With an empty list the body does not run, so front() is not
  // called on it.
  for (size_t i = 0; i < resource.streamSsrcs.size() && i < surveillanceStreamSizes.size(); ++i) {
    KZME::VideoRecvSubParam stream;
    stream.ssrc = static_cast<unsigned>(resource.streamSsrcs.front());
    stream.width = surveillanceStreamSizes[i].width;
    stream.height = surveillanceStreamSizes[i].height;
    streams.push_back(std::move(stream));
  }
  return streams;
}

ChannelPair audioChannels(const KZME::SessionResource* resource) {
  return resource ? ChannelPair{resource->audioRtpChannelId, resource->audioRtcpChannelId} : ChannelPair{};
}
ChannelPair videoChannels(const KZME::SessionResource* resource) {
  return resource ? ChannelPair{resource->videoRtpChannelId, resource->videoRtcpChannelId} : ChannelPair{};
}

// The converter's inputs for one chain.
struct ConversionInput {
  // The record, the prefix, the resource and the session are borrowed, so this bundle must not
  // outlive the toEngineParam call that made it. Resource and session may be null, and the
  // builders test them before use.
  const Gandar::ProcChainParams& in;
  int mediaSessionKind;
  int contentType;  // the call's content (dual stream) type
  const std::string& prefix;
  const KZME::SessionResource* resource;
  const AVSessionParam* session;
};

std::shared_ptr<KZME::ProcChainParam> audioSendParam(const ConversionInput& c) {
  auto param = std::make_shared<AudioSendParamEx>();
  param->mute = c.session ? c.session->isAtxMute : c.in.mute;
  const ChannelPair channels = audioChannels(c.resource);
  fillBasicParam(&param->basic, c.in, c.prefix + "AT", c.resource ? &channels : nullptr);
  if (c.resource) {
    param->audioCodec.ssrc = static_cast<int>(c.resource->audioSsrc);
  } else {
    const auto* audio = dynamic_cast<const Gandar::AudioParams*>(&c.in);
    // A record that is not an AudioParams gives SSRC 0 instead of failing.
    param->audioCodec.ssrc = audio ? audio->_sendStreamSsrc : 0;
    param->audioCodec.value2 = 0;
  }
  // A starting value only: music mode raises it to 48000 below for a people session, so this line
  // has to stay ahead of that branch. Content chains keep the value set here.
  param->audioCodec.bitrate = systemType() == kSysTypePstnGateway ? 48000 : 24000;
  if (settingFlag(SettingsKey::enableDSCPtosMode)) param->basic.dscp = kDscpAudio;
  SDKSettingsManager& manager = SDKSettingsManager::getInstance();
  param->micDevice = manager.getAudioDeviceParam(KZME::kAudioDeviceCapture);
  param->speakerDevice = manager.getAudioDeviceParam(KZME::kAudioDeviceRender);

  param->bypassAE = false;
  if (isPeopleSession(c.mediaSessionKind, c.session)) {
    if (KZME::EngineConfig::getInstance().isAudioMusicMode()) {
      param->audioCodec.encMode = 1;
      param->audioCodec.bitrate = 48000;
    }
    param->captureSink = KZME::getAudioCaptureSink(0, c.mediaSessionKind);
  } else if (isContentSession(c.mediaSessionKind, c.session)) {
    param->captureSink = KZME::getAudioCaptureSink(0, c.mediaSessionKind);
    param->bypassAE = true;
    if (c.contentType == 2) {
      // The local shared_ptr keeps the session alive while it is asked for its host. Without an
      // active session the host is null, and the chain keeps the capture sink set above.
      const std::shared_ptr<ExstreamSession> active = ExstreamManager::getInstance().getActiveSession();
      param->externalAudioHost = active ? active->getAudioHost() : nullptr;
    }
  }
  // Placed after the session branches so that it overrides the false a people chain starts with.
  // The setting can only force the bypass on; switched off, it leaves a content chain's true
  // alone.
  if (settingFlag(SettingsKey::kForceBypassAE)) {
    KZPLAT::log(converterLogTag, KZPLAT::kLogWarning, "force byPass AE!!");
    param->bypassAE = true;
  }
  param->sendControl.secondaryEnable = 0;
  if (param->basic.newRtp) {
    // These bit changes come last so that they act on the finished flags. From 0x44, for example,
    // the first step gives 0x4C and the second 0x08.
    param->flags |= 0x08;
    param->flags &= ~(0x04 | 0x40);
  }
  return param;
}

std::shared_ptr<KZME::ProcChainParam> audioRecvParam(const ConversionInput& c) {
  auto param = std::make_shared<AudioRecvParamEx>();
  param->mute = c.session ? c.session->isArxMute : c.in.mute;
  const ChannelPair channels = audioChannels(c.resource);
  fillBasicParam(&param->basic, c.in, c.prefix + "AR", c.resource ? &channels : nullptr);
  param->basic.rtpSampleRate = kRtpMillisecondRate;
  // The surveillance call receives exactly one audio stream. Otherwise the count and the first
  // SSRC come from signalling, and a record that is not an AudioParams leaves both fields at their
  // defaults.
  if (c.resource) {
    param->recvStreamCount = 1;
    param->firstStreamSsrc = static_cast<int>(c.resource->audioSsrc);
  } else if (const auto* audio = dynamic_cast<const Gandar::AudioParams*>(&c.in)) {
    param->recvStreamCount = audio->_recvStreamCount;
    param->firstStreamSsrc = audio->_streamSsrcStart;
  }
  const int sysType = systemType();
  if (sysType == kSysTypeH323 || sysType == kSysTypeQrln) param->flags |= 0x10;
  param->audioCodec.bitrate = 24000;
  param->audioCodec.maxRedundant = 4;
  param->audioCodec.redundantBitrate = 12000;
  // Kinds 0, 1, 3 and 4 get no render source here, so for them the field keeps its default.
  if (c.mediaSessionKind == 2 || c.mediaSessionKind > 4) {
    param->renderSource = KZME::getAudioRenderSource(0, c.mediaSessionKind);
  }
  if (param->basic.newRtp) {
    // Bit 0x08 is cleared here, while both send builders set it for the same switch. The masks are
    // not interchangeable between the record types and must not be copied from one builder to
    // another.
    param->flags |= 0x100;
    param->flags &= ~0x08;
  }
  param->testEnhance = settingIsOn(SettingsKey::enableAudioTestEnhance);
  return param;
}

std::shared_ptr<KZME::ProcChainParam> videoSendParam(const ConversionInput& c) {
  auto param = std::make_shared<VideoSendParamEx>();
  const SignallingVideo video = signallingVideo(c.in);
  param->mute = c.session ? c.session->isVtxMute : c.in.mute;
  // Only the stream list is replaced for the surveillance call; the send flag and the call flow
  // used below still come from signalling's record.
  param->svcRecvEntries = c.resource ? surveillanceStreams(*c.resource) : video.entries;
  const ChannelPair channels = videoChannels(c.resource);
  fillBasicParam(&param->basic, c.in, c.prefix + "VT", c.resource ? &channels : nullptr);
  param->extraFlag = video.sendFlag;
  if (settingFlag(SettingsKey::enableDSCPtosMode)) param->basic.dscp = kDscpVideo;
  const SDKSettings& settings = converterSettings();
  // The hasKey test is needed because settingIsOn also answers false for an absent key. Without
  // it, a store that lacks enableFEC would change bit 0x10 as if FEC had been switched off.
  if (settings.hasKey(SettingsKey::enableFEC) && !settingIsOn(SettingsKey::enableFEC)) param->flags ^= 0x10;
  // This replaces the whole flag word, so on a PSTN gateway the enableFEC choice above has no
  // effect. The new RTP step below still applies: 55 is 0x37, which becomes 0x3F and then 0x0B.
  if (systemType() == kSysTypePstnGateway) param->flags = 55;
  param->basic.enableCBR = settingFlag(SettingsKey::enableCBR);
  param->singleCallFlow = video.callFlow == 0 ? 1 : 0;
  param->captureSink = KZME::getVideoCaptureSink(0, c.mediaSessionKind);
  param->basic.enableFullRetrans = settingIsOn(SettingsKey::enableRtpRetrans);
  if (param->basic.newRtp) {
    param->flags |= 0x08;
    param->flags &= ~(0x04 | 0x10 | 0x20);
  }
  return param;
}

// Where the layout starts numbering the receive streams. Entries made from
// the call's SVC description carry no participant id, only the SSRC the
// service sends the first stream on: numbering from that id (0) gave every
// tile SSRC 0, which counts as no stream, so no video was ever asked for.
int firstStreamIdOf(const std::vector<KZME::VideoRecvSubParam>& subParams) {
  if (subParams.empty()) return kNoFirstStreamId;
  const KZME::VideoRecvSubParam& first = subParams.front();
  if (first.pid != 0) return first.pid;
  const unsigned ssrc = first.ssrc.isEmpty() ? 0u : first.ssrc.value();
  // Stream ids are signed, so an SSRC above INT32_MAX cannot be used and falls back to 65000, as
  // do an unset SSRC and 0. An entry with pid 0 and SSRC 1200 gives 1200.
  return ssrc != 0 && ssrc <= static_cast<unsigned>(INT32_MAX) ? static_cast<int>(ssrc) : kNoFirstStreamId;
}

std::shared_ptr<KZME::ProcChainParam> videoRecvParam(const ConversionInput& c) {
  auto param = std::make_shared<VideoRecvParamEx>();
  param->mute = c.session ? c.session->isVrxMute : c.in.mute;
  const ChannelPair channels = videoChannels(c.resource);
  fillBasicParam(&param->basic, c.in, c.prefix + "VR", c.resource ? &channels : nullptr);
  param->basic.rtpSampleRate = kRtpMillisecondRate;
  param->subParams = c.resource ? surveillanceStreams(*c.resource) : signallingVideo(c.in).entries;
  // Has to follow the line that fills subParams, since the first entry decides the id. In the
  // surveillance call all entries carry the same SSRC, the first of the resource's list.
  param->firstStreamId = firstStreamIdOf(param->subParams);
  // Overwrites the default flags as a whole, before the new RTP changes below. With both in force,
  // 79, which is 0x4F, becomes 0x1CF and then 0x18F.
  if (systemType() == kSysTypePstnGateway) param->flags = 79;
  param->pushDataToRender = settingFlag(SettingsKey::pushVideoToRender);
  param->renderSource = KZME::getVideoRenderSource(0, c.mediaSessionKind);
  param->basic.enableFullRetrans = settingIsOn(SettingsKey::enableRtpRetrans);
  if (param->basic.newRtp) {
    param->flags |= 0x80 | 0x100;
    param->flags &= ~0x40;
  }
  return param;
}

std::shared_ptr<KZME::ProcChainParam> h224Param(const ConversionInput& c) {
  auto param = std::make_shared<H224ParamEx>();
  // Taken from signalling even when a session is given; the audio and video builders prefer the
  // session's own mute there.
  param->mute = c.in.mute;
  // The far-end camera control rides on the surveillance session's audio channel pair.
  const ChannelPair channels = audioChannels(c.resource);
  fillBasicParam(&param->basic, c.in, c.prefix + "H224", c.resource ? &channels : nullptr);
  if (settingFlag(SettingsKey::enableDSCPtosMode)) param->basic.dscp = kDscpAudio;
  param->rtpRetrans = settingIsOn(SettingsKey::enableRtpRetrans);
  return param;
}

// The padding sign '=' is left out on purpose: decodeKeyText allows it only at the end and counts
// it separately.
bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::shared_ptr<KZME::ProcChainParam> KZServiceTypeConverter::toEngineParam(
    const Gandar::ProcChainParams& in, int serviceProcId, int mediaSessionKind, int contentType,
    const std::string& prefix, const KZME::SessionResource* resource, const AVSessionParam* session) {
  const ConversionInput input{in, mediaSessionKind, contentType, prefix, resource, session};
  std::shared_ptr<KZME::ProcChainParam> param;
  if (!hasUsableMediaKey(in)) return nullptr;
  switch (serviceProcId) {
    case PROCID_ATX: param = audioSendParam(input); break;
    case PROCID_ARX: param = audioRecvParam(input); break;
    case PROCID_VTX: param = videoSendParam(input); break;
    case PROCID_VRX: param = videoRecvParam(input); break;
    case PROCID_FECCTX: param = h224Param(input); break;
    // PROCID_FECCRX has no case of its own, so signalling ids 7 and 11, which map to it, end here.
    // Callers have to expect null for them, just as for a refused key.
    default:
      KZPLAT::log(converterLogTag, KZPLAT::kLogWarning, "update procChain %s is not supported yet",
                  rtpStreamTypeToString(serviceProcId));
      return nullptr;
  }
  param->type = serviceProcId;
  return param;
}

int KZServiceTypeConverter::toServiceProcType(int signallingId) {
  // The check has to come before the cast: a negative id would turn into a huge index.
  if (signallingId < 0 || signallingId > kHighestSignallingId) {
    KZPLAT_ASSERT(false);
    return PROCID_ALL;
  }
  return signallingChains[static_cast<size_t>(signallingId)].serviceId;
}

bool KZServiceTypeConverter::isContentProcId(int signallingId) {
  if (signallingId < 0 || signallingId > kHighestSignallingId) {
    KZPLAT_ASSERT(false);
    return false;
  }
  return signallingChains[static_cast<size_t>(signallingId)].content;
}

int KZServiceTypeConverter::toMediaSessionType(int signallingId) {
  // Repeats the content column of signallingChains by hand: ids 4, 5 and 8 to 11 are content and
  // give 2. A changed row has to be changed here too. Ids outside the table raise no assertion
  // here: 12 gives 2 and -1 gives 0.
  if (signallingId > 7) return 2;
  return signallingId == 4 || signallingId == 5 ? 2 : 0;
}

std::string KZServiceTypeConverter::chainNamePrefix(int signallingId) {
  // With this as toEngineParam's prefix, signalling id 4 yields a record named "ncVT" and id 2 one
  // named "npVT". An id outside the table asserts in isContentProcId and then gets "np".
  return isContentProcId(signallingId) ? "nc" : "np";
}

int32_t KZServiceTypeConverter::deviceTypeFromString(const std::string& text) {
  for (size_t i = 0; i < deviceTypeNames.size(); ++i) {
    if (text == deviceTypeNames[i]) return static_cast<int32_t>(i);
  }
  KZPLAT::log(converterLogTag, KZPLAT::kLogError, "invalid device type %s", text.c_str());
  return kUnknownDeviceType;
}

std::string KZServiceTypeConverter::deviceTypeToString(int32_t deviceType) {
  if (deviceType >= 0 && static_cast<size_t>(deviceType) < deviceTypeNames.size()) {
    return deviceTypeNames[static_cast<size_t>(deviceType)];
  }
  KZPLAT::log(converterLogTag, KZPLAT::kLogError, "invalid device type %d", deviceType);
  // An unknown name therefore does not survive a round trip: deviceTypeFromString makes it 255,
  // and 255 comes back as "soft".
  return deviceTypeNames[0];
}

void KZServiceTypeConverter::convertEndpointMap(const std::string& selfUri,
                                                const std::vector<ParticipantInfo>& entries, ParticipantMap* result,
                                                std::map<std::string, std::string>* deviceNames, bool* onHold,
                                                ParticipantInfo* selfEntry) {
  // Cleared before the empty check, so an empty list leaves nothing from an earlier call.
  // selfEntry is different: it is written only when the own endpoint is found, so the caller has
  // to prepare it.
  deviceNames->clear();
  *onHold = false;
  result->clear();
  if (entries.empty()) return;

  std::string uri = selfUri;
  if (uri.empty()) {
    KZPLAT::log(converterLogTag, KZPLAT::kLogError, "selfURI is empty!");
    // An empty URI would equal the device id or alias of any entry that lacks one and take that
    // entry for the own endpoint. The placeholder text prevents this.
    uri = "unknown";
  } else {
    KZPLAT::log(converterLogTag, KZPLAT::kLogInfo, "selfURI is %s", uri.c_str());
  }

  std::string selfDeviceId;
  std::string selfAlias;
  // The first pass stores every entry and collects the own identities. Removal waits until the
  // list is finished, because an entry that shares those identities may stand before the one that
  // matches the URI. If several match, the last one sets the device id and selfEntry.
  for (const ParticipantInfo& entry : entries) {
    if (entry.deviceId == uri || entry.alias == uri) {
      KZPLAT::log(converterLogTag, KZPLAT::kLogInfo, "skip di=%s da=%s uri=%s", entry.deviceId.c_str(),
                  entry.alias.c_str(), uri.c_str());
      selfDeviceId = entry.deviceId;
      if (!entry.da.empty()) selfAlias = entry.da;
      if (entry.hd) {
        *onHold = true;
        KZPLAT::log(converterLogTag, KZPLAT::kLogInfo, "self %s is on-hold", uri.c_str());
      }
      *selfEntry = entry;
    }
    (*result)[entry.pid] = entry;
  }

  // The own endpoint is recognised by its own identities: the map's keys
  // are participant ids, which never equal a device id or alias.
  auto isSelf = [&](const ParticipantInfo& entry) {
    // Both identities are tested for being empty first; an empty one would equal every entry with
    // an empty device id or da, and erase it.
    if (!selfDeviceId.empty() && (entry.deviceId == selfDeviceId || entry.da == selfDeviceId)) return true;
    return !selfAlias.empty() && (entry.deviceId == selfAlias || entry.da == selfAlias);
  };
  for (auto it = result->begin(); it != result->end();) {
    it = isSelf(it->second) ? result->erase(it) : std::next(it);
  }
  // Runs after the removal, so the own endpoint gets no name. An entry with an unknown type number
  // is listed as "soft", with an error logged.
  for (const auto& item : *result) {
    (*deviceNames)[std::to_string(item.first)] = deviceTypeToString(item.second.deviceType);
  }
}

bool KZServiceTypeConverter::decodeKeyText(const std::string& text, std::vector<uint8_t>* key) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') symbols.push_back(c);
  }
  // Besides rejecting text of the wrong length, this makes the reads of the last two symbols below
  // valid: at least four symbols are left.
  if (symbols.empty() || symbols.size() % 4 != 0) return false;
  size_t padding = 0;
  // Only the last two places may hold '='. In "AB=C" the third symbol counts as padding, but the
  // loop then checks the first three symbols, meets the '=' and refuses the text.
  if (symbols.back() == '=') ++padding;
  if (symbols[symbols.size() - 2] == '=') ++padding;
  for (size_t i = 0; i < symbols.size() - padding; ++i) {
    if (!isBase64Symbol(symbols[i])) return false;
  }
  // Sized from the text, not from the announced key length.
  std::vector<uint8_t> decoded(symbols.size() / 4 * 3);
  // The decoder's result is taken as the true byte count. 44 symbols ending in one '=' get room
  // for 33 bytes and shrink to 32; 24 symbols ending in two get 18 and shrink to 16.
  decoded.resize(KZPLAT::base64Decode(symbols, decoded.data(), decoded.size()));
  key->insert(key->end(), decoded.begin(), decoded.end());
  return true;
}

bool KZServiceTypeConverter::hasUsableMediaKey(const Gandar::ProcChainParams& in) {
  const Gandar::SRTPParams& srtp = in.srtpParams;
  // With fewer bytes the cipher would run on zero padding: media that
  // claims to be encrypted while anyone can read it.
  const size_t needed = srtp.srtpProfile == 1 ? 32 : 16;
  std::vector<uint8_t> key;
  // A key length of 0 skips the decoding and leaves the key empty, so the size test below refuses
  // the record: a chain without a key is not opened unencrypted.
  if (srtp.keyLen > 0 && !decodeKeyText(srtp.key, &key)) {
    KZPLAT::log(converterLogTag, KZPLAT::kLogError, "invalid media key text (%d bytes), chain refused",
                static_cast<int>(srtp.key.size()));
    return false;
  }
  // A minimum, not an exact size: 30 bytes are enough for profile 0, which needs 16, but not for
  // profile 1, which needs 32.
  if (key.size() < needed) {
    KZPLAT::log(converterLogTag, KZPLAT::kLogError,
                "media key of %d bytes, crypto type %d needs %d, chain refused", static_cast<int>(key.size()),
                srtp.srtpProfile, static_cast<int>(needed));
    return false;
  }
  return true;
}

bool KZServiceTypeConverter::parseRemoteAddress(const std::string& text, std::string* ip, int* port) {
  // Splits at the first colon, so an address that contains colons itself, such as an IPv6 literal,
  // leaves a colon in the port part and is refused by the digit check.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string digits = text.substr(colon + 1);
  // Five digits keep the value at 99999 or less, so the int below cannot overflow; the range check
  // then refuses 65536 and above. Leading zeros pass: "00080" is port 80.
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *ip = text.substr(0, colon);
  *port = value;
  return true;
}

}  // namespace KZSERVICE
