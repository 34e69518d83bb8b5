#pragma once
// A frame reader that keeps what it has received between calls, so a read may be
// cancelled (a timed-out wait, a race with another event) without losing bytes: the next
// read() continues the same frame. Small frames are cut from a staging buffer filled by
// read-some calls; a frame larger than what is staged is read into its own payload buffer.
//
// Memory follows the bytes that arrived, never a header's word: the staging buffer starts
// small and doubles only when a read fills it, and a payload buffer grows as its bytes come
// in, so a peer that announces 4 MiB and sends nothing costs nothing. Bytes handed out in a
// frame are wiped from the staging buffer (a v1 hello carries a credential key).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "transport/frame_io.h"

namespace ov::transport {

template <class Stream>
class FrameReader {
 public:
  /// Reads from `stream`, which must outlive the reader; nobody else may read it. Frames
  /// above `payload_limit` payload bytes are refused (see set_payload_limit).
  explicit FrameReader(Stream& stream, std::size_t payload_limit = protocol::kMaxPayload)
      : stream_(stream) {
    set_payload_limit(payload_limit);
  }
  ~FrameReader() {
    detail::wipe(stage_.data(), stage_.size());
    if (pending_) detail::wipe(pending_->payload.data(), pending_->payload.size());
  }

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  /// The next whole frame; same results as read_frame with the reader's payload limit. When
  /// cancelled, the bytes received so far stay here and the next read() resumes from them.
  /// After any other error the stream no longer starts at a frame boundary: close it. One
  /// read() at a time.
  asio::awaitable<Transported<protocol::Frame>> read();

  /// The largest payload a frame whose header has not been checked yet may have: the state
  /// of the link decides (protocol::kMaxHandshakePayload until its handshake succeeded).
  /// Values above protocol::kMaxPayload count as kMaxPayload.
  void set_payload_limit(std::size_t limit) { limit_ = std::min(limit, protocol::kMaxPayload); }
  std::size_t payload_limit() const { return limit_; }

  /// The stream read from.
  Stream& stream() { return stream_; }
  /// Bytes received and not yet returned in a frame.
  std::size_t buffered() const {
    return (end_ - begin_) + (pending_ ? protocol::kFrameHeaderLen + pending_filled_ : 0);
  }
  /// Bytes the reader holds in its buffers now (received or not), for memory checks.
  std::size_t allocated() const {
    return stage_.capacity() + (pending_ ? pending_->payload.capacity() : 0);
  }
  /// The whole staging buffer, bytes handed out included, for checks that no frame handed
  /// out stays readable here.
  ByteView staging_memory() const { return ByteView(stage_.data(), stage_.size()); }

 private:
  /// The staging buffer's first size, and the most it doubles to (a read that fills it
  /// says more is coming at once).
  static constexpr std::size_t kStageFirst = 1024;
  static constexpr std::size_t kStageMost = 16 * 1024;

  /// Adds `n` received bytes, then turns `ec` into the read error. Bytes are counted
  /// before the error is looked at, so nothing received is ever dropped.
  static std::optional<TransportError> received(std::size_t& filled, std::size_t n,
                                                const std::error_code& ec) {
    filled += n;
    if (ec) return TransportError(detail::read_error(ec));
    if (n == 0) return TransportError(IoError::unexpected_eof());
    return std::nullopt;
  }

  /// Moves staged bytes of the pending frame into its payload.
  void take_staged_payload();
  /// Makes room in the pending payload for `need` bytes in all.
  void grow_payload(std::size_t need) {
    Bytes& payload = pending_->payload;
    if (payload.size() >= need) return;
    payload.resize(detail::grown_size(payload.size(), need, pending_len_, kStageMost));
  }
  /// Moves the staged bytes to the front of the staging buffer (wiping where they were) and
  /// makes it as large as the last read asked for.
  void prepare_stage();

