/*
 * Implements the recursive lock with a std::recursive_mutex kept inside Cell, out of the header's
 * sight.
 */
#include <mutex>

#include "kzplat/src/Mutex.h"

namespace KZPLAT {

struct Mutex::Cell {
  std::recursive_mutex m;
};

Mutex::Mutex() : _cell(new Cell) {}
Mutex::~Mutex() = default;

bool Mutex::lock() {
  _cell->m.lock();
  return true;
}

bool Mutex::unlock() {
  _cell->m.unlock();
  return true;
}

}  // namespace KZPLAT
