// The subscription records, their compact JSON, the cipher and "subscription.bin", over an
// in-memory keychain.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "pavrin/testing/temp_dir.h"
#include "store/subscription.h"
#include "store/subscription_cipher.h"
#include "store/subscription_file.h"
#include "subscription_fixtures.h"

namespace pavrin {
namespace {

using testing::FakeKeychain;
using testing::sample_subscription;

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- records and their JSON ----

TEST(SubscriptionJson, WritesTheCompactFormByteForByte) {
  Subscription s;
  s.url = "https://s.example/sub/x";
  s.info = SubInfo{
      "T\x01\xC3\xA9/", 1,  2,         18446744073709551615ull, -5, std::nullopt, "https://s",
      std::nullopt,     48, 1700000000};
  Server v{"abcdef012345",
           " \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA X ",
           "X",
           "DE",
           std::nullopt,
           true,
           "VLESS",
           Json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":"\u00e9\n\t"},"B":null})")};
  s.servers.push_back(v);
  s.panel_rules = {Json::parse(R"({"b":1,"a":2})")};

  EXPECT_EQ(subscription_to_compact_json(s),
            R"({"url":"https://s.example/sub/x","info":{"title":"T\u0001)"
            "\xC3\xA9"
            R"(/","upload":1,"download":2,"total":18446744073709551615,"expire":-5,)"
            R"("announce":null,"support_url":"https://s","web_page_url":null,)"
            R"("update_interval_h":48,"updated_at":1700000000},"servers":[{"id":"abcdef012345",)"
            R"("remark":" )"
            "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
            R"( X ","name":"X","country":"DE","exit_country":null,"lte":true,"protocol":"VLESS",)"
            R"("outbound":{"B":null,"a":{"x":")"
            "\xC3\xA9"
            R"(\n\t","y":[{"a":1,"b":2}]},"z":1}}],"panel_rules":[{"a":2,"b":1}],"dns":null})");
}

TEST(SubscriptionJson, EscapesTextsAsItsJsonValuesDo) {
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  Subscription s;
  s.url = every_ascii + std::string(1, '\0') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  s.info.title = "bad \xFF\xC3 bytes";
  const auto text = subscription_to_compact_json(s);
  EXPECT_NE(text.find("{\"url\":" + Json(s.url).dump() + ","), std::string::npos) << text;
  EXPECT_NE(text.find("\"title\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\","), std::string::npos)
      << text;
}

