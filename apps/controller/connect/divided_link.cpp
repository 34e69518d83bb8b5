/*
 * Splits a SessionLink into a reader and a writer that can be driven by separate tasks.
 * divide_link moves each half into its side and gives both the key. The free read and write
 * functions forward to the link library's sealed send and receive with the matching half and key.
 */
#include "controller/connect/divided_link.h"

#include "link/link_io.h"

namespace ov::controller {

SessionReader::SessionReader(std::unique_ptr<link::ReadHalf> read, session::SessionKey key,
                             link::TokenSlot slot)
    : read_(std::move(read)), key_(std::move(key)), granted_token_(std::move(slot)) {}
SessionReader::SessionReader(SessionReader&&) noexcept = default;
SessionReader& SessionReader::operator=(SessionReader&&) noexcept = default;
SessionReader::~SessionReader() = default;

SessionWriter::SessionWriter(std::unique_ptr<link::WriteHalf> write, session::SessionKey key)
    : write_(std::move(write)), key_(std::move(key)) {}
SessionWriter::SessionWriter(SessionWriter&&) noexcept = default;
SessionWriter& SessionWriter::operator=(SessionWriter&&) noexcept = default;
SessionWriter::~SessionWriter() = default;

std::pair<SessionReader, SessionWriter> divide_link(SessionLink link) {
  // The key is copied before any half is taken: the reader gets this copy and the writer gets it
  // moved, so both hold the same key and session id.
  session::SessionKey key = link.key();
  // The token slot moves with its content, so a grant received before dividing stays visible
  // through granted_token().
  SessionReader reader(link.take_read_half(), key, std::move(link.token_slot()));
  SessionWriter writer(link.take_write_half(), std::move(key));
  return {std::move(reader), std::move(writer)};
}

asio::awaitable<Result<void>> write_session_message(SessionWriter* writer,
                                                    session::SessionMessage message) {
  co_return co_await link::send_sealed(&writer->write_half(), writer->key(), std::move(message));
}

asio::awaitable<Result<session::SessionMessage>> read_session_message(SessionReader* reader) {
  // Passing the reader's slot lets recv_sealed store any SessionGrant there while it keeps reading
  // until a message arrives.
  co_return co_await link::recv_sealed(&reader->read_half(), reader->key(), &reader->token_slot());
}

}  // namespace ov::controller
