#pragma once
// Where the tests that run the real `ovalink` binary find it: the build's own, named by the
// target (OV_OVALINK_PATH), else beside the test program's build folder.

#include <filesystem>
#include <string>

namespace ov::e2e {

inline std::string ovalink_binary() {
#ifdef OV_OVALINK_PATH
  return OV_OVALINK_PATH;
#else
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" /
          "ovalink" / "ovalink")
      .string();
#endif
}

}  // namespace ov::e2e
