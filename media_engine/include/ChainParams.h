#pragma once

// Parameter records of the processing chains, of the analysis chains and of
// the external-stream previews. A chain is created from one record and later
// updated with another of the same kind; it compares the two (operator==) to
// decide what to rebuild, so equality covers exactly the fields a change of
// which matters to the chain.
//
// Plain value types with public fields, copied freely (every field, lists and
// texts included). No lock: a record belongs to whoever holds the copy.
// Pointers in records (sinks, sources, surfaces, sockets) are not owned.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Nullable.h"

namespace KZPLAT {
namespace RTCSocket {
class RTCSocket;
}
}  // namespace KZPLAT

namespace KZME {

struct AudioDeviceSource;  // media_engine/include/AudioDeviceSource.h
class AudioCaptureSink;
class AudioRenderSource;
class VideoCaptureSink;
class VideoRenderSource;
class IExStreamAudioHost;
class IExStreamVideoHost;

// Payload type 99 is the Opus audio payload throughout the engine.
bool isOpusPayloadType(int payloadType);

// Polymorphic base of every chain record.
struct ProcChainParam {
  virtual ~ProcChainParam();

  // The service's processing-chain id (0 ATX, 1 ARX, 2 VTX, 3 VRX, 4 H.224),
  // written by the parameter converter.
  int type = 0;
};

// Polymorphic base of the extended update records (IVideoSendProcChain::updateEx).
struct ProcChainParamEx {
  virtual ~ProcChainParamEx();
};

struct VideoSendParamEx : ProcChainParamEx {
  int value = 0;
  int kind = 0;
};

// Payload protection of a stream: 0 off; 1, 2 and 4 pick AES-128, AES-256
// and SM4 counter mode; other values switch it on with the cipher unchanged.
using EncryptionMode = int32_t;

// The transport part of every chain record.
struct BasicParam {
  // 0: the own endpoint (data dumper side and bitrate control of this side);
  // otherwise the external side. Written 0 by the converter.
  int dumpSideExternal = 0;
  int sessionID = 0;
  std::string name;  // chain name; prefix of every stage name
  std::string localIp;
  int localPort = 0;
  int localRtcpPort = 0;
  bool socketOption = false;  // bind option of the sockets, also of the RTCP session's
  int localRtpChannelId = 0;
  int localRtcpChannelId = 0;
  int localPayloadType = 0;
  std::string remoteIp;
  int remotePort = 0;
  int remoteRtpChannelId = 0;
  int remoteRtcpPort = 0;
  int remoteRtcpChannelId = 0;
  int remotePayloadType = 0;
  bool ptCheck = true;
  int encryptionMode = 0;
  std::vector<uint8_t> encryptionKey;
  std::vector<uint8_t> txAuthKey;  // transmit authentication key (the private transport's key list)
  std::vector<uint8_t> rxAuthKey;  // receive authentication key
  bool ice = false;
  bool cidEnable = true;
  bool enableNat = false;
  bool enableCBR = false;
  bool newRtp = false;  // the private transport instead of plain RTP
  int rtpSampleRate = 0;
  bool enableFullRetrans = false;
  int maxPacketSendingQueueLen = 500;
  int fecNum = 0;
  bool fecOnRetrans = true;
  // Set by the converter; becomes the receive stage's probe-measurement switch.
  bool enableProbeMeasure = false;
  int dscp = 0;
  // A media socket the send-socket stage uses instead of making its own.
  KZPLAT::RTCSocket::RTCSocket* extension = nullptr;

  // Compares every field except dumpSideExternal, name, newRtp,
  // enableProbeMeasure, dscp and extension: what tells a transport change.
  bool operator==(const BasicParam& other) const;
  bool operator!=(const BasicParam& other) const { return !(*this == other); }

