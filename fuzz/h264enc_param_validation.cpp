// Caller parameter records of any content through translation, validation,
// temporal settings and the parameter-set writers: no undefined behaviour,
// and what validation accepts keeps the invariants the coder relies on.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuParameterSets.h"

namespace {

// Hands out the input as typed values in the order of the calls. Once the bytes run out it reads
// zeros, so a short input still fills a whole parameter record. It keeps only a pointer, so the
// input must outlive it.
class ByteSource {
 public:
  ByteSource(const uint8_t* pData, size_t uiSize) : m_pData(pData), m_uiSize(uiSize) {}
  // Collects the bytes in a local array and copies them over, so T needs no alignment in the input
  // but must be trivially copyable.
  template <class T>
  T take() {
    T value{};
    uint8_t uiBytes[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T); ++i) uiBytes[i] = m_uiPos < m_uiSize ? m_pData[m_uiPos++] : 0;
    memcpy(&value, uiBytes, sizeof(T));
    return value;
  }
  bool flag() { return (take<uint8_t>() & 1) != 0; }
  // Mostly plausible values, sometimes anything.
  int32_t choose(int32_t iMin, int32_t iMax) {
    const uint8_t uiMode = take<uint8_t>();
    const int32_t iRaw = take<int32_t>();
    // Counts both ends, so choose(-1, 3) has a range of 5. The remainder is taken unsigned, which
    // keeps it from going negative: a raw 7 gives 7 % 5 = 2 and returns 1, a raw -1 gives
    // 4294967295 % 5 = 0 and returns -1.
    const uint32_t uiRange = static_cast<uint32_t>(iMax - iMin + 1);
    if (uiMode < 200) return iMin + static_cast<int32_t>(static_cast<uint32_t>(iRaw) % uiRange);
    // Far beyond the plausible range, still a multiple of its step.
    if (uiMode < 240) return iMin + static_cast<int32_t>((static_cast<uint64_t>(static_cast<uint32_t>(iRaw)) % (uint64_t{uiRange} * 256)) & ~uint64_t{15});
    // Modes 240 to 255 pass the raw value through, so callers must expect any 32-bit number,
    // negative ones included.
    return iRaw;
  }
  float rate() {
    const uint8_t uiMode = take<uint8_t>();
    const float fRaw = take<float>();
    // Gives 0 to 69 divided by 1 to 4, fractions included: mode 5 with byte 100 yields 30 / 2 =
    // 15.
    if (uiMode < 200) return static_cast<float>(take<uint8_t>() % 70) / (1 + uiMode % 4);
    // Any bit pattern can come out here, including NaN and the infinities.
    return fRaw;
  }

 private:
  const uint8_t* m_pData;
  size_t m_uiSize;
  size_t m_uiPos = 0;
};

void DiscardLog(void*, int32_t, const char*, va_list) {}

}  // namespace