  Stream& stream_;
  std::size_t limit_ = protocol::kMaxPayload;
  Bytes stage_;
  std::size_t begin_ = 0;      ///< first staged byte not yet returned
  std::size_t end_ = 0;        ///< one past the last staged byte
  bool stage_filled_ = false;  ///< the last read-some filled the whole staging buffer
  /// A frame whose header is checked and whose payload is still arriving; its payload
  /// buffer holds `pending_filled_` received bytes of `pending_len_`.
  std::optional<protocol::Frame> pending_;
  std::size_t pending_len_ = 0;
  std::size_t pending_filled_ = 0;
};

template <class Stream>
void FrameReader<Stream>::take_staged_payload() {
  const std::size_t take = std::min(end_ - begin_, pending_len_ - pending_filled_);
  if (take == 0) return;
  grow_payload(pending_filled_ + take);
  std::memcpy(pending_->payload.data() + pending_filled_, stage_.data() + begin_, take);
  detail::wipe(stage_.data() + begin_, take);
  begin_ += take;
  pending_filled_ += take;
}

template <class Stream>
void FrameReader<Stream>::prepare_stage() {
  const std::size_t staged = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(stage_.data(), stage_.data() + begin_, staged);
    // What the move left behind past the staged bytes is a stale copy of them.
    const std::size_t stale_from = std::max(staged, begin_);
    detail::wipe(stage_.data() + stale_from, end_ - stale_from);
    begin_ = 0;
    end_ = staged;
  }
  if (stage_.empty()) {
    stage_.resize(kStageFirst);
  } else if (stage_filled_ && stage_.size() < kStageMost) {
    // Resizing moves the bytes to a new block: wipe the old one.
    Bytes larger(std::min(stage_.size() * 2, kStageMost));
    std::memcpy(larger.data(), stage_.data(), end_);
    detail::wipe(stage_.data(), stage_.size());
    stage_ = std::move(larger);
  }
}

template <class Stream>
asio::awaitable<Transported<protocol::Frame>> FrameReader<Stream>::read() {
  using protocol::kFrameHeaderLen;
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (pending_) {
      take_staged_payload();
      if (pending_filled_ == pending_len_) {
        protocol::Frame frame = std::move(*pending_);
        pending_.reset();
        pending_len_ = pending_filled_ = 0;
        co_return frame;
      }
    } else if (end_ - begin_ >= kFrameHeaderLen) {
      auto header = protocol::parse_header(
          std::span<const std::uint8_t, kFrameHeaderLen>(stage_.data() + begin_, kFrameHeaderLen),
          limit_);
      if (!header) co_return std::unexpected(TransportError(header.error()));
      const std::size_t len = header->payload_len;
      if (end_ - begin_ - kFrameHeaderLen >= len) {
        std::uint8_t* whole = stage_.data() + begin_;
        protocol::Frame frame{header->type,
                              Bytes(whole + kFrameHeaderLen, whole + kFrameHeaderLen + len)};
        detail::wipe(whole, kFrameHeaderLen + len);
        begin_ += kFrameHeaderLen + len;
        co_return frame;
      }
      pending_.emplace(protocol::Frame{header->type, {}});
      pending_len_ = len;
      pending_filled_ = 0;
      begin_ += kFrameHeaderLen;
      continue;  // the staged part of the payload moves over first
    }

    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(TransportError(detail::aborted()));
    }

    if (pending_ && pending_len_ - pending_filled_ >= kStageMost) {
      // A long remainder: straight into the payload, which grows with what arrives. The
      // stage is empty here, since take_staged_payload() left nothing of this frame in it.
      grow_payload(pending_filled_ + 1);
      Bytes& payload = pending_->payload;
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(payload.data() + pending_filled_, payload.size() - pending_filled_),
          detail::kAsTuple);
      if (auto error = received(pending_filled_, n, ec)) co_return std::unexpected(*error);
      continue;
    }

    // A header still incomplete, or the short end of a payload: fill the stage.
    prepare_stage();
    const std::size_t room = stage_.size() - end_;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(stage_.data() + end_, room),
                                                    detail::kAsTuple);
    stage_filled_ = n == room;
    if (auto error = received(end_, n, ec)) co_return std::unexpected(*error);
  }
}

// TCP readers are compiled once, in frame_reader.cpp: the coroutine is among the costliest
// code to compile, and every link uses it.
extern template class FrameReader<asio::ip::tcp::socket>;

}  // namespace ov::transport
