/*
 * Equality for receive records, under which a change of mute alone makes two differ.
 */
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

bool VideoRecvParamEx::operator==(const VideoRecvParamEx& other) const {
  return KZME::VideoRecvParam::operator==(other) && firstStreamId == other.firstStreamId && mute == other.mute;
}

}  // namespace KZSERVICE
