#pragma once

// Limits, result codes and enumerations shared by the encoder's modules.

#include <cstdint>

namespace RivuEnc {

constexpr int32_t MAX_SPATIAL_LAYER_NUM = 4;
constexpr int32_t MAX_TEMPORAL_LAYER_NUM = 4;
constexpr int32_t MAX_GOP_SIZE = 8;
// Temporal ids kept per GOP position (positions 0..MAX_GOP_SIZE are used).
constexpr int32_t MAX_TEMPORAL_ID_ENTRIES = 17;
constexpr int32_t MAX_THREADS_NUM = 4;
constexpr int32_t MAX_SLICES_NUM = 35;
// Pictures of at most this many macroblocks are coded as one slice.
constexpr int32_t MIN_NUM_MB_PER_SLICE = 48;
constexpr int32_t MAX_MACROBLOCK_SIZE_IN_BYTE = 400;
constexpr int32_t NAL_HEADER_ADD_0X30BYTES = 20;
constexpr int32_t MAX_LUMA_SAMPLES_PER_PICTURE = 0x900000;
constexpr int32_t MAX_REF_FRAMES_CAMERA = 6;
constexpr int32_t MAX_REF_FRAMES_SCREEN = 8;
// Identifier spaces of the parameter sets.
constexpr int32_t MAX_SPS_COUNT = 32;
constexpr int32_t MAX_PPS_COUNT = 57;

// Results of the coding core (bit values).
enum {
  ENC_RETURN_SUCCESS = 0,
  ENC_RETURN_MEMALLOCERR = 0x01,
  ENC_RETURN_UNSUPPORTED_PARA = 0x02,
  ENC_RETURN_UNEXPECTED = 0x04,
  ENC_RETURN_CORRECTED = 0x08,
  ENC_RETURN_INVALIDINPUT = 0x10,
  ENC_RETURN_MEMOVERFLOWFOUND = 0x20,
  ENC_RETURN_VLCOVERFLOWFOUND = 0x40,
};

enum EUsageType { CAMERA_VIDEO_REAL_TIME = 0, SCREEN_CONTENT_REAL_TIME = 1 };

enum ERateControlMode {
  RC_OFF_MODE = -1,
  RC_QUALITY_MODE = 0,
  RC_BITRATE_MODE = 1,
  RC_BUFFER_MODE = 2,
  RC_TIMESTAMP_MODE = 3,
};

enum ESliceMode {
  SM_SINGLE_SLICE = 0,
  SM_FIXEDSLCNUM_SLICE = 1,
  SM_RASTER_SLICE = 2,
  SM_SIZELIMITED_SLICE = 3,
};

enum EProfileIdc {
  PRO_BASELINE = 66,
  PRO_MAIN = 77,
  PRO_EXTENDED = 88,
  PRO_HIGH = 100,
  PRO_SCALABLE_BASELINE = 83,
  PRO_SCALABLE_HIGH = 86,
};

enum EParameterSetStrategy {
  CONSTANT_ID = 0,
  INCREASING_ID = 0x01,
  SPS_LISTING_ID = 0x02,
  SPS_LISTING_PPS_INCREASING_ID = 0x03,
  SPS_PPS_LISTING_ID = 0x06,
};

}  // namespace RivuEnc
