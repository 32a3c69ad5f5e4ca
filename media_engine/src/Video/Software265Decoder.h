#pragma once

// The H.265 software decoder wrapper: collects the parameter sets (VPS, SPS,
// PPS) of the stream, configures itself from them, then decodes each access
// unit into a packed I420 picture with libavcodec's HEVC decoder on one
// thread. Decode errors become key-frame requests; a change of picture size
// resets the decoder and reconfigures it from the same input.

#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/src/Video/AsyncVideoDecoder.h"
#include "media_engine/src/Video/AvPicture.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/H265ReferenceCheck.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace KZVF {

class Software265Decoder : public SoftwareVideoDecoder {
 public:
  // Bytes kept of one parameter set (with its start code); a larger one is
  // dropped with a key-frame request.
  static constexpr uint32_t kParameterSetBytes = 1000;

  Software265Decoder();
  ~Software265Decoder() override;

  using SoftwareVideoDecoder::decode;
  bool isOpen() const { return _handle != nullptr; }
  bool isConfigured() const { return _configured; }
  uint16_t width() const { return _width; }
  uint16_t height() const { return _height; }
  const DecoderStatics& statics() const { return _statics; }
  // Decoders open in this process.
  static int openDecoders();

 protected:
  // One access unit: the new picture it produced, or an empty pointer (an
  // input without a new picture delivers nothing).
  std::shared_ptr<KZPLAT::Sample> decode(const std::shared_ptr<KZPLAT::Sample>& frame, bool& needKeyFrame) override;

 private:
  enum ParameterSet { kVps = 0, kSps = 1, kPps = 2 };

  bool openDecoder();
  void closeDecoder();
  void resetDecoder();
  void flushDecoder();
  bool configureStream(const uint8_t* data, uint32_t length);
  bool configLogged() const { return _configAttempts < 10 || _configAttempts % 9000 == 0; }
  // Sends the collected packet and takes the pictures out; true when a
  // picture's size differs from the configured one.
  bool decodePacket(const KZPLAT::Sample& input, bool& needKeyFrame, std::shared_ptr<KZPLAT::Sample>& picture);
  std::shared_ptr<KZPLAT::Sample> makePicture(const KZPLAT::Sample& input, uint64_t decodeUs);

  bool _configured = false;
  AVCodecContext* _handle = nullptr;
  std::shared_ptr<KZPLAT::Sample> _lastOutput;
  DecoderStatics _statics;
  uint32_t _configAttempts = 0;
  uint16_t _width = 0;
  uint16_t _height = 0;
  // The stream's sample aspect ratio, as the decoder read it from the VUI:
  // 255 (extended) with its width and height, 0 when the stream has none.
  uint8_t _aspectRatioIdc = 0;
  uint16_t _sarWidth = 0;
  uint16_t _sarHeight = 0;
  uint32_t _outputCount = 0;
  // The three sets joined, handed to the decoder in front of the next packet.
  std::vector<uint8_t> _configBuffer;
  std::vector<uint8_t> _parameterSets[3];
  uint32_t _parameterSetLength[3] = {};
  int64_t _totalDecodeUs = 0;

  AVPacket* _packet = nullptr;
  AVFrame* _frame = nullptr;
  std::vector<uint8_t> _packetBuffer;  // the access unit being sent, reused
  std::vector<NalUnit> _units;         // the input's NAL units, reused
  H265ReferenceCheck _references;      // pictures lost whole on the way
  AvPictureCopier _copier;
  AvPacketBuffers _packetBuffers;
  // Freed after the context (closeDecoder), which holds its buffers.
  AvPictureBuffers _pictureBuffers;
};

}  // namespace KZVF
