#pragma once
// The document task's waits and first transfer id, and the task with them chosen: tests
// shorten the waits and start the ids near their wrap.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "controller/viewer/viewer_link.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/doc_command.h"
#include "runtime/receiver.h"
#include "runtime/unbounded_channel.h"
#include "session/file_message.h"

namespace ov::desktop {

struct DocTaskOptions {
  /// For the host's first answer to an offer, a pull or a listing request, and for the
  /// Done that follows an empty pulled document.
  std::chrono::steady_clock::duration first_reply = std::chrono::seconds(20);
  /// For the answer to each pushed chunk and for each pulled chunk.
  std::chrono::steady_clock::duration per_chunk = std::chrono::seconds(60);
  /// The first command's transfer id (never 0).
  std::uint32_t first_transfer_id = 1;
};

/// doc_transfer_task with `options` in place of the defaults above.
asio::awaitable<void> doc_transfer_task_with(
    AppHandle* app, rt::Receiver<DocCommand> commands, rt::Receiver<session::FileMessage> incoming,
    rt::UnboundedSender<controller::SenderCommand> outgoing, DocTaskOptions options);

}  // namespace ov::desktop
