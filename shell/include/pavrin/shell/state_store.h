#pragma once
// Per-type state: the application registers one object per type (its AppState) and every
// command, task and handler finds it again by that type.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace pavrin::shell {

class StateStore {
 public:
  // Registers `value` for T; false (and nothing changed) when T already has one.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return slots_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object registered for T, or nullptr before it is registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace pavrin::shell
