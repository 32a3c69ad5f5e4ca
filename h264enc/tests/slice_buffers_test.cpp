/*
 * Brings up an encoder for each table row and checks the slice storage that initialization gives
 * the layer. It walks the thread buffers in step with the layer's slice list, then compares the
 * slice ranges. The second half changes that same layer: it plants a coded count, resets the list
 * for a frame, gives one slice its range and shuts the encoder down. The order matters, because
 * slice indexes hold their positions only until the reset, and the layer pointers belong to a
 * running encoder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuEnc;
using h264enc_test::LoggedEncoder;

namespace {

struct SliceBufferCase {
  const char* pName;
  int32_t iWidth, iHeight;
  uint16_t uiThreads;
  uint32_t uiMode, uiSlices;
  int32_t iCapacity;        // of the layer
  int32_t iThreadBuffers;   // thread buffers in use
  bool bOwnWriters;         // each slice writes into its own buffer
  // Only these entries are compared, so a long layout may list just its start. The list must not
  // be empty, because its last entry also feeds the range check after the reset.
  std::vector<std::pair<int32_t, int32_t>> vRanges;  // leading first / count pairs
};

class SliceBuffers : public testing::TestWithParam<SliceBufferCase> {};

TEST_P(SliceBuffers, LayerSetUpFrameResetAndRelease) {
  const SliceBufferCase& k = GetParam();
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(k.iWidth, k.iHeight, 800000);
  sExt.iMultipleThreadIdc = k.uiThreads;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = k.uiMode;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceNum = k.uiSlices;
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, sExt);
  LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeInternal(&sParam), 0) << cEncoder.dump();
  const SRivuEncoderContext* pCtx = cEncoder->Context();
  SCodingLayer* pLayer = pCtx->ppDqLayerList[0];
  EXPECT_EQ(pLayer->iMaxSliceNum, k.iCapacity);
  int32_t iListed = 0;
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    // The number of buffers need not equal the number of threads: the 720p row runs four threads
    // on one buffer.
    EXPECT_EQ(kInfo.pSliceBuffer != nullptr, t < k.iThreadBuffers) << t;
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) {
      const SCodedSlice& kSlice = kInfo.pSliceBuffer[i];
      // The layer lists thread 0's slices, then thread 1's.
      EXPECT_EQ(pLayer->ppSliceInLayer[iListed++], &kSlice);
      // The index is local to the thread buffer and starts again at 0 for the next thread, while
      // iListed runs on through the whole layer.
      EXPECT_EQ(kSlice.iSliceIdx, i);
      if (k.bOwnWriters) {
        EXPECT_EQ(kSlice.pSliceBsa, &kSlice.sSliceBs.sBsWrite);
        EXPECT_NE(kSlice.sSliceBs.pBs, nullptr);
      } else {
        // Slices without a buffer of their own share the writer of the context's output, so pBs
        // stays null although uiSize is still set.
        EXPECT_EQ(kSlice.pSliceBsa, &pCtx->pOut->sBsWrite);
        EXPECT_EQ(kSlice.sSliceBs.pBs, nullptr);
      }
      // An own output buffer takes the encapsulation of a full thread buffer.
      const int32_t iSize = k.bOwnWriters ? SliceBsRoom(LargestSliceBufferSize(pCtx)) : pCtx->iSliceBufferSize[0];
      EXPECT_EQ(kSlice.sSliceBs.uiSize, static_cast<uint32_t>(iSize));
      const SMbWorkCache& c = kSlice.sMbCacheInfo;
      for (const void* p : {static_cast<const void*>(c.pMemPredMb), static_cast<const void*>(c.pCoeffLevel),
                            static_cast<const void*>(c.pSkipMb), static_cast<const void*>(c.pMemPredBlk4),
                            static_cast<const void*>(c.pBufferInterPredMe), static_cast<const void*>(c.pDct)}) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      }
    }
  }
  EXPECT_EQ(iListed, k.iCapacity);
  for (size_t i = 0; i < k.vRanges.size(); ++i) {
    EXPECT_EQ(pLayer->pFirstMbIdxOfSlice[i], k.vRanges[i].first) << i;
    EXPECT_EQ(pLayer->pCountMbNumInSlice[i], k.vRanges[i].second) << i;
  }

  // A non-zero count is planted so that the check for 0 below proves the reset cleared it.
  pLayer->sSliceThreadInfo[0].iCodedSliceNum = 2;
  ASSERT_EQ(ResetSliceListForFrame(pLayer, k.uiThreads), 0);
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) EXPECT_EQ(pLayer->ppSliceInLayer[i]->iSliceIdx, -1);
  EXPECT_EQ(pLayer->sSliceThreadInfo[0].iCodedSliceNum, 0);
  const int32_t iLast = static_cast<int32_t>(k.vRanges.size()) - 1;
  SCodedSlice* pSlice = pLayer->ppSliceInLayer[0];
  // The range comes from the layer's tables at iLast, not from the slice's place in the list. In
  // the 720p row, slot 0 receives range 3: first macroblock 2880, count 720.
  ASSERT_EQ(SetSliceMbRange(pLayer, pSlice, iLast), 0);
  EXPECT_EQ(pSlice->sSliceHeader.iFirstMbInSlice, k.vRanges.back().first);
  EXPECT_EQ(pSlice->iCountMbNumInSlice, k.vRanges.back().second);

  cEncoder->Shutdown();
  EXPECT_FALSE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "still allocated")) << cEncoder.dump();
}

// CIF is 22 x 18 = 396 macroblocks, so raster rows give 18 slices of 22. 720p is 80 x 45 = 3600:
// three slices of 12 rows (960) leave 9 rows (720). The size-limited row has both ranges covering
// the whole picture.
const SliceBufferCase kSliceBufferCases[] = {
    {"CIF one slice", 352, 288, 1, SM_SINGLE_SLICE, 1, 1, 1, false, {{0, 396}}},
    {"720p four slices four threads", 1280, 720, 4, SM_FIXEDSLCNUM_SLICE, 4, 4, 1, true,
     {{0, 960}, {960, 960}, {1920, 960}, {2880, 720}}},
    {"CIF raster rows", 352, 288, 1, SM_RASTER_SLICE, 0, 18, 1, false, {{0, 22}, {22, 22}, {44, 22}}},
    {"CIF size limited two threads", 352, 288, 2, SM_SIZELIMITED_SLICE, 0, 36, 2, true, {{0, 396}, {0, 396}}},
};

INSTANTIATE_TEST_SUITE_P(Table, SliceBuffers, testing::ValuesIn(kSliceBufferCases),
                         [](const testing::TestParamInfo<SliceBufferCase>& kInfo) {
                           return h264enc_test::TableCaseName(kInfo.param.pName);
                         });

}  // namespace
