/*
 * Runs the document task: it takes one command at a time, gives it a fresh transfer id, and sends
 * it to listing, pushing or pulling. Each of these queues File messages through send_file_message
 * and waits for the host with wait_reply. wait_reply reads the one shared incoming channel through
 * an Accepts predicate, so messages meant for another transfer are consumed and dropped rather
 * than taken as this one's answer. The helpers here (refusal text, transfer ids, size and errno
 * texts, the guard's destructor) are shared with the push and pull code.
 */
#include "desktop/documents/doc_transfer_task.h"

#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop/documents/doc_task_options.h"
#include "desktop/documents/local_inbox.h"
#include "desktop/documents/transfer_context.h"
#include "host/documents/doc_transfers.h"
#include "runtime/timeout.h"

namespace ov::desktop {

namespace docs {

Answer<void> send_file_message(Outgoing& outgoing, FileMessage message) {
  if (!outgoing.send({controller::SenderCommand::Document{std::move(message)}})) {
    return std::unexpected(std::string(kLinkGone));
  }
  return {};
}

namespace {

/// Takes messages until `accepts` takes one; none once the channel is closed and drained.
asio::awaitable<std::optional<FileMessage>> next_accepted(Incoming* incoming, Accepts accepts) {
  // A message that `accepts` rejects is consumed, so no later wait can see it.
  while (auto message = co_await incoming->recv()) {
    if (accepts(*message)) co_return std::move(message);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Answer<FileMessage>> wait_reply(Incoming* incoming,
                                                std::chrono::steady_clock::duration limit,
                                                Accepts accepts) {
  // Two layers of optional: the outer one is empty when `limit` passes first, the inner one when
  // the channel closed before an accepted message came.
  auto taken = co_await rt::with_timeout(limit, next_accepted(incoming, std::move(accepts)));
  if (!taken) co_return std::unexpected(std::string(kNoReply));
  if (!*taken) co_return std::unexpected(std::string(kLinkGone));
  co_return std::move(**taken);
}

std::uint32_t transfer_id_of(const FileMessage& message) {
  return std::visit(
      [](const auto& m) -> std::uint32_t {
        // Kinds without a transfer_id member, such as ListReq and List, yield 0. The task never
        // hands out id 0, so replies_to never matches them.
        if constexpr (requires { m.transfer_id; }) {
          return m.transfer_id;
        } else {
          return 0;
        }
      },
      message.value);
}

std::optional<std::string> host_refusal(const FileMessage& message) {
  // Reject gives its reason and Error its message; any other kind, Done included, is no refusal.
  if (const auto* reject = std::get_if<FileMessage::Reject>(&message.value)) return reject->reason;
  if (const auto* error = std::get_if<FileMessage::Error>(&message.value)) return error->message;
  return std::nullopt;
}

// It runs on every exit after the guard is armed, error returns and coroutine destruction
// included. A failed send is ignored because a destructor cannot report it.
TransferGuard::~TransferGuard() {
  // The host learns of it only while the session's sender task still runs.
  if (armed_)
    (void)send_file_message(*outgoing_, FileMessage::Error{id_, std::string(kInterrupted)});
}

std::string too_large_text() {
  // Whole megabytes, rounded down by integer division: a limit of 512 × 1024 × 1024 bytes prints
  // as 512.
  return fmt::format("文件超过 {}MB 上限", host::kMaxDocumentSize / (1024 * 1024));
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

namespace {

/// The host's inbox as it lists it; no progress events.
asio::awaitable<Answer<RemoteDocList>> list_documents(Transfer transfer) {
  // A listing has no transfer id and no TransferGuard, so a failed wait sends nothing more to the
  // host.
  if (auto sent = send_file_message(*transfer.outgoing, FileMessage::ListReq{}); !sent) {
    co_return std::unexpected(sent.error());
  }
  // A listing carries no transfer id: any List answers it, and so does any Error.
  Accepts list_or_error = [](const FileMessage& message) {
    return std::holds_alternative<FileMessage::List>(message.value) ||
           std::holds_alternative<FileMessage::Error>(message.value);
  };
  auto reply = co_await wait_reply(transfer.incoming, transfer.options.first_reply,
                                   std::move(list_or_error));
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* error = std::get_if<FileMessage::Error>(&reply->value)) {
    co_return std::unexpected(std::move(error->message));
  }
  // std::get cannot fail here: the predicate lets only List or Error through, and an Error has
  // already returned above.
  auto& list = std::get<FileMessage::List>(reply->value);
  RemoteDocList out;
  out.dir = std::move(list.dir);
  out.entries.reserve(list.entries.size());
  for (auto& entry : list.entries) out.entries.push_back({std::move(entry.name), entry.size});
  co_return out;
}

/// Runs one command and answers it (an answer nobody waits for any more is dropped).
asio::awaitable<void> run_command(Transfer transfer, DocCommand command) {
  if (auto* list = std::get_if<DocCommand::ListDocs>(&command.value)) {
    auto answer = co_await list_documents(transfer);
    list->reply.send(std::move(answer));
  } else if (auto* push = std::get_if<DocCommand::PushDoc>(&command.value)) {
    auto answer = co_await push_document(transfer, push->path);
    push->reply.send(std::move(answer));
  } else if (auto* pull = std::get_if<DocCommand::PullDoc>(&command.value)) {
    auto answer = co_await pull_document(transfer, pull->name);
    if (answer) {
      // The saved path goes back as display text, with bytes that are not UTF-8 replaced.
      pull->reply.send(to_display_text(*answer));
    } else {
      pull->reply.send(std::unexpected(std::move(answer.error())));
    }
  }
}

}  // namespace

}  // namespace docs

asio::awaitable<void> doc_transfer_task_with(
    AppHandle* app, rt::Receiver<DocCommand> commands, rt::Receiver<session::FileMessage> incoming,
    rt::UnboundedSender<controller::SenderCommand> outgoing, DocTaskOptions options) {
  // A first id of 0 becomes 1, because 0 is what transfer_id_of gives messages that carry no id.
  std::uint32_t next_id = options.first_transfer_id == 0 ? 1 : options.first_transfer_id;
  // One command at a time: one arriving meanwhile waits in the channel.
  while (auto command = co_await commands.recv()) {
    docs::Transfer transfer{app, &incoming, &outgoing, options, next_id};
    // Ids wrap from the largest uint32 value back to 1 and skip 0: 4294967295 is followed by 1.
    next_id = next_id == std::numeric_limits<std::uint32_t>::max() ? 1 : next_id + 1;
    // Each Transfer points at this frame's `incoming` and `outgoing`. They stay valid because
    // every command is awaited to its end before the next recv.
    co_await docs::run_command(transfer, std::move(*command));
  }
}

asio::awaitable<void> doc_transfer_task(AppHandle* app, rt::Receiver<DocCommand> commands,
                                        rt::Receiver<session::FileMessage> incoming,
                                        rt::UnboundedSender<controller::SenderCommand> outgoing) {
  // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
  const DocTaskOptions defaults;
  co_await doc_transfer_task_with(app, std::move(commands), std::move(incoming),
                                  std::move(outgoing), defaults);
}

}  // namespace ov::desktop
