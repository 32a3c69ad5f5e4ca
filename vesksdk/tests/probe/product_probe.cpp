// Loads the product library the way a host does, in a process of its own
// (the test program holds the components already), with every symbol bound
// at load; drives its Opus interface, then starts the SDK object and shuts it
// down, and returns from main with the SDK's device threads still running,
// as a host that keeps the library to the end does: one line per result on
// standard output.

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include <opus/opus.h>

#include "vesksdk/include/VeskSDK.h"

namespace {

class QuietListener final : public VeskSDK::IVeskSDKListener {
 public:
  void onError(int32_t) override {}
  void onLoginStateChanged(int32_t, int32_t, const VeskSDK::SDKLoginInfo*) override {}
  void onCallStateChanged(const VeskSDK::SDKCallStateInfo*) override {}
  void onCallInvitation(const VeskSDK::SDKCallInvitation*) override {}
  void onWebsocketError(int32_t) override {}
  void onHowlingDetected(bool) override {}
  void onWebsocketStateChanged(int32_t) override {}
  void onConfInfoChanged(const VeskSDK::SDKConfInfo*) override {}
  void onConfMgmtPage(const VeskSDK::SDKConfMgmtInfo*) override {}
  void onRosterChanged(const VeskSDK::SDKRosterInfo*) override {}
  void onVideoStreamsChanged(const VeskSDK::SDKArray<VeskSDK::SDKVideoStreamInfo>*) override {}
  void onVideoFrame(const char*, const VeskSDK::SDKVideoFrameInfo*) override {}
  void onContentStateChanged(int32_t) override {}
  void onVideoStatusChanged(int32_t) override {}
  void onNetworkIndicatorLevel(uint32_t) override {}
  void onDeviceStateChanged(const VeskSDK::SDKDeviceStateInfo*) override {}
  void onMicMuteChanged(bool) override {}
  void onMicEnergyReport(uint32_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("dlopen %s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<decltype(&opus_encoder_create)>(dlsym(library, "opus_encoder_create"));
  auto ctl = reinterpret_cast<decltype(&opus_encoder_ctl)>(dlsym(library, "opus_encoder_ctl"));
  auto encode = reinterpret_cast<decltype(&opus_encode)>(dlsym(library, "opus_encode"));
  auto destroy = reinterpret_cast<decltype(&opus_encoder_destroy)>(dlsym(library, "opus_encoder_destroy"));
  auto version = reinterpret_cast<decltype(&opus_get_version_string)>(dlsym(library, "opus_get_version_string"));
  if (!create || !ctl || !encode || !destroy || !version || !dlsym(library, "getVeskSdkInstance")) {
    std::printf("missing symbol\n");
    return 1;
  }
  std::printf("version %s\n", version());
  int error = -100;
  OpusEncoder* encoder = create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  std::printf("create %d\n", encoder != nullptr ? error : -100);
  if (encoder == nullptr) return 1;
  // A setter, a getter, a request without argument and one the codec refuses.
  std::printf("set bitrate %d\n", ctl(encoder, OPUS_SET_BITRATE(24000)));
  opus_int32 bitrate = 0;
  const int got = ctl(encoder, OPUS_GET_BITRATE(&bitrate));
  std::printf("get bitrate %d %d\n", got, static_cast<int>(bitrate));
  std::printf("reset %d\n", ctl(encoder, OPUS_RESET_STATE));
  std::printf("set complexity 11 %d\n", ctl(encoder, OPUS_SET_COMPLEXITY(11)));
  opus_int16 pcm[960] = {};
  unsigned char packet[400];
  const opus_int32 length = encode(encoder, pcm, 960, packet, sizeof(packet));
  std::printf("encode %s\n", length > 0 ? "ok" : "failed");
  destroy(encoder);

  auto createDecoder = reinterpret_cast<decltype(&opus_decoder_create)>(dlsym(library, "opus_decoder_create"));
  auto decode = reinterpret_cast<decltype(&opus_decode)>(dlsym(library, "opus_decode"));
  auto decoderCtl = reinterpret_cast<decltype(&opus_decoder_ctl)>(dlsym(library, "opus_decoder_ctl"));
  auto destroyDecoder = reinterpret_cast<decltype(&opus_decoder_destroy)>(dlsym(library, "opus_decoder_destroy"));
  if (!createDecoder || !decode || !decoderCtl || !destroyDecoder) return 1;
  OpusDecoder* decoder = createDecoder(48000, 1, &error);
  if (decoder == nullptr) return 1;
  std::printf("decode %d\n", decode(decoder, packet, length, pcm, 960, 0));
  opus_int32 rate = 0;
  decoderCtl(decoder, OPUS_GET_SAMPLE_RATE(&rate));
  std::printf("decoder rate %d\n", static_cast<int>(rate));
  destroyDecoder(decoder);

  // The SDK object: its log folder is a fresh one under /tmp; the listener
  // lives to the end of the process, as the SDK may still call it.
  char folder[] = "/tmp/vesk-probe-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  auto getInstance = reinterpret_cast<VeskSDK::IVeskSDK* (*)()>(dlsym(library, "getVeskSdkInstance"));
  VeskSDK::IVeskSDK* sdk = getInstance();
  static QuietListener* const listener = new QuietListener;
  const bool started = sdk->startup(listener, folder, "http://127.0.0.1:9", "http://127.0.0.1:9", "probe");
  std::printf("startup %d\n", started ? 1 : 0);
  sdk->shutdown();
  std::printf("shutdown\n");
  // A host may start the SDK again after shutting it down.
  const bool again = sdk->startup(listener, folder, "http://127.0.0.1:9", "http://127.0.0.1:9", "probe");
  std::printf("startup again %d\n", again ? 1 : 0);
  sdk->shutdown();
  std::printf("shutdown again\n");
  std::fflush(stdout);
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  return 0;
}
