/*
 * Encodes and decodes File messages, each a one-byte subtype followed by that message's fields in
 * a fixed order. FileWriter is visited over the message variant to write them. read dispatches on
 * the subtype to decoders built on BodyReader, which stop at the first failed field and return
 * that failure. Chunk data and list entries carry a length or count prefix, checked against
 * kMaxChunkData and kMaxListEntries before the data is read or space is reserved.
 */
#include "session/file_message.h"

#include <algorithm>

#include "session/body_reader.h"

namespace ov::session {
namespace {

// The values are the subtype bytes on the wire; FileWriter and read must agree on them.
enum FileSubType : std::uint8_t {
  kOffer = 1,
  kAccept = 2,
  kReject = 3,
  kChunk = 4,
  kAck = 5,
  kDone = 6,
  kError = 7,
  kListReq = 8,
  kList = 9,
  kPull = 10,
};

struct FileWriter {
  protocol::Writer& out;

  void operator()(const FileMessage::Offer& m) const {
    out.u8(kOffer);
    out.u32(m.transfer_id);
    out.u64(m.size);
    out.str(m.name);
  }
  void operator()(const FileMessage::Accept& m) const {
    out.u8(kAccept);
    out.u32(m.transfer_id);
    out.u64(m.size);
  }
  void operator()(const FileMessage::Reject& m) const {
    out.u8(kReject);
    out.u32(m.transfer_id);
    out.str(m.reason);
  }
  void operator()(const FileMessage::Chunk& m) const {
    out.u8(kChunk);
    out.u32(m.transfer_id);
    out.u64(m.offset);
    // Written as exactly 1 or 0; the reader's flag_one treats only 1 as true.
    out.u8(m.last ? 1 : 0);
    // The length prefix tells read_chunk how many raw bytes follow.
    out.u32(static_cast<std::uint32_t>(m.data.size()));
    out.raw(m.data);
  }
  void operator()(const FileMessage::Ack& m) const {
    out.u8(kAck);
    out.u32(m.transfer_id);
    out.u64(m.received);
  }
  void operator()(const FileMessage::Done& m) const {
    out.u8(kDone);
    out.u32(m.transfer_id);
    out.str(m.name);
  }
  void operator()(const FileMessage::Error& m) const {
    out.u8(kError);
    out.u32(m.transfer_id);
    out.str(m.message);
  }
  void operator()(const FileMessage::ListReq&) const { out.u8(kListReq); }
  void operator()(const FileMessage::List& m) const {
    out.u8(kList);
    out.str(m.dir);
    // Capped at 0xFFFF to fit the u16 count; with 70000 entries, 65535 are written and the rest
    // are dropped.
    const std::size_t count = std::min<std::size_t>(m.entries.size(), 0xFFFF);
    out.u16(static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      out.u64(m.entries[i].size);
      out.str(m.entries[i].name);
    }
  }
  void operator()(const FileMessage::Pull& m) const {
    out.u8(kPull);
    out.u32(m.transfer_id);
    out.str(m.name);
  }
};

// The length is checked before `run`, so an oversized chunk fails without reading or allocating
// its data; after a failure, `run` does nothing.
[[nodiscard]] std::expected<FileMessage, SessionError> read_chunk(BodyReader& b) {
  FileMessage::Chunk m;
  std::uint32_t len = 0;
  b.u32(m.transfer_id).u64(m.offset).flag_one(m.last).u32(len);
  // Checked only when every prefix field was read, so an earlier failure stays the reported one.
  if (b.ok() && len > kMaxChunkData) b.fail(SessionError::bad_body("文档块过大"));
  b.run(m.data, len);
  return b.finish(FileMessage(std::move(m)));
}

[[nodiscard]] std::expected<FileMessage, SessionError> read_list(BodyReader& b) {
  FileMessage::List m;
  std::uint16_t count = 0;
  b.str(m.dir).u16(count);
  if (b.ok() && count > kMaxListEntries) b.fail(SessionError::bad_body("文档列表过长"));
  // Reserved only after the count passed the limit, so a hostile count cannot force a large
  // allocation.
  if (b.ok()) m.entries.reserve(count);
  // Stops at the first failed entry; a half-read entry is never pushed.
  for (std::uint16_t i = 0; i < count && b.ok(); ++i) {
    FileMessage::ListEntry entry;
    if (b.u64(entry.size).str(entry.name).ok()) m.entries.push_back(std::move(entry));
  }
  return b.finish(FileMessage(std::move(m)));
}

// The several messages shaped "transfer_id, then one more field".
template <class T, std::string T::*text>
[[nodiscard]] std::expected<FileMessage, SessionError> read_id_str(BodyReader& b) {
  // The member pointer picks the string field, e.g. read_id_str<Reject, &Reject::reason> fills
  // `reason`.
  T m;
  b.u32(m.transfer_id).str(m.*text);
  return b.finish(FileMessage(std::move(m)));
}

template <class T, std::uint64_t T::*second>
[[nodiscard]] std::expected<FileMessage, SessionError> read_id_u64(BodyReader& b) {
  // The member pointer picks the u64 field, e.g. `size` for Accept or `received` for Ack.
  T m;
  b.u32(m.transfer_id).u64(m.*second);
  return b.finish(FileMessage(std::move(m)));
}

}  // namespace

void FileMessage::write(protocol::Writer& out) const { std::visit(FileWriter{out}, value); }

// The payload size of a Chunk; every other message kind reports 0.
std::size_t FileMessage::bulk_size() const {
  if (const auto* chunk = std::get_if<Chunk>(&value)) return chunk->data.size();
  return 0;
}

std::expected<FileMessage, SessionError> FileMessage::read(protocol::Reader& in) {
  // Read directly from `in`, before a BodyReader exists, so its failure is returned unchanged.
  auto sub = in.u8();
  if (!sub) return std::unexpected(sub.error());
  BodyReader b(in);
  switch (*sub) {
    case kOffer: {
      Offer m;
      b.u32(m.transfer_id).u64(m.size).str(m.name);
      return b.finish(FileMessage(std::move(m)));
    }
    case kAccept: return read_id_u64<Accept, &Accept::size>(b);
    case kReject: return read_id_str<Reject, &Reject::reason>(b);
    case kChunk: return read_chunk(b);
    case kAck: return read_id_u64<Ack, &Ack::received>(b);
    case kDone: return read_id_str<Done, &Done::name>(b);
    case kError: return read_id_str<Error, &Error::message>(b);
    // ListReq has no fields after its subtype byte.
    case kListReq: return FileMessage(ListReq{});
    case kList: return read_list(b);
    case kPull: return read_id_str<Pull, &Pull::name>(b);
    // Any subtype byte not listed above fails as a bad body.
    default: return std::unexpected(SessionError::bad_body("未知 File 子类型"));
  }
}

}  // namespace ov::session
