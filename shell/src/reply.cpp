#include "pavrin/shell/reply.h"

#include <atomic>

namespace pavrin::shell {

struct Reply::Channel {
  explicit Channel(Sink s) : send(std::move(s)) {}
  ~Channel() {
    if (!done.exchange(true) && send)
      send(false, nlohmann::json("command dropped without an answer").dump());
  }
  bool take() { return !done.exchange(true); }

  Sink send;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink send) : channel_(std::make_shared<Channel>(std::move(send))) {}

void Reply::resolve(const nlohmann::json& value) const {
  if (!channel_ || !channel_->take()) return;
  channel_->send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::reject(std::string_view error) const {
  if (!channel_ || !channel_->take()) return;
  channel_->send(false, nlohmann::json(std::string(error))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Reply::answered() const {
  return !channel_ || channel_->done.load();
}

}  // namespace pavrin::shell
