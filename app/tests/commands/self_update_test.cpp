// The update check and installation with the state, log, notification and events around them.
#include <gtest/gtest.h>

#include <future>

#include "commands/commands.h"
#include "commands/self_update.h"
#include "spine_fixture.h"
#include "update/update_url.h"
#include "update_server.h"

namespace pavrin::testing {
namespace {

namespace fs = std::filesystem;
using Mode = UpdateServer::ArchiveMode;

class SelfUpdateTest : public SpineTest {
 protected:
  SelfUpdateTest() : server_(dir_ / "server") {
    write_file(bundle_ / "Contents/version.txt", "0.2.13-macos.1");
  }

  // Runs a coroutine on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    runtime_.spawn(deliver(std::move(task), std::move(done)));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::promise<T> done) {
    done.set_value(co_await std::move(task));
  }

  Result<std::optional<std::string>> check() {
    return run(check_update(app(), server_.source(bundle_), server_.url()));
  }
  Result<void> install() {
    return run(install_update(app(), server_.source(bundle_), server_.url()));
  }

  // One command call through the dispatcher.
  std::pair<bool, std::string> call(const std::string& name) {
    ReplyProbe probe;
    shell::CommandCall c{"main", name, Json::object(), probe.reply()};
    EXPECT_TRUE(dispatch_command(app(), c));
    auto a = probe.wait(std::chrono::seconds(30));
    EXPECT_TRUE(a.has_value());
    return a.value_or(std::pair{false, std::string("no answer")});
  }

  std::vector<Json> states() {
    std::vector<Json> out;
    for (const auto& e : desktop_.emitted("state")) out.push_back(e.payload);
    return out;
  }

  fs::path bundle_ = dir_ / "Applications/Pavrin.app";
  UpdateServer server_;
};

TEST_F(SelfUpdateTest, WithoutAnEndpointNothingIsAskedAndTheCommandsSaySo) {
  ScopedEnv env(std::string(kUpdateUrlVariable), std::nullopt);
  // The timer's check ends with none at once; the commands answer the updater's refusal, so
  // that the page never reads a check that did not run as "the latest version".
  const auto timer_check = run(check_update(app()));
  ASSERT_TRUE(timer_check.ok());
  EXPECT_FALSE(timer_check->has_value());
  for (const char* command : {"check_for_updates", "install_update"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command),
              (std::pair{false, Json("Updater does not have any endpoints set.").dump()}));
  }
  EXPECT_TRUE(log_messages().empty());
  EXPECT_TRUE(states().empty());
  EXPECT_FALSE(inner()->update.has_value());
  EXPECT_FALSE(inner()->updating);
}

TEST_F(SelfUpdateTest, AnInvalidEndpointAnswersTheParsersText) {
  ScopedEnv env(std::string(kUpdateUrlVariable), "not a url");
  for (const char* command : {"check_for_updates", "install_update"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command), (std::pair{false, Json("Bad scheme").dump()}));
  }
  EXPECT_TRUE(log_messages().empty());
  EXPECT_TRUE(states().empty());
}

TEST_F(SelfUpdateTest, TheCommandsUseTheEnvironmentsEndpoint) {
  // The compiled-in key is the project's own: the check needs no signature, and an equal
  // version is "no_update" before anything is downloaded.
  write_file(dir_ / "services.json", Json{{"ca_file", server_.ca_file()}}.dump());
  ScopedEnv services(std::string("PAVRIN_OUTSIDE_SERVICES"), (dir_ / "services.json").string());
  ScopedEnv env(std::string(kUpdateUrlVariable), server_.url());
  server_.offer("0.2.14-macos.1", "archive");
  EXPECT_EQ(call("check_for_updates"), (std::pair{true, Json("0.2.14-macos.1").dump()}));
  server_.offer("0.2.13-macos.1", "archive");
  EXPECT_EQ(call("install_update"), (std::pair{false, Json("no_update").dump()}));
  EXPECT_EQ(call("check_for_updates"), (std::pair{true, std::string("null")}));
}

