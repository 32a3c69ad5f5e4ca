#pragma once

// The CPU features the library's vector loops need, asked once by each
// chooser of a variant. Any thread.

namespace AECpu {

inline bool hasSse2() {
#if defined(__x86_64__)
  return true;  // part of the x86-64 baseline
#elif defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

inline bool hasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace AECpu
