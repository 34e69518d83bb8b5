#pragma once
// The pages' extension: a small shared object that WebKit loads into the web process, through
// which the shell hands channel messages to a page as bytes (one user message each) instead
// of Base64 text in a script. It lives in a folder of its own beside the executable (WebKit
// loads every shared object of the folder it is given); this header is the one place that
// says where, and the names both sides use.

#include <filesystem>
#include <string_view>

namespace ov::desktop {

/// The folder beside the executable that holds the extension (and nothing else).
inline constexpr std::string_view kPageExtensionFolder = "ovalink-web-extension";

/// The user message of one channel message: parameters (tay), the channel id and the bytes;
/// the reply carries the page handler's answer as JSON text (s).
inline constexpr const char* kChannelUserMessage = "ov-channel";

/// The extension's folder for the program at `executable`.
inline std::filesystem::path page_extension_dir(const std::filesystem::path& executable) {
  return executable.parent_path() / kPageExtensionFolder;
}

}  // namespace ov::desktop
