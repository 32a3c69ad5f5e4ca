// Loads the product library the way a host does, in a process of its own
// (the test program holds the components already), and drives its Opus
// interface: one line per result on standard output.

#include <dlfcn.h>

#include <cstdio>

#include <opus/opus.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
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
  return 0;
}