TEST(SubscriptionJson, ReadsBackWhatItWrites) {
  Subscription empty;
  empty.url = "https://s.example/empty";
  for (const auto& s : {sample_subscription(5), empty}) {
    auto back = subscription_from_text(subscription_to_compact_json(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(copy_subscription(s), s);
  }
}

const std::string kInfo =
    R"({"title":"t","upload":1,"download":2,"total":3,"expire":null,"announce":null,)"
    R"("support_url":null,"web_page_url":null,"update_interval_h":1,"updated_at":5})";
const std::string kServer =
    R"({"id":"abcdef012345","remark":"r","name":"n","country":"UN","exit_country":null,)"
    R"("lte":false,"protocol":"p","outbound":{}})";
const std::string kInfoSeq = R"(["t",1,2,3,null,null,null,null,1,5])";
const std::string kServerSeq = R"(["abcdef012345","r","n","UN",null,false,"p",{}])";

std::string sub(const std::string& info = kInfo, const std::string& servers = "[" + kServer + "]") {
  return R"({"url":"u","info":)" + info + R"(,"servers":)" + servers +
         R"(,"panel_rules":[],"dns":null})";
}

TEST(SubscriptionJson, ReadsStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {sub(), ""},
      {" \t\r\n" + sub() + "\n ", ""},
      {"\xEF\xBB\xBF" + sub(), "parse"},
      {sub() + "x", "parse"},
      {sub() + sub(), "parse"},
      {replace_once(sub(), R"("url":"u")", R"("url":"u","url":"u")"), "duplicate field `url`"},
      {replace_once(sub(), R"("title":"t")", R"("title":"t","title":"t")"),
       "duplicate field `title`"},
      {replace_once(sub(), R"("id":"abcdef012345")", R"("id":"a","id":"abcdef012345")"),
       "duplicate field `id`"},
      {replace_once(sub(), R"("url":"u")", R"("x":1,"url":"u","x":2)"), ""},
      {replace_once(sub(), R"("outbound":{})", R"("outbound":{"a":1,"a":2})"), ""},
      {replace_once(sub(), R"(,"outbound":{})", ""), "missing field `outbound`"},
      {replace_once(sub(), R"("exit_country":null,)", ""), ""},
      {sub(R"({"title":"t","upload":1,"download":2,"total":3,"update_interval_h":1,"updated_at":5})"),
       ""},
      {replace_once(sub(), R"(,"dns":null)", ""), ""},
      {replace_once(sub(), R"("dns":null)", R"("dns":5)"), ""},
      {replace_once(sub(), R"("url":"u",)", ""), "missing field `url`"},
      {replace_once(sub(), R"(,"updated_at":5)", ""), "missing field `updated_at`"},
      {replace_once(sub(), R"("panel_rules":[])", R"("panel_rules":{})"), "expected a sequence"},
      {sub(kInfo, "null"), "expected a sequence"},
      {R"(["u",)" + kInfoSeq + ",[" + kServerSeq + "],[],null]", ""},
      {R"(["u",)" + kInfoSeq + ",[" + kServerSeq + "],[]]",
       "invalid length 4, expected struct Subscription with 5 elements"},
      {R"(["u",)" + kInfoSeq + ",[" + kServerSeq + "],[],null,1]", "invalid length 6"},
      {sub(R"(["t",1,2,3,null,null,null,null,1])"), "expected struct SubInfo with 10 elements"},
      {sub(kInfo, R"([["abcdef012345","r","n","UN",null,false,"p"]])"),
       "expected struct Server with 8 elements"},
      {sub(kInfo, R"([["abcdef012345","r","n","UN",null,false,"p",{},1]])"), "invalid length 9"},
      {replace_once(sub(), R"("upload":1)", R"("upload":-1)"), "expected u64"},
      {replace_once(sub(), R"("upload":1)", R"("upload":1.0)"), "expected u64"},
      {replace_once(sub(), R"("update_interval_h":1)", R"("update_interval_h":4294967296)"),
       "expected u32"},
      {replace_once(sub(), R"("updated_at":5)", R"("updated_at":9223372036854775808)"),
       "expected i64"},
      {replace_once(sub(), R"("expire":null)", R"("expire":1.5)"), "expected i64"},
      {replace_once(sub(), R"("lte":false)", R"("lte":"false")"), "expected a boolean"},
      {replace_once(sub(), R"("announce":null)", R"("announce":7)"), "expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct Subscription"},
      {sub("5"), "expected struct SubInfo"},
      {sub(kInfo, "[true]"), "expected struct Server"},
  };
  for (const auto& c : cases) {
    auto r = subscription_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.error());
    } else if (c.error == "parse") {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << "\n" << r.error();
    }
  }
}

