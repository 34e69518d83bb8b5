#pragma once
// Text that came from a peer (a device name, a reason, an echoed message, a fingerprint),
// made safe to print on a terminal or write into a log line: nothing in it can move the
// cursor, clear the screen, start a new line, reorder what follows it or grow without
// bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

/// How many bytes of peer text a log or console line shows by default.
inline constexpr std::size_t kPeerTextLimit = 256;

/// `text` with C0 controls, DEL, C1 controls and the bidirectional embedding, override and
/// isolate characters written as escapes ("\n", "\r", "\t", "\x1b", "\u202e"), and each
/// ill-formed UTF-8 byte as "\xNN"; a backslash stays as it is. At most `limit` bytes of
/// the result are kept, cut at a character boundary and followed by "…" when cut. Text
/// without such characters and within the limit comes back unchanged.
std::string printable_peer_text(std::string_view text, std::size_t limit = kPeerTextLimit);

}  // namespace ov
