// The application's side of self-update against a loopback endpoint.
#include <gtest/gtest.h>

#include "update/build_updater.h"
#include "update/installation.h"
#include "update/interrupted_update.h"
#include "update/update_url.h"
#include "update_server.h"
#include "updater_support/test_signer.h"

namespace pavrin::testing {
namespace {

namespace fs = std::filesystem;
using Mode = UpdateServer::ArchiveMode;

TEST(UpdateUrl, ParsesAbsoluteUrlsOnly) {
  auto ok = parse_update_url("https://updates.example.net/pavrin/latest.json");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "https://updates.example.net/pavrin/latest.json");
  EXPECT_EQ(*parse_update_url("HTTPS://updates.example.net"), "https://updates.example.net/");
  const std::string rows[] = {"",
                              "not a url",
                              "updates.example.net/latest.json",
                              "https://",
                              "https://exa mple.net/",
                              std::string("https://a\0b", 11)};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    auto r = parse_update_url(text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(UpdateUrl, ReadsTheEnvironmentAnew) {
  {
    ScopedEnv env(std::string(kUpdateUrlVariable), std::nullopt);
    EXPECT_EQ(update_url_from_environment(), std::nullopt);
  }
  {
    ScopedEnv env(std::string(kUpdateUrlVariable), "https://u.test/x");
    EXPECT_EQ(update_url_from_environment(), "https://u.test/x");
  }
  ScopedEnv env(std::string(kUpdateUrlVariable), "https://u.test/\xff");
  EXPECT_EQ(update_url_from_environment(), std::nullopt);
}

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : server_(dir_ / "server") {
    write_file(bundle_ / "Contents/version.txt", "0.2.13-macos.1");
    write_file(bundle_ / "Contents/MacOS/pavrin", "old");
  }

  struct Observer final : InstallObserver {
    void downloading(const std::string& version) override { versions.push_back(version); }
    void progress(std::uint64_t got, std::optional<std::uint64_t> total) override {
      updates.emplace_back(got, total);
    }
    std::vector<std::string> versions;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> updates;
  };

  InstallOutcome install(Observer& observer) {
    auto updater = build_updater(server_.source(bundle_), server_.url());
    EXPECT_TRUE(updater.ok()) << updater.error();
    if (!updater) return {InstallOutcome::Kind::check_failed, updater.error()};
    return run_installation(*updater, observer);
  }

  void expect_old_bundle() {
    EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.2.13-macos.1");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Pavrin.app"});
  }

  TempDir dir_;
  fs::path bundle_ = dir_ / "Applications/Pavrin.app";
  UpdateServer server_;
};

TEST_F(UpdateTest, BuildingNeedsAUsableEndpoint) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, "Updater does not have any endpoints set."},
      {"no url at all", "Bad scheme"},
      {"http://updates.test/latest.json",
       "the updater endpoint `http://updates.test/latest.json` must use https"},
  };
  for (const auto& [url, want] : rows) {
    SCOPED_TRACE(url.value_or("(none)"));
    auto u = build_updater(server_.source(bundle_), url);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error(), want);
  }
}

TEST_F(UpdateTest, InstallsASignedNewerReleaseWithProgress) {
  const std::string archive = make_tar_gz(bundle_entries("0.2.14-macos.1"));
  for (Mode mode : {Mode::kLength, Mode::kChunked}) {
    SCOPED_TRACE(mode == Mode::kLength ? "with length" : "chunked");
    write_file(bundle_ / "Contents/version.txt", "0.2.13-macos.1");
    server_.offer("0.2.14-macos.1", archive + std::string(100000, '\0'));
    server_.set_archive_mode(mode);
    Observer observer;
    const InstallOutcome outcome = install(observer);
    ASSERT_EQ(outcome.kind, InstallOutcome::Kind::installed) << outcome.error;
    EXPECT_EQ(observer.versions, std::vector<std::string>{"0.2.14-macos.1"});
    ASSERT_FALSE(observer.updates.empty());
    std::uint64_t last = 0;
    for (const auto& [got, total] : observer.updates) {
      EXPECT_GT(got, last);
      last = got;
      if (mode == Mode::kLength) {
        EXPECT_EQ(total, archive.size() + 100000);
      } else {
        EXPECT_EQ(total, std::nullopt);
      }
    }
    EXPECT_EQ(last, archive.size() + 100000);
    EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.2.14-macos.1");
  }
}

