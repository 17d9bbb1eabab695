#include "platform/store/read_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace platform::store {
namespace {

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrane-pool-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto writer = SqliteConnection::Open(dir_ / "data.db", {});
    ASSERT_TRUE(writer) << writer.error().text();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// A thread gets back the connection it gave back last while that one is idle, even when
// another thread gave one back after it; a thread that gave none back gets the latest.
TEST_F(ReadPoolTest, HandsAThreadTheConnectionItGaveBack) {
  ReadPool pool(dir_ / "data.db", {0, false, true}, 4, 4, std::chrono::seconds(60));
  const SqliteConnection* mine = nullptr;
  const SqliteConnection* theirs = nullptr;
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_TRUE(a && b);
    mine = &**a;
    theirs = &**b;
    { ReadPool::Lease lease = std::move(*a); }  // `mine` goes back from this thread
    std::thread([&] {
      ReadPool::Lease lease = std::move(*b);  // `theirs` from another one, after it
    }).join();
  }
  ASSERT_NE(mine, theirs);

  const SqliteConnection* other_got = nullptr;
  std::thread([&] {
    auto lease = pool.Acquire();  // no connection of its own: the one given back last
    ASSERT_TRUE(lease);
    other_got = &**lease;
  }).join();
  EXPECT_EQ(other_got, theirs);

  auto again = pool.Acquire();  // `theirs` was given back last again, but `mine` is this thread's
  ASSERT_TRUE(again);
  EXPECT_EQ(&**again, mine);
}

// The memos of a pool's connections share its budget: what one keeps, the pool's budget counts.
TEST_F(ReadPoolTest, ConnectionsShareTheMemoBudget) {
  // Rows of nearly a memo's whole size: four such memos spend the pool's budget.
  static_assert(ReadPool::kMemoBudgetBytes == 4 * RowMemo::kMaxBytes);
  ReadPool pool(dir_ / "data.db", {0, false, true}, 5, 5, std::chrono::seconds(60));
  const Row row{{"body"}, {Value(std::string(RowMemo::kMaxBytes - 4096, 'x'))}};
  std::vector<ReadPool::Lease> leases;
  for (std::int64_t i = 0; i < 5; ++i) {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    (*lease)->memo().Begin(1);
    (*lease)->memo().Keep("q", {{"i", i}}, row);
    leases.push_back(std::move(*lease));
  }
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(leases[i]->memo().size(), 1u) << i;
  EXPECT_EQ(leases[4]->memo().size(), 0u);  // the budget was spent
  leases[0]->memo().Begin(2);               // the first forgets its row: room for the fifth's
  leases[4]->memo().Keep("q", {{"i", std::int64_t{4}}}, row);
  EXPECT_EQ(leases[4]->memo().size(), 1u);
}

}  // namespace
}  // namespace platform::store
