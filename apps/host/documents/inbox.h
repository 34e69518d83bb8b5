#pragma once
// The host's document inbox: one folder that controllers push documents into and pull them
// from. Names are checked and cleaned here, a free name is found for a taken one, the
// listing is made and a requested name is opened for sending, all without following links:
// the folder may be shared with other users of the machine, so a folder that is a link or
// that another user owns or may write is refused. Log target `ov_host::files`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/file_message.h"

namespace ov::host {

/// Names of documents being received start with this; a finished transfer renames its file,
/// and leftovers of an earlier run are swept by it.
inline constexpr std::string_view kPartialPrefix = ".ov-partial-";
/// Longest document name in bytes.
inline constexpr std::size_t kMaxDocumentName = 180;

/// Documents/ovalink in the PUBLIC known folder (platform::known_folder: PUBLIC when set and
/// not empty, else the user's home).
std::filesystem::path host_inbox_dir();

/// Creates the inbox and its missing parents (new folders 0700), then checks that it may be
/// used (platform::check_private_folder: no symbolic link, owned by this user or root, not
/// writable by others, not replaceable through its parent). Errors: "无法创建收件箱：{}",
/// "收件箱不可用：{}" (the check's text).
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_inbox(
    const std::filesystem::path& inbox);

/// ensure_inbox, then deletes leftover partial files (regular files only). False (with the
/// warning "创建文档收件箱失败（{}）：{}") when the folder cannot be made or used.
bool prepare_inbox(const std::filesystem::path& inbox);

/// `name` trimmed of white space at both ends and of trailing dots and blanks. Errors:
/// "文件名无效" (empty, over 180 bytes, "." or "..", a reserved device name such as "con" or
/// "COM1.txt"), "文件名含有非法字符" (/ \ * : ? " < > | or a control character).
[[nodiscard]] std::expected<std::string, std::string> validate_file_name(std::string_view name);

/// A free name for `name` in the inbox: the cleaned name, else "stem (n).ext" for n = 2…9999.
/// A name counts as taken when anything of that name exists (a dangling link too). Errors:
/// those of validate_file_name, "收件箱中同名文件过多".
[[nodiscard]] std::expected<std::pair<std::filesystem::path, std::string>, std::string>
unique_inbox_name(const std::filesystem::path& inbox, std::string_view name);

/// The inbox as text and its regular files (not hidden, not links, UTF-8 names) sorted by
/// their bytes, at most 200. Errors: "无法读取收件箱：{}".
[[nodiscard]] std::expected<std::pair<std::string, std::vector<session::FileMessage::ListEntry>>,
                            std::string>
list_inbox(const std::filesystem::path& inbox);

/// A document opened for sending: its descriptor (owned, closed by the destructor), its
/// display name and its size at the moment it was opened.
class OpenDocument {
 public:
  OpenDocument(int fd, std::string name, std::uint64_t size);
  OpenDocument(OpenDocument&& other) noexcept;
  OpenDocument& operator=(OpenDocument&&) = delete;
  OpenDocument(const OpenDocument&) = delete;
  ~OpenDocument();
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::string name_;
  std::uint64_t size_;
};

/// Why a requested name is not sent, and how the controller is told: a Reject when the name
/// is no document that may be sent, an Error when it is one that cannot be opened.
struct DocumentRefusal {
  enum class Reply : std::uint8_t { Reject, Error };
  Reply reply = Reply::Reject;
  std::string text;
  friend bool operator==(const DocumentRefusal&, const DocumentRefusal&) = default;
};

/// Opens the inbox document `name` for reading without following a link and without
/// waiting (a FIFO cannot block): only a regular file inside the inbox is given. Refusals
/// (Reject): those of validate_file_name; "找不到文件：{name}" (missing, folder, link, not a
/// regular file); "收件箱不可用：{}"; "找不到文件：{}" (no canonical path); "文件名无效"
/// (outside the inbox); "无法读取文件：{}" (no metadata). (Error): "无法读取文件：{}" when the
/// document cannot be opened.
[[nodiscard]] std::expected<OpenDocument, DocumentRefusal> resolve_inbox_document(
    const std::filesystem::path& inbox, std::string_view name);

}  // namespace ov::host
