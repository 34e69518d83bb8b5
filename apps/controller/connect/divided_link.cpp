#include "controller/connect/divided_link.h"

#include "controller/connect/incoming_frame.h"
#include "controller/connect/link_errors.h"
#include "controller/connect/link_halves.h"
#include "session/sealing.h"
#include "transport/frame_io.h"

namespace ov::controller {

SessionReader::SessionReader(std::unique_ptr<ReadHalf> read, session::SessionKey key,
                             TokenSlot slot)
    : read_(std::move(read)), key_(std::move(key)), granted_token_(std::move(slot)) {}
SessionReader::SessionReader(SessionReader&&) noexcept = default;
SessionReader& SessionReader::operator=(SessionReader&&) noexcept = default;
SessionReader::~SessionReader() = default;

SessionWriter::SessionWriter(std::unique_ptr<WriteHalf> write, session::SessionKey key)
    : write_(std::move(write)), key_(std::move(key)) {}
SessionWriter::SessionWriter(SessionWriter&&) noexcept = default;
SessionWriter& SessionWriter::operator=(SessionWriter&&) noexcept = default;
SessionWriter::~SessionWriter() = default;

std::pair<SessionReader, SessionWriter> divide_link(SessionLink link) {
  session::SessionKey key = link.key();
  SessionReader reader(link.take_read_half(), key, std::move(link.token_slot()));
  SessionWriter writer(link.take_write_half(), std::move(key));
  return {std::move(reader), std::move(writer)};
}

asio::awaitable<Result<void>> write_session_message(SessionWriter& writer,
                                                    const session::SessionMessage& message) {
  const protocol::Frame frame = session::seal_message(writer.key(), message);
  auto written = co_await transport::write_frame(writer.write_half().socket(), frame);
  if (!written) co_return std::unexpected(link_error(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<session::SessionMessage>> read_session_message(SessionReader& reader) {
  for (;;) {
    auto frame = co_await reader.read_half().reader().read();
    if (!frame) co_return std::unexpected(link_error(frame.error()));
    auto filtered = detail::filter_frame(reader.key(), reader.token_slot(), std::move(*frame));
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    if (*filtered) co_return std::move(**filtered);
  }
}

}  // namespace ov::controller