TEST_F(SelfUpdateTest, ACheckStoresAnnouncesOnceAndClears) {
  server_.offer("0.2.14-macos.1", "archive", false, "Faster failover");
  auto found = check();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, "0.2.14-macos.1");
  EXPECT_EQ(inner()->update, (UpdateInfo{"Faster failover", "0.2.14-macos.1"}));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"[app] update available: 0.2.14-macos.1"});
  ASSERT_EQ(desktop_.notices().size(), 1u);
  EXPECT_NE(desktop_.notices()[0].second.find("0.2.14-macos.1"), std::string::npos);
  ASSERT_EQ(states().size(), 1u);
  EXPECT_EQ(states().back()["update"],
            (Json{{"notes", "Faster failover"}, {"version", "0.2.14-macos.1"}}));

  // The same version again: stored and published, not announced.
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(log_messages().size(), 1u);
  EXPECT_EQ(desktop_.notices().size(), 1u);
  EXPECT_EQ(states().size(), 2u);

  // Another version is announced; notes may be missing.
  server_.offer("0.2.15", "archive", false, std::nullopt);
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(log_messages().back(), "[app] update available: 0.2.15");
  EXPECT_EQ(desktop_.notices().size(), 2u);
  EXPECT_EQ(states().back()["update"], (Json{{"notes", nullptr}, {"version", "0.2.15"}}));

  // A failed check logs and leaves the stored update alone.
  server_.answer_document_with(500);
  auto failed = check();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "the release document could not be fetched: the server answered with HTTP status 500");
  EXPECT_EQ(log_messages().back(), "[app] update check failed: " + failed.error());
  EXPECT_EQ(inner()->update->version, "0.2.15");
  EXPECT_EQ(states().size(), 3u);

  // Nothing newer clears it; finding the same version again later announces it anew.
  server_.offer("0.2.13-macos.1", "archive");
  found = check();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_FALSE(inner()->update.has_value());
  EXPECT_EQ(states().back()["update"], nullptr);
  server_.offer("0.2.15", "archive");
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(desktop_.notices().size(), 3u);

  // An empty answer (204) clears it as well.
  server_.answer_document_with(204);
  found = check();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_FALSE(inner()->update.has_value());
}

TEST_F(SelfUpdateTest, InstallReplacesTheBundleAndKeepsUpdating) {
  const std::string archive = make_tar_gz(bundle_entries("0.2.14-macos.1"));
  server_.offer("0.2.14-macos.1", archive + std::string(200000, '\0'));
  server_.set_archive_mode(Mode::kChunked);
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.2.14-macos.1");
  EXPECT_TRUE(inner()->updating);
  EXPECT_FALSE(inner()->update.has_value());  // untouched by an installation
  EXPECT_EQ(log_messages(), std::vector<std::string>{"[app] downloading update 0.2.14-macos.1"});
  // One publication when the download starts; none after the success.
  ASSERT_EQ(states().size(), 1u);
  EXPECT_EQ(states()[0]["updating"], true);
  const auto progress = desktop_.emitted("update_progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.payload["total"], nullptr);
    EXPECT_GT(p.payload["got"].get<std::uint64_t>(), last);
    last = p.payload["got"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, archive.size() + 200000);
}

TEST_F(SelfUpdateTest, AFailedInstallationLogsAndClearsUpdating) {
  const std::string archive = make_tar_gz(bundle_entries("0.2.14-macos.1"));
  server_.offer("0.2.14-macos.1", archive, /*other_key=*/true);
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("the update's signature is not valid: ", 0), 0u) << r.error();
  EXPECT_FALSE(inner()->updating);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"[app] downloading update 0.2.14-macos.1",
                                                      "[app] update failed: " + r.error()}));
  ASSERT_EQ(states().size(), 2u);
  EXPECT_EQ(states()[0]["updating"], true);
  EXPECT_EQ(states()[1]["updating"], false);
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.2.13-macos.1");

  // Nothing newer, or no answer: the answer alone, nothing logged or published.
  server_.offer("0.2.13-macos.1", archive);
  r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no_update");
  server_.answer_document_with(503);
  r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the release document could not be fetched: the server answered with HTTP status 503");
  EXPECT_EQ(log_messages().size(), 2u);
  EXPECT_EQ(states().size(), 2u);
}

}  // namespace
}  // namespace pavrin::testing
