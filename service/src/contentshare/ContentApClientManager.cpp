/*
 * Turns a receiver's address, an encoder group and a content scene into send records and hands
 * them to a processing-chain manager that exists only while sharing. Start fills in the network
 * parameters and the default encoders, then opens and starts the video chain followed by the audio
 * chain. Later changes are stored in members first, and the video record is then rebuilt whole
 * from them, so an update never depends on what an earlier one sent. Whether the manager pointer
 * is set is the only sharing state. Nothing here locks, so calls must stay on one queue.
 */
#include "service/src/contentshare/ContentApClientManager.h"

#include <cmath>
#include <limits>

#include "kzplat/src/Log.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/conference/AVSessionProxy.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {
constexpr char contentApLogTag[] = "KZSRV";
// The processing-chain manager and proxy of the content sent to the receiver.
constexpr int32_t contentApConfId = 600;
// The configuration and session ids go to both the session proxy and the chain manager, so the two
// must keep using the same constants.
constexpr int32_t contentApSessionId = 1;
constexpr int32_t contentApSessionType = 1;
// The capture source of shared content in the device proxy.
constexpr int32_t contentApSourceType = 2;
// The software encoder cannot keep up with full HD above this rate.
constexpr int contentApFullHdMaxFrameRate = 15;

// Host values reach integer fields only through these: a negative, NaN or
// oversized value lands on the nearer end of the target range.
int contentApFrameRate(float value) {
  // The comparison is made in double because float cannot hold the largest int32 exactly: it would
  // round up to 2147483648, which no longer fits an int.
  const double v = value;
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends as
  // 0.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int>(v);
}
uint16_t contentApDimension(int32_t value) {
  if (value <= 0) return 0;
  if (value >= std::numeric_limits<uint16_t>::max()) return std::numeric_limits<uint16_t>::max();
  return static_cast<uint16_t>(value);
}
// The product is truncated, so the layers of a stream may add up to slightly less than its bit
// rate, not more than rounding allows.
unsigned contentApLayerBitrate(int bitrate, double share) {
  if (bitrate <= 0) return 0;
  return static_cast<unsigned>(static_cast<double>(bitrate) * share);
}

// Shares of the bit rate for one, two and three temporal layers.
constexpr double contentApLayerShares[3][3] = {{1.0, 0.0, 0.0}, {0.666, 0.334, 0.0}, {0.5, 0.3, 0.2}};
// Selects row count - 1 of the share table, so it must stay between 1 and 3.
constexpr int contentApLayerCount = 2;
}  // namespace

std::string APServerParam::toString() const {
  return "receiverIP: " + receiverIP + "\treceiverRtcpPort: " + std::to_string(receiverRtcpPort) +
         "\treceiverRtpPort: " + std::to_string(receiverRtpPort) +
         "\treceiverVideoPayload: " + std::to_string(receiverVideoPayload) +
         "\treceiverVideoRtcpChannel: " + std::to_string(receiverVideoRtcpChannel) +
         "\treceiverVideoRtpChannel: " + std::to_string(receiverVideoRtpChannel) +
         "\treceiverAudioPayload: " + std::to_string(receiverAudioPayload) +
         "\treceiverAudioRtcpChannel: " + std::to_string(receiverAudioRtcpChannel) +
         "\treceiverAudioRtpChannel: " + std::to_string(receiverAudioRtpChannel) + "\t";
}

APEncoderGroupParams APEncoderGroupParams::defaultGroup() {
  APEncoderGroupParams group;
  group.encoders.push_back(Encoder{3000, 1280, 720, 30.0f, 2500000});
  return group;
}

// The proxy is created once and outlives each chain manager, which receives it as a raw pointer at
// every start.
ContentApClientManager::ContentApClientManager(KZMessageProcessor* processor, IKZServiceListener* listener)
    : _processor(processor),
      _listener(listener),
      _proxy(std::make_unique<AVSessionProxy>(processor, contentApConfId, contentApSessionId, contentApSessionType)) {}

// Handlers go first so that no new event arrives, then the tasks already queued for this object,
// and only then the chains those could still reach.
ContentApClientManager::~ContentApClientManager() {
  _processor->unregisterHandlers(this);
  _processor->getWorkQueue()->removeTasksOf(this);
  releaseProcChainManager();
}

// Does nothing when no sharing is active, so stop and the destructor can both call it, in either
// order or repeatedly. The chains are stopped before their manager is destroyed.
void ContentApClientManager::releaseProcChainManager() {
  if (!_procChainManager) return;
  _procChainManager->stopProcChain(PROCID_ALL);
  _procChainManager.reset();
}

