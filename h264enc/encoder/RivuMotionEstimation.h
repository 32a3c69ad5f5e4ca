#pragma once

// Motion-estimation tables shared by every inter decision: the lambda per
// QP and the MVD cost table.

#include <cstdint>

namespace RivuEnc {

constexpr int32_t QP_COUNT = 52;

// Mode-decision lambda for QP 0..51.
extern const uint16_t LUMA_LAMBDA_TABLE[QP_COUNT];

// Fills QP_COUNT rows of `iRowLength` (8R + 1 for MVD range R) entries:
// entry 4R + d of row qp = lambda(qp) x length of se(d). Returns QP_COUNT.
int32_t RivuBuildMvdCostTable(uint16_t* pTable, int32_t iRowLength);

}  // namespace RivuEnc
