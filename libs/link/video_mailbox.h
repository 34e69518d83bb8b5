#pragma once
// The one-slot video mailbox of a link: the encoder thread puts the newest sealed Video
// frame, the link's frame writer takes it. A newer frame replaces one not yet sent, so a
// slow link costs frame rate, not latency, and control frames never wait behind video.

#include <optional>

#include "protocol/frame.h"
#include "runtime/mailbox.h"

namespace ov::link {

/// Copies share the slot. Usable from plain OS threads (the encoder) and runtime tasks; the
/// slot's lock is held only to exchange its content.
using VideoMailbox = rt::Mailbox<protocol::Frame>;

/// Whether a frame waits in the slot (the encoder skips a picture while one does).
inline bool mailbox_has_frame(const VideoMailbox& mailbox) { return mailbox.has_value(); }

/// Stores `frame`, discarding a frame still waiting, and wakes the writer. Returns whether a
/// frame was replaced. Never fails; a mailbox whose writer has ended keeps the frame unsent.
inline bool put_mailbox_frame(VideoMailbox& mailbox, protocol::Frame frame) {
  return mailbox.put(std::move(frame));
}

/// Takes the waiting frame, leaving the slot empty; nullopt when it was empty. Writer only.
inline std::optional<protocol::Frame> take_mailbox_frame(VideoMailbox& mailbox) {
  return mailbox.try_take();
}

}  // namespace ov::link
