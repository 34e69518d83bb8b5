#pragma once
// A fresh folder under the system temp folder, removed with its content when dropped.

#include <filesystem>

namespace ov::testsupport {

class TempDir {
 public:
  /// Throws std::system_error when the folder cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ov::testsupport
