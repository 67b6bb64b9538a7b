#include "pavrin/shell/updater.h"

#include <gtest/gtest.h>

#include <map>

#include "pavrin/testing/temp_dir.h"
#include "updater_support/test_signer.h"

namespace pavrin::shell {
namespace {

using pavrin::testing::base64;
using pavrin::testing::TempDir;
using pavrin::testing::TestSigner;

struct FakeAnswer {
  FakeAnswer() = default;
  FakeAnswer(HttpHead h, std::string b, std::size_t c = 7, std::optional<std::string> fail = {})
      : head(std::move(h)), body(std::move(b)), chunk(c), fail_after_body(std::move(fail)) {}
  HttpHead head{200, {}};
  std::string body;
  std::size_t chunk = 7;
  std::optional<std::string> fail_after_body;  // a transfer error once the body is out
};

class FakeTransport : public UpdateTransport {
 public:
  Result<void> get(const std::string& url, const std::function<bool(const HttpHead&)>& on_head,
                   const std::function<bool(std::string_view)>& on_chunk) override {
    requested.push_back(url);
    const auto it = answers.find(url);
    if (it == answers.end()) return unexpected("could not connect");
    const FakeAnswer& a = it->second;
    if (!on_head(a.head)) return unexpected("stopped");
    for (std::size_t at = 0; at < a.body.size(); at += a.chunk) {
      if (!on_chunk(std::string_view(a.body).substr(at, a.chunk))) return unexpected("stopped");
    }
    if (a.fail_after_body) return unexpected(*a.fail_after_body);
    return {};
  }
  std::map<std::string, FakeAnswer> answers;
  std::vector<std::string> requested;
};

constexpr const char* kEndpoint = "https://updates.test/latest.json";
constexpr const char* kArchiveUrl = "https://updates.test/Pavrin.app.tar.gz";

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    signer_ = new TestSigner(keys_->path() / "a");
    other_ = new TestSigner(keys_->path() / "b");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete signer_;
    delete keys_;
  }

  void SetUp() override { transport_ = std::make_shared<FakeTransport>(); }

  Result<Updater> updater(std::vector<std::string> endpoints = {kEndpoint}) {
    auto b = UpdaterBuilder::from_settings(
        {{"endpoints", nlohmann::json::array()}, {"pubkey", signer_->pubkey_setting()}},
        "0.2.13-macos.1");
    if (!b) return unexpected(b.error());
    if (auto r = b->endpoints(std::move(endpoints)); !r) return unexpected(r.error());
    b->transport(transport_).target("darwin-aarch64").bundle(dir_ / "Pavrin.app");
    return b->build();
  }

  // Serves a release document for `version` whose archive is `archive` with `signature`.
  void serve(const std::string& version, const std::string& signature_file) {
    nlohmann::json doc = {
        {"version", version},
        {"notes", "notes of " + version},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"darwin-aarch64", {{"url", kArchiveUrl}, {"signature", base64(signature_file)}}}}}};
    transport_->answers[kEndpoint] = FakeAnswer{{200, {}}, doc.dump()};
  }

  void serve_archive(const std::string& bytes, HttpHead head = {200, {}}) {
    transport_->answers[kArchiveUrl] = FakeAnswer{std::move(head), bytes};
  }

  static TempDir* keys_;
  static TestSigner* signer_;
  static TestSigner* other_;
  TempDir dir_;
  std::shared_ptr<FakeTransport> transport_;
};
TempDir* UpdaterTest::keys_ = nullptr;
TestSigner* UpdaterTest::signer_ = nullptr;
TestSigner* UpdaterTest::other_ = nullptr;

TEST_F(UpdaterTest, BuildNeedsAnHttpsEndpointAndAUsableKey) {
  auto none = updater({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");

  auto plain = updater({"http://updates.test/latest.json"});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "the updater endpoint `http://updates.test/latest.json` must use https");

  auto b = UpdaterBuilder::from_settings({{"pubkey", "bm90IGEga2V5"}}, "0.2.13-macos.1");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->endpoints({kEndpoint}).ok());
  b->transport(transport_);
  auto bad_key = b->build();
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().rfind("updater settings: invalid public key", 0), 0u)
      << bad_key.error();

  EXPECT_FALSE(UpdaterBuilder::from_settings({{"endpoints", {}}}, "1.0.0").ok());
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerReleases) {
  const std::pair<const char*, bool> rows[] = {
      {"0.2.14-macos.1", true},  {"0.2.13", true},          {"0.2.13-macos.2", true},
      {"0.2.13-macos.1", false}, {"0.2.13-macos.0", false}, {"0.2.12", false},
  };
  auto u = updater();
  ASSERT_TRUE(u.ok()) << u.error();
  for (const auto& [version, newer] : rows) {
    SCOPED_TRACE(version);
    serve(version, "sig");
    auto r = u->check();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->has_value(), newer);
    if (newer) {
      EXPECT_EQ((*r)->version_text, version);
      EXPECT_EQ((*r)->notes, "notes of " + std::string(version));
      EXPECT_EQ((*r)->url, kArchiveUrl);
    }
  }
}

