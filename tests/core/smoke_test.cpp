/*
 * Checks only that an in-memory store opens without an error.
 */
#include <gtest/gtest.h>

#include "kovra.h"

TEST(Smoke, OpensInMemory) { ASSERT_TRUE(kovra::Kovra::open_in_memory().ok()); }
