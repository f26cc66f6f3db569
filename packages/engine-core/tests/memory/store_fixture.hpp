#pragma once
// A store in a fresh folder, with direct SQL for hand-made rows.
#include <engine_core/memory/memory.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace memory_test {

namespace fs = std::filesystem;
namespace memory = engine_core::memory;
using memory::NewItem;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : dir_(test_support::make_temp_dir()) {
    auto s = memory::Store::open(dir_ / "memory" / "memory.db");
    if (!s) throw std::runtime_error(s.error().message);
    store_ = std::move(*s);
    // Every save these tests make is whole: taken in at once.
    store_->set_settle_time(std::chrono::milliseconds(0));
  }
  ~StoreTest() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs SQL on the store's connection, as a hand-made row needs.
  void sql(const std::string& text) {
    auto lock = store_->lock();
    auto r = store_->database().exec(text);
    ASSERT_TRUE(r) << r.error();
  }
  std::int64_t count(const std::string& query) {
    auto lock = store_->lock();
    auto stmt = store_->database().prepare(query);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->integer(0);
  }
  std::string text_of(const std::string& query) {
    auto lock = store_->lock();
    auto stmt = store_->database().prepare(query);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->text(0);
  }
  memory::Item remember(NewItem item) {
    auto r = store_->remember(std::move(item));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  fs::path dir_;
  std::unique_ptr<memory::Store> store_;
};

inline NewItem item(std::string type, std::string content,
                    std::optional<std::string> project = std::nullopt) {
  NewItem n;
  n.type = std::move(type);
  n.content = std::move(content);
  n.project = std::move(project);
  return n;
}

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace memory_test
