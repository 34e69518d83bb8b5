/*
 * Handles the document File messages of every session under one mutex, and handle_file_message
 * sends each message body to offer, chunk, ack, cancel, list or pull. A push lives in incoming_,
 * keyed by session and transfer id, and its PartialFile grows chunk by chunk until finish installs
 * it under a free inbox name. A pull opens the document and starts a detached thread that sends
 * chunks and blocks on an acknowledgement channel. The registry keeps that channel's sender and a
 * shared running flag in outgoing_. Replies are sealed with the session key and queued on the
 * outbound channel.
 */
#include "host/documents/doc_transfers.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/peer_text.h"
#include "log/log.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {

namespace {

using session::FileMessage;

std::shared_ptr<spdlog::logger> files_log() { return ov::log::get("ov_host::files"); }

// The limit is shown in MiB: 512 MiB divided by 1024 × 1024 gives 512.
std::string size_text() {
  return fmt::format("文件超过 {}MB 上限", kMaxDocumentSize / (1024 * 1024));
}

/// What a pull's thread needs; moved into the thread.
struct PullJob {
  std::uint32_t session_id = 0;
  std::uint32_t transfer_id = 0;
  OpenDocument document;
  session::SessionKey key;
  link::OutboundSender outbound;
  rt::Receiver<std::uint64_t> acks;
  // This flag is shared with the Outgoing entry. pull() removes entries whose flag is false, so
  // the thread clears it before its last reply and again on every exit.
  std::shared_ptr<std::atomic<bool>> running;
  // pull() replaces this default with the registry's ack_wait_.
  std::chrono::steady_clock::duration ack_wait = kAckWait;
};

/// Sends the transfer's last reply. The thread counts as finished first, so a controller that
/// pulls again as soon as this arrives is not told a document is still being sent.
void end_with(PullJob& job, FileMessage last) {
  job.running->store(false);
  send_file_reply(job.outbound, job.key, std::move(last));
}

/// Waits until an acknowledgement covers `covered` bytes. False when the wait ran out (after
/// replying) or the transfer was cancelled (silently).
bool wait_for_ack(PullJob& job, std::uint64_t covered) {
  // The deadline is fixed once per chunk, so acknowledgements of older counts do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + job.ack_wait;
  for (;;) {
    // Once the deadline has passed, the remaining time is clamped to zero instead of going
    // negative.
    const auto left = deadline - std::chrono::steady_clock::now();
    auto got = job.acks.blocking_recv_for(
        left.count() > 0 ? left : std::chrono::steady_clock::duration{0});
    if (got) {
      if (*got >= covered) return true;
      continue;  // an older count; the deadline stays
    }
    // Only a timeout gets an Error. Any other failure, such as the channel closing because cancel
    // erased the entry, ends the pull without a reply.
    if (got.error() == rt::RecvFailure::Timeout) {
      end_with(job, FileMessage::Error{job.transfer_id, "对方确认超时"});
    }
    return false;
  }
}

/// Sends one pulled document: Accept, then chunks of at most 48 KiB, each after the previous
/// one was acknowledged, then Done. Reads at most the size the Accept announced.
void document_sender_thread(PullJob job) {
  ::pthread_setname_np(::pthread_self(), "ov-file-pull");
  const std::uint32_t id = job.transfer_id;
  // The size comes from the descriptor that was opened, and the Accept announces exactly that
  // size.
  const std::uint64_t size = job.document.size();
  send_file_reply(job.outbound, job.key, FileMessage::Accept{id, size});
  std::vector<std::uint8_t> buffer(kDocumentChunk);
  std::uint64_t sent = 0;
  for (;;) {
    // Each read asks for at most one chunk and never goes past the announced size. For a size of
    // 100000, the reads ask for 49152, 49152 and then 1696 bytes.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDocumentChunk, size - sent));
    const ssize_t n = ::read(job.document.fd(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      end_with(job,
               FileMessage::Error{
                   id, "读取失败：" + std::error_code(errno, std::generic_category()).message()});
      break;
    }
    // The file ended before the announced size, which means it shrank after it was opened.
    if (n == 0 && sent < size) {
      end_with(job, FileMessage::Error{id, "文件读取中断"});
      break;
    }
    const auto got = static_cast<std::uint64_t>(n);
    // A chunk is the last one when it reaches the announced size. The bounded read means it can
    // never pass that size.
    const bool last = sent + got >= size;
    FileMessage::Chunk chunk{id, sent, last, Bytes(buffer.begin(), buffer.begin() + n)};
    // If the outbound channel is closed, nothing can be delivered, so the thread stops without a
    // reply.
    if (!job.outbound.send(
            session::seal_message(job.key, session::SessionMessage::File{std::move(chunk)})))
      break;
    if (last) {
      files_log()->info("会话 {} 文档已发送：{}（{} 字节）", job.session_id,
                        printable_peer_text(job.document.name()), size);
      end_with(job, FileMessage::Done{id, job.document.name()});
      break;
    }
    // The next chunk waits until the controller has acknowledged every byte so far. In the 100000
    // example, the second chunk waits for an Ack of 49152.
    if (!wait_for_ack(job, sent + got)) break;
    sent += got;
  }
  // This covers the exits that skip end_with: a closed outbound channel or a wait that was
  // cancelled.
  job.running->store(false);
}

}  // namespace

void send_file_reply(link::OutboundSender& outbound, const session::SessionKey& key,
                     FileMessage message) {
  // A closed channel: the link is going away and the reply has nobody to go to.
  (void)outbound.send(
      session::seal_message(key, session::SessionMessage::File{std::move(message)}));
}

// Holds references that stay valid only during one handle_file_message call. pull copies the key
// and the outbound sender into its PullJob before the thread outlives the call.
struct DocTransfers::Call {
  std::uint32_t session_id;
  const session::SessionKey& key;
  link::OutboundSender& outbound;
  void reply(FileMessage message) const { send_file_reply(outbound, key, std::move(message)); }
};

DocTransfers::DocTransfers(std::filesystem::path inbox,
                           std::chrono::steady_clock::duration ack_wait, FreeSpaceProbe free_space)
    : inbox_(std::move(inbox)), ack_wait_(ack_wait), free_space_(std::move(free_space)) {}

DocTransfers::~DocTransfers() = default;

void DocTransfers::set_free_space_probe(FreeSpaceProbe free_space) {
  std::lock_guard lock(mutex_);
  free_space_ = std::move(free_space);
}

// The pull count includes finished threads whose entries have not been pruned yet. Pruning happens
// only in pull and cancel.
std::pair<std::size_t, std::size_t> DocTransfers::active() const {
  std::lock_guard lock(mutex_);
  return {incoming_.size(), outgoing_.size()};
}

void DocTransfers::handle_file_message(std::uint32_t session_id, const session::SessionKey& key,
                                       link::OutboundSender outbound, const FileMessage& message) {
  std::lock_guard lock(mutex_);
  // Preparing is retried on each message until it succeeds, so the sweep of leftover partial files
  // runs once after the first success.
  if (!inbox_ready_) inbox_ready_ = prepare_inbox(inbox_);
  const Call call{session_id, key, outbound};
  std::visit(
      [&](const auto& body) {
        using M = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<M, FileMessage::Offer>) {
          offer(call, body);
        } else if constexpr (std::is_same_v<M, FileMessage::Chunk>) {
          chunk(call, body);
        } else if constexpr (std::is_same_v<M, FileMessage::Ack>) {
          ack(call, body);
        } else if constexpr (std::is_same_v<M, FileMessage::Reject>) {
          cancel(call, body.transfer_id, body.reason);
        } else if constexpr (std::is_same_v<M, FileMessage::Error>) {
          cancel(call, body.transfer_id, body.message);
        } else if constexpr (std::is_same_v<M, FileMessage::ListReq>) {
          list(call);
        } else if constexpr (std::is_same_v<M, FileMessage::Pull>) {
          pull(call, body);
        } else {
          // Every message kind must be handled above or listed here. A new FileMessage alternative
          // therefore fails to compile until it is handled.
          static_assert(std::is_same_v<M, FileMessage::Accept> ||
                        std::is_same_v<M, FileMessage::Done> ||
                        std::is_same_v<M, FileMessage::List>);
          // These kinds are only sent by the host. If one arrives, it is logged and gets no reply.
          const char* kind = std::is_same_v<M, FileMessage::Accept> ? "Accept"
                             : std::is_same_v<M, FileMessage::Done> ? "Done"
                                                                    : "List";
          files_log()->warn("会话 {} 收到不应由被控端处理的文档消息 {}", session_id, kind);
        }
      },
      message.value);
}

