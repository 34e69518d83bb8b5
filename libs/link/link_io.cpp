/*
 * Carries frames and sealed session messages over a link's halves and turns every lower-layer
 * failure into a link Error through link_error or deadline_error. send_sealed seals the message
 * and hands the frame to send_frame. Both recv_sealed forms loop over reads and let
 * filter_incoming_frame decide, frame by frame, whether it gives an error, a message or nothing.
 * The timed forms wrap each read in rt::with_timeout, whose empty outer result means the wait ran
 * out.
 */
#include "link/link_io.h"

#include "link/link_error.h"
#include "runtime/timeout.h"
#include "session/sealing.h"

namespace ov::link {

asio::awaitable<Result<void>> send_frame(WriteHalf* out, protocol::Frame frame) {
  auto written = co_await out->write(frame);
  if (!written) co_return std::unexpected(link_error(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<protocol::Frame>> recv_frame(ReadHalf* in,
                                                    std::chrono::steady_clock::duration limit) {
  auto got = co_await rt::with_timeout(limit, in->read());
  // got has two layers: the outer one is empty when the timer won, and the inner one is the read's
  // own result.
  if (!got) co_return std::unexpected(deadline_error());
  if (!*got) co_return std::unexpected(link_error(got->error()));
  co_return std::move(**got);
}

asio::awaitable<Result<void>> send_sealed(WriteHalf* out, session::SessionKey key,
                                          session::SessionMessage message) {
  protocol::Frame frame = session::seal_message(key, message);
  co_return co_await send_frame(out, std::move(frame));
}

asio::awaitable<Result<session::SessionMessage>> recv_sealed(ReadHalf* in, session::SessionKey key,
                                                             TokenSlot* slot) {
  for (;;) {
    auto frame = co_await in->read();
    if (!frame) co_return std::unexpected(link_error(frame.error()));
    // filtered holds an error, an empty optional for a frame that gives no message (the loop reads
    // again), or a message.
    auto filtered = filter_incoming_frame(key, *slot, std::move(*frame));
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    if (*filtered) co_return std::move(**filtered);
  }
}

asio::awaitable<Result<std::optional<session::SessionMessage>>> recv_sealed(
    ReadHalf* in, session::SessionKey key, TokenSlot* slot,
    std::chrono::steady_clock::duration limit) {
  for (;;) {
    auto got = co_await rt::with_timeout(limit, in->read());
    if (!got) co_return std::nullopt;  // the half keeps what it had of the frame
    if (!*got) co_return std::unexpected(link_error(got->error()));
    auto filtered = filter_incoming_frame(key, *slot, std::move(**got));
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    // The optional is returned as it stands, because this form's result is itself an optional
    // message.
    if (*filtered) co_return std::move(*filtered);
  }
}

}  // namespace ov::link
