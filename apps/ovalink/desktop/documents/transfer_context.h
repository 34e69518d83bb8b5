#pragma once
// What each step of the document task works with: the command's transfer id, the channels
// to and from the host, the waits, and the guard that tells the host when a transfer ends
// on our side. Internal to the document task's sources.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "controller/viewer/viewer_link.h"
#include "desktop/app/app_handle.h"
#include "desktop/documents/doc_task_options.h"
#include "runtime/receiver.h"
#include "runtime/unbounded_channel.h"
#include "session/file_message.h"

namespace ov::desktop::docs {

using session::FileMessage;
using Outgoing = rt::UnboundedSender<controller::SenderCommand>;
using Incoming = rt::Receiver<FileMessage>;
template <class T>
using Answer = std::expected<T, std::string>;

inline constexpr std::string_view kLinkGone = "连接已断开";
inline constexpr std::string_view kNoReply = "对方响应超时";
inline constexpr std::string_view kInterrupted = "传输中断";
/// Progress events come at most once per this many bytes (plus one at the end).
inline constexpr std::uint64_t kProgressStep = 262144;

/// One command's view of the task. The pointers are the task's own channels and handle,
/// which outlive every command.
struct Transfer {
  AppHandle* app = nullptr;
  Incoming* incoming = nullptr;
  Outgoing* outgoing = nullptr;
  DocTaskOptions options;
  std::uint32_t id = 0;
};

/// Queues one document message for the host. Errors: "连接已断开" (the queue is closed).
[[nodiscard]] Answer<void> send_file_message(Outgoing& outgoing, FileMessage message);

/// Which host messages a wait takes; the others are discarded.
using Accepts = std::function<bool(const FileMessage&)>;

/// The next message that `accepts` takes, within `limit` from now (discarded messages do not
/// extend it). Errors: "对方响应超时", "连接已断开" (the incoming channel closed).
asio::awaitable<Answer<FileMessage>> wait_reply(Incoming* incoming,
                                                std::chrono::steady_clock::duration limit,
                                                Accepts accepts);

/// The transfer id a message carries (ListReq and List carry none: 0).
std::uint32_t transfer_id_of(const FileMessage& message);

/// Accepts messages of the kinds `Kinds` that carry transfer id `id`.
template <class... Kinds>
Accepts replies_to(std::uint32_t id) {
  return [id](const FileMessage& message) {
    return (std::holds_alternative<Kinds>(message.value) || ...) && transfer_id_of(message) == id;
  };
}

/// The host's text when `message` is a Reject or an Error (the host ended the transfer).
std::optional<std::string> host_refusal(const FileMessage& message);

/// Armed once a push's Offer or a pull's Pull is queued; unless disarmed (the host ended the
/// transfer, or the pull finished) it queues Error {id, "传输中断"} when dropped, which is
/// also what happens when the task is stopped mid-transfer.
class TransferGuard {
 public:
  TransferGuard(Outgoing* outgoing, std::uint32_t id) : outgoing_(outgoing), id_(id) {}
  ~TransferGuard();
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  Outgoing* outgoing_;
  std::uint32_t id_;
  bool armed_ = true;
};

/// "文件超过 512MB 上限": a document above the size limit, pushed or pulled.
std::string too_large_text();
/// The system's description of `error` (an errno value).
std::string system_text(int error);

/// Pushes the file at `path`; the host's saved name, or the failure's text.
asio::awaitable<Answer<std::string>> push_document(Transfer transfer, std::filesystem::path path);
/// Pulls `name` into the local inbox; the saved file's path, or the failure's text.
asio::awaitable<Answer<std::filesystem::path>> pull_document(Transfer transfer, std::string name);

}  // namespace ov::desktop::docs