TEST(SubscriptionJson, TakesMissingOrNullOptionalsAsNone) {
  auto r = subscription_from_text(
      sub(R"({"title":"t","upload":1,"download":2,"total":3,"update_interval_h":1,"updated_at":5})",
          R"([{"id":"i","remark":"r","name":"n","country":"UN","lte":true,"protocol":"p",)"
          R"("outbound":null,"exit_country":null}])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->info.expire, std::nullopt);
  EXPECT_EQ(r->info.announce, std::nullopt);
  EXPECT_EQ(r->servers.at(0).exit_country, std::nullopt);
  EXPECT_TRUE(r->servers.at(0).outbound.is_null());
  EXPECT_TRUE(r->dns.is_null());
}

// ---- the cipher ----

class SubscriptionCipher : public ::testing::Test {
 protected:
  std::optional<std::string> seal(std::string_view text) {
    return subscription_cipher(key_, text, CipherMode::seal);
  }
  std::optional<std::string> open(std::string_view file) {
    return subscription_cipher(key_, file, CipherMode::open);
  }
  std::optional<std::string>& item() {
    return keychain_.items[{key_.query.service, key_.query.account}];
  }

  FakeKeychain keychain_;
  SubscriptionKeyItem key_{&keychain_, subscription_key_query()};
};

TEST_F(SubscriptionCipher, UsesTheApplicationsKeyItem) {
  EXPECT_EQ(key_.query.service, "net.pavrin.macos");
  EXPECT_EQ(key_.query.account, "zxrdosrlmjtl-wzksrrhnut-p0");
}

TEST_F(SubscriptionCipher, CreatesTheKeyOnTheFirstSealAndOpensWithIt) {
  auto sealed = seal("plain text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(keychain_.adds, 1);
  ASSERT_TRUE(item());
  EXPECT_EQ(item()->size(), 32u);
  EXPECT_EQ(sealed->size(), 5 + 12 + 10 + 16u);
  EXPECT_EQ(sealed->substr(0, 5), "PRNM1");
  EXPECT_EQ(open(*sealed), "plain text");

  auto again = seal("plain text");
  ASSERT_TRUE(again);
  EXPECT_EQ(keychain_.adds, 1);
  EXPECT_NE(*again, *sealed);  // a new nonce every time
  EXPECT_NE(again->substr(5, 12), sealed->substr(5, 12));
  EXPECT_EQ(open(*again), "plain text");

  auto empty = seal("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 33u);
  EXPECT_EQ(open(*empty), "");
}

TEST_F(SubscriptionCipher, IsStandardAes256Gcm) {
  // AES-256-GCM, all-zero key and nonce, 16 zero bytes of plaintext (NIST test case 14).
  item() = std::string(32, '\0');
  const std::string file = std::string("PRNM1") + std::string(12, '\0') +
                           "\xce\xa7\x40\x3d\x4d\x60\x6b\x6e\x07\x4e\xc5\xd3\xba\xf3\x9d\x18"
                           "\xd0\xd1\xc8\xa7\x99\x99\x6b\xf0\x26\x5b\x98\xb5\xd4\x8a\xb9\x19";
  EXPECT_EQ(open(file), std::string(16, '\0'));
}

TEST_F(SubscriptionCipher, RejectsEveryAlteredByte) {
  auto sealed = seal("{\"url\":\"u\"}");
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string altered = *sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_FALSE(open(altered)) << "byte " << i;
  }
  EXPECT_FALSE(open(sealed->substr(0, sealed->size() - 1)));
  EXPECT_FALSE(open(*sealed + "x"));
}

TEST_F(SubscriptionCipher, RejectsShortOrForeignFilesBeforeAskingTheKeychain) {
  ASSERT_TRUE(seal("x"));
  const int lookups = keychain_.lookups;
  for (const std::string& file :
       {std::string(), std::string("PRNM1") + std::string(27, '\0'), std::string(40, 'x'),
        std::string("PRNM2") + std::string(40, '\0')}) {
    EXPECT_FALSE(open(file)) << file.size();
  }
  EXPECT_EQ(keychain_.lookups, lookups);
}

TEST_F(SubscriptionCipher, FailsWithTheWrongKey) {
  auto sealed = seal("secret");
  ASSERT_TRUE(sealed);
  item() = std::string(32, 'k');
  EXPECT_FALSE(open(*sealed));
}

TEST_F(SubscriptionCipher, NeverReplacesAKeyItemOfTheWrongLength) {
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(std::string(31, 'k')),
        std::optional<std::string>(std::string(33, 'k')), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    keychain_ = FakeKeychain{};
    item() = stored;
    EXPECT_FALSE(seal("x"));
    const std::string file = std::string("PRNM1") + std::string(40, '\0');
    EXPECT_FALSE(open(file));
    EXPECT_EQ(keychain_.adds + keychain_.updates, 0);
    EXPECT_EQ(item(), stored);
  }
}

TEST_F(SubscriptionCipher, CreatesNoKeyWhenOpening) {
  EXPECT_FALSE(open(std::string("PRNM1") + std::string(40, '\0')));
  EXPECT_EQ(keychain_.adds + keychain_.updates, 0);
  EXPECT_TRUE(keychain_.items.empty());
}

TEST_F(SubscriptionCipher, UsesTheKeyThatTheAddFindsAfterAll) {
  // Another program made the key between the look-up and the add: a file sealed under it
  // may already be on disk, so it is read and used, never replaced.
  keychain_.missed_lookups = 1;
  item() = std::string(32, 'o');
  auto sealed = seal("text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(keychain_.adds, 1);
  EXPECT_EQ(keychain_.updates, 0);
  EXPECT_EQ(item(), std::string(32, 'o'));
  EXPECT_EQ(open(*sealed), "text");

  // Found after all, but not a key: a failure that leaves it as it is.
  keychain_ = FakeKeychain{};
  keychain_.missed_lookups = 1;
  item() = std::string(31, 'o');
  EXPECT_FALSE(seal("text"));
  EXPECT_EQ(keychain_.updates, 0);
  EXPECT_EQ(item(), std::string(31, 'o'));
}

TEST_F(SubscriptionCipher, FailsOnAnyOtherKeychainOutcome) {
  struct Case {
    std::optional<KeychainStatus> lookup, add, update;
  };
  const Case cases[] = {
      {KeychainStatus::failure, std::nullopt, std::nullopt},
      {KeychainStatus::duplicate, std::nullopt, std::nullopt},
      {std::nullopt, KeychainStatus::failure, std::nullopt},
      {std::nullopt, KeychainStatus::not_found, std::nullopt},
      // A duplicate that the look-up after it cannot find.
      {std::nullopt, KeychainStatus::duplicate, std::nullopt},
  };
  for (const auto& c : cases) {
    keychain_ = FakeKeychain{};
    keychain_.lookup_status = c.lookup;
    keychain_.add_status = c.add;
    keychain_.update_status = c.update;
    EXPECT_FALSE(seal("x"));
  }
}

// ---- "subscription.bin" ----

class SubscriptionFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "subscription.bin"; }

  testing::TempDir dir_;
  FakeKeychain keychain_;
  SubscriptionKeyItem key_{&keychain_, subscription_key_query()};
};

TEST_F(SubscriptionFile, SavesAndLoadsTheSubscription) {
  for (const auto& s : {sample_subscription(3), Subscription{}}) {
    auto saved = save_subscription_file(key_, dir_.path(), s);
    ASSERT_TRUE(saved.ok()) << saved.error();
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::slurp(file()).substr(0, 5), "PRNM1");
    EXPECT_EQ(load_subscription_file(key_, dir_.path()), s);
  }
}