KZME::BasicParam ContentApClientManager::buildVideoNetworkParam(const APLocalEndpoint& local,
                                                                const APServerParam& server) {
  KZME::BasicParam param;
  param.localIp = local.localIP;
  param.localPayloadType = local.localVideoPayload;
  param.localRtcpChannelId = local.localVideoRtcpChannel;
  param.localRtpChannelId = local.localVideoRtpChannel;
  param.localRtcpPort = local.localRtcpPort;
  param.localPort = local.localRtpPort;
  param.remoteIp = server.receiverIP;
  param.remoteRtcpPort = server.receiverRtcpPort;
  param.remotePort = server.receiverRtpPort;
  param.remoteRtcpChannelId = server.receiverVideoRtcpChannel;
  param.remoteRtpChannelId = server.receiverVideoRtpChannel;
  param.remotePayloadType = server.receiverVideoPayload;
  param.cidEnable = true;
  param.enableNat = true;
  param.ice = false;
  param.enableFullRetrans = true;
  param.maxPacketSendingQueueLen = 3000;
  param.ptCheck = true;
  param.rtpSampleRate = 0;
  param.socketOption = true;
  return param;
}

// Starts from the video parameters, so audio shares their addresses and ports and differs in
// payload types and channel ids. A field added to the video builder reaches audio as well unless
// it is overridden here.
KZME::BasicParam ContentApClientManager::buildAudioNetworkParam(const APLocalEndpoint& local,
                                                                const APServerParam& server) {
  KZME::BasicParam param = buildVideoNetworkParam(local, server);
  param.localPayloadType = local.localAudioPayload;
  param.localRtcpChannelId = local.localAudioRtcpChannel;
  param.localRtpChannelId = local.localAudioRtpChannel;
  param.remoteRtcpChannelId = server.receiverAudioRtcpChannel;
  param.remoteRtpChannelId = server.receiverAudioRtpChannel;
  param.remotePayloadType = server.receiverAudioPayload;
  param.enableNat = false;
  param.encryptionMode = 0;
  return param;
}

// Reads the stored network parameters, scene and encoder group, so these must be set before the
// call. An empty group gives a record without streams.
std::shared_ptr<KZME::VideoSendParam> ContentApClientManager::buildVideoSendParam() const {
  auto param = std::make_shared<KZME::VideoSendParam>();
  param->type = PROCID_VTX;
  param->basic = _videoNetworkParam;
  param->captureSink = KZME::getVideoCaptureSink(0, contentApSourceType);
  param->flags = 39;
  param->sendControl.ptime = 20;
  param->singleCallFlow = 0;
  param->streamsValue = 0;
  param->extraValue = 0;

  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // The key is checked before it is read, and a missing key counts as not allowed. A stream gets
  // arbitrary resolution only if both this setting and the encoder group ask for it.
  const bool arbitraryAllowed = settings.hasKey(SettingsKey::enableArbitraryResolutionNew) &&
                                settings.get<bool>(SettingsKey::enableArbitraryResolutionNew);
  for (const APEncoderGroupParams::Encoder& encoder : _encoderGroup.encoders) {
    KZME::VideoSendStreamParam stream;
    stream.encoderType = 0;
    stream.streamId = encoder.first;
    stream.width = contentApDimension(encoder.width);
    stream.height = contentApDimension(encoder.height);
    stream.frameRate = contentApFrameRate(encoder.frameRate);
    stream.bitrate = encoder.bitRate > 0 ? encoder.bitRate : 0;
    stream.contentStream = true;
    stream.sceneMode = _contentScene;
    stream.arbitraryResolution = arbitraryAllowed && _encoderGroup.arbitraryResolution;
    // Either dimension alone is enough to trigger the cap. It has to come before the layers are
    // built, since their frame rates derive from the capped value.
    if ((stream.width == 1920 || stream.height == 1080) && stream.frameRate > contentApFullHdMaxFrameRate) {
      stream.frameRate = contentApFullHdMaxFrameRate;
      KZPLAT::log(contentApLogTag, KZPLAT::kLogDebug,
                  "ProcChainManager::buildVTXParam for software encoder, change 1080p framerate to 15 fps.");
    }
    const double* shares = contentApLayerShares[contentApLayerCount - 1];
    for (int i = 0; i < contentApLayerCount; ++i) {
      KZME::VideoSendLayerParam layer;
      // Frame rates are cumulative while bit rates are split. With two layers at 30 fps and
      // 2500000 bit/s, the first gets 30 / 2 = 15 fps and about 1665000 bit/s, the second 30 / 1 =
      // 30 fps and about 835000 bit/s. A stream capped to 15 fps gets 7.5 and 15.
      layer.frameRate = static_cast<float>(stream.frameRate) / static_cast<float>(1 << (contentApLayerCount - 1 - i));
      layer.bitrate = contentApLayerBitrate(stream.bitrate, shares[i]);
      stream.layers.push_back(layer);
    }
    param->streams.push_back(std::move(stream));
  }
  return param;
}

