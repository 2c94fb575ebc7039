/*
 * Takes one slot from empty to set to cleared, comparing the whole optional each time, so an empty
 * text would not pass for no text.
 */
#include "work/last_node_error.h"

#include <gtest/gtest.h>

namespace kovan_gateway {
namespace {

TEST(LastNodeError, SetClearGet) {
  auto slot = LastNodeError::create();
  EXPECT_EQ(slot->get(), std::nullopt);
  slot->set("Could not fetch new template!");
  EXPECT_EQ(slot->get(), "Could not fetch new template!");
  slot->clear();
  EXPECT_EQ(slot->get(), std::nullopt);
}

}  // namespace
}  // namespace kovan_gateway
