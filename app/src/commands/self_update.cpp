#include "commands/self_update.h"

#include "state/notices.h"
#include "state/publish.h"
#include "update/build_updater.h"
#include "update/installation.h"
#include "update/interrupted_update.h"
#include "update/update_url.h"

namespace pavrin {
namespace {

// The previous version's announcement stands until a check finds none or another version.
bool store_update(AppState& state, const std::optional<shell::Release>& found) {
  auto inner = state.inner.lock();
  const std::optional<std::string> previous =
      inner->update ? std::optional<std::string>(inner->update->version) : std::nullopt;
  if (!found) {
    inner->update.reset();
    return false;
  }
  inner->update = UpdateInfo{found->notes, found->version_text};
  return previous != found->version_text;
}

class AppInstallObserver final : public InstallObserver {
 public:
  explicit AppInstallObserver(App app) : app_(app) {}
  void downloading(const std::string& version) override {
    app_.state().inner.lock()->updating = true;
    publish_state(app_);
    log_owned_message(app_.state(), "downloading update " + version);
  }
  void progress(std::uint64_t got, std::optional<std::uint64_t> total) override {
    app_.desktop().emit("update_progress", update_progress_payload(got, total));
  }

 private:
  App app_;
};

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> check_update(App app) {
  std::optional<std::string> url = update_url_from_environment();
  if (!url) co_return std::optional<std::string>();
  auto source = updater_source_for_this_app();
  if (!source) co_return unexpected(source.error());
  co_return co_await check_update(app, std::move(*source), std::move(url));
}

asio::awaitable<Result<std::optional<std::string>>> check_update(App app, UpdaterSource source,
                                                                 std::optional<std::string> url) {
  if (!url) co_return std::optional<std::string>();
  auto updater = build_updater(source, url);
  if (!updater) co_return unexpected(updater.error());
  shell::Updater* u = &*updater;
  auto ask = [u] { return u->check(); };
  Result<std::optional<shell::Release>> found = co_await app.runtime().run_blocking(ask);
  if (!found) {
    log_owned_message(app.state(), "update check failed: " + found.error());
    co_return unexpected(found.error());
  }
  const bool announce = store_update(app.state(), *found);
  publish_state(app);
  if (!found->has_value()) co_return std::optional<std::string>();
  const std::string version = (*found)->version_text;
  if (announce) {
    log_owned_message(app.state(), "update available: " + version);
    notify_event(app, notice::UpdateAvailable{version});
  }
  co_return std::optional<std::string>(version);
}

asio::awaitable<Result<void>> install_update(App app) {
  auto source = updater_source_for_this_app();
  if (!source) co_return unexpected(source.error());
  co_return co_await install_update(app, std::move(*source), update_url_from_environment());
}

asio::awaitable<Result<void>> install_update(App app, UpdaterSource source,
                                             std::optional<std::string> url) {
  source.bundle_lock_wait = app.state().timings.update_lock_wait;
  source.site = update_site_in(app.state().data_dir);
  auto updater = build_updater(source, url);
  if (!updater) co_return unexpected(updater.error());
  shell::Updater* u = &*updater;
  auto install = [u, app] {
    AppInstallObserver observer(app);
    return run_installation(*u, observer);
  };
  const InstallOutcome outcome = co_await app.runtime().run_blocking(install);
  switch (outcome.kind) {
    case InstallOutcome::Kind::installed:
      // The new version runs from the next start; until then the page keeps "updating".
      co_return Result<void>();
    case InstallOutcome::Kind::no_update:
      co_return unexpected(std::string("no_update"));
    case InstallOutcome::Kind::check_failed:
      co_return unexpected(outcome.error);
    case InstallOutcome::Kind::failed:
      break;
  }
  app.state().inner.lock()->updating = false;
  log_owned_message(app.state(), "update failed: " + outcome.error);
  publish_state(app);
  co_return unexpected(outcome.error);
}

}  // namespace pavrin
