#include "gandar/source/StateMachine.h"

#include <algorithm>

namespace Gandar {

void StateMachine::load(const Row* table, size_t count) {
  _rows.assign(table, table + count);
  _state = 0;
}

bool StateMachine::step(std::initializer_list<int32_t> keys) {
  const size_t keyCount = keys.size();
  // The from-state and the to-state follow the keys inside the row.
  if (keyCount + 2 > Row().size()) return false;
  for (const Row& row : _rows) {
    if (!std::equal(keys.begin(), keys.end(), row.begin()) || row[keyCount] != _state) continue;
    _state = row[keyCount + 1];
    return true;
  }
  return false;
}

}  // namespace Gandar