void DocTransfers::offer(const Call& call, const FileMessage::Offer& offer) {
  const std::uint32_t id = offer.transfer_id;
  // A session may have only one push at a time. A second Offer is refused whatever its transfer
  // id.
  for (const auto& [key, incoming] : incoming_) {
    if (key.first == call.session_id)
      return call.reply(FileMessage::Reject{id, "已有文档正在接收"});
  }
  if (offer.size > kMaxDocumentSize) return call.reply(FileMessage::Reject{id, size_text()});
  if (auto made = ensure_inbox(inbox_); !made)
    return call.reply(FileMessage::Reject{id, made.error()});
  if (auto full = no_room_for(offer.size)) return call.reply(FileMessage::Reject{id, *full});
  // The name is chosen at offer time, and finish picks another one if this name is taken by then.
  auto target = unique_inbox_name(inbox_, offer.name);
  if (!target) return call.reply(FileMessage::Reject{id, target.error()});
  auto& [final_path, final_name] = *target;
  // An empty document is created at once and answered with Done without an Accept, and nothing is
  // registered for it.
  if (offer.size == 0) {
    if (auto made = create_empty_document(final_path); !made) {
      return call.reply(FileMessage::Reject{id, "无法写入收件箱：" + made.error()});
    }
    files_log()->info("会话 {} 收到空文档：{}", call.session_id, printable_peer_text(final_name));
    return call.reply(FileMessage::Done{id, final_name});
  }
  auto file = PartialFile::create(inbox_, call.session_id, id);
  if (!file) return call.reply(FileMessage::Reject{id, "无法写入收件箱：" + file.error()});
  // No entry of this session exists (checked above).
  incoming_.emplace(Key{call.session_id, id},
                    Incoming{std::move(*file), final_path, final_name, offer.name, offer.size, 0});
  // Nothing else is written now: the chunks that follow go to chunk().
  call.reply(FileMessage::Accept{id, offer.size});
}

