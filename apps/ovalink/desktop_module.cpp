#include "ovalink/desktop_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "ovalink/desktop_entry.h"
#include "platform/firewall.h"
#include "platform/process/broken_pipes.h"

namespace ov::gui {
namespace {

constexpr int kGuiFailed = 101;

int fail(std::string_view reason) {
  const std::string line = "ovalink GUI 运行失败：" + std::string(reason) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kGuiFailed;
}

}  // namespace

int run_desktop_module() {
  // Before GTK, WebKit and the application's own host exist: a reader gone (a closed standard
  // error, a lost X server, a peer) fails that write instead of ending the application.
  platform::ignore_broken_pipes();
  const auto program = platform::current_executable_path();
  if (!program) return fail("无法确定本程序的路径（/proc/self/exe）");
  const std::filesystem::path module = program->parent_path() / OV_DESKTOP_MODULE;
  std::error_code ec;
  if (!std::filesystem::exists(module, ec)) {
    return fail("找不到图形界面模块 " + module.string() + "（应与 ovalink 在同一目录）");
  }
  // Lazy for the libraries it brings (GTK, WebKit); the module itself is linked to bind
  // everything at load, so a module that does not match this executable fails here, whole,
  // instead of at its first call of a missing function. It stays loaded until the process
  // ends: its threads and exit handlers live in it.
  void* handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("无法加载图形界面模块：" + std::string(why != nullptr ? why : module.string()));
  }
  auto* entry =
      reinterpret_cast<decltype(&ovalink_desktop_run)>(::dlsym(handle, kDesktopEntrySymbol));
  if (entry == nullptr) {
    return fail("图形界面模块 " + module.string() + " 缺少入口 " + kDesktopEntrySymbol);
  }
  return entry();
}

}  // namespace ov::gui
