// The factories answer null, never an exception, when any allocation made
// while building their object fails.
//
// This program's global operator new and delete are replaced: they forward
// to malloc and free (which the sanitizers still watch) and can fail the
// calling thread's n-th allocation on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "dba/include/IBwCalculator.h"
#include "dba/src/DBA.h"

namespace dba_out_of_memory_test {

// Allocations on this thread still allowed before one fails; -1: none fails.
thread_local int allocationsBeforeFailure = -1;

bool failThisAllocation() {
  if (allocationsBeforeFailure < 0) return false;
  return allocationsBeforeFailure-- == 0;
}

void* allocate(std::size_t size) {
  if (failThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace dba_out_of_memory_test

void* operator new(std::size_t size) { return dba_out_of_memory_test::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return dba_out_of_memory_test::allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return dba_out_of_memory_test::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return dba_out_of_memory_test::allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace dba_out_of_memory_test {

struct NoCallback : DBA::IDBACallback {
  void log(const char*, ...) override {}
  void onBitrateChanged(uint32_t) override {}
  void sendDBR(bool, uint32_t, uint32_t, bool) override {}
};

TEST(FactoriesOutOfMemory, EveryFailedAllocationGivesNull) {
  NoCallback dbaCallback;
  const struct {
    const char* name;
    std::function<bool()> make;  // true when an object came back
  } factories[] = {
      {"createBwCalculator",
       [] { return std::unique_ptr<DBA::IBwCalculator>(DBA::createBwCalculator(DBA::BwCalculatorConfig())) != nullptr; }},
      {"createDBA", [&] { return std::unique_ptr<DBA::IDBA>(DBA::createDBA(&dbaCallback)) != nullptr; }},
  };
  for (const auto& factory : factories) {
    SCOPED_TRACE(factory.name);
    bool made = false;
    // Fails the first allocation, then the second, and so on, until the
    // object needs fewer than that.
    for (int failing = 0; failing < 64 && !made; ++failing) {
      bool threw = false;
      allocationsBeforeFailure = failing;
      try {
        made = factory.make();
      } catch (...) {
        threw = true;
      }
      const bool allocationFailed = allocationsBeforeFailure < 0;
      allocationsBeforeFailure = -1;
      EXPECT_FALSE(threw) << "allocation " << failing;
      if (allocationFailed) {
        EXPECT_FALSE(made) << "allocation " << failing;
      }
    }
    EXPECT_TRUE(made);
  }
}

}  // namespace dba_out_of_memory_test
