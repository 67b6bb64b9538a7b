#pragma once
// The application handle: what every command, task and handler is given. Cheap to copy; the
// desktop, the runtime and the state outlive every task (the runtime is shut down first).

#include "runtime/runtime.h"
#include "state/app_state.h"
#include "state/desktop.h"

namespace pavrin {

class App {
 public:
  App(Desktop& desktop, Runtime& runtime, AppState& state)
      : desktop_(&desktop), runtime_(&runtime), state_(&state) {}

  [[nodiscard]] Desktop& desktop() const { return *desktop_; }
  [[nodiscard]] Runtime& runtime() const { return *runtime_; }
  [[nodiscard]] AppState& state() const { return *state_; }

 private:
  Desktop* desktop_;
  Runtime* runtime_;
  AppState* state_;
};

}  // namespace pavrin
