#pragma once

// Text reports of the statistics: the four per-chain report formatters that
// the processing-chain manager writes into its session dump, and the
// process-wide print mask that gates every stage record's print.

#include <cstdint>
#include <string>
#include <vector>

#include "media_engine/include/ReportStatistics.h"

namespace KZME {

// Each returns the header line, then the records' lines (an empty vector
// gives the header alone). Pure functions of their argument; any thread.
std::string formatAudioRecvStatistics(const std::vector<ReportAudioRxStatistics>& records);
std::string formatAudioSendStatistics(const std::vector<ReportAudioTxStatistics>& records);
std::string formatVideoRecvStatistics(const std::vector<ReportVideoRxStatistics>& records);
std::string formatVideoSendStatistics(const std::vector<ReportVideoTxStatistics>& records);

// Whether a stage record of the given kind bit prints: the bitwise AND of
// the bit with the process-wide print mask, which is 0 in the product (no
// record prints). Any thread.
bool isStatisticsPrintEnabled(uint32_t kindBit);

// Test only: replaces the print mask (0 restores the product's).
void setStatisticsPrintMaskForTest(uint32_t mask);

}  // namespace KZME
