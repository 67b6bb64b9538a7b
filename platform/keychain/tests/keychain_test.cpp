// Runs against the Secret Service of the private test session (scripts/test-session).
#include "pavrin/keychain.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pavrin {
namespace {

// Items of one test, apart from every other test running at the same time.
KeychainQuery query_for(const std::string& account) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return {"net.pavrin.test." + std::to_string(::getpid()) + "." + test->name(), account};
}

TEST(Keychain, AddsLooksUpAndUpdatesGenericPasswords) {
  Keychain& keychain = default_keychain();
  const auto item = query_for("account");
  const std::string first("\x00\x01\xFFkey\x00", 7);
  const std::string second(32, '\xA5');

  EXPECT_EQ(keychain.copy_matching(item).status, KeychainStatus::not_found);
  EXPECT_EQ(keychain.update(item, second), KeychainStatus::not_found);

  EXPECT_EQ(keychain.add(item, first), KeychainStatus::ok);
  auto found = keychain.copy_matching(item);
  ASSERT_EQ(found.status, KeychainStatus::ok);
  EXPECT_EQ(found.data, first);

  EXPECT_EQ(keychain.add(item, second), KeychainStatus::duplicate);
  EXPECT_EQ(keychain.copy_matching(item).data, first);

  EXPECT_EQ(keychain.update(item, second), KeychainStatus::ok);
  EXPECT_EQ(keychain.copy_matching(item).data, second);
}

TEST(Keychain, MatchesServiceAndAccountTogether) {
  Keychain& keychain = default_keychain();
  auto a = query_for("a");
  auto b = query_for("b");
  auto other_service = a;
  other_service.service += ".other";

  ASSERT_EQ(keychain.add(a, "for a"), KeychainStatus::ok);
  EXPECT_EQ(keychain.copy_matching(b).status, KeychainStatus::not_found);
  EXPECT_EQ(keychain.copy_matching(other_service).status, KeychainStatus::not_found);
  EXPECT_EQ(keychain.add(b, "for b"), KeychainStatus::ok);
  EXPECT_EQ(keychain.copy_matching(a).data, "for a");
  EXPECT_EQ(keychain.copy_matching(b).data, "for b");
}

// Without a Secret Service every operation fails, and none hangs. The bus connection is
// per process, so this runs in a fresh one.
TEST(KeychainDeathTest, FailsWithoutASecretService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        Keychain& keychain = default_keychain();
        const auto item = query_for("account");
        const KeychainLookup found = keychain.copy_matching(item);
        const bool all_failed = found.status == KeychainStatus::failure &&
                                keychain.add(item, "x") == KeychainStatus::failure &&
                                keychain.update(item, "x") == KeychainStatus::failure;
        // The look-up says why, for the start's log line.
        const bool told = found.reason.starts_with("no Secret Service (");
        std::_Exit(all_failed ? (told ? 0 : 2) : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pavrin
