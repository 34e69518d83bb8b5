#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/utf8.h"
#include "desktop/documents/file_progress.h"
#include "desktop/documents/local_inbox.h"
#include "desktop/documents/transfer_context.h"
#include "host/documents/doc_transfers.h"
#include "runtime/blocking.h"

namespace ov::desktop::docs {

namespace {

/// A local file opened for a push: its descriptor (closed with the object) and its size.
struct PushFile {
  PushFile(int fd, std::uint64_t size) : fd(fd), size(size) {}
  ~PushFile() { ::close(fd); }
  PushFile(const PushFile&) = delete;
  PushFile& operator=(const PushFile&) = delete;
  int fd;
  std::uint64_t size;
};

/// The name the host is offered: the path's last part, when it is UTF-8 and no path of its
/// own.
std::optional<std::string> push_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name) ||
      name.find_first_of("/\\") != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

/// Opens a regular file for reading. Nothing waits on a FIFO or a device the user picked.
Answer<std::shared_ptr<const PushFile>> open_for_push(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("无法读取文件：" + system_text(errno));
  auto file = std::make_shared<PushFile>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("无法读取文件：" + system_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected("无法读取文件：" + system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("无法读取文件：not a regular file"));
  file->size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

/// Up to `want` bytes at `offset`. Errors: "读取失败：{}", "文件读取中断" (end of file).
Answer<Bytes> read_chunk(const PushFile& file, std::size_t want, std::uint64_t offset) {
  Bytes data(want);
  ssize_t n = 0;
  do {
    n = ::pread(file.fd, data.data(), want, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected("读取失败：" + system_text(errno));
  if (n == 0) return std::unexpected(std::string("文件读取中断"));
  data.resize(static_cast<std::size_t>(n));
  return data;
}

/// The push's answer when the host ended it with `reply` (Done, Reject or Error), with its
/// event; none for any other reply.
std::optional<Answer<std::string>> push_ended(const Transfer& transfer, FileMessage& reply,
                                              const std::string& name, std::uint64_t sent,
                                              std::uint64_t size) {
  if (auto* done = std::get_if<FileMessage::Done>(&reply.value)) {
    emit_file_progress(*transfer.app, FilePhase::Done, FileDirection::Push, done->name, size, size,
                       "已保存到对方收件箱");
    return std::move(done->name);
  }
  if (auto reason = host_refusal(reply)) {
    emit_file_progress(*transfer.app, FilePhase::Error, FileDirection::Push, name, sent, size,
                       *reason);
    return std::unexpected(std::move(*reason));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Answer<std::string>> push_document(Transfer transfer, std::filesystem::path path) {
  const std::optional<std::string> name = push_name(path);
  if (!name) co_return std::unexpected(std::string(kBadDocName));
  // Lambdas and braced values are named before a co_await: g++ 12 destroys them twice
  // when written inside one.
  auto open_job = [path] { return open_for_push(path); };
  auto opened = co_await rt::spawn_blocking(std::move(open_job));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<const PushFile> file = std::move(*opened);
  const std::uint64_t size = file->size;
  if (size > host::kMaxDocumentSize) co_return std::unexpected(too_large_text());

  const std::uint32_t id = transfer.id;
  if (auto queued = send_file_message(*transfer.outgoing, FileMessage::Offer{id, size, *name});
      !queued) {
    co_return std::unexpected(std::move(queued.error()));
  }
  TransferGuard guard(transfer.outgoing, id);
  emit_file_progress(*transfer.app, FilePhase::Progress, FileDirection::Push, *name, 0, size, "");

  Accepts first_replies =
      replies_to<FileMessage::Accept, FileMessage::Reject, FileMessage::Done, FileMessage::Error>(
          id);
  auto first = co_await wait_reply(transfer.incoming, transfer.options.first_reply,
                                   std::move(first_replies));
  if (!first) co_return std::unexpected(std::move(first.error()));
  // Done is how the host answers an empty document.
  if (auto ended = push_ended(transfer, *first, *name, 0, size)) {
    guard.disarm();
    co_return std::move(*ended);
  }

  // Accepted, whatever size the Accept names. One chunk at a time is unacknowledged.
  std::uint64_t sent = 0;
  std::uint64_t reported = 0;
  for (;;) {
    if (sent >= size) co_return std::unexpected(std::string("对方未确认接收完成"));
    // Never more than the offered size, even when the file grew meanwhile.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(host::kDocumentChunk, size - sent));
    auto read_job = [file, want, sent] { return read_chunk(*file, want, sent); };
    auto data = co_await rt::spawn_blocking(std::move(read_job));
    if (!data) co_return std::unexpected(std::move(data.error()));
    const std::uint64_t expected = sent + data->size();
    FileMessage::Chunk chunk{id, sent, expected >= size, std::move(*data)};
    if (auto queued = send_file_message(*transfer.outgoing, std::move(chunk)); !queued) {
      co_return std::unexpected(std::move(queued.error()));
    }
    Accepts chunk_replies = [id, expected](const FileMessage& message) {
      if (const auto* ack = std::get_if<FileMessage::Ack>(&message.value)) {
        return ack->transfer_id == id && ack->received == expected;
      }
      return replies_to<FileMessage::Done, FileMessage::Error>(id)(message);
    };
    auto reply = co_await wait_reply(transfer.incoming, transfer.options.per_chunk,
                                     std::move(chunk_replies));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto ended = push_ended(transfer, *reply, *name, sent, size)) {
      guard.disarm();
      co_return std::move(*ended);
    }
    sent = expected;
    if (sent == size || sent - reported >= kProgressStep) {
      emit_file_progress(*transfer.app, FilePhase::Progress, FileDirection::Push, *name, sent, size,
                         "");
      reported = sent;
    }
  }
}

}  // namespace ov::desktop::docs
