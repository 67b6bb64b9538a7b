// "subscription.bin" with its key in the real Secret Service of the private test session
// (scripts/test-session).
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pavrin/keychain.h"
#include "pavrin/testing/temp_dir.h"
#include "store/subscription_cipher.h"
#include "store/subscription_file.h"
#include "subscription_fixtures.h"

namespace pavrin {
namespace {

using testing::sample_subscription;

// Fixture giving each test a fresh temporary directory and a keychain item of its own. key_ is
// built by test_key() when the fixture is constructed, so its account already carries the process
// id and the running test's name.
class SubscriptionKeyring : public ::testing::Test {
 protected:
  // A key item of this test alone, so that tests running side by side do not meet.
  static SubscriptionKeyItem test_key() {
    // current_test_info() names the test now running; the fixture is built for each test, so this
    // is the test that will use the item.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto query = subscription_key_query();
    // Example: an account A, in process 4242, for test TwoSavesDifferAndBothOpen becomes
    // "A.4242.TwoSavesDifferAndBothOpen".
    query.account += "." + std::to_string(::getpid()) + "." + test->name();
    return {&default_keychain(), query};
  }
  std::filesystem::path file() const { return dir_ / "subscription.bin"; }
  // load and save go through key_, so a test that edits key_.query afterwards works on the edited
  // item.
  std::optional<Subscription> load() { return load_subscription_file(key_, dir_.path()); }
  Status save(const std::optional<Subscription>& s) {
    return save_subscription_file(key_, dir_.path(), s);
  }

  testing::TempDir dir_;
  SubscriptionKeyItem key_ = test_key();
};

TEST_F(SubscriptionKeyring, SavesAndLoadsBackAnEqualSubscription) {
  const auto s = sample_subscription(20);
  auto saved = save(s);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Reads the stored key straight from the keychain to check what the save left there.
  auto stored = default_keychain().copy_matching(key_.query);
  ASSERT_EQ(stored.status, KeychainStatus::ok);
  // The key item the save created holds exactly 32 bytes.
  EXPECT_EQ(stored.data->size(), 32u);
  EXPECT_EQ(load(), s);

  // A default-constructed Subscription round-trips the same way as a filled one.
  Subscription empty;
  ASSERT_TRUE(save(empty).ok());
  EXPECT_EQ(load(), empty);
}

TEST_F(SubscriptionKeyring, TwoSavesDifferAndBothOpen) {
  const auto s = sample_subscription(2);
  ASSERT_TRUE(save(s).ok());
  // file() is read right after each save so the two saves' bytes can be compared.
  const std::string first = testing::slurp(file());
  ASSERT_TRUE(save(s).ok());
  const std::string second = testing::slurp(file());
  // The same subscription saved twice gives different bytes, so a save does not write
  // deterministic output.
  EXPECT_NE(first, second);
  EXPECT_EQ(load(), s);
  // Putting the first file back shows that the second save kept the key the first file was written
  // with.
  testing::write_file(file(), first);
  EXPECT_EQ(load(), s);
}

TEST_F(SubscriptionKeyring, LoadsNothingFromAlteredShortOrForeignFiles) {
  ASSERT_TRUE(save(sample_subscription(1)).ok());
  const std::string good = testing::slurp(file());
  // From byte 5 to the end, flipping the top bit of any single byte must make load return nothing.
  for (std::size_t i = 5; i < good.size(); ++i) {
    std::string altered = good;
    altered[i] = static_cast<char>(altered[i] ^ 0x80);
    testing::write_file(file(), altered);
    ASSERT_EQ(load(), std::nullopt) << "byte " << i;
    // A failed load leaves the altered file on disk exactly as it was.
    ASSERT_EQ(testing::slurp(file()), altered);
  }
  // A file cut down to its first 32 bytes also loads nothing and is left in place.
  testing::write_file(file(), good.substr(0, 32));
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(testing::slurp(file()), good.substr(0, 32));
}

TEST_F(SubscriptionKeyring, LoadsNothingUnderAnotherKey) {
  ASSERT_TRUE(save(sample_subscription(1)).ok());
  const std::string good = testing::slurp(file());
  // A key of the right length but different content opens nothing, and the file is not touched.
  ASSERT_EQ(default_keychain().update(key_.query, std::string(32, 'k')), KeychainStatus::ok);
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(testing::slurp(file()), good);
}

TEST_F(SubscriptionKeyring, NeitherSavesNorLoadsWithAKeyItemOf31Bytes) {
  ASSERT_TRUE(save(sample_subscription(1)).ok());
  const std::string good = testing::slurp(file());
  const std::string short_key(31, 's');
  // 31 bytes, one fewer than the 32 a created key holds.
  ASSERT_EQ(default_keychain().update(key_.query, short_key), KeychainStatus::ok);

  // With the short key in place, save fails with "storage_keychain" rather than replacing it: the
  // old file and the short key both remain.
  auto saved = save(sample_subscription(2));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "storage_keychain");
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(testing::slurp(file()), good);
  EXPECT_EQ(default_keychain().copy_matching(key_.query).data, short_key);
}

TEST_F(SubscriptionKeyring, LoadsNothingWhenTheKeyIsMissingAndMakesANewOneOnSave) {
  ASSERT_TRUE(save(sample_subscription(1)).ok());
  // Pointing key_ at an account with no item: load neither finds nor creates a key, and the next
  // save makes one.
  key_.query.account += ".elsewhere";
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(default_keychain().copy_matching(key_.query).status, KeychainStatus::not_found);
  ASSERT_TRUE(save(sample_subscription(2)).ok());
  EXPECT_EQ(load(), sample_subscription(2));
}

// Two first saves at once (no key yet), each writing a file of its own: both files open with
// the one key the keychain keeps.
TEST_F(SubscriptionKeyring, TwoFirstSavesAtOnceShareOneKey) {
  // Two separate directories, so the two threads write different files while racing to create one
  // key.
  const std::filesystem::path dirs[] = {dir_ / "a", dir_ / "b"};
  for (const auto& d : dirs) std::filesystem::create_directory(d);
  // 50 runs give the race between the two first saves many chances to show.
  for (int run = 0; run < 50; ++run) {
    // A new account suffix each run, so every run starts with no key stored.
    SubscriptionKeyItem key = key_;
    key.query.account += ".run" + std::to_string(run);
    Status saved[2];
    std::thread other(
        [&] { saved[1] = save_subscription_file(key, dirs[1], sample_subscription(2)); });
    // This save runs on the main thread while the other thread's save runs at the same time.
    saved[0] = save_subscription_file(key, dirs[0], sample_subscription(1));
    other.join();
    ASSERT_TRUE(saved[0].ok() && saved[1].ok()) << "run " << run;
    // As after a restart: the files read afresh with the key the keychain returns now.
    ASSERT_EQ(load_subscription_file(key, dirs[0]), sample_subscription(1)) << "run " << run;
    ASSERT_EQ(load_subscription_file(key, dirs[1]), sample_subscription(2)) << "run " << run;
  }
}

TEST_F(SubscriptionKeyring, ReportsAFileErrorAsStorage) {
  testing::write_file(dir_ / "file", "x");
  // A regular file given as the directory makes the save fail with "storage:" followed by the OS
  // error text.
  auto saved = save_subscription_file(key_, dir_ / "file", sample_subscription(1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "storage:Not a directory (os error 20)");
}

}  // namespace
}  // namespace pavrin
