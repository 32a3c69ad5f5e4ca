/*
 * Builds reusable sequence tests on compareSeq(). Both call operators fetch or receive one number
 * and hand it to checkSeq(), which turns the three-way result into the operator's answer.
 */
#include "media_engine/src/Network/SeqComparer.h"

#include "kzplat/src/Assert.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

// Wrap is settled in compareSeq() before the operator is looked at: checkSeq(2, 65534, kNewer)
// sees a distance of 4 and gives true.
bool SeqComparer::checkSeq(uint16_t a, uint16_t b, int op) {
  const int result = compareSeq(a, b);
  switch (op) {
    case kEqual:
      return result == 0;
    case kNotEqual:
      return result != 0;
    case kOlder:
      return result < 0;
    case kOlderOrEqual:
      return result <= 0;
    case kNewer:
      return result > 0;
    case kNewerOrEqual:
      return result >= 0;
    default:
      return false;
  }
}

bool SeqComparer::operator()(const RtpPacketPtr& packet) const {
  uint16_t value = 0;
  switch (_source) {
    case kFromHop:
    case kFromOriSeq:
      // Hop and oriSeq are read from the header extension, so its presence has to be established
      // before either getter runs.
      if (!PktParser::hasExtension(packet)) return false;
      value = _source == kFromHop ? VideoPktParser::getHop(packet) : VideoPktParser::getOriSeq(packet);
      break;
    case kFromRtpSeq:
      value = PktParser::getSequenceNumber(packet);
      break;
    default:
      KZPLAT_ASSERT(false && "SeqComparer");
      return false;
  }
  return checkSeq(value, _reference, _op);
}

bool SeqComparer::operator()(uint16_t value) const {
  KZPLAT_ASSERT(_source == kFromValue && "SeqComparer");
  if (_source != kFromValue) return false;
  return checkSeq(value, _reference, _op);
}

}  // namespace KZNW
