#pragma once

#include "kzplat/src/Assert.h"

namespace KZPLAT {

// A value or nothing. Reading an empty one is a programming error: it is
// reported, and yields a value-initialised T, never a stale value.
// Not thread-safe; copy it like the value it holds.
template <class T>
class Nullable {
 public:
  Nullable() : m_value(), m_empty(true) {}
  Nullable(const T& value) : m_value(value), m_empty(false) {}  // NOLINT: implicit by design

  Nullable& operator=(const T& value) {
    m_value = value;
    m_empty = false;
    return *this;
  }

  const T& value() const {
    KZPLAT_ASSERT(m_empty == false);
    return m_value;
  }
  bool isEmpty() const { return m_empty; }
  // Also drops the value, so an empty Nullable holds no resource (a shared
  // sample) and reads as value-initialised.
  void reset() {
    m_value = T();
    m_empty = true;
  }

  bool operator==(const Nullable& other) const {
    if (m_empty || other.m_empty) return m_empty == other.m_empty;
    return m_value == other.m_value;
  }
  bool operator!=(const Nullable& other) const { return !(*this == other); }

 private:
  T m_value;
  bool m_empty;
};

}  // namespace KZPLAT
