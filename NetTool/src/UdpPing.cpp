/*
 * Forwards construction and shutdown to the Ping base around an empty run.
 */
#include "NetTool/src/UdpPing.h"

namespace NNT {

UdpPing::UdpPing(const PingParams& params, IPingResultHandler* handler) : Ping(params, handler) {}

UdpPing::~UdpPing() { stop(); }

void UdpPing::run(const std::string&, int32_t, int32_t) {}

}  // namespace NNT
