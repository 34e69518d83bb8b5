#pragma once
// Whether a file that holds credentials, or a folder that other people's documents pass
// through, can be trusted: one that another local user owns or may write, or that sits where
// another user may replace it, could carry that user's content instead of ours.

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

/// The same checks for the folder `path` itself, which must be a folder and no symbolic
/// link (it is never followed). Errors (Fault::Peer), each naming the path and ending
/// "拒绝使用": "是符号链接", "不是文件夹", the owner and mode rules above; (Fault::System)
/// when it cannot be looked at (a missing folder included).
[[nodiscard]] Result<void> check_private_folder(const std::filesystem::path& path);

}  // namespace ov::platform
