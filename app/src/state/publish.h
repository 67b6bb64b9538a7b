#pragma once
// The one step after every state change, and the small event emitters.

#include <string_view>

#include "pavrin/shell/reply.h"
#include "state/app.h"

namespace pavrin {

// Emits "state" with the snapshot, sets the tray's texts and tooltip, and hands the presence
// value on when it changed. Never fails toward the caller. Any thread that holds no lock of
// AppState.
void publish_state(App app);
// The same, and answers the call with the published snapshot before any later publication is
// delivered, so the page never takes an older state from the answer.
void publish_state(App app, const shell::Reply& answer);

// "ping" with the server's median ("ms", null when its newest sample is missing), whether it
// is unstable, and the server a plain connect to "*" takes now ("best"): read at once, so the
// page's Fastest row and its latency cells come from the same samples. Ordered with the
// publications, so it never carries an older read than a "state" delivered before it.
void publish_ping(App app, std::string_view server_id);

// "sub_step" with "fetch" or "servers".
void emit_sub_step(App app, std::string_view step);
// "app-visibility" with true or false.
void emit_app_visibility(App app, bool visible);

}  // namespace pavrin
