// "install_service": the privileged helper installed from the application bundle (the
// administrator prompt shows meanwhile); the snapshot, or the installation's error text.

#include <exception>
#include <filesystem>
#include <string>

#include "commands/command_table.h"
#include "core/start_core.h"
#include "macos/helper_install.h"
#include "state/publish.h"
#include "state/service_info.h"
#include "state/snapshot.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_install_service(App app, shell::CommandCall call) {
  AppState& state = app.state();
  Status installed;
  try {
    auto job = [helper = helper_program_path(), &state] {
      return install_helper_service(helper, state.system_root, state.helper);
    };
    installed = co_await app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    installed = unexpected(std::string(e.what()));
  }
  if (installed) {
    log_message(state, "service installed");
  } else {
    log_owned_message(state, "service install failed: " + installed.error());
  }
  // The page sees the helper as it is now, whichever way the installation ended.
  try {
    auto refresh = [app] { (void)refresh_service_info(app); };
    co_await app.runtime().run_blocking(std::move(refresh));
  } catch (const std::exception&) {
    // The service object stays as it was; the answer does not depend on it.
  }
  publish_state(app);
  if (installed) {
    call.reply.resolve(state_json(state));
  } else {
    call.reply.reject(installed.error());
  }
}
}  // namespace
const CommandInfo install_service = task_command("install_service", run_install_service);
}  // namespace pavrin::command
