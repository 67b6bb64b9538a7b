#include "state/app_state.h"

namespace pavrin {

std::string_view conn_status_text(ConnStatus status) {
  switch (status) {
    case ConnStatus::off:
      return "off";
    case ConnStatus::connecting:
      return "connecting";
    case ConnStatus::on:
      return "on";
    case ConnStatus::error:
      return "error";
  }
  return "off";
}

bool is_protected(const ConnectionState& conn) {
  return conn.status == ConnStatus::on && !conn.proxy && !conn.server_down;
}

namespace {
HelperClientConfig with_reply_timeout(HelperClientConfig config,
                                      std::chrono::milliseconds timeout) {
  config.timings.reply_timeout = timeout;
  return config;
}
SubscriptionKeyItem with_wait(SubscriptionKeyItem key, std::chrono::milliseconds wait) {
  key.wait = wait;
  return key;
}
}  // namespace

AppState::AppState(AppStateParts parts, InnerState initial)
    : data_dir(std::move(parts.data_dir)),
      device(std::move(parts.device)),
      xray_dir(std::move(parts.xray_dir)),
      version(std::move(parts.version)),
      log(std::move(parts.log)),
      failover_tx(std::move(parts.failover_tx)),
      presence_tx(std::move(parts.presence_tx)),
      system_root(std::move(parts.system_root)),
      subscription_key(with_wait(std::move(parts.subscription_key), parts.timings.keychain_wait)),
      timings(parts.timings),
      helper(with_reply_timeout(std::move(parts.helper), parts.timings.helper_read_timeout)),
      inner(std::move(initial)) {}

SerialTurns::Deadline AppState::exit_deadline() {
  std::lock_guard lock(exit_mutex_);
  if (!exit_deadline_) exit_deadline_ = SerialTurns::Deadline::clock::now() + timings.exit_limit;
  return *exit_deadline_;
}

void log_message(const AppState& state, std::string_view text) {
  log_message(*state.log, text);
}

void log_owned_message(const AppState& state, std::string text) {
  log_owned_message(*state.log, std::move(text));
}

}  // namespace pavrin
