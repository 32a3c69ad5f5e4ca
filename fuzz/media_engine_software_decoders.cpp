// Both software decoders' internal decode on arbitrary access units: the
// input is a run of [2-byte length][access unit] records fed to one decoder
// of each kind in turn. A picture that comes back is a whole packed I420
// picture of the size it claims.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/SoftwareFFDecoder.h"
#include "media_engine/src/Video/Software265Decoder.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace {

void decodersCheck(bool ok) {
  if (!ok) std::abort();
}

void decodersCheckPicture(const std::shared_ptr<KZPLAT::Sample>& picture) {
  if (!picture) return;
  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(picture->getParam());
  decodersCheck(param != nullptr && param->w > 0 && param->h > 0);
  decodersCheck(picture->getUsedSize() == KZVF::packedI420Size(param->w, param->h));
  decodersCheck(picture->isCheckWordIntact());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  KZVF::SoftwareFFDecoder h264(109);
  KZVF::Software265Decoder h265;
  size_t pos = 0;
  uint64_t pts = 0;
  while (pos + 2 <= size) {
    size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    auto input = KZME::createVideoSample(static_cast<uint32_t>(length));
    if (length > 0) input->writeData(data + pos, static_cast<uint32_t>(length));
    static_cast<KZME::VideoSampleParam*>(input->getParam())->pts_ms = pts;
    pts += 40;
    decodersCheckPicture(h264.decodeSync(input));
    decodersCheckPicture(h265.decodeSync(input));
    pos += length;
  }
  return 0;
}