// Fills a record field by field, translates and validates it, then checks the accepted result and
// the parameter sets written from it. The order of the reads decides which input byte feeds which
// field, so moving one changes what stored inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  using namespace RivuEnc;
  ByteSource in(pData, uiSize);
  SEncoderExtParam sExt;
  sExt.iUsageType = in.choose(0, 2);
  sExt.iPicWidth = in.choose(0, 2000);
  sExt.iPicHeight = in.choose(0, 1200);
  sExt.iTargetBitrate = in.choose(0, 20000000);
  sExt.iRCMode = in.choose(-1, 3);
  sExt.fMaxFrameRate = in.rate();
  sExt.iTemporalLayerNum = in.choose(0, 5);
  sExt.iSpatialLayerNum = in.choose(0, 5);
  // Fills every slot of the array, whatever layer count was drawn, since that count may itself be
  // out of range.
  for (SSpatialLayerParam& sLayer : sExt.sSpatialLayers) {
    sLayer.iVideoWidth = in.flag() ? sExt.iPicWidth : in.choose(0, 2000);
    sLayer.iVideoHeight = in.flag() ? sExt.iPicHeight : in.choose(0, 1200);
    sLayer.fFrameRate = in.rate();
    sLayer.iSpatialBitrate = in.flag() ? sExt.iTargetBitrate : in.choose(0, 20000000);
    sLayer.iMaxSpatialBitrate = in.choose(0, 30000000);
    sLayer.uiProfileIdc = in.choose(0, 110);
    sLayer.uiLevelIdc = in.choose(0, 53);
    sLayer.sSliceArgument.uiSliceMode = static_cast<uint32_t>(in.choose(0, 4));
    sLayer.sSliceArgument.uiSliceNum = static_cast<uint32_t>(in.choose(0, 40));
    for (int i = 0; i < 4; ++i) sLayer.sSliceArgument.uiSliceMbNum[i] = static_cast<uint32_t>(in.choose(0, 400));
    sLayer.sSliceArgument.uiSliceSizeConstraint = static_cast<uint32_t>(in.choose(0, 3000));
    sLayer.bVideoSignalPresent = in.flag();
    sLayer.uiVideoFormatIdc = in.take<uint8_t>();
    sLayer.bColourDescPresent = in.flag();
    sLayer.bAspectRatioPresent = in.flag();
    sLayer.eAspectRatioIdc = in.choose(0, 255);
    sLayer.uiSarWidth = in.take<uint16_t>();
  }
  // The cast turns a drawn -1 into 4294967295, so the unsigned field also sees huge values.
  sExt.uiIntraPeriod = static_cast<uint32_t>(in.choose(-1, 100));
  sExt.iNumRefFrame = in.choose(-1, 17);
  sExt.eSpsPpsIdStrategy = in.choose(0, 6);
  sExt.bPrefixNalAddingCtrl = in.flag();
  sExt.bSimulcastAVC = in.flag();
  sExt.iEntropyCodingFlag = in.choose(0, 1);
  sExt.bEnableFrameSkip = in.flag();
  sExt.iMaxQp = in.choose(-1, 60);
  sExt.iMinQp = in.choose(-1, 60);
  sExt.uiMaxNalSize = static_cast<uint32_t>(in.choose(0, 3000));
  sExt.bEnableLongTermReference = in.flag();
  sExt.iLTRRefNum = in.choose(0, 5);
  sExt.iMultipleThreadIdc = static_cast<uint16_t>(in.choose(0, 5));
  sExt.iLoopFilterDisableIdc = in.choose(-1, 3);
  sExt.iLoopFilterAlphaC0Offset = in.choose(-7, 7);
  sExt.iLoopFilterBetaOffset = in.choose(-7, 7);
  sExt.bEnableSceneChangeDetect = in.flag();
  sExt.bIsLosslessLink = in.flag();
  sExt.bFrameCropping = in.flag();

  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, sExt);
  SRivuLogSink sSink;
  sSink.pfLog = &DiscardLog;
  // Rejection is a normal outcome; the checks below hold only for accepted records.
  if (ParamValidationExt(&sSink, &sParam) != 0) return 0;
  DetermineTemporalSettings(&sParam);
  RefCountFromLevel(&sSink, &sParam);

  if (sParam.iRCMode != RC_OFF_MODE && (sParam.iMinQp < 12 || sParam.iMinQp > sParam.iMaxQp || sParam.iMaxQp > 51)) {
    abort();
  }
  for (int32_t i = 0; i < sParam.iSpatialLayerNum; ++i) {
    const SSpatialLayerParam& kLayer = sParam.sSpatialLayers[i];
    const SSliceArgument& kSlices = kLayer.sSliceArgument;
    if (kLayer.iVideoWidth % 16 != 0 || kLayer.iVideoHeight % 16 != 0) abort();
    if (kSlices.uiSliceMode == SM_FIXEDSLCNUM_SLICE || kSlices.uiSliceMode == SM_RASTER_SLICE) {
      if (kSlices.uiSliceNum < 1 || kSlices.uiSliceNum > 35) abort();
      // The sum is 64 bits wide so that large 32-bit counts cannot wrap round to the expected
      // total.
      uint64_t uiSum = 0;
      for (uint32_t s = 0; s < kSlices.uiSliceNum; ++s) {
        if (kSlices.uiSliceMbNum[s] == 0) abort();
        uiSum += kSlices.uiSliceMbNum[s];
      }
      // The slices must cover the layer exactly: 64x48 has 4 * 3 = 12 macroblocks, so counts of 5
      // and 7 pass.
      if (uiSum != static_cast<uint64_t>(kLayer.iVideoWidth / 16) * (kLayer.iVideoHeight / 16)) abort();
    }
    SSeqParamSet sSps;
    InitSeqParamSet(&sSps, &sParam, i, 0, false);
    if (sSps.iMbWidth * 16 != kLayer.iVideoWidth || sSps.iMbHeight * 16 != kLayer.iVideoHeight) abort();
    if (sSps.iNumRefFrames < 1 || sSps.iNumRefFrames > 16) abort();
    SPicParamSet sPps;
    InitPicParamSet(&sPps, &sSps, nullptr, 0, true, false, sParam.iEntropyCodingFlag != 0);
    uint8_t uiBuffer[256];
    SBitWriter sWriter;
    BitWriterInit(&sWriter, uiBuffer, sizeof uiBuffer);
    WriteSeqParamSet(&sSps, &sWriter, nullptr);
    WritePicParamSet(&sPps, &sWriter, nullptr);
    // Both sets go through one writer, so together they must fit the 256 bytes.
    if (sWriter.bOverflow) abort();
  }
  return 0;
}
