// The Opus C interface that the product library exports, forwarded to
// Debian's libopus.so.0, which is loaded once, on the first call, with
// dlopen (the static libopus.a is not position-independent). Each entry
// point resolves its target once. Variadic control calls are forwarded by
// request code: the arguments each request takes are read and passed on.
// Without libopus.so.0 every call fails with OPUS_UNIMPLEMENTED (or null).

#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>

#define CUSTOM_MODES  // declares every entry point the shared object has
#include <opus/opus.h>
#include <opus/opus_custom.h>
#include <opus/opus_multistream.h>
#include <opus/opus_projection.h>

namespace {

// The result is stored in a function-level static, so every forwarder shares one handle. A failed
// dlopen still completes the call_once, so a null is remembered and later calls do not try again,
// even if the library appears meanwhile. The handle is not closed anywhere here, which keeps the
// function pointers cached by the forwarders valid.
void* opusLibrary() {
  static std::once_flag once;
  static void* library = nullptr;
  // call_once makes threads that arrive together wait for a single load, after which they all read
  // the finished pointer. RTLD_NOW binds the library's undefined symbols during the load, so an
  // unresolved one shows up here as null and not in the middle of a later codec call. RTLD_LOCAL
  // keeps its symbols out of the global scope, where their names would match those of the
  // forwarders below.
  std::call_once(once, [] { library = dlopen("libopus.so.0", RTLD_NOW | RTLD_LOCAL); });
  return library;
}

// Returns null both when the library did not load and when it loaded but does not export the name,
// so callers need only one test. The lookup must go through the library's own handle: a search of
// the global scope could find the forwarder of the same name in this product, which would then
// call itself without end.
void* opusSymbol(const char* name) {
  void* library = opusLibrary();
  return library != nullptr ? dlsym(library, name) : nullptr;
}

// The documented requests: setters (even codes) take one 32-bit value,
// getters (odd codes) one pointer, a few take none or two. Other codes are
// the codec's own: libopus calls its exported control functions itself, and
// a host that links this library reaches them through these forwarders too.
// Every request takes at most two integer-class arguments, so those are
// passed on as two machine words; the callee reads what its request takes.
template <class State>
int forwardCtl(int (*fn)(State*, int, ...), State* st, int request, va_list args) {
  // This test comes before any va_arg, so the control forwarders can hand over an unresolved
  // target without checking it themselves. The argument list is then left unread, which va_end in
  // the caller accepts.
  if (fn == nullptr) return OPUS_UNIMPLEMENTED;
  switch (request) {
    // Reset carries no argument but has an even code, 4028, inside the range tested further down.
    // Without this case it would be taken for a setter, and a 32-bit value that the caller did not
    // pass would be read.
    case OPUS_RESET_STATE:
      return fn(st, request);
    case OPUS_MULTISTREAM_GET_ENCODER_STATE_REQUEST:
    // These two codes are even, 5120 and 5122, yet they take a stream index and then a pointer
    // that receives that stream's state, so the even and odd rule cannot serve them.
    case OPUS_MULTISTREAM_GET_DECODER_STATE_REQUEST: {
      // The two reads are separate statements because C++ leaves the evaluation order of call
      // arguments open. With both va_arg calls inside the call to fn, the pointer could be read
      // before the index.
      const opus_int32 stream = va_arg(args, opus_int32);
      void* state = va_arg(args, void*);
      return fn(st, request, stream, state);
    }
    // Both take one output pointer, as the getters in the main range do, but their codes, 6001 and
    // 6003, lie outside it and so need their own case.
    case OPUS_PROJECTION_GET_DEMIXING_MATRIX_GAIN_REQUEST:
    case OPUS_PROJECTION_GET_DEMIXING_MATRIX_SIZE_REQUEST:
      return fn(st, request, va_arg(args, void*));
    // Here the pointer comes first and the 32-bit size second, the reverse of the stream state
    // requests above. The locals fix the reading order in the same way.
    case OPUS_PROJECTION_GET_DEMIXING_MATRIX_REQUEST: {
      void* matrix = va_arg(args, void*);
      const opus_int32 size = va_arg(args, opus_int32);
      return fn(st, request, matrix, size);
    }
    default:
      break;
  }
  // The range covers 4000 to 4049. For example, OPUS_SET_BITRATE_REQUEST is 4002, which is even,
  // so its value is read as opus_int32; OPUS_GET_BITRATE_REQUEST is 4003, which is odd, so an
  // output pointer is read. A request in this range that breaks the pattern needs a case in the
  // switch above, as reset has.
  if (request >= OPUS_SET_APPLICATION_REQUEST && request <= OPUS_GET_IN_DTX_REQUEST) {
    if (request % 2 == 0) return fn(st, request, va_arg(args, opus_int32));
    // The pointed-to type differs between getters, but the pointer is only handed on and not
    // dereferenced here, so void* does for all of them.
    return fn(st, request, va_arg(args, void*));
  }
  // Codes that reach this point match no case and lie outside 4000 to 4049, for example 10002. The
  // words must be read and passed on in the caller's order. A request with a floating-point
  // argument or a third argument would not get through this path and would need a case of its own.
  const uintptr_t first = va_arg(args, uintptr_t);
  const uintptr_t second = va_arg(args, uintptr_t);
  return fn(st, request, first, second);
}

}  // namespace

