#pragma once
// Documents moving between controllers and the host's inbox over sealed File messages: a
// push (Offer, then Chunks, each answered with an Ack, ending with Done), the listing, and a
// pull that a thread of its own sends one acknowledged 48 KiB chunk at a time. Each session
// has at most one document coming in and one going out. Log target `ov_host::files`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/documents/inbox.h"
#include "host/documents/inbox_space.h"
#include "host/documents/partial_file.h"
#include "link/outbound.h"
#include "runtime/channel.h"
#include "session/file_message.h"
#include "session/session_key.h"

namespace ov::host {

/// Largest document either way (the limit itself is allowed).
inline constexpr std::uint64_t kMaxDocumentSize = 512ull * 1024 * 1024;
/// Largest chunk a controller may send, and the size of the chunks the host sends.
inline constexpr std::size_t kDocumentChunk = 49152;
/// How long a pull waits for the acknowledgement of each chunk.
inline constexpr std::chrono::seconds kAckWait{60};
/// Acknowledgements queued for one sender thread.
inline constexpr std::size_t kAckCapacity = 4;

/// Seals `message` as a File session message and queues it on `outbound`; a closed channel
/// drops it.
void send_file_reply(link::OutboundSender& outbound, const session::SessionKey& key,
                     session::FileMessage message);

/// The host's document registry, one per run. Every operation takes its lock for the whole
/// call, file work included, so document messages are handled one at a time.
class DocTransfers {
 public:
  /// Transfers into and out of `inbox` (default host_inbox_dir()); a pull waits `ack_wait`
  /// for the acknowledgement of each chunk (tests shorten it); `free_space` tells how much
  /// room the inbox's disk has left.
  explicit DocTransfers(std::filesystem::path inbox = host_inbox_dir(),
                        std::chrono::steady_clock::duration ack_wait = kAckWait,
                        FreeSpaceProbe free_space = free_disk_space);
  /// Deletes the partial files of pushes still running (the host is stopping); running
  /// sender threads find their acknowledgement channels closed and end.
  ~DocTransfers();
  DocTransfers(const DocTransfers&) = delete;
  DocTransfers& operator=(const DocTransfers&) = delete;

  /// Acts on one document message of `session_id`; replies go to `outbound` sealed with
  /// `key`. The first message of a run prepares the inbox (sweeping leftover partial files).
  /// An offer the inbox's disk cannot hold, with kInboxSpaceMargin to spare beside what the
  /// pushes under way still bring, is refused (disk_space_refusal); a free space that cannot
  /// be read refuses nothing. A push that fails to write or save its file is logged (warning
  /// "会话 {} 接收文档 {} 失败：{}", the name as peer text) and answered with an Error.
  void handle_file_message(std::uint32_t session_id, const session::SessionKey& key,
                           link::OutboundSender outbound, const session::FileMessage& message);

  /// Ends every transfer of `session_id`: pushes lose their partial files, pulls end at their
  /// next wait. No reply.
  void cancel_document_transfer(std::uint32_t session_id);

  const std::filesystem::path& inbox() const { return inbox_; }
  /// Replaces where the free space is learnt (tests: a disk of a given size).
  void set_free_space_probe(FreeSpaceProbe free_space);
  /// Pushes and pulls registered now (for checks and tests).
  std::pair<std::size_t, std::size_t> active() const;

 private:
  struct Incoming {
    PartialFile file;
    std::filesystem::path final_path;
    std::string final_name;
    std::string offered_name;  // to find another free name if the chosen one is taken at the end
    std::uint64_t size = 0;
    std::uint64_t received = 0;
  };
  struct Outgoing {
    rt::Sender<std::uint64_t> acks;
    std::shared_ptr<std::atomic<bool>> running;
  };
  using Key = std::pair<std::uint32_t, std::uint32_t>;  // session id, transfer id

  struct Call;  // one message's context: session, key, outbound
  void offer(const Call& call, const session::FileMessage::Offer& offer);
  void chunk(const Call& call, const session::FileMessage::Chunk& chunk);
  void finish(const Call& call, std::uint32_t transfer_id, Incoming incoming, ByteView data);
  void ack(const Call& call, const session::FileMessage::Ack& ack);
  void cancel(const Call& call, std::uint32_t transfer_id, const std::string& text);
  /// Why a document of `size` bytes cannot be taken into the inbox now, or none.
  std::optional<std::string> no_room_for(std::uint64_t size) const;
  /// Logs and answers a push whose file could not be written or saved; the transfer is over.
  void fail_push(const Call& call, std::uint32_t transfer_id, const Incoming& incoming,
                 std::string text);
  void list(const Call& call);
  void pull(const Call& call, const session::FileMessage::Pull& pull);

  mutable std::mutex mutex_;
  const std::filesystem::path inbox_;
  const std::chrono::steady_clock::duration ack_wait_;
  FreeSpaceProbe free_space_;
  bool inbox_ready_ = false;
  std::map<Key, Incoming> incoming_;
  std::map<Key, Outgoing> outgoing_;
};

}  // namespace ov::host