  // One line per item, starting "----- BasicParam".
  std::string toString() const;
};

// The first block of the audio records (the audio codec and its redundancy).
struct AudioCodecParam {
  int ssrc = 0;  // the send SSRC in the audio send record
  int value2 = 0;
  int bitrate = 24000;  // main (encoder) bitrate, bits per second
  int maxRedundant = 4;
  int redundantBitrate = 12000;
  int value6 = 1;
  int ptime = 0;    // packet time, ms
  int encMode = 0;  // music flag

  bool operator==(const AudioCodecParam& other) const;
  bool operator!=(const AudioCodecParam& other) const { return !(*this == other); }
};

// The send-control block of the audio send, video send and H.224 records:
// whole-packet repetition and redundancy of the sender.
struct SendControlParam {
  uint16_t repeatNum = 0;
  uint16_t allowedRepeats = 2;
  uint16_t changed = 1;
  uint16_t sfrValue = 0;
  int ptime = 20;  // second copy of the packet time, ms
  int redundancyOn = 1;
  int bandwidth = 0;
  int secondaryEnable = 1;  // the converter clears it for the audio send chain
  int value9 = 0;

  bool operator==(const SendControlParam& other) const;
  bool operator!=(const SendControlParam& other) const { return !(*this == other); }
};

// An audio device as the device layer describes it.
struct AudioDeviceInfo {
  std::string name = "unknown";
  std::string deviceId = "00000000-0000-0000-0000-000000000000";
  int type = 0;  // form factor
  bool analogVolumeSupport = false;
  float endpointLevelMin = 0.0f;  // dB
  float endpointLevelMax = 0.0f;
  float endpointLevelStep = 0.0f;
  float boostLevelMin = 0.0f;
  float boostLevelMax = 0.0f;
  float boostLevelStep = 0.0f;

  bool operator==(const AudioDeviceInfo& other) const;
  bool operator!=(const AudioDeviceInfo& other) const { return !(*this == other); }
};

// Audio receive chain (chain type 1).
struct AudioRecvParam : ProcChainParam {
  BasicParam basic;
  AudioCodecParam audioCodec;
  int recvStreamCount = 0;
  int firstStreamSsrc = 0;
  int flags = 139;  // stage flags, 0x8B
  bool localSendMute = false;
  int extraDelay = 0;                        // extra playout delay, ms
  AudioRenderSource* renderSource = nullptr;  // null: the default render source
  bool tsConvert = false;
  bool localActiveSpeaker = false;
  bool ssrcCheck = true;
  bool enableKeepAlive = false;
  int keepAlivePt = -1;
  int keepAliveInterval = 5;  // s
  uint16_t allowedRepeats = 2;
  int dtmfMode = 0;  // 0 in band, 1 RFC 2833
  std::string recordingPath;
  bool testEnhance = false;

  // The basic part, the codec block's first five values, stream count, first
  // SSRC, flags, local send mute, allowed repeats and the recording path.
  bool operator==(const AudioRecvParam& other) const;
  bool operator!=(const AudioRecvParam& other) const { return !(*this == other); }
};

// Audio send chain (chain type 0). Users of audioDeviceSources include
// media_engine/include/AudioDeviceSource.h.
struct AudioSendParam : ProcChainParam {
  AudioSendParam();
  AudioSendParam(const AudioSendParam& other);
  AudioSendParam(AudioSendParam&& other) noexcept;
  AudioSendParam& operator=(const AudioSendParam& other);
  AudioSendParam& operator=(AudioSendParam&& other) noexcept;
  ~AudioSendParam() override;

  BasicParam basic;
  SendControlParam sendControl;
  AudioCodecParam audioCodec;
  int flags = 71;  // stage flags, 0x47
  bool mute = false;
  int dtmfMode = 0;  // 0 in band, 1 RFC 2833
  AudioCaptureSink* captureSink = nullptr;
  AudioDeviceInfo micDevice;
  AudioDeviceInfo speakerDevice;
  bool bypassAE = false;
  std::shared_ptr<IExStreamAudioHost> externalAudioHost;
  std::vector<AudioDeviceSource> audioDeviceSources;
};

// One received video stream.
struct VideoRecvSubParam {
  KZPLAT::Nullable<unsigned> ssrc;
  int pid = 0;
  int width = 0;
  int height = 0;
  int bitrate = 0;
  void* surface = nullptr;  // the stream's render target, opaque here
  bool lipSync = true;
  bool isrequesting = true;
  std::string deviceId;  // external device id
  int idrInterval = 0;   // key-frame request interval, s (0: none)