void DocTransfers::chunk(const Call& call, const FileMessage::Chunk& chunk) {
  const std::uint32_t id = chunk.transfer_id;
  auto node = incoming_.extract(Key{call.session_id, id});
  // An id that was never offered, or that already finished, failed or was cancelled, gets an
  // Error.
  if (node.empty()) return call.reply(FileMessage::Error{id, "没有进行中的文档传输"});
  // Any way out but the put-back below drops `node`, which deletes the partial file.
  Incoming& incoming = node.mapped();
  const std::uint64_t data_len = chunk.data.size();
  // The sum saturates at the maximum, so a huge offset cannot wrap around and slip past the size
  // check. For example, an offset of 2^64−10 with 20 bytes of data gives the maximum, which is
  // larger than any size.
  const std::uint64_t new_total =
      chunk.offset > std::numeric_limits<std::uint64_t>::max() - data_len
          ? std::numeric_limits<std::uint64_t>::max()
          : chunk.offset + data_len;
  if (chunk.data.size() > kDocumentChunk) return call.reply(FileMessage::Error{id, "文档块过大"});
  // Chunks must follow each other with no gap and no overlap.
  if (chunk.offset != incoming.received)
    return call.reply(FileMessage::Error{id, "文档块顺序错误"});
  if (new_total > incoming.size) return call.reply(FileMessage::Error{id, "文档超出声明大小"});
  // The last chunk must end exactly at the offered size. Its bytes are written by finish, not
  // here.
  if (chunk.last) {
    if (new_total != incoming.size) return call.reply(FileMessage::Error{id, "文档大小不符"});
    return finish(call, id, std::move(incoming), chunk.data);
  }
  // Reaching the full size without the last flag is refused, so the flag and the size always
  // agree.
  if (new_total == incoming.size) return call.reply(FileMessage::Error{id, "文档未以最后一块结束"});
  if (auto written = incoming.file.write(chunk.data); !written) {
    return fail_push(call, id, incoming, "写入失败：" + written.error());
  }
  incoming.received = new_total;
  incoming_.insert(std::move(node));
  // The Ack carries the running total. For an offer of 100000 bytes, the replies are Ack 49152,
  // then Ack 98304, and then the last chunk of 1696 bytes goes to finish.
  call.reply(FileMessage::Ack{id, new_total});
}

