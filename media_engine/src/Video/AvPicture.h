#pragma once

// Decoded libavcodec pictures to packed I420 (luma stride = width, chroma
// stride = (width + 1) / 2), shared by the software decoders. Holds a
// scaler context for formats other than 8-bit 4:2:0. One thread. And the
// reused buffers of the packets the decoders send and of the pictures they
// decode into.

#include <cstddef>
#include <cstdint>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace KZVF {

// Whether libavcodec concealed damage in the picture or marked it corrupt:
// what follows it keeps the damage until the next key frame.
bool isDamagedAvPicture(const AVFrame* frame);

class AvPictureCopier {
 public:
  AvPictureCopier() = default;
  ~AvPictureCopier();
  AvPictureCopier(const AvPictureCopier&) = delete;
  AvPictureCopier& operator=(const AvPictureCopier&) = delete;

  // Writes frame into dst (packedI420Size(width, height) bytes): limited-range
  // 8-bit 4:2:0 is copied row by row; any other format (full range, gray,
  // 4:2:2, 4:4:4, high bit depth) is converted by libswscale. False for a frame without planes or
  // a format that cannot be converted.
  bool copy(const AVFrame* frame, uint8_t* dst);

 private:
  SwsContext* _sws = nullptr;
};

// Reference-counted buffers for the packets a decoder hands to libavcodec.
// avcodec_send_packet copies a packet that has none into a buffer made for
// it: three blocks from the heap per packet, one of them the packet's size.
// One of these is lent instead, and lent again once the decoder has let go
// of it, so that decoding takes no packet buffer from the heap once the
// stream's largest packet has been seen (the decoder's own reference to a
// buffer is still one small block a packet). One thread.
class AvPacketBuffers {
 public:
  static constexpr size_t kBuffers = 4;

  AvPacketBuffers() = default;
  ~AvPacketBuffers();
  AvPacketBuffers(const AvPacketBuffers&) = delete;
  AvPacketBuffers& operator=(const AvPacketBuffers&) = delete;

  // Points `packet` at a copy of `size` bytes in a free buffer, zero padding
  // behind as the decoder reads past the end; the buffer is lent, so the
  // caller takes it back (takeBack) once the packet was sent. When every
  // buffer is still held by the decoder, or none can be made, the packet
  // points at `data` itself and the decoder copies it as before.
  void lend(AVPacket* packet, const uint8_t* data, int size);
  static void takeBack(AVPacket* packet);

 private:
  AVBufferRef* _buffers[kBuffers] = {};
};

// The buffers a decoder decodes its pictures into, from a sample list of its
// own (KZPLAT::SharedBufferList) in place of libavcodec's own frame pools.
// Those grow to the most pictures the decoder ever held at once (reference
// pictures kept through a loss, a burst of input) and keep them for the
// decoder's life: each such moment left about 1.5-2 MB with a long call.
// The list gives back the free buffers that no hand-out needed over a whole
// window (SharedBufferList::kIdleWindowMs), so after such a moment the
// surplus leaves within two windows, while a steady stream reuses its
// buffers and takes no picture buffer from the heap. A new picture size
// starts a new list; the old one's buffers go as they come back, and so do
// all of them with the owner.
//
// Each picture takes one pooled sample for all its planes, laid out as
// libavcodec's own allocator would (aligned dimensions, strides and planes),
// so decoding is unchanged to the bit. Codecs that cannot decode into
// buffers of the caller, hardware and palette formats keep libavcodec's
// allocator.
class AvPictureBuffers {
 public:
  AvPictureBuffers();
  // Free buffers go now; those libavcodec or a picture still holds stay
  // valid and are freed once let go of.
  ~AvPictureBuffers();
  AvPictureBuffers(const AvPictureBuffers&) = delete;
  AvPictureBuffers& operator=(const AvPictureBuffers&) = delete;

  // Before avcodec_open2: the context takes its picture buffers from here
  // (its get_buffer2 and opaque are set). libavcodec may then call for and
  // release buffers on any of its threads.
  void attach(AVCodecContext* context);
  // Any thread: buffers handed out and not yet released.
  size_t held() const;

 private:
  struct State;
  struct Slot;
  static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags);
  static void releaseBuffer(void* opaque, uint8_t* data);

  State* _state;  // shared with the buffers still out; the last one deletes it
};

}  // namespace KZVF