  // Both SSRCs empty or both set and equal, then every other field.
  bool operator==(const VideoRecvSubParam& other) const;
  bool operator!=(const VideoRecvSubParam& other) const { return !(*this == other); }

  // "Video Recv Sub Param", then one tab-indented line per field.
  std::string toString() const;
};

// Video receive chain (chain type 3).
struct VideoRecvParam : ProcChainParam {
  BasicParam basic;
  int flags = 87;  // stage flags, 0x57
  std::vector<VideoRecvSubParam> subParams;
  VideoRenderSource* renderSource = nullptr;  // null: the default render source
  bool pushDataToRender = false;
  int rtpSessionParam = 0;  // handed to the receive stage's session parameter
  bool enableKeepAlive = false;
  int keepAlivePt = -1;
  int keepAliveInterval = 5;  // s
  bool option1 = false;
  bool option2 = false;
  bool recordingContent = false;  // the recording source records content
  std::string recordingSourceId;

  // The basic part, flags, render source, pushDataToRender, rtpSessionParam,
  // the keep-alive switch and payload type, the recording source id and the
  // sub-parameters pairwise.
  bool operator==(const VideoRecvParam& other) const;
  bool operator!=(const VideoRecvParam& other) const { return !(*this == other); }

  std::string toString() const;
  // Logs toString (tag "ME"). Any thread.
  void print() const;
};

// One temporal layer of a sent stream.
struct VideoSendLayerParam {
  float frameRate = 0.0f;
  unsigned bitrate = 0;  // bits per second

  bool operator==(const VideoSendLayerParam& other) const {
    return frameRate == other.frameRate && bitrate == other.bitrate;
  }
  bool operator!=(const VideoSendLayerParam& other) const { return !(*this == other); }
};

// One sent stream.
struct VideoSendStreamParam {
  int encoderType = 5;
  std::vector<std::shared_ptr<IExStreamVideoHost>> hosts;  // external source of the stream
  int streamId = 0;                                        // the stream's SSRC
  int secondId = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int frameRate = 0;
  int bitrate = 0;
  std::list<VideoSendLayerParam> layers;
  bool noPacing = false;
  int packMode = 1;
  bool contentStream = false;
  int sceneMode = 2;
  int codec = 0;  // 264 or 265
  int codecOption = 0;
  bool arbitraryResolution = false;
  std::string sourceId;
  int sourceNumber = 0;
  int intraPeriod = 0;  // s

  // The largest frame rate among the layers (0 without layers).
  float getMaxFrameRate() const;
  // The sum of the layers' bitrates.
  unsigned getTotalBitrate() const;

  bool operator==(const VideoSendStreamParam& other) const;
  bool operator!=(const VideoSendStreamParam& other) const { return !(*this == other); }
};

// Video send chain (chain type 2).
struct VideoSendParam : ProcChainParam {
  BasicParam basic;
  SendControlParam sendControl;
  int singleCallFlow = 0;  // written as a byte
  int streamsValue = 0;
  std::list<VideoSendStreamParam> streams;
  bool recordingStream = false;
  bool enableHighQualityVbr = false;
  bool enableHighBw = false;
  int flags = 55;  // stage flags, 0x37; 0x10 is the FEC bit
  VideoCaptureSink* captureSink = nullptr;  // null: the default capture sink
  int extraValue = 0;

