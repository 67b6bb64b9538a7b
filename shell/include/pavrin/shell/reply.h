#pragma once
// The one answer of a command call from the page.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace pavrin::shell {

// Copies share one channel; the first answer wins and later ones are dropped. Any thread may
// answer; the backend carries the answer to the page on the main thread. When the last copy
// goes away unanswered the call is rejected, so that no page promise waits forever.
class Reply {
 public:
  // `send` gets (ok, JSON text of the value or the error string) exactly once.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Reply() = default;  // answers nowhere
  explicit Reply(Sink send);

  void resolve(const nlohmann::json& value) const;
  void reject(std::string_view error) const;
  [[nodiscard]] bool answered() const;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

}  // namespace pavrin::shell
