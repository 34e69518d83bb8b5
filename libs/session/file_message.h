#pragma once
// The body of a File message: document offers, chunks, acknowledgements, listings and
// pulls, each with one sub-type byte first.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "protocol/wire.h"
#include "session/session_error.h"

namespace ov::session {

/// Most data bytes one Chunk may carry (the limit itself is allowed).
inline constexpr std::size_t kMaxChunkData = 65536;
/// Most entries one List may carry (the limit itself is allowed).
inline constexpr std::size_t kMaxListEntries = 200;

struct FileMessage {
  struct Offer {
    std::uint32_t transfer_id = 0;
    std::uint64_t size = 0;
    std::string name;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Accept {
    std::uint32_t transfer_id = 0;
    std::uint64_t size = 0;
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  struct Reject {
    std::uint32_t transfer_id = 0;
    std::string reason;
    friend bool operator==(const Reject&, const Reject&) = default;
  };
  struct Chunk {
    std::uint32_t transfer_id = 0;
    std::uint64_t offset = 0;
    bool last = false;
    Bytes data;  ///< at most kMaxChunkData bytes
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  struct Ack {
    std::uint32_t transfer_id = 0;
    std::uint64_t received = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Done {
    std::uint32_t transfer_id = 0;
    std::string name;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Error {
    std::uint32_t transfer_id = 0;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct ListReq {
    friend bool operator==(const ListReq&, const ListReq&) = default;
  };
  struct ListEntry {
    std::uint64_t size = 0;
    std::string name;
    friend bool operator==(const ListEntry&, const ListEntry&) = default;
  };
  struct List {
    std::string dir;
    std::vector<ListEntry> entries;  ///< at most kMaxListEntries
    friend bool operator==(const List&, const List&) = default;
  };
  struct Pull {
    std::uint32_t transfer_id = 0;
    std::string name;
    friend bool operator==(const Pull&, const Pull&) = default;
  };

  /// Alternatives in sub-type order (1..10).
  using Value = std::variant<Offer, Accept, Reject, Chunk, Ack, Done, Error, ListReq, List, Pull>;
  Value value;

  template <class T>
  requires std::constructible_from<Value, T&&> &&
      (!std::same_as<std::remove_cvref_t<T>, FileMessage>)FileMessage(T&& message)
      : value(std::forward<T>(message)) {}  // NOLINT(google-explicit-constructor)

  /// Appends the sub-type byte and the fields. Callers keep to the limits above; a
  /// listing longer than 65535 entries is cut there so the count stays truthful.
  void write(protocol::Writer& out) const;
  /// Reads one document message from `in`. Errors: the Proto truncation and UTF-8
  /// errors of its fields; BadBody "未知 File 子类型" (sub-type 0 or above 10),
  /// "文档块过大" (Chunk length above kMaxChunkData, checked before the data),
  /// "文档列表过长" (List count above kMaxListEntries, checked before any entry).
  [[nodiscard]] static std::expected<FileMessage, SessionError> read(protocol::Reader& in);

  /// Bulk bytes (chunk data) this message carries, for sizing buffers.
  std::size_t bulk_size() const;

  friend bool operator==(const FileMessage&, const FileMessage&) = default;
};

}  // namespace ov::session
