// A test fixture over a fresh, private in-memory store.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "kovra.h"

namespace kovra {

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Kovra::open_in_memory();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_.emplace(std::move(opened).value());
  }

  Kovra& store() { return *store_; }
  Connection& conn() { return store_->connection(); }

 private:
  std::optional<Kovra> store_;
};

}  // namespace kovra