extern "C" {

// The failure value is negative (-5), so a caller that allocates a state of this size must test
// the result before using it as a byte count.
int opus_encoder_get_size(int channels) {
  // This pattern repeats in every entry point. Initialising a local static is thread-safe, so the
  // lookup runs once even when threads race, and a null result is kept as well. decltype takes the
  // signature from the Opus header, so the pointer type follows the declaration, but nothing ties
  // the string to that type: when adding an entry point, change the function name, the decltype
  // and the string together.
  static const auto fn = reinterpret_cast<decltype(&opus_encoder_get_size)>(opusSymbol("opus_encoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(channels);
}

// The state is allocated by the loaded library, so it has to go back through opus_encoder_destroy
// and not through the caller's own free or delete.
OpusEncoder* opus_encoder_create(opus_int32 Fs, int channels, int application, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_encoder_create)>(opusSymbol("opus_encoder_create"));
  if (fn == nullptr) {
    // When the target is missing, nothing else would write the error code, so it is set here. The
    // pointer may be null for callers that look only at the returned state.
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, application, error);
}

// Works on memory the caller supplies, sized with opus_encoder_get_size. When the target is
// missing that memory is left as it was, so the state must not be used after a negative result.
int opus_encoder_init(OpusEncoder *st, opus_int32 Fs, int channels, int application) {
  static const auto fn = reinterpret_cast<decltype(&opus_encoder_init)>(opusSymbol("opus_encoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels, application);
}

// frame_size counts samples per channel: 20 ms at 48000 Hz is 960, so a stereo pcm buffer holds
// 1920 values. A result below zero is an error code and not a packet length, and on the fallback
// path data has not been written.
opus_int32 opus_encode(OpusEncoder *st, const opus_int16 *pcm, int frame_size, unsigned char *data, opus_int32 max_data_bytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_encode)>(opusSymbol("opus_encode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, data, max_data_bytes);
}

// Has the same contract as opus_encode except for the sample type, and its own cached target, so
// one of the two can resolve while the other does not.
opus_int32 opus_encode_float(OpusEncoder *st, const float *pcm, int frame_size, unsigned char *data, opus_int32 max_data_bytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_encode_float)>(opusSymbol("opus_encode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, data, max_data_bytes);
}

// Has no way to report a failure, so a missing target makes it do nothing. If the library did not
// load, opus_encoder_create returned null as well and there is no state to release.
void opus_encoder_destroy(OpusEncoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_encoder_destroy)>(opusSymbol("opus_encoder_destroy"));
  if (fn != nullptr) fn(st);
}

// A C variadic function cannot pass its "..." straight on to another one, so the arguments are
// captured in a va_list and forwardCtl takes them out again by request code. The state type is
// deduced from both fn and st, which must agree.
int opus_encoder_ctl(OpusEncoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_encoder_ctl)>(opusSymbol("opus_encoder_ctl"));
  va_list args;
  va_start(args, request);
  // The result is held in a local so that va_end runs before the return on every path. Once
  // forwardCtl has read from args, its value here is indeterminate and va_end is the only thing
  // that may still be done with it.
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

// As with the encoder size, a caller must rule out a negative result before allocating.
int opus_decoder_get_size(int channels) {
  static const auto fn = reinterpret_cast<decltype(&opus_decoder_get_size)>(opusSymbol("opus_decoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(channels);
}

// The returned state belongs to the caller until opus_decoder_destroy. A null return comes with
// the reason in error if the caller gave a pointer for it.
OpusDecoder* opus_decoder_create(opus_int32 Fs, int channels, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_decoder_create)>(opusSymbol("opus_decoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, error);
}

// The decoder counterpart of opus_encoder_init: the caller owns the memory, and a negative result
// means it holds no usable decoder state.
int opus_decoder_init(OpusDecoder *st, opus_int32 Fs, int channels) {
  static const auto fn = reinterpret_cast<decltype(&opus_decoder_init)>(opusSymbol("opus_decoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels);
}

// A non-negative result is the number of samples decoded per channel. On the fallback path pcm is
// not touched, so a caller that ignores the sign would play whatever the buffer held before. A
// null data pointer, which libopus takes to mean a lost packet, is passed on unchanged.
int opus_decode(OpusDecoder *st, const unsigned char *data, opus_int32 len, opus_int16 *pcm, int frame_size, int decode_fec) {
  static const auto fn = reinterpret_cast<decltype(&opus_decode)>(opusSymbol("opus_decode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size, decode_fec);
}

// Differs from opus_decode only in writing float samples; lengths and error codes read the same
// way.
int opus_decode_float(OpusDecoder *st, const unsigned char *data, opus_int32 len, float *pcm, int frame_size, int decode_fec) {
  static const auto fn = reinterpret_cast<decltype(&opus_decode_float)>(opusSymbol("opus_decode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size, decode_fec);
}

// Shares forwardCtl with the encoder, so a request is unpacked by its code alone. Whether the code
// makes sense for a decoder is left to the library to judge.
int opus_decoder_ctl(OpusDecoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_decoder_ctl)>(opusSymbol("opus_decoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

// Meant for states from opus_decoder_create. Memory the caller allocated for opus_decoder_init
// stays the caller's to release.
void opus_decoder_destroy(OpusDecoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_decoder_destroy)>(opusSymbol("opus_decoder_destroy"));
  if (fn != nullptr) fn(st);
}

// The array bound of 48 matches the longest packet, 120 ms, split into the shortest frames: 120 /
// 2.5 = 48. The entries written to frames point into data and are not copies, so data has to
// outlive them. On the fallback path none of the outputs are written.
int opus_packet_parse(const unsigned char *data, opus_int32 len, unsigned char *out_toc, const unsigned char *frames[48], opus_int16 size[48], int *payload_offset) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_parse)>(opusSymbol("opus_packet_parse"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data, len, out_toc, frames, size, payload_offset);
}

// A valid result is one of the positive OPUS_BANDWIDTH_ constants, so the negative fallback cannot
// be mistaken for a bandwidth.
int opus_packet_get_bandwidth(const unsigned char *data) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_get_bandwidth)>(opusSymbol("opus_packet_get_bandwidth"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data);
}

// The result scales with Fs: a packet of 20 ms frames gives 960 at 48000 Hz and 320 at 16000 Hz.
int opus_packet_get_samples_per_frame(const unsigned char *data, opus_int32 Fs) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_get_samples_per_frame)>(opusSymbol("opus_packet_get_samples_per_frame"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data, Fs);
}

// Valid answers are 1 and 2. Test for a negative value before using the result to size a buffer.
int opus_packet_get_nb_channels(const unsigned char *data) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_get_nb_channels)>(opusSymbol("opus_packet_get_nb_channels"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data);
}

// Returns a count or a negative code, so a loop that runs up to the result does nothing on
// failure, while an unsigned conversion would turn it into a huge number.
int opus_packet_get_nb_frames(const unsigned char packet[], opus_int32 len) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_get_nb_frames)>(opusSymbol("opus_packet_get_nb_frames"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(packet, len);
}

// Gives the duration of the whole packet in samples per channel: three frames of 20 ms at 48000 Hz
// make 3 * 960 = 2880.
int opus_packet_get_nb_samples(const unsigned char packet[], opus_int32 len, opus_int32 Fs) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_get_nb_samples)>(opusSymbol("opus_packet_get_nb_samples"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(packet, len, Fs);
}

// Takes the sample rate from the decoder state, where opus_packet_get_nb_samples takes it as an
// argument, so dec must already be initialised.
int opus_decoder_get_nb_samples(const OpusDecoder *dec, const unsigned char packet[], opus_int32 len) {
  static const auto fn = reinterpret_cast<decltype(&opus_decoder_get_nb_samples)>(opusSymbol("opus_decoder_get_nb_samples"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(dec, packet, len);
}

// Changes pcm in place and carries state between calls in softclip_mem. With no target the samples
// stay exactly as they were, and since nothing is returned the caller cannot tell that no clipping
// took place.
void opus_pcm_soft_clip(float *pcm, int frame_size, int channels, float *softclip_mem) {
  static const auto fn = reinterpret_cast<decltype(&opus_pcm_soft_clip)>(opusSymbol("opus_pcm_soft_clip"));
  if (fn != nullptr) fn(pcm, frame_size, channels, softclip_mem);
}

// The result is negative when the target is missing, so it needs a check before it is used to
// allocate memory for opus_repacketizer_init.
int opus_repacketizer_get_size(void) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_get_size)>(opusSymbol("opus_repacketizer_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn();
}

// The library returns the pointer it was given, so null on the fallback path is the only sign that
// rp was not initialised. A caller that ignores the result and keeps using rp would miss it.
OpusRepacketizer* opus_repacketizer_init(OpusRepacketizer *rp) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_init)>(opusSymbol("opus_repacketizer_init"));
  if (fn == nullptr) {
    return nullptr;
  }
  return fn(rp);
}

// There is no error parameter here, so null is the whole failure report and does not tell a
// missing library from a failed allocation.
OpusRepacketizer* opus_repacketizer_create(void) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_create)>(opusSymbol("opus_repacketizer_create"));
  if (fn == nullptr) {
    return nullptr;
  }
  return fn();
}

// Pairs with opus_repacketizer_create and does nothing if the target is missing.
void opus_repacketizer_destroy(OpusRepacketizer *rp) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_destroy)>(opusSymbol("opus_repacketizer_destroy"));
  if (fn != nullptr) fn(rp);
}

// The repacketizer keeps pointers into data and does not copy the packet, so the buffer must stay
// valid and unchanged until the output has been produced or the repacketizer is initialised again.
int opus_repacketizer_cat(OpusRepacketizer *rp, const unsigned char *data, opus_int32 len) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_cat)>(opusSymbol("opus_repacketizer_cat"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(rp, data, len);
}

// The range is half open: begin 0 and end 2 emit frames 0 and 1. A non-negative result is the
// number of bytes written, at most maxlen.
opus_int32 opus_repacketizer_out_range(OpusRepacketizer *rp, int begin, int end, unsigned char *data, opus_int32 maxlen) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_out_range)>(opusSymbol("opus_repacketizer_out_range"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(rp, begin, end, data, maxlen);
}

// Normally a count from zero up, but -5 on the fallback path, so it should not go straight into
// opus_repacketizer_out_range as the end index.
int opus_repacketizer_get_nb_frames(OpusRepacketizer *rp) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_get_nb_frames)>(opusSymbol("opus_repacketizer_get_nb_frames"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(rp);
}

// Emits all the frames gathered so far, as opus_repacketizer_out_range does for 0 up to the frame
// count. It still resolves its own target and is not built on that forwarder.
opus_int32 opus_repacketizer_out(OpusRepacketizer *rp, unsigned char *data, opus_int32 maxlen) {
  static const auto fn = reinterpret_cast<decltype(&opus_repacketizer_out)>(opusSymbol("opus_repacketizer_out"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(rp, data, maxlen);
}

// Padding happens in place, so data must have room for new_len bytes and not just len. The packet
// has its new length only if the result is OPUS_OK; on the fallback path it keeps its old contents
// and length.
int opus_packet_pad(unsigned char *data, opus_int32 len, opus_int32 new_len) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_pad)>(opusSymbol("opus_packet_pad"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data, len, new_len);
}

// Also works in place but returns the new, possibly shorter length, which the caller has to use
// from then on. A negative result leaves len as the length to go by on the fallback path.
opus_int32 opus_packet_unpad(unsigned char *data, opus_int32 len) {
  static const auto fn = reinterpret_cast<decltype(&opus_packet_unpad)>(opusSymbol("opus_packet_unpad"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data, len);
}

// nb_streams must match the number of streams the packet was encoded with, because a multistream
// packet holds one packet per stream and this count is what tells the library how to walk through
// them.
int opus_multistream_packet_pad(unsigned char *data, opus_int32 len, opus_int32 new_len, int nb_streams) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_packet_pad)>(opusSymbol("opus_multistream_packet_pad"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data, len, new_len, nb_streams);
}

// Returns the new total length, like opus_packet_unpad, and needs the same stream count as the
// padding call.
opus_int32 opus_multistream_packet_unpad(unsigned char *data, opus_int32 len, int nb_streams) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_packet_unpad)>(opusSymbol("opus_multistream_packet_unpad"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(data, len, nb_streams);
}

// The size depends on the stream layout and not on the channel count. Check for a negative result
// before allocating.
opus_int32 opus_multistream_encoder_get_size(int streams, int coupled_streams) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encoder_get_size)>(opusSymbol("opus_multistream_encoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(streams, coupled_streams);
}

// Use this size, and not the one from opus_multistream_encoder_get_size, for memory that goes to
// opus_multistream_surround_encoder_init: it is worked out from a channel count and mapping
// family.
opus_int32 opus_multistream_surround_encoder_get_size(int channels, int mapping_family) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_surround_encoder_get_size)>(opusSymbol("opus_multistream_surround_encoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(channels, mapping_family);
}

// The caller chooses the layout here, and mapping is input only. For 5.1 sound a usual layout is 4
// streams of which 2 are coupled, which carries 4 + 2 = 6 channels.
OpusMSEncoder* opus_multistream_encoder_create(opus_int32 Fs, int channels, int streams, int coupled_streams, const unsigned char *mapping, int application, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encoder_create)>(opusSymbol("opus_multistream_encoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, streams, coupled_streams, mapping, application, error);
}

// Here streams, coupled_streams and mapping are outputs: the library picks the layout from the
// mapping family. They are not written on the fallback path, so read them only after a non-null
// return; a matching decoder needs their values.
OpusMSEncoder* opus_multistream_surround_encoder_create(opus_int32 Fs, int channels, int mapping_family, int *streams, int *coupled_streams, unsigned char *mapping, int application, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_surround_encoder_create)>(opusSymbol("opus_multistream_surround_encoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, mapping_family, streams, coupled_streams, mapping, application, error);
}

// Takes a layout chosen by the caller and writes into caller-owned memory, which must have been
// sized for the same streams and coupled_streams.
int opus_multistream_encoder_init(OpusMSEncoder *st, opus_int32 Fs, int channels, int streams, int coupled_streams, const unsigned char *mapping, int application) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encoder_init)>(opusSymbol("opus_multistream_encoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels, streams, coupled_streams, mapping, application);
}

// Fills in the layout outputs as well as the state. After a failure on the fallback path neither
// the state nor the outputs hold anything new.
int opus_multistream_surround_encoder_init(OpusMSEncoder *st, opus_int32 Fs, int channels, int mapping_family, int *streams, int *coupled_streams, unsigned char *mapping, int application) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_surround_encoder_init)>(opusSymbol("opus_multistream_surround_encoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels, mapping_family, streams, coupled_streams, mapping, application);
}

// pcm is interleaved over all input channels, so a 960-sample frame of 6 channels is 5760 values.
// One call yields a single packet holding every stream.
int opus_multistream_encode(OpusMSEncoder *st, const opus_int16 *pcm, int frame_size, unsigned char *data, opus_int32 max_data_bytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encode)>(opusSymbol("opus_multistream_encode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, data, max_data_bytes);
}

int opus_multistream_encode_float(OpusMSEncoder *st, const float *pcm, int frame_size, unsigned char *data, opus_int32 max_data_bytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encode_float)>(opusSymbol("opus_multistream_encode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, data, max_data_bytes);
}

// A state from either multistream create function is released here, since both return the same
// type.
void opus_multistream_encoder_destroy(OpusMSEncoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encoder_destroy)>(opusSymbol("opus_multistream_encoder_destroy"));
  if (fn != nullptr) fn(st);
}

// This is where the stream-index case of forwardCtl matters: a request for one stream's encoder
// state arrives with the index and the output pointer, and both must reach the library in that
// order.
int opus_multistream_encoder_ctl(OpusMSEncoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_encoder_ctl)>(opusSymbol("opus_multistream_encoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

// Takes the same two layout numbers as the decoder's create and init calls, and the size is valid
// only for that layout.
opus_int32 opus_multistream_decoder_get_size(int streams, int coupled_streams) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decoder_get_size)>(opusSymbol("opus_multistream_decoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(streams, coupled_streams);
}

// streams, coupled_streams and mapping have to describe the layout the encoder used, for instance
// the values the surround create call filled in.
OpusMSDecoder* opus_multistream_decoder_create(opus_int32 Fs, int channels, int streams, int coupled_streams, const unsigned char *mapping, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decoder_create)>(opusSymbol("opus_multistream_decoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, streams, coupled_streams, mapping, error);
}

// The caller keeps ownership of st, so release it in the way it was allocated and not with
// opus_multistream_decoder_destroy.
int opus_multistream_decoder_init(OpusMSDecoder *st, opus_int32 Fs, int channels, int streams, int coupled_streams, const unsigned char *mapping) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decoder_init)>(opusSymbol("opus_multistream_decoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels, streams, coupled_streams, mapping);
}

// The output needs room for frame_size samples in each output channel, so 960 per channel for 6
// channels takes 5760 values of pcm. As elsewhere, a negative result means the buffer must not be
// read as audio.
int opus_multistream_decode(OpusMSDecoder *st, const unsigned char *data, opus_int32 len, opus_int16 *pcm, int frame_size, int decode_fec) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decode)>(opusSymbol("opus_multistream_decode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size, decode_fec);
}

int opus_multistream_decode_float(OpusMSDecoder *st, const unsigned char *data, opus_int32 len, float *pcm, int frame_size, int decode_fec) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decode_float)>(opusSymbol("opus_multistream_decode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size, decode_fec);
}

// A request for one stream's decoder state goes through the same two-argument case as on the
// encoder side, and the pointer it yields belongs to st and is not released separately.
int opus_multistream_decoder_ctl(OpusMSDecoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decoder_ctl)>(opusSymbol("opus_multistream_decoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

void opus_multistream_decoder_destroy(OpusMSDecoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_multistream_decoder_destroy)>(opusSymbol("opus_multistream_decoder_destroy"));
  if (fn != nullptr) fn(st);
}

// Gives the byte count for opus_projection_ambisonics_encoder_init; the same channels and
// mapping_family must be used in both calls.
opus_int32 opus_projection_ambisonics_encoder_get_size(int channels, int mapping_family) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_ambisonics_encoder_get_size)>(opusSymbol("opus_projection_ambisonics_encoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(channels, mapping_family);
}

// The library chooses the stream counts and writes them through the two pointers, but there is no
// mapping output. The channel layout is instead carried by a demixing matrix, fetched afterwards
// with opus_projection_encoder_ctl.
OpusProjectionEncoder* opus_projection_ambisonics_encoder_create(opus_int32 Fs, int channels, int mapping_family, int *streams, int *coupled_streams, int application, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_ambisonics_encoder_create)>(opusSymbol("opus_projection_ambisonics_encoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, mapping_family, streams, coupled_streams, application, error);
}

// Does the same set-up as the create call in memory the caller owns, and also reports the chosen
// stream counts through the pointers.
int opus_projection_ambisonics_encoder_init(OpusProjectionEncoder *st, opus_int32 Fs, int channels, int mapping_family, int *streams, int *coupled_streams, int application) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_ambisonics_encoder_init)>(opusSymbol("opus_projection_ambisonics_encoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels, mapping_family, streams, coupled_streams, application);
}

int opus_projection_encode(OpusProjectionEncoder *st, const opus_int16 *pcm, int frame_size, unsigned char *data, opus_int32 max_data_bytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_encode)>(opusSymbol("opus_projection_encode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, data, max_data_bytes);
}

int opus_projection_encode_float(OpusProjectionEncoder *st, const float *pcm, int frame_size, unsigned char *data, opus_int32 max_data_bytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_encode_float)>(opusSymbol("opus_projection_encode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, data, max_data_bytes);
}

void opus_projection_encoder_destroy(OpusProjectionEncoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_encoder_destroy)>(opusSymbol("opus_projection_encoder_destroy"));
  if (fn != nullptr) fn(st);
}

// Supplies what the decoder side needs: ask for the matrix size first, allocate that many bytes,
// then request the matrix with the buffer and its size. Those bytes go on to
// opus_projection_decoder_create or opus_projection_decoder_init.
int opus_projection_encoder_ctl(OpusProjectionEncoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_encoder_ctl)>(opusSymbol("opus_projection_encoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

opus_int32 opus_projection_decoder_get_size(int channels, int streams, int coupled_streams) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decoder_get_size)>(opusSymbol("opus_projection_decoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(channels, streams, coupled_streams);
}

// demixing_matrix and demixing_matrix_size come from the encoder's control requests, and the
// stream counts from its create or init call. All of them must belong to the same encoder set-up.
OpusProjectionDecoder* opus_projection_decoder_create(opus_int32 Fs, int channels, int streams, int coupled_streams, unsigned char *demixing_matrix, opus_int32 demixing_matrix_size, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decoder_create)>(opusSymbol("opus_projection_decoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, channels, streams, coupled_streams, demixing_matrix, demixing_matrix_size, error);
}

// Needs the same matrix and counts as the create call, with st sized by
// opus_projection_decoder_get_size for the same channels and streams.
int opus_projection_decoder_init(OpusProjectionDecoder *st, opus_int32 Fs, int channels, int streams, int coupled_streams, unsigned char *demixing_matrix, opus_int32 demixing_matrix_size) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decoder_init)>(opusSymbol("opus_projection_decoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, Fs, channels, streams, coupled_streams, demixing_matrix, demixing_matrix_size);
}

// The demixing matrix given at set-up is applied inside the library, so pcm receives output
// channels and the caller has no matrix work left to do.
int opus_projection_decode(OpusProjectionDecoder *st, const unsigned char *data, opus_int32 len, opus_int16 *pcm, int frame_size, int decode_fec) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decode)>(opusSymbol("opus_projection_decode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size, decode_fec);
}

int opus_projection_decode_float(OpusProjectionDecoder *st, const unsigned char *data, opus_int32 len, float *pcm, int frame_size, int decode_fec) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decode_float)>(opusSymbol("opus_projection_decode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size, decode_fec);
}

int opus_projection_decoder_ctl(OpusProjectionDecoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decoder_ctl)>(opusSymbol("opus_projection_decoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

void opus_projection_decoder_destroy(OpusProjectionDecoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_projection_decoder_destroy)>(opusSymbol("opus_projection_decoder_destroy"));
  if (fn != nullptr) fn(st);
}

// A mode fixes the sample rate and frame size for the custom codec and has to exist before any
// custom encoder or decoder can be sized or created. The custom functions are an optional part of
// libopus, so these lookups can give null even when the library itself has loaded.
OpusCustomMode* opus_custom_mode_create(opus_int32 Fs, int frame_size, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_mode_create)>(opusSymbol("opus_custom_mode_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(Fs, frame_size, error);
}

// Destroy the encoders and decoders made with a mode before the mode itself, because they keep
// referring to it.
void opus_custom_mode_destroy(OpusCustomMode *mode) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_mode_destroy)>(opusSymbol("opus_custom_mode_destroy"));
  if (fn != nullptr) fn(mode);
}

// st must have been sized with opus_custom_encoder_get_size for the same mode and channel count.
int opus_custom_encoder_init(OpusCustomEncoder *st, const OpusCustomMode *mode, int channels) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encoder_init)>(opusSymbol("opus_custom_encoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, mode, channels);
}

// mode is borrowed and not taken over: the caller still destroys it, after the encoder.
OpusCustomEncoder* opus_custom_encoder_create(const OpusCustomMode *mode, int channels, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encoder_create)>(opusSymbol("opus_custom_encoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(mode, channels, error);
}

void opus_custom_encoder_destroy(OpusCustomEncoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encoder_destroy)>(opusSymbol("opus_custom_encoder_destroy"));
  if (fn != nullptr) fn(st);
}

// frame_size is expected to fit the mode's frame size, unlike in opus_encode_float, where it can
// change between the standard durations from call to call.
int opus_custom_encode_float(OpusCustomEncoder *st, const float *pcm, int frame_size, unsigned char *compressed, int maxCompressedBytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encode_float)>(opusSymbol("opus_custom_encode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, compressed, maxCompressedBytes);
}

int opus_custom_encode(OpusCustomEncoder *st, const opus_int16 *pcm, int frame_size, unsigned char *compressed, int maxCompressedBytes) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encode)>(opusSymbol("opus_custom_encode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, pcm, frame_size, compressed, maxCompressedBytes);
}

// Uses the same unpacking as the standard codec's controls: requests from 4000 to 4049 follow the
// setter and getter rule, and other codes without a case of their own go on as two words.
int opus_custom_encoder_ctl(OpusCustomEncoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encoder_ctl)>(opusSymbol("opus_custom_encoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

// The mode has to match the one used for encoding, because rate and frame size come from it and
// not from the packet.
OpusCustomDecoder* opus_custom_decoder_create(const OpusCustomMode *mode, int channels, int *error) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decoder_create)>(opusSymbol("opus_custom_decoder_create"));
  if (fn == nullptr) {
    if (error != nullptr) *error = OPUS_UNIMPLEMENTED;
    return nullptr;
  }
  return fn(mode, channels, error);
}

void opus_custom_decoder_destroy(OpusCustomDecoder *st) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decoder_destroy)>(opusSymbol("opus_custom_decoder_destroy"));
  if (fn != nullptr) fn(st);
}

// Takes no decode_fec flag, unlike opus_decode_float, so the argument lists of the two families
// are not interchangeable.
int opus_custom_decode_float(OpusCustomDecoder *st, const unsigned char *data, int len, float *pcm, int frame_size) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decode_float)>(opusSymbol("opus_custom_decode_float"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size);
}

int opus_custom_decode(OpusCustomDecoder *st, const unsigned char *data, int len, opus_int16 *pcm, int frame_size) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decode)>(opusSymbol("opus_custom_decode"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, data, len, pcm, frame_size);
}

int opus_custom_decoder_ctl(OpusCustomDecoder* st, int request, ...) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decoder_ctl)>(opusSymbol("opus_custom_decoder_ctl"));
  va_list args;
  va_start(args, request);
  const int result = forwardCtl(fn, st, request, args);
  va_end(args);
  return result;
}

// The fallback text is returned for every code, even OPUS_OK, when the target is missing. It is a
// string literal, so the result is not null on that path and must not be freed. It also lets a
// caller that received OPUS_UNIMPLEMENTED from a forwarder print a useful message.
const char* opus_strerror(int error) {
  static const auto fn = reinterpret_cast<decltype(&opus_strerror)>(opusSymbol("opus_strerror"));
  if (fn == nullptr) {
    return "libopus.so.0 unavailable";
  }
  return fn(error);
}

// Reports the version of the library loaded at run time, which can differ from the headers this
// was built with. Code that parses the result must be ready for the fallback text, which holds no
// version number.
const char* opus_get_version_string(void) {
  static const auto fn = reinterpret_cast<decltype(&opus_get_version_string)>(opusSymbol("opus_get_version_string"));
  if (fn == nullptr) {
    return "libopus.so.0 unavailable";
  }
  return fn();
}

// Reads the size from the mode as well as the channel count, so the mode must be created first. A
// negative result is an error and not a size.
int opus_custom_encoder_get_size(const OpusCustomMode *mode, int channels) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_encoder_get_size)>(opusSymbol("opus_custom_encoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(mode, channels);
}

int opus_custom_decoder_get_size(const OpusCustomMode *mode, int channels) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decoder_get_size)>(opusSymbol("opus_custom_decoder_get_size"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(mode, channels);
}

// The last step for a decoder in caller-owned memory: create the mode, get the size, allocate,
// then initialise. Memory set up this way is released by the caller and not by
// opus_custom_decoder_destroy.
int opus_custom_decoder_init(OpusCustomDecoder *st, const OpusCustomMode *mode, int channels) {
  static const auto fn = reinterpret_cast<decltype(&opus_custom_decoder_init)>(opusSymbol("opus_custom_decoder_init"));
  if (fn == nullptr) {
    return OPUS_UNIMPLEMENTED;
  }
  return fn(st, mode, channels);
}

}  // extern "C"
