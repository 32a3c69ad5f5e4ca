#pragma once

namespace KZNW {
namespace MeUtil {

// RTP clock of a payload type in kHz; -1 (logged and asserted) for a type
// outside the table. Any thread.
int getSampleRateByPt(int pt);

}  // namespace MeUtil
}  // namespace KZNW
