/*
 * Lowers the bandwidth floors of faster frame rates to what the encoder was measured to spend.
 * noteSpend keeps one figure per cell; getMinBandwidth and stepUpFloor combine it with the floors
 * of the base table, which must be set first, as both give 0 without one.
 */
#include "service/src/vom/SpendFloorTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KZSERVICE {

namespace {

bool validSpendCell(int cell) { return cell >= 0 && cell < BandwidthTable::kCellCount; }

}  // namespace

bool SpendFloorTable::noteSpend(int32_t cell, int64_t spentBps, int64_t targetBps) {
  if (!validSpendCell(cell) || spentBps <= 0 || targetBps <= 0) return false;
  int64_t& kept = _spent[cell];
  int64_t next = spentBps;
  // For a target of 400000 the limit is 340000: a spend of 350000 counts only where a smaller
  // figure is already kept.
  if (static_cast<double>(spentBps) >= kUnconstrainedShare * static_cast<double>(targetBps)) {
    // Held near its target the encoder would have spent more: this raises
    // what is kept, and alone it says nothing.
    if (kept == 0 || spentBps <= kept) return false;
  }
  if (kept != 0 && std::llabs(next - kept) <= static_cast<int64_t>(kChangeShare * static_cast<double>(kept))) {
    return false;
  }
  kept = next;
  return true;
}

int SpendFloorTable::slowerFloor(int cell) const {
  const int resolution = cell / BandwidthTable::kAxisSize;
  int slower = 0;
  for (int rate = cell % BandwidthTable::kAxisSize - 1; rate >= 0; --rate) {
    slower = std::max(slower, _base->getMinBandwidth(resolution * BandwidthTable::kAxisSize + rate));
  }
  return slower;
}

int SpendFloorTable::getMinBandwidth(int cell) {
  if (!_base) return 0;
  const int floor = _base->getMinBandwidth(cell);
  if (!validSpendCell(cell) || floor <= 0 || _spent[cell] == 0) return floor;
  const int slower = slowerFloor(cell);
  if (slower <= 0) return floor;
  // A spend of 250000 gives 275000, so a floor of 420000 drops to 275000, or to the slower rate's
  // floor if that is higher.
  const double measured = std::round(static_cast<double>(_spent[cell]) * kSpendMargin);
  return std::max(slower, static_cast<int>(std::min(static_cast<double>(floor), measured)));
}

int SpendFloorTable::stepUpFloor(int cell) {
  if (!_base) return 0;
  const int floor = _base->getMinBandwidth(cell);
  // No lowering took effect, so the table's floor stands.
  if (!validSpendCell(cell) || getMinBandwidth(cell) >= floor) return floor;
  return slowerFloor(cell);
}

int64_t SpendFloorTable::spent(int32_t cell) const { return validSpendCell(cell) ? _spent[cell] : 0; }

}  // namespace KZSERVICE
