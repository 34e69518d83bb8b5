#pragma once
// A request to a viewer session's document task, answered on its own one-shot reply.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "runtime/oneshot.h"

namespace ov::desktop {

/// The host's inbox as it listed it.
struct RemoteDocList {
  struct Entry {
    std::string name;
    std::uint64_t size = 0;
  };
  std::string dir;
  std::vector<Entry> entries;
};

struct DocCommand {
  /// Lists the host's inbox.
  struct ListDocs {
    rt::OneShotSender<std::expected<RemoteDocList, std::string>> reply;
  };
  /// Pushes a local file; answers the name the host saved it under.
  struct PushDoc {
    std::filesystem::path path;
    rt::OneShotSender<std::expected<std::string, std::string>> reply;
  };
  /// Pulls a host document; answers the saved local file's path as display text.
  struct PullDoc {
    std::string name;
    rt::OneShotSender<std::expected<std::string, std::string>> reply;
  };
  std::variant<ListDocs, PushDoc, PullDoc> value;
};

}  // namespace ov::desktop
