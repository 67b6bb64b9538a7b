#include "discord/reader_task.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace pavrin {

std::shared_ptr<IpcFrameChannel> make_ipc_frame_channel(const asio::any_io_executor& ex) {
  return std::make_shared<IpcFrameChannel>(ex, kIpcFrameChannelRoom);
}

asio::awaitable<void> discord_reader_task(std::shared_ptr<IpcSocket> socket,
                                          std::shared_ptr<IpcFrameChannel> frames) {
  constexpr auto kSendAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto frame = co_await read_ipc_frame(*socket);
    if (!frame) break;
    auto [ec] = co_await frames->async_send(
        std::error_code{}, std::optional<IpcFrame>(std::move(*frame)), kSendAsTuple);
    if (ec) co_return;
  }
  // Closing the channel would drop the frames still in it; the end travels behind them.
  (void)co_await frames->async_send(std::error_code{}, std::optional<IpcFrame>(), kSendAsTuple);
}

}  // namespace pavrin
