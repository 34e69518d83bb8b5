#pragma once
// The statistics block that ends the stream subcommands of the controller.

#include <ostream>
#include <string_view>

#include "controller/stream/stream_receive.h"

namespace ov::controller {

/// Writes the block for `stats` under the path `label` to `out` (standard output in
/// production): an empty line, the heading, the packet, frame, frame-rate and bit-rate
/// lines, then the host's reports when there are any. Labels are padded to 22
/// characters (Unicode scalar values). Accepts every input; never fails.
void print_stream_stats(const StreamStats& stats, std::string_view label, std::ostream& out);

/// The last line of a stream command whose host ended the stream before any picture was
/// decoded: "被控端未送出画面就结束了流：" and the Bye's reason (printable_peer_text), to
/// `out`; nothing for any other stream. The command still succeeds, as after any Bye.
void print_stream_end_note(const StreamStats& stats, std::ostream& out);

}  // namespace ov::controller
