#pragma once
// The document task driven by a test that plays the host on the task's own channels: what
// the task queues for the host is read here, the host's answers are pushed in. Deterministic
// and fast; the real host over a real link is in doc_host_e2e_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "base/bytes.h"
#include "controller/viewer/viewer_link.h"
#include "desktop/app/command.h"
#include "desktop/app/doc_command.h"
#include "desktop/documents/doc_task_options.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/unbounded_channel.h"
#include "session/file_message.h"
#include "tests/support/scoped_state.h"

namespace ov::desktop::testing {

using session::FileMessage;
template <class T>
using DocAnswer = std::expected<T, std::string>;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

/// Waits short enough for the time-out cases, long enough for the sanitizer build.
inline DocTaskOptions short_waits() {
  return {.first_reply = std::chrono::milliseconds(400),
          .per_chunk = std::chrono::milliseconds(400)};
}

/// A command's answer to come: none when the task dropped the reply.
template <class T>
struct PendingAnswer {
  rt::OneShotReceiver<DocAnswer<T>> receiver;
  std::optional<DocAnswer<T>> wait(rt::Runtime& runtime) {
    return runtime.block_on(receiver.recv());
  }
};

/// A gui://file payload as the task emits it.
Json file_event(std::string_view phase, std::string_view direction, std::string_view name,
                std::uint64_t transferred, std::uint64_t total, std::string_view message = "");

/// `size` bytes of a pattern that repeats only every 251 bytes (chunk mix-ups show).
Bytes pattern_bytes(std::size_t size);
void write_bytes(const std::filesystem::path& path, ByteView bytes);
Bytes read_bytes(const std::filesystem::path& path);
/// The names in `dir`, hidden ones included, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

class DocTaskFixture : public ::testing::Test {
 protected:
  DocTaskFixture();
  ~DocTaskFixture() override;

  void start(DocTaskOptions options = {});
  /// Stops the task as the session's end does (no-op when it is not running).
  void stop();

  PendingAnswer<std::string> push(std::filesystem::path path);
  PendingAnswer<std::string> pull(std::string name);
  PendingAnswer<RemoteDocList> list();

  /// The next message the task queued for the host (a test failure when none comes).
  std::optional<FileMessage> to_host(std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// Whether the task queues nothing for `limit`.
  bool host_hears_nothing(std::chrono::milliseconds limit = std::chrono::milliseconds(100));
  /// Everything the task queues for the host until it is quiet for 100 ms.
  std::vector<FileMessage> drain_to_host();
  void from_host(FileMessage message);
  /// The host ends the session: the task's incoming channel closes.
  void close_incoming() { incoming_ = {}; }

  /// Answers a pull of `data` as the real host does: Accept, then each chunk after the Ack
  /// of the one before, the last flagged, then Done.
  void serve_pull(std::uint32_t id, ByteView data, const std::string& done_name);

  std::vector<Json> file_events() const { return app_.payloads("gui://file"); }
  const std::filesystem::path& inbox() const { return inbox_; }

  rt::Runtime rt_{{.worker_threads = 2}};
  RecordingAppHandle app_;
  testsupport::ScratchDir home_;
  std::optional<testsupport::ScopedEnv> userprofile_;
  std::filesystem::path inbox_;
  rt::UnboundedSender<DocCommand> commands_;
  rt::UnboundedSender<FileMessage> incoming_;
  rt::Receiver<controller::SenderCommand> outgoing_;
  rt::Task<void> task_;
  bool started_ = false;
};

}  // namespace ov::desktop::testing