// The network parameters come as an argument and are not kept, because the audio record is built
// only at start, whereas later updates rebuild the video record.
std::shared_ptr<KZME::AudioSendParam> ContentApClientManager::buildAudioSendParam(
    const KZME::BasicParam& network) const {
  auto param = std::make_shared<KZME::AudioSendParam>();
  param->type = PROCID_ATX;
  param->basic = network;
  param->captureSink = KZME::getAudioCaptureSink(0, contentApSourceType);
  param->audioCodec.ssrc = 3000;
  param->audioCodec.value2 = 0;
  param->audioCodec.bitrate = 48000;
  param->audioCodec.value6 = 1;
  param->mute = false;
  param->dtmfMode = 0;
  param->bypassAE = false;
  param->flags = 71;
  return param;
}

void ContentApClientManager::contentShareToApStart(const std::string& localAddress, const APServerParam& server,
                                                   bool flag) {
  (void)flag;
  KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo, "ContentApClientManager::contentShareToApStart locapIP: %s, serverParam: %s",
              localAddress.c_str(), server.toString().c_str());
  // Destroys the previous manager before the next is constructed. The assignment below alone would
  // build the new one first, leaving two alive with the same ids.
  _procChainManager.reset();

  APLocalEndpoint local;
  local.localIP = localAddress;
  _procChainManager = std::make_unique<ProcChainManager>(contentApConfId, contentApSessionId, _processor, _proxy.get(),
                                                         false);
  // Must precede the first openProcChain so that the chains opened below come from these
  // factories.
  if (_testFactories) _procChainManager->setFactoriesForTest(*_testFactories);

  // The network parameters and the group must both be in place before buildVideoSendParam reads
  // them. The scene is left alone, so one chosen before the start applies from the first record.
  _videoNetworkParam = buildVideoNetworkParam(local, server);
  _encoderGroup = APEncoderGroupParams::defaultGroup();
  _procChainManager->openProcChain(buildVideoSendParam(), PROCID_VTX);
  _procChainManager->startProcChain(PROCID_VTX);

  _procChainManager->openProcChain(buildAudioSendParam(buildAudioNetworkParam(local, server)), PROCID_ATX);
  _procChainManager->startProcChain(PROCID_ATX);
}

// Also valid when nothing is being shared. The proxy, scene and encoder group survive, and another
// start can follow.
void ContentApClientManager::contentShareToApStop() {
  KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo, "ContentApClientManager::contentShareToApStop enter");
  _processor->unregisterHandlers(this);
  _processor->getWorkQueue()->removeTasksOf(this);
  releaseProcChainManager();
  KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo, "ContentApClientManager::contentShareToApStop exit");
}

void ContentApClientManager::contentShareToApUpdateParam(const APEncoderGroupParams& params) {
  KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo, "ContentApClientManager::contentShareToApUpdateParam enter");
  // Stored before the record is built, because buildVideoSendParam takes the encoders from the
  // member and not from the argument.
  _encoderGroup = params;
  if (_procChainManager) {
    _procChainManager->updateProcChain(buildVideoSendParam(), PROCID_VTX);
  } else {
    KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo,
                "ContentApClientManager::contentShareToApUpdateParam _procchainManager is NULL, not run");
  }
  KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo, "ContentApClientManager::contentShareToApUpdateParam exit");
}

void ContentApClientManager::changeContentSceneMode(int32_t scene) {
  // A repeated scene returns here and causes no chain update.
  if (scene == _contentScene) return;
  _contentScene = scene;
  if (!_procChainManager) return;
  KZPLAT::log(contentApLogTag, KZPLAT::kLogInfo, "ContentApClientManager::changeContentSceneMode param.contentScene=%d",
              scene);
  _procChainManager->updateProcChain(buildVideoSendParam(), PROCID_VTX);
}

}  // namespace KZSERVICE
