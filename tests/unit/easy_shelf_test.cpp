#include "clients/easy_shelf.h"

#include <gtest/gtest.h>

#include <vector>

namespace collector {
namespace {

// Every test starts with an empty shelf: the handles on it are taken and
// freed.
class EasyShelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    while (keptEasyHandles() > 0) (void)takeEasyHandle();
  }
};

// A handle lent for an attempt goes back on the shelf, and the next
// attempt takes it from there instead of making one.
TEST_F(EasyShelfTest, ALentHandleIsKeptAndLentAgain) {
  {
    LentHandle lent;
    ASSERT_NE(lent.get(), nullptr);
    EXPECT_EQ(keptEasyHandles(), 0u);
  }
  EXPECT_EQ(keptEasyHandles(), 1u);
  {
    LentHandle again;
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(keptEasyHandles(), 0u);
  }
  EXPECT_EQ(keptEasyHandles(), 1u);
}

// After a burst, only a few handles stay kept; the rest are freed.
TEST_F(EasyShelfTest, KeepsAFewHandlesAfterABurst) {
  std::vector<EasyHandle> burst;
  for (size_t i = 0; i < 3 * kMostKeptHandles; ++i) burst.push_back(takeEasyHandle());
  for (EasyHandle& easy : burst) keepEasyHandle(std::move(easy));
  EXPECT_EQ(keptEasyHandles(), kMostKeptHandles);
}

}  // namespace
}  // namespace collector
