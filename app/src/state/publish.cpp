#include "state/publish.h"

#include <cstdint>
#include <optional>
#include <string>

#include "state/latency.h"
#include "state/presence.h"
#include "state/server_choice.h"
#include "state/snapshot.h"
#include "state/tray_texts.h"

namespace pavrin {

namespace {

// On the main thread: the newest publication's texts, whichever publication posted the job.
void apply_tray_texts(AppState& state) {
  TrayTexts texts = *state.publication.lock();
  std::shared_ptr<TrayControl> items;
  {
    auto tray = state.tray.lock();
    if (*tray) items = (*tray)->tray;
  }
  if (!items) return;
  (void)items->set_item_text(kTrayShow, std::move(texts.show));
  (void)items->set_item_text(kTrayToggle, std::move(texts.toggle));
  (void)items->set_item_text(kTrayQuit, std::move(texts.quit));
  (void)items->set_tooltip(std::move(texts.tooltip));
}

}  // namespace

void publish_state(App app) {
  publish_state(app, shell::Reply());
}

void publish_state(App app, const shell::Reply& answer) {
  AppState& state = app.state();
  {
    // One read of the state, handed on before the next publication reads: the page, the
    // tray and the presence task all end on the newest state.
    auto publication = state.publication.lock();
    Json snapshot;
    PresenceValue presence;
    {
      auto inner = state.inner.lock();
      snapshot = state_json(state, *inner);
      *publication = tray_texts(*inner);
      presence = presence_activity(*inner);
    }
    app.desktop().emit("state", snapshot);
    answer.resolve(snapshot);
    update_presence(*state.presence_tx, std::move(presence));
  }
  // Setting a tray text waits for the main thread, so it happens there, never under a lock.
  app.desktop().post_to_main([&state] { apply_tray_texts(state); });
}
void publish_ping(App app, std::string_view server_id) {
  AppState& state = app.state();
  auto publication = state.publication.lock();
  Json payload;
  {
    auto inner = state.inner.lock();
    const std::optional<std::uint32_t> median = ping_median(inner->ping_history, server_id);
    const std::optional<std::string> best = select_server(*inner, std::nullopt, "*", {});
    payload = {
        {"best", best ? Json(*best) : Json(nullptr)},
        {"id", std::string(server_id)},
        {"ms", median ? Json(*median) : Json(nullptr)},
        {"unstable",
         latency_summary(inner->ping_history, server_id).status == LatencyStatus::unstable},
    };
  }
  app.desktop().emit("ping", payload);
}

void emit_sub_step(App app, std::string_view step) {
  app.desktop().emit("sub_step", Json(std::string(step)));
}

void emit_app_visibility(App app, bool visible) {
  app.desktop().emit("app-visibility", Json(visible));
}

}  // namespace pavrin