TEST_F(UpdaterTest, CheckFailuresAndNoContent) {
  auto u = updater();
  ASSERT_TRUE(u.ok()) << u.error();

  auto r = u->check();  // nothing answers
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the release document could not be fetched: could not connect");

  transport_->answers[kEndpoint] = FakeAnswer{{500, {}}, "oops"};
  r = u->check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the release document could not be fetched: the server answered with HTTP status 500");

  transport_->answers[kEndpoint] = FakeAnswer{{200, {}}, "{\"version\":"};
  r = u->check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("release document: ", 0), 0u) << r.error();

  transport_->answers[kEndpoint] = FakeAnswer{{204, {}}, ""};
  r = u->check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());

  transport_->answers[kEndpoint] = FakeAnswer{{200, {}}, std::string(2 * 1024 * 1024, ' ')};
  r = u->check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the release document is longer than 1048576 bytes");
}

TEST_F(UpdaterTest, CheckTriesTheNextEndpoint) {
  auto u = updater({"https://down.test/x.json", kEndpoint});
  ASSERT_TRUE(u.ok()) << u.error();
  serve("0.3.0", "sig");
  auto r = u->check();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(transport_->requested,
            (std::vector<std::string>{"https://down.test/x.json", kEndpoint}));
}

TEST_F(UpdaterTest, DownloadReportsChunksAndVerifies) {
  const std::string archive(1000, 'a');
  for (const auto& [length, total] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>>{
           {"1000", 1000},
           {"+1000", 1000},
           {std::nullopt, std::nullopt},
           {"1e3", std::nullopt},
           {"-1000", std::nullopt},
           {" ", std::nullopt}}) {
    SCOPED_TRACE(length.value_or("(none)"));
    HttpHead head{200, {}};
    if (length) head.headers.emplace_back("content-length", *length);
    serve("0.3.0", signer_->sign(archive, "t"));
    serve_archive(archive, head);
    auto u = updater();
    ASSERT_TRUE(u.ok());
    auto release = u->check();
    ASSERT_TRUE(release.ok() && release->has_value());
    std::vector<std::size_t> chunks;
    auto bytes =
        u->download(**release, [&, total = total](std::size_t n, std::optional<std::uint64_t> t) {
          chunks.push_back(n);
          EXPECT_EQ(t, total);
        });
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, archive);
    EXPECT_EQ(chunks.size(), (archive.size() + 6) / 7);
  }
}

TEST_F(UpdaterTest, DownloadRefusals) {
  const std::string archive = "the archive's bytes";
  const std::string good = signer_->sign(archive, "trusted");
  std::string tampered = good;
  tampered.replace(tampered.find("trusted comment: trusted"), 24, "trusted comment: trustee");
  std::string flipped = archive;
  flipped[0] ^= 0x20;

  struct Row {
    const char* name;
    std::string signature;
    FakeAnswer answer;
    std::string error_start;
  };
  const Row rows[] = {
      {"flipped byte",
       good,
       {{200, {}}, flipped},
       "the update's signature is not valid: the signature does not match the data"},
      {"another key",
       other_->sign(archive, "trusted"),
       {{200, {}}, archive},
       "the update's signature is not valid: the signature was made with key "},
      {"tampered comment",
       tampered,
       {{200, {}}, archive},
       "the update's signature is not valid: the trusted comment's signature does not match"},
      {"truncated",
       good,
       {{200, {{"content-length", "19"}}},
        archive.substr(0, 10),
        7,
        "transfer closed with 9 bytes remaining to read"},
       "the update could not be downloaded: transfer closed"},
      {"http error",
       good,
       {{404, {}}, "not here"},
       "the update could not be downloaded: the server answered with HTTP status 404"},
      {"bad signature text", "bm90IGEgc2lnbmF0dXJl", {{200, {}}, archive}, "invalid signature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve("0.3.0", "");
    auto u = updater();
    ASSERT_TRUE(u.ok());
    auto release = u->check();
    ASSERT_TRUE(release.ok() && release->has_value());
    Release r = **release;
    r.signature =
        row.name == std::string("bad signature text") ? row.signature : base64(row.signature);
    transport_->answers[kArchiveUrl] = row.answer;
    std::size_t progress = 0;
    auto bytes = u->download(r, [&](std::size_t, std::optional<std::uint64_t>) { ++progress; });
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().rfind(row.error_start, 0), 0u) << bytes.error();
    if (row.answer.head.status != 200) {
      EXPECT_EQ(progress, 0u);
    }
  }
}

TEST_F(UpdaterTest, DownloadNeedsHttps) {
  auto u = updater();
  ASSERT_TRUE(u.ok());
  Release r;
  r.url = "http://updates.test/a.tar.gz";
  r.signature = base64(signer_->sign("x", "t"));
  auto bytes = u->download(r, nullptr);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(),
            "the update archive's address `http://updates.test/a.tar.gz` must use https");
  EXPECT_TRUE(transport_->requested.empty());
}

TEST_F(UpdaterTest, InstallWithoutABundleFails) {
  auto b = UpdaterBuilder::from_settings({{"pubkey", signer_->pubkey_setting()}}, "1.0.0");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->endpoints({kEndpoint}).ok());
  auto u = b->transport(transport_).build();
  ASSERT_TRUE(u.ok()) << u.error();
  auto r = u->install(Release{}, "whatever");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the application does not run from an application bundle");
}

}  // namespace
}  // namespace pavrin::shell
