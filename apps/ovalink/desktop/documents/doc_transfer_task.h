#pragma once
// The viewer session's document task: it answers the document commands (list the host's
// inbox, push a local file, pull a host document into the local inbox) by exchanging File
// messages with the host, one transfer at a time, and reports progress to every window.

#include <asio/awaitable.hpp>

#include "controller/viewer/viewer_link.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/doc_command.h"
#include "runtime/receiver.h"
#include "runtime/unbounded_channel.h"
#include "session/file_message.h"

namespace ov::desktop {

/// Runs the commands one at a time, in arrival order, until `commands` is closed and
/// drained. `incoming` carries every File message from the host in arrival order; each
/// message to the host goes to `outgoing` as `SenderCommand::Document`. `app` outlives the
/// task. Stopping the task mid-transfer tells the host the transfer ended, deletes a pull's
/// unfinished file and drops the command's reply.
asio::awaitable<void> doc_transfer_task(AppHandle* app, rt::Receiver<DocCommand> commands,
                                        rt::Receiver<session::FileMessage> incoming,
                                        rt::UnboundedSender<controller::SenderCommand> outgoing);

}  // namespace ov::desktop