TEST_F(SubscriptionFile, RemovesTheFileForNoSubscription) {
  EXPECT_TRUE(save_subscription_file(key_, dir_.path(), std::nullopt).ok());
  ASSERT_TRUE(save_subscription_file(key_, dir_.path(), sample_subscription(1)).ok());
  EXPECT_TRUE(save_subscription_file(key_, dir_.path(), std::nullopt).ok());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(load_subscription_file(key_, dir_.path()), std::nullopt);
}

TEST_F(SubscriptionFile, RemovalReportsAndKeepsADirectoryInTheFilesPlace) {
  std::filesystem::create_directory(file());
  auto removed = save_subscription_file(key_, dir_.path(), std::nullopt);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "storage:Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(SubscriptionFile, ReportsKeychainAndFileFailuresAndKeepsTheOldFile) {
  ASSERT_TRUE(save_subscription_file(key_, dir_.path(), sample_subscription(1)).ok());
  const std::string old = testing::slurp(file());

  keychain_.lookup_status = KeychainStatus::failure;
  auto refused = save_subscription_file(key_, dir_.path(), sample_subscription(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "storage_keychain");
  EXPECT_EQ(testing::slurp(file()), old);
  keychain_.lookup_status.reset();

  testing::write_file(dir_ / "not-a-folder", "x");
  auto unwritable = save_subscription_file(key_, dir_ / "not-a-folder", sample_subscription(1));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(), "storage:Not a directory (os error 20)");

  std::filesystem::create_directories(dir_ / "other" / "subscription.bin" / "inside");
  auto stuck = save_subscription_file(key_, dir_ / "other", std::nullopt);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "storage:Is a directory (os error 21)");
}

TEST_F(SubscriptionFile, LoadsNothingFromAnUnreadableFileAndLeavesItAlone) {
  ASSERT_TRUE(save_subscription_file(key_, dir_.path(), sample_subscription(1)).ok());
  const std::string good = testing::slurp(file());
  const auto not_a_subscription = [&](std::string_view text) {
    return *subscription_cipher(key_, text, CipherMode::seal);
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  const std::string cases[] = {
      flipped,
      good.substr(0, 32),
      good.substr(0, good.size() - 1),
      not_a_subscription("not json"),
      not_a_subscription(replace_once(sub(), R"(,"outbound":{})", "")),
      not_a_subscription("\xEF\xBB\xBF" + sub()),
      not_a_subscription(sub() + std::string("\0 garbage {[", 12)),
  };
  for (const auto& bytes : cases) {
    testing::write_file(file(), bytes);
    EXPECT_EQ(load_subscription_file(key_, dir_.path()), std::nullopt);
    EXPECT_EQ(testing::slurp(file()), bytes);
  }
  std::filesystem::remove(file());
  EXPECT_EQ(load_subscription_file(key_, dir_.path()), std::nullopt);
  std::filesystem::create_directory(file());
  EXPECT_EQ(load_subscription_file(key_, dir_.path()), std::nullopt);
}

}  // namespace
}  // namespace pavrin
