#pragma once
// Whether a file that holds credentials can be trusted: a file that another local user owns
// or may write, or that sits where another user may replace it, could carry that user's
// credentials instead of ours.

#include <filesystem>

#include "base/error.h"

namespace ov::platform {

/// Checks the open file `fd` (at `path`, which names it in the messages) and its folder:
/// the file is owned by this process's effective user or by root and is not writable by
/// group or others; its folder is owned by this user or by root and, when group or others
/// may write it, carries the sticky bit. Errors (Fault::Peer), each naming the path and
/// ending "拒绝加载": the file's owner, its mode, the folder's owner, the folder's mode;
/// (Fault::System) when either cannot be looked at.
[[nodiscard]] Result<void> check_private_file(int fd, const std::filesystem::path& path);

}  // namespace ov::platform
