#pragma once
// The machine-wide settings an installer leaves behind (the folder the application was
// installed to). A small key-value file, `<root>/ovalink.conf` with `Key=Value` lines; the
// root is `OV_REGISTRY_ROOT`, else /etc/ovalink. Only read here, never written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ov::platform {

/// The registry's file.
std::filesystem::path install_registry_file();

/// The value of `key` as stored (after the first '='), or none when the file, the key or a
/// readable value is missing. A file over 64 KiB is not read.
std::optional<std::string> read_install_registry(std::string_view key);

}  // namespace ov::platform