  // The stream whose streamId equals id, or null.
  VideoSendStreamParam* findStream(int id);
  const VideoSendStreamParam* findStream(int id) const;
  // The largest layer frame rate over all streams (0 without any).
  float getMaxFrameRate() const;
  // Orders the streams from small to large picture, then each stream's layers
  // by ascending frame rate. Both sorts are stable.
  void sortLayers();

  // The basic part, the send-control block, the stream block (its values, the
  // streams pairwise, its three flags), flags and the capture sink.
  bool operator==(const VideoSendParam& other) const;
  bool operator!=(const VideoSendParam& other) const { return !(*this == other); }
};

// Far-end camera control chain (chain type 4).
struct H224Param : ProcChainParam {
  BasicParam basic;
  SendControlParam sendControl;
  int enableKeepAlive = 0;
  int keepAlivePt = -1;
  int keepAliveInterval = 5;  // s, of the send stage
  bool rtpRetrans = false;
  bool standardFecc = false;      // standard H.281 over H.224
  bool standardFeccRecv = false;  // standard mode serves the receive direction
  bool hdlcFraming = false;
};

// Face-detection chain.
struct AIFaceDetectParam {
  float frameRate = 1.0f;
  int width = 640;
  int height = 360;
  int minFaceSize = 50;
  float scaleFactor = 0.5f;
  std::vector<float> thresholds{0.9f, 0.7f, 0.7f};
  bool preciseMode = true;
  std::string extraText;

  std::string toString() const;
  void print() const;  // logs toString (tag "ME"); any thread
};

// Face-tracking chain; the silence-sign chain takes the full-HD form.
struct AIFaceTrackParam {
  AIFaceTrackParam() = default;
  // 1920 x 1080 with the given text (the terminal URI for the silence sign).
  explicit AIFaceTrackParam(std::string text);

  float frameRate = 1.0f;
  int width = 640;
  int height = 360;
  std::string extraText;

  std::string toString() const;
  void print() const;
};

// Motion-detection chain.
struct AIVideoMotionParam {
  float frameRate = 5.0f;
  int width = 320;
  int height = 180;
  int minFaceSize = 40;
  int featureMask = 0;
  std::string extraText;

  std::string toString() const;
  void print() const;
};

// One stream that a receiver wants from an external-stream client.
struct ExStreamVideoRequest {
  bool isPreview = false;  // the request comes from a local preview
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate = 0;  // bits per second
  uint32_t layers = 0;
  float framerate = 0.0f;
  bool arbitraryResolution = false;  // another size than the one asked for will do

  bool operator==(const ExStreamVideoRequest& other) const;
  bool operator!=(const ExStreamVideoRequest& other) const { return !(*this == other); }

  // "{640x360,2layer,500000bps,30fps,0arbitraryResolution: 0}": the digit
  // before "arbitraryResolution" is isPreview.
  std::string toString() const;
};

// One stream the external-stream client must produce, under its SSRC.
struct ExStreamVideoStream {
  uint32_t ssrc = 0;
  ExStreamVideoRequest request;
};

// A video relay host's parameters: the session fills basic (addresses,
// ports, channel ids, keys), the host fills streams.
struct ExStreamVideoHostParam {
  BasicParam basic;
  std::vector<ExStreamVideoStream> streams;
};

// Local preview of an external-stream client's video.
struct ExStreamVideoPreviewParam {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layers = 0;
  uint32_t bitrate = 0;  // bits per second
  float framerate = 0.0f;
  bool arbitraryResolution = false;
  void* surface = nullptr;  // the host application's view handle, opaque here
  VideoRenderSource* renderSource = nullptr;  // null: the default one
  // The preview asks the first host for its stream.
  std::vector<std::shared_ptr<IExStreamVideoHost>> host;

  std::string toString() const;
};

// Local preview of an external-stream client's audio.
struct ExStreamAudioPreviewParam {
  AudioRenderSource* renderSource = nullptr;  // null: the default one
  std::shared_ptr<IExStreamAudioHost> host;
};

}  // namespace KZME