void DocTransfers::finish(const Call& call, std::uint32_t transfer_id, Incoming incoming,
                          ByteView data) {
  if (auto written = incoming.file.write(data); !written) {
    return fail_push(call, transfer_id, incoming, "写入失败：" + written.error());
  }
  // The chosen name may have been taken since the offer; nothing is ever replaced, another
  // free name is found instead.
  for (int attempt = 0;; ++attempt) {
    auto installed = incoming.file.install(incoming.final_path);
    if (installed) break;
    // A taken name leads to a fresh lookup for up to eight retries, so there are at most nine
    // install attempts. A ninth kNameTaken, or any other install error, fails the push.
    auto other = installed.error() == kNameTaken && attempt < 8
                     ? unique_inbox_name(inbox_, incoming.offered_name)
                     : std::expected<std::pair<std::filesystem::path, std::string>, std::string>(
                           std::unexpected(installed.error()));
    if (!other) return fail_push(call, transfer_id, incoming, "保存失败：" + other.error());
    incoming.final_path = other->first;
    incoming.final_name = other->second;
  }
  // The log and the reply both use the name that was actually installed, which may differ from the
  // name chosen at the offer.
  files_log()->info("会话 {} 文档已保存：{}（{} 字节）", call.session_id,
                    printable_peer_text(incoming.final_name), incoming.size);
  call.reply(FileMessage::Done{transfer_id, incoming.final_name});
}

std::optional<std::string> DocTransfers::no_room_for(std::uint64_t size) const {
  // An empty document takes no room: it is created at once, or refused by the file system.
  if (size == 0) return std::nullopt;
  // The probe may fail to give a size. In that case the offer is not refused here.
  auto free = free_space_(inbox_);
  if (!free) return std::nullopt;  // unknown: the writes will tell
  // What the pushes under way still bring: one per session, at most 512 MiB each.
  std::uint64_t promised = 0;
  // This sums the bytes still owed by the pushes under way. For example, a push of 300 MiB that
  // has received 100 MiB still promises 200 MiB.
  for (const auto& [key, incoming] : incoming_) promised += incoming.size - incoming.received;
  // disk_space_refusal compares the new size plus the promised bytes with the free space.
  return disk_space_refusal(size, promised, *free);
}

void DocTransfers::fail_push(const Call& call, std::uint32_t transfer_id, const Incoming& incoming,
                             std::string text) {
  files_log()->warn("会话 {} 接收文档 {} 失败：{}", call.session_id,
                    printable_peer_text(incoming.final_name), text);
  call.reply(FileMessage::Error{transfer_id, std::move(text)});
}

