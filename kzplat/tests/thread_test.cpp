#include <gtest/gtest.h>

#include "kzplat/src/Thread.h"

TEST(ThreadSmoke, RunsTask) {
  KZPLAT::Thread t;
  bool ran = false;
  struct S { bool* r; void go() { *r = true; } } s{&ran};
  EXPECT_TRUE(t.start("x", &s, &S::go));
  t.join();
  EXPECT_TRUE(ran);
}
