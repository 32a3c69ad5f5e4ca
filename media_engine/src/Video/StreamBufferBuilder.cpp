/*
 * Turns one encoded access unit into a new sample in which each kept NAL unit stands behind a
 * 4-byte start code. Both builders work the same way: split the input into a per-thread list, scan
 * the list for the flags, get a sample from builderSample, then append the units that stay. The
 * units are copied from the caller's data only in that last step, so the data must stay in place
 * until build returns.
 */
#include "media_engine/src/Video/StreamBufferBuilder.h"

#include <cstring>
#include <vector>

#include "kzplat/src/Log.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZVF {

namespace {

// The split list is kept per thread so that building allocates nothing per
// frame once it has grown to the stream's NAL count.
std::vector<NalUnit>& builderUnits() {
  thread_local std::vector<NalUnit> units;
  // Each call empties the one list of this thread, so a reference from an earlier call must no
  // longer be in use.
  units.clear();
  return units;
}

std::shared_ptr<KZPLAT::Sample> builderSample(uint32_t length, size_t nalCount,
                                              const KZME::VideoSampleParam& source, bool copyDebugTime) {
  // A 3-byte start code grows to four bytes, so the output can be longer than the input: 1000
  // bytes with 3 NAL units reserve 1000 + 12 + 128 = 1140. The sum is made in 64 bits so that a
  // huge length cannot wrap past the check below.
  const uint64_t capacity = uint64_t(length) + 4 * uint64_t(nalCount) + 128;
  if (capacity > KZPLAT::Sample::kMaxCapacity / 2) return nullptr;
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSample(static_cast<uint32_t>(capacity));
  if (!sample || !sample->getData() || sample->getSize() < capacity) return nullptr;
  auto* param = dynamic_cast<KZME::VideoSampleParam*>(sample->getParam());
  if (!param) return nullptr;
  param->fmt = KZME::kPixelFormatH264;
  param->pts_ms = source.pts_ms;
  param->pts_ns = source.pts_ns;
  param->dts = static_cast<int64_t>(source.pts_ms);
  param->rotation = source.rotation;
  param->type = source.type;
  param->sarW = source.sarW;
  param->sarH = source.sarH;
  param->rxTs = source.rxTs;
  if (copyDebugTime) param->dbTs = source.dbTs;
  param->w = source.w;
  param->h = source.h;
  param->orig_w = source.orig_w;
  param->orig_h = source.orig_h;
  param->captureFlag = source.captureFlag;
  param->auxFlag2 = source.auxFlag2;
  param->frameType = source.frameType;
  return sample;
}

void builderAppend(uint8_t* out, uint32_t& written, const NalUnit& unit) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  std::memcpy(out + written, kStartCode, 4);
  std::memcpy(out + written + 4, unit.start, static_cast<size_t>(unit.size));
  written += 4 + static_cast<uint32_t>(unit.size);
}

}  // namespace

std::shared_ptr<KZPLAT::Sample> H264StreamBufferBuilder::build(const uint8_t* data, uint32_t length,
                                                               const KZME::VideoSampleParam& source) {
  if (data == nullptr) return nullptr;
  std::vector<NalUnit>& units = builderUnits();
  splitH264NalPayloads(data, length, units);
  bool idr = false, sps = false, pps = false;
  const NalUnit* prefix = nullptr;
  for (const NalUnit& unit : units) {
    idr |= unit.type == 5;
    sps |= unit.type == 7;
    pps |= unit.type == 8;
    // The unit itself is not copied to the output, so its temporal layer has to be read from the
    // input; with several, the last one counts.
    if (unit.type == 14) prefix = &unit;
  }
  std::shared_ptr<KZPLAT::Sample> sample = builderSample(length, units.size(), source, true);
  if (!sample) return nullptr;
  auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
  param->isKeyFrame = idr ? 1 : 0;
  if (prefix) param->frameType = static_cast<uint32_t>(getSvcPrefixTemporalId(prefix->start, prefix->size));
  // Comes after the prefix unit's layer so that an IDR ends up in layer 0 whatever the prefix
  // said.
  if (idr) param->frameType = 0;
  uint8_t* out = sample->getData();
  uint32_t written = 0;
  for (const NalUnit& unit : units) {
    // Types 6, 9 and 14 are SEI, access-unit delimiter and SVC prefix. If nothing else was there,
    // the sample goes out with a used size of 0.
    if (unit.type == 6 || unit.type == 9 || unit.type == 14) continue;
    builderAppend(out, written, unit);
  }
  sample->setUsedSize(written);
  if (sps || pps || idr) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "H264StreamBufferBuilder: output key frame with SPS:%d PPS:%d IDR:%d size %d",
                sps, pps, idr, static_cast<int>(written));
  }
  return sample;
}

std::shared_ptr<KZPLAT::Sample> H265StreamBufferBuilder::build(const uint8_t* data, uint32_t length,
                                                               const KZME::VideoSampleParam& source) {
  if (data == nullptr) return nullptr;
  std::vector<NalUnit>& units = builderUnits();
  splitH265NalPayloads(data, length, units);
  bool idr = false, vps = false, sps = false, pps = false;
  for (const NalUnit& unit : units) {
    idr |= unit.type == 19;
    vps |= unit.type == 32;
    sps |= unit.type == 33;
    pps |= unit.type == 34;
  }
  std::shared_ptr<KZPLAT::Sample> sample = builderSample(length, units.size(), source, false);
  if (!sample) return nullptr;
  auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
  param->isKeyFrame = idr ? 1 : 0;
  uint8_t* out = sample->getData();
  uint32_t written = 0;
  for (const NalUnit& unit : units) {
    // 39 and 40 are the SEI types and 35 is the access-unit delimiter.
    if (unit.type == 39 || unit.type == 40 || unit.type == 35) continue;
    builderAppend(out, written, unit);
    // Overwritten by each unit kept, and left at the source's value when none is.
    param->frameType = static_cast<uint32_t>(getH265TemporalId(unit.start, static_cast<uint32_t>(unit.size)));
  }
  sample->setUsedSize(written);
  if (vps || sps || pps || idr) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "H265StreamBufferBuilder: output key frame with SPS:%d PPS:%d VPS:%d IDR:%d, size %d", sps, pps, vps,
                idr, static_cast<int>(written));
  }
  return sample;
}

}  // namespace KZVF