void DocTransfers::ack(const Call& call, const FileMessage::Ack& ack) {
  // An Ack for an unknown or already pruned pull is ignored, with no reply.
  const auto found = outgoing_.find(Key{call.session_id, ack.transfer_id});
  if (found == outgoing_.end()) return;
  // Never waits: a full channel or a finished thread drops the count.
  (void)found->second.acks.try_send(ack.received);
}

void DocTransfers::cancel(const Call& call, std::uint32_t transfer_id, const std::string& text) {
  // Reject and Error from the controller both end here, and neither gets a reply. An unknown id
  // erases nothing but is still logged.
  incoming_.erase(Key{call.session_id, transfer_id});  // deletes the partial file
  outgoing_.erase(Key{call.session_id, transfer_id});  // the thread ends at its next wait
  // The text comes from the peer, so it is passed through printable_peer_text before logging.
  files_log()->info("会话 {} 文档传输 {} 已中止：{}", call.session_id, transfer_id,
                    printable_peer_text(text));
}

void DocTransfers::list(const Call& call) {
  if (auto made = ensure_inbox(inbox_); !made)
    return call.reply(FileMessage::Error{0, made.error()});
  auto listing = list_inbox(inbox_);
  if (!listing) return call.reply(FileMessage::Error{0, listing.error()});
  call.reply(FileMessage::List{std::move(listing->first), std::move(listing->second)});
}

void DocTransfers::pull(const Call& call, const FileMessage::Pull& pull) {
  const std::uint32_t id = pull.transfer_id;
  // Finished sender threads are pruned first, so a session whose last pull has ended may start
  // another.
  std::erase_if(outgoing_, [](const auto& entry) { return !entry.second.running->load(); });
  for (const auto& [key, outgoing] : outgoing_) {
    if (key.first == call.session_id)
      return call.reply(FileMessage::Reject{id, "已有文档正在发送"});
  }
  if (auto made = ensure_inbox(inbox_); !made)
    return call.reply(FileMessage::Reject{id, made.error()});
  auto document = resolve_inbox_document(inbox_, pull.name);
  if (!document) {
    // The refusal itself decides whether the controller is sent an Error or a Reject.
    if (document.error().reply == DocumentRefusal::Reply::Error) {
      return call.reply(FileMessage::Error{id, std::move(document.error().text)});
    }
    return call.reply(FileMessage::Reject{id, std::move(document.error().text)});
  }
  if (document->size() > kMaxDocumentSize) return call.reply(FileMessage::Reject{id, size_text()});
  // An empty document is answered with Accept 0 and then Done, and no thread is started for it.
  if (document->size() == 0) {
    call.reply(FileMessage::Accept{id, 0});
    return call.reply(FileMessage::Done{id, document->name()});
  }
  // The channel holds kAckCapacity acknowledgements. ack() drops any count that does not fit.
  auto acks = rt::channel<std::uint64_t>(kAckCapacity);
  auto running = std::make_shared<std::atomic<bool>>(true);
  PullJob job{call.session_id,          id,     std::move(*document), call.key, call.outbound,
              std::move(acks.receiver), running};
  job.ack_wait = ack_wait_;
  try {
    // If the thread cannot be started, the reply is an Error and nothing is registered.
    std::thread(document_sender_thread, std::move(job)).detach();
  } catch (const std::system_error& error) {
    return call.reply(FileMessage::Error{id, fmt::format("无法启动发送线程：{}", error.what())});
  }
  // The lock is still held here, so an Ack for the thread's first chunk cannot be handled before
  // this entry exists.
  outgoing_.insert_or_assign(Key{call.session_id, id},
                             Outgoing{std::move(acks.sender), std::move(running)});
}

void DocTransfers::cancel_document_transfer(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  // Every transfer of the session is matched, whatever its transfer id.
  std::erase_if(incoming_, [&](const auto& entry) { return entry.first.first == session_id; });
  std::erase_if(outgoing_, [&](const auto& entry) { return entry.first.first == session_id; });
}

}  // namespace ov::host
