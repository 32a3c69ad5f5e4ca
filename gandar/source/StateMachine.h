#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Gandar {

// The table-driven machine of the feature objects: a current state and an
// ordered list of rows of six ints. Each user keeps its rows as its leading
// keys, then the from-state and the to-state (unused trailing fields 0):
// {direction, method, subType, resultClass, from, to} for the recording and
// annotation tables, {method, status, from, to, 0, 0} for the reconnection
// and add-callee tables.
// Threading: the signalling host queue only.
class StateMachine {
 public:
  using Row = std::array<int32_t, 6>;

  StateMachine() = default;
  // Replaces the rows by `count` rows of `table` and sets the state to 0.
  void load(const Row* table, size_t count);
  template <size_t N>
  void load(const Row (&table)[N]) {
    load(table, N);
  }

  // Takes the first row whose leading fields equal `keys` and whose next
  // field equals the current state, and moves to the field after it. False,
  // with the state unchanged, when no row matches (or there are more than
  // four keys).
  bool step(std::initializer_list<int32_t> keys);

  int32_t getState() const { return _state; }
  void setState(int32_t state) { _state = state; }
  const std::vector<Row>& rows() const { return _rows; }

 private:
  int32_t _state = 0;
  std::vector<Row> _rows;
};

}  // namespace Gandar
