#pragma once
// The one owner of "settings.json": every save copies the live settings under the state mutex
// and writes the copy, holding `AppState::settings_owner` from the copy to the file's rename, so
// saves land in the order of their copies and the last one on disk holds the newest settings.
// A save of the settings the file already holds writes nothing.
// Callers wait on that lock; it is taken before the state mutex, never inside it. Both block
// the calling thread for the write; call them without the state mutex.

#include "pavrin/result.h"
#include "state/app.h"

namespace pavrin {

// Writes "settings.json" from a copy of the live settings; the writer's error text on failure.
[[nodiscard]] Status store_settings(App app);
// The same, the error dropped.
void save_settings(App app);

}  // namespace pavrin