TEST_F(UpdateTest, RefusalsLeaveTheOldBundle) {
  const std::string archive = make_tar_gz(bundle_entries("0.2.14-macos.1"));
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string tampered = server_.signer().sign(archive, "trusted");
  tampered.replace(tampered.find("trusted comment: trusted"), 24, "trusted comment: trustee");

  struct Row {
    const char* name;
    std::function<void()> arrange;
    InstallOutcome::Kind kind;
    std::string error_start;
  };
  const Row rows[] = {
      {"flipped byte",
       [&] {
         server_.offer_signed("0.2.14-macos.1", flipped, server_.signer().sign(archive, "t"));
       },
       InstallOutcome::Kind::failed,
       "the update's signature is not valid: the signature does not match the data"},
      {"another key", [&] { server_.offer("0.2.14-macos.1", archive, true); },
       InstallOutcome::Kind::failed,
       "the update's signature is not valid: the signature was made with key"},
      {"tampered trusted comment",
       [&] { server_.offer_signed("0.2.14-macos.1", archive, tampered); },
       InstallOutcome::Kind::failed,
       "the update's signature is not valid: the trusted comment's signature does not match"},
      {"truncated download",
       [&] {
         server_.offer("0.2.14-macos.1", archive);
         server_.set_archive_mode(Mode::kTruncated);
       },
       InstallOutcome::Kind::failed, "the update could not be downloaded: "},
      {"http error",
       [&] {
         server_.offer("0.2.14-macos.1", archive);
         server_.set_archive_mode(Mode::kNotFound);
       },
       InstallOutcome::Kind::failed,
       "the update could not be downloaded: the server answered with HTTP status 404"},
      {"not an archive", [&] { server_.offer("0.2.14-macos.1", "signed, but no archive"); },
       InstallOutcome::Kind::failed, "the update archive cannot be read"},
      {"a signed older bundle under a newer release",
       [&] { server_.offer("0.2.14-macos.1", make_tar_gz(bundle_entries("0.2.12"))); },
       InstallOutcome::Kind::failed,
       "the update holds version 0.2.12, not the release's 0.2.14-macos.1"},
      {"equal version", [&] { server_.offer("0.2.13-macos.1", archive); },
       InstallOutcome::Kind::no_update, ""},
      {"older version", [&] { server_.offer("0.2.12", archive); }, InstallOutcome::Kind::no_update,
       ""},
      {"document missing", [&] { server_.answer_document_with(500); },
       InstallOutcome::Kind::check_failed,
       "the release document could not be fetched: the server answered with HTTP status 500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.set_archive_mode(Mode::kLength);
    row.arrange();
    Observer observer;
    const InstallOutcome outcome = install(observer);
    EXPECT_EQ(outcome.kind, row.kind);
    EXPECT_EQ(outcome.error.rfind(row.error_start, 0), 0u) << outcome.error;
    expect_old_bundle();
  }
}

// A swap without the exchange rename killed between its renames leaves no bundle at its path,
// so no start from there can mend it: a start from any other path, or from none, follows the
// journal in the data folder and puts the old bundle back.
TEST(InterruptedUpdate, AStartFromAnywhereFollowsTheJournal) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"a start outside a bundle", std::nullopt},
      {"a start from another bundle", "Other.app/Contents/MacOS/pavrin"},
  };
  for (const auto& [name, program] : rows) {
    SCOPED_TRACE(name);
    TempDir dir;
    TempDir data;
    const fs::path bundle = dir / "Applications/Pavrin.app";
    const fs::path old = dir / "Applications/.Pavrin.app.update-Ab12Cd/Pavrin.app.old";
    write_file(old / "Contents/MacOS/pavrin", "old program");
    write_file(old / "Contents/Info.plist", info_plist("0.2.13-macos.1"));
    write_file(dir / "Applications/.Pavrin.app.restore",
               ".Pavrin.app.update-Ab12Cd/Pavrin.app.old");
    write_file(swap_journal_in(data.path()), bundle.string());
    std::optional<fs::path> executable;
    if (program) {
      executable = dir / *program;
      write_file(*executable, "another program");
    }
    const shell::Recovery recovered = finish_interrupted_update(executable, data.path());
    EXPECT_TRUE(recovered.done);
    EXPECT_EQ(recovered.ignored, std::vector<std::string>{});
    EXPECT_EQ(slurp(bundle / "Contents/MacOS/pavrin"), "old program");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"Pavrin.app"});
    EXPECT_FALSE(fs::exists(swap_journal_in(data.path())));
  }
}

TEST(UpdateProgress, Payload) {
  EXPECT_EQ(update_progress_payload(10, 200).dump(), R"({"got":10,"total":200})");
  EXPECT_EQ(update_progress_payload(10, std::nullopt).dump(), R"({"got":10,"total":null})");
}

}  // namespace
}  // namespace pavrin::testing
