#include <memory>

#include "desktop/documents/file_progress.h"
#include "desktop/documents/local_inbox.h"
#include "desktop/documents/transfer_context.h"
#include "host/documents/doc_transfers.h"
#include "host/documents/partial_file.h"
#include "runtime/blocking.h"

namespace ov::desktop::docs {

namespace fs = std::filesystem;

namespace {

/// How often a finished pull looks for another free name when its name was taken meanwhile.
constexpr int kInstallAttempts = 16;

/// Where a pull is written: a new partial file in the local inbox, and the free name it is
/// meant to get. The partial file is deleted unless installed, also when the task is stopped.
struct PullTarget {
  fs::path inbox;
  fs::path target;
  std::shared_ptr<host::PartialFile> file;
};

Answer<PullTarget> prepare_pull(const std::string& name, std::uint32_t id) {
  auto inbox = inbox_dir();
  if (!inbox) return std::unexpected(std::move(inbox.error()));
  auto target = unique_inbox_name(*inbox, name);
  if (!target) return std::unexpected(std::move(target.error()));
  auto file = host::PartialFile::create(*inbox, 0, id);
  if (!file) return std::unexpected("无法写入本机收件箱：" + file.error());
  return PullTarget{*inbox, *target, std::make_shared<host::PartialFile>(std::move(*file))};
}

/// Gives the complete file its name; another free one when the chosen name was taken since.
Answer<fs::path> install_pull(host::PartialFile& file, const fs::path& inbox, fs::path target,
                              const std::string& name) {
  for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
    auto installed = file.install(target);
    if (installed) return target;
    if (installed.error() != host::kNameTaken) {
      return std::unexpected("无法写入本机收件箱：" + installed.error());
    }
    auto next = unique_inbox_name(inbox, name);
    if (!next) return std::unexpected(std::move(next.error()));
    target = std::move(*next);
  }
  return std::unexpected(std::string("本机收件箱中同名文件过多"));
}

asio::awaitable<Answer<fs::path>> finish_pull(Transfer transfer, PullTarget pull, std::string name,
                                              std::uint64_t transferred, std::uint64_t total) {
  // Lambdas and braced values are named before a co_await: g++ 12 destroys them twice
  // when written inside one.
  auto install_job = [pull, name] {
    return install_pull(*pull.file, pull.inbox, pull.target, name);
  };
  auto installed = co_await rt::spawn_blocking(std::move(install_job));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  emit_file_progress(*transfer.app, FilePhase::Done, FileDirection::Pull,
                     to_display_text(installed->filename()), transferred, total,
                     "已保存到本机收件箱");
  co_return std::move(*installed);
}

Answer<fs::path> pull_failed(const Transfer& transfer, const std::string& name, std::string text,
                             std::uint64_t received, std::uint64_t size) {
  emit_file_progress(*transfer.app, FilePhase::Error, FileDirection::Pull, name, received, size,
                     text);
  return std::unexpected(std::move(text));
}

}  // namespace

asio::awaitable<Answer<fs::path>> pull_document(Transfer transfer, std::string requested) {
  // The cleaned name is what the host is asked for, what is shown and what the file is
  // called here; the host's own texts never name a local file.
  auto name = validate_doc_name(requested);
  if (!name) co_return std::unexpected(std::move(name.error()));
  const std::uint32_t id = transfer.id;
  if (auto queued = send_file_message(*transfer.outgoing, FileMessage::Pull{id, *name}); !queued) {
    co_return std::unexpected(std::move(queued.error()));
  }
  TransferGuard guard(transfer.outgoing, id);
  emit_file_progress(*transfer.app, FilePhase::Progress, FileDirection::Pull, *name, 0, 0, "");

  Accepts first_replies =
      replies_to<FileMessage::Accept, FileMessage::Reject, FileMessage::Error>(id);
  auto first = co_await wait_reply(transfer.incoming, transfer.options.first_reply,
                                   std::move(first_replies));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto reason = host_refusal(*first)) {
    guard.disarm();
    co_return pull_failed(transfer, *name, std::move(*reason), 0, 0);
  }
  const std::uint64_t size = std::get<FileMessage::Accept>(first->value).size;
  // The limit of a push holds for what a host sends too.
  if (size > host::kMaxDocumentSize) co_return std::unexpected(too_large_text());

  auto prepare_job = [name = *name, id] { return prepare_pull(name, id); };
  auto prepared = co_await rt::spawn_blocking(std::move(prepare_job));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  PullTarget pull = std::move(*prepared);

  if (size == 0) {
    // Saved whether or not the host's Done comes.
    Accepts done = replies_to<FileMessage::Done>(id);
    (void)co_await wait_reply(transfer.incoming, transfer.options.first_reply, std::move(done));
    guard.disarm();
    co_return co_await finish_pull(transfer, std::move(pull), *name, 0, 0);
  }

  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  for (;;) {
    Accepts data_replies =
        replies_to<FileMessage::Chunk, FileMessage::Done, FileMessage::Error>(id);
    auto reply =
        co_await wait_reply(transfer.incoming, transfer.options.per_chunk, std::move(data_replies));
    if (!reply) co_return pull_failed(transfer, *name, std::move(reply.error()), received, size);
    if (auto reason = host_refusal(*reply)) {
      guard.disarm();
      co_return pull_failed(transfer, *name, std::move(*reason), received, size);
    }
    if (std::holds_alternative<FileMessage::Done>(reply->value)) {
      guard.disarm();
      if (received != size) co_return std::unexpected(std::string("文档大小不符"));
      co_return co_await finish_pull(transfer, std::move(pull), *name, received, received);
    }
    auto& chunk = std::get<FileMessage::Chunk>(reply->value);
    if (chunk.offset != received || chunk.data.size() > size - received) {
      co_return std::unexpected(std::string("文档块顺序错误"));
    }
    const std::uint64_t length = chunk.data.size();
    auto write_job = [file = pull.file, data = std::move(chunk.data)] { return file->write(data); };
    auto written = co_await rt::spawn_blocking(std::move(write_job));
    if (!written) co_return std::unexpected(std::string("写入本机收件箱失败"));
    received += length;
    (void)send_file_message(*transfer.outgoing, FileMessage::Ack{id, received});
    if (chunk.last || received == size || received - reported >= kProgressStep) {
      emit_file_progress(*transfer.app, FilePhase::Progress, FileDirection::Pull, *name, received,
                         size, "");
      reported = received;
    }
    if (chunk.last) {
      if (received != size) co_return std::unexpected(std::string("文档大小不符"));
      guard.disarm();
      co_return co_await finish_pull(transfer, std::move(pull), *name, size, size);
    }
  }
}

}  // namespace ov::desktop::docs
