#pragma once
// "set_settings": the one way the user changes settings, and the two tasks a change may start.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "state/app.h"

namespace pavrin {

// Merges the patch (an object; any other value changes nothing) into the live settings,
// validates the result, applies what takes effect at once (the kill switch of an open tunnel,
// lifting a kill-switch block, start at login), stores and saves it, publishes, and answers
// the snapshot, or the validation or helper error (then nothing has changed). When only the
// file cannot be written, the change holds and the answer says it was not saved. Main thread.
[[nodiscard]] Result<Json> apply_settings_patch(App app, const Json& patch);

}  // namespace pavrin
