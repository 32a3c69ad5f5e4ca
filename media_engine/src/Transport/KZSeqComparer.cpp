/*
 * Both overloads end in SeqComparer::checkSeq with the stored reference and operator; the mode
 * decides which overload may answer and which packet sequence is read, and a mismatch asserts,
 * then yields false.
 */
#include "media_engine/src/Transport/KZSeqComparer.h"

#include "media_engine/src/Network/SeqComparer.h"

namespace KZNW {

bool KZSeqComparer::apply(uint16_t value) const { return SeqComparer::checkSeq(value, _reference, _op); }

bool KZSeqComparer::compare(uint16_t value) const {
  const bool valueMode = _mode == kValue;
  KZPLAT_ASSERT(valueMode);
  return valueMode && apply(value);
}

bool KZSeqComparer::compare(const KZPktPtr& packet) const {
  const bool packetMode = _mode == kOriginSeq || _mode == kHeaderSeq;
  KZPLAT_ASSERT(packetMode);
  if (!packetMode || !packet) return false;
  return apply(_mode == kHeaderSeq ? kzPktGetSeq(packet) : kzPktGetDescSeq(packet));
}

}  // namespace KZNW
