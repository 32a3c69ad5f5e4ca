#pragma once

// Far-end camera control codes shared by the service's camera control and the
// engine's H.224 chain and H.281 frame builder. The numbers travel in the
// private camera control packet and reach the host; never renumber them.

#include <cstdint>

namespace KZNW {

// The two fields of a far-end camera control message as the H.224 chain
// sends and receives them.
enum FECCAction : int32_t {
  FECC_ACTION_PAN = 1,
  FECC_ACTION_TILT = 2,
  FECC_ACTION_ZOOM = 3,
  FECC_ACTION_MOVE = 4,
};

enum FECCValue : int32_t {
  FECC_PAN_FIRST_CONTINUOUS = 1,
  FECC_PAN_FIRST_STEP = 2,
  FECC_PAN_SECOND_CONTINUOUS = 3,
  FECC_PAN_SECOND_STEP = 4,
  FECC_PAN_STOP = 5,
  FECC_TILT_FIRST_CONTINUOUS = 6,
  FECC_TILT_FIRST_STEP = 7,
  FECC_TILT_SECOND_CONTINUOUS = 8,
  FECC_TILT_SECOND_STEP = 9,
  FECC_TILT_STOP = 10,
  FECC_ZOOM_FIRST_CONTINUOUS = 11,
  FECC_ZOOM_FIRST_STEP = 12,
  FECC_ZOOM_SECOND_CONTINUOUS = 13,
  FECC_ZOOM_SECOND_STEP = 14,
  FECC_ZOOM_STOP = 15,
  FECC_MOVE_1_CONTINUOUS = 16,
  FECC_MOVE_1_STEP = 17,
  FECC_MOVE_2_CONTINUOUS = 18,
  FECC_MOVE_2_STEP = 19,
  FECC_MOVE_3_CONTINUOUS = 20,
  FECC_MOVE_3_STEP = 21,
  FECC_MOVE_4_CONTINUOUS = 22,
  FECC_MOVE_4_STEP = 23,
  FECC_MOVE_STOP = 24,
};

}  // namespace KZNW
