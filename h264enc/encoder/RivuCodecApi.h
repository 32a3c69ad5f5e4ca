/*
 * Defines the contract between the encoder and its caller: result codes, option ids with their
 * value records, the input picture, the output records and the abstract encoder class. A caller
 * fills an SInputPicture, passes it to EncodeFrame and gets back an SFrameOutputInfo that groups
 * the coded units by layer. Settings travel through SetOption and GetOption as untyped pointers,
 * so the id and the pointed-to type must agree.
 */
#pragma once

// The encoder object's interface and the records it exchanges with its
// caller (the codec wrapper).

#include <cstdint>

#include "h264enc/encoder/RivuEncoderParams.h"

namespace RivuEnc {

// Interface results.
enum {
  cmResultSuccess = 0,
  cmInitParaError = 1,
  cmUnknownReason = 2,
  cmMallocMemeError = 3,
  cmInitExpected = 4,
};

enum EVideoFormat { videoFormatI420 = 23 };

enum EVideoFrameType {
  videoFrameTypeInvalid = 0,
  videoFrameTypeIDR = 1,
  videoFrameTypeI = 2,
  videoFrameTypeP = 3,
  videoFrameTypeSkip = 4,
  videoFrameTypeIPMixed = 5,
};

enum EEncoderOption {
  // Entries without a number count up from 0, so ENCODER_OPTION_BITRATE is 5. Inserting or
  // removing one in the middle renumbers those after it and breaks callers built against the old
  // values.
  ENCODER_OPTION_DATAFORMAT = 0,
  ENCODER_OPTION_IDR_INTERVAL,
  ENCODER_OPTION_SVC_ENCODE_PARAM_BASE,
  ENCODER_OPTION_SVC_ENCODE_PARAM_EXT,
  ENCODER_OPTION_FRAME_RATE,
  ENCODER_OPTION_BITRATE,
  ENCODER_OPTION_MAX_BITRATE,
  ENCODER_OPTION_INTER_SPATIAL_PRED,
  ENCODER_OPTION_RC_MODE,
  ENCODER_OPTION_RC_FRAME_SKIP,
  ENCODER_PADDING_PADDING,
  ENCODER_OPTION_PROFILE,
  ENCODER_OPTION_LEVEL,
  ENCODER_OPTION_NUMBER_REF,
  ENCODER_OPTION_DELIVERY_STATUS,
  ENCODER_OPTION_LTR_RECOVERY,
  ENCODER_OPTION_LTR_MARKING_FEEDBACK,
  ENCODER_LTR_MARKING_PERIOD,
  ENCODER_OPTION_LTR,
  ENCODER_OPTION_COMPLEXITY,
  ENCODER_OPTION_SSEI,
  ENCODER_OPTION_PREFIX_NAL,
  ENCODER_OPTION_PARAMETER_SET_ID_STRATEGY,
  ENCODER_OPTION_WORK_PATH,
  ENCODER_OPTION_RECON_DUMP,
  ENCODER_OPTION_LOG_LEVEL,
  ENCODER_OPTION_TRACE_CALLBACK,
  ENCODER_OPTION_TRACE_CONTEXT,
  ENCODER_OPTION_GET_STATISTICS,
  ENCODER_OPTION_STATISTICS_LOG_INTERVAL,
  ENCODER_OPTION_IS_LOSSLESS_LINK,
  ENCODER_OPTION_BITS_VARY_PERCENTAGE,
};

// Option values.
struct SLayerBitrate {
  int32_t iLayer;  // 0..3, or 4 for all layers together
  int32_t iBitrate;
};
struct SLayerProfile {
  int32_t iLayer;
  int32_t uiProfileIdc;
};
struct SLayerLevel {
  int32_t iLayer;
  int32_t uiLevelIdc;
};
struct SDeliveryState {
  bool bDeliveryFlag;
  int32_t eDeliveryID;
};

struct SInputPicture {
  // I420 has three planes, Y, U and V, so that format needs only the first three entries of the
  // stride and data arrays.
  int32_t iColorFormat;
  int32_t iStride[4];
  uint8_t* pData[4];
  int32_t iPicWidth;
  int32_t iPicHeight;
  int64_t uiTimeStamp;  // milliseconds
};

constexpr int32_t MAX_LAYER_NUM_OF_FRAME = 128;

struct SLayerOutputInfo {
  uint8_t uiTemporalId;
  uint8_t uiSpatialId;
  uint8_t uiQualityId;
  int32_t eFrameType;
  uint8_t uiLayerType;  // 1 coded slices, 0 parameter sets and other units
  int32_t iSubSeqId;
  int32_t iNalCount;
  // This and pBsBuf are plain pointers: copying the record copies the addresses, not the lengths
  // or the coded bytes.
  int32_t* pNalLengthInByte;  // start codes included
  uint8_t* pBsBuf;
};

struct SFrameOutputInfo {
  int32_t iLayerNum;
  // Stored inline at full size, so on a 64-bit platform the whole record takes more than 5000
  // bytes, however few layers iLayerNum reports.
  SLayerOutputInfo sLayerInfo[MAX_LAYER_NUM_OF_FRAME];
  int32_t eFrameType;
  int32_t iFrameSizeInBytes;
  int64_t uiTimeStamp;
};

struct SLayerEncoderStatistics {
  uint32_t uiLayerWidth;
  uint32_t uiLayerHeight;
  float fSpeedInMs;
  float fAverageFrameRate;
  float fLatestFrameRate;
  uint32_t uiLatestBitRate;
  uint32_t uiLastFrameQp;
  uint32_t uiInputFrameCount;
  uint32_t uiSkippedFrameCount;
  uint32_t uiResolutionChangeTimes;
  uint32_t uIDRReqNum;
  uint32_t uIDRSentNum;
  uint32_t uLTRSentNum;
  int64_t iStatisticsTs;  // start of the latest-rate window
};

// Used from one caller thread per object.
class ISVCEncoder {
 public:
  virtual int32_t Initialize(const SEncoderBaseParam* pParam) = 0;
  virtual int32_t InitializeExt(const SEncoderExtParam* pParam) = 0;
  virtual int32_t FillDefaultParams(SEncoderExtParam* pParam) = 0;
  virtual int32_t Shutdown() = 0;
  virtual int32_t EncodeFrame(const SInputPicture* pSrcPic, SFrameOutputInfo* pInfo, int32_t iExtra) = 0;
  virtual int32_t EncodeHeaders(SFrameOutputInfo* pInfo) = 0;
  virtual int32_t ForceIntraFrame(bool bIDR, int32_t iLayerId) = 0;
  virtual int32_t SetOption(int32_t eOptionId, void* pOption) = 0;
  virtual int32_t GetOption(int32_t eOptionId, void* pOption) = 0;
  // Virtual, so that deleting through this interface runs the implementing class's destructor.
  virtual ~ISVCEncoder() = default;
};

}  // namespace RivuEnc
