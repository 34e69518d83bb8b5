/*
 * Shared helpers for the document tests: JSON for the app's file events, deterministic byte
 * patterns, whole-file reads and writes, and DocTaskFixture, which runs the document task with all
 * three of its channels held by the test. The test sends commands through commands_, plays the
 * host by pushing FileMessages into incoming_, and reads what the task queued for the host from
 * outgoing_. start() must come before any of these; stop() aborts and joins the task only once.
 */
#include "apps/ovalink/desktop/tests/documents/doc_test_host.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "desktop/documents/doc_transfer_task.h"
#include "host/documents/doc_transfers.h"

namespace ov::desktop::testing {

namespace fs = std::filesystem;

Json file_event(std::string_view phase, std::string_view direction, std::string_view name,
                std::uint64_t transferred, std::uint64_t total, std::string_view message) {
  return {{"phase", phase}, {"direction", direction}, {"name", name}, {"transferred", transferred},
          {"total", total}, {"message", message}};
}

Bytes pattern_bytes(std::size_t size) {
  Bytes out(size);
  // Values run from 0 to 250; the i / 251 term shifts each block of 251 bytes, so data at a wrong
  // offset still differs: byte 0 is 0, byte 251 is (1757 + 1) % 251 = 1.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 251);
  return out;
}

void write_bytes(const fs::path& path, ByteView bytes) {
  // Truncating means rewriting a longer file leaves no old tail.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as no bytes.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // The error code keeps a missing folder from throwing; it lists as empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename());
  // Sorted, since directory iteration order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

DocTaskFixture::DocTaskFixture() {
  // The task finds its local inbox through USERPROFILE, so that variable points at the fixture's
  // home.
  userprofile_.emplace("USERPROFILE", home_.path().c_str());
  inbox_ = home_.path() / "Documents" / "ovalink";
}

DocTaskFixture::~DocTaskFixture() { stop(); }

void DocTaskFixture::stop() {
  // A second call, or the destructor after an explicit stop, does nothing.
  if (!started_) return;
  started_ = false;
  task_.abort();
  (void)rt_.block_on(task_.join());
}

void DocTaskFixture::start(DocTaskOptions options) {
  // Each start makes fresh channels and replaces the held ends, so a session still holding an
  // older command sender reaches nothing.
  auto commands = rt::unbounded_channel<DocCommand>();
  auto incoming = rt::unbounded_channel<FileMessage>();
  auto outgoing = rt::unbounded_channel<controller::SenderCommand>();
  commands_ = std::move(commands.sender);
  incoming_ = std::move(incoming.sender);
  outgoing_ = std::move(outgoing.receiver);
  task_ = rt_.spawn(doc_transfer_task_with(&app_, std::move(commands.receiver),
                                           std::move(incoming.receiver), std::move(outgoing.sender),
                                           options));
  started_ = true;
}

PendingAnswer<std::string> DocTaskFixture::push(fs::path path) {
  auto reply = rt::oneshot<DocAnswer<std::string>>();
  EXPECT_TRUE(
      commands_.send(DocCommand{DocCommand::PushDoc{std::move(path), std::move(reply.sender)}}));
  return {std::move(reply.receiver)};
}

PendingAnswer<std::string> DocTaskFixture::pull(std::string name) {
  auto reply = rt::oneshot<DocAnswer<std::string>>();
  EXPECT_TRUE(
      commands_.send(DocCommand{DocCommand::PullDoc{std::move(name), std::move(reply.sender)}}));
  return {std::move(reply.receiver)};
}

PendingAnswer<RemoteDocList> DocTaskFixture::list() {
  auto reply = rt::oneshot<DocAnswer<RemoteDocList>>();
  EXPECT_TRUE(commands_.send(DocCommand{DocCommand::ListDocs{std::move(reply.sender)}}));
  return {std::move(reply.receiver)};
}

std::optional<FileMessage> DocTaskFixture::to_host(std::chrono::milliseconds limit) {
  // Waits at most limit; an empty wait or a non-document command is recorded as a test failure and
  // answers nullopt.
  auto command = outgoing_.blocking_recv_for(limit);
  if (!command) {
    ADD_FAILURE() << "the task queued nothing for the host";
    return std::nullopt;
  }
  auto* document = std::get_if<controller::SenderCommand::Document>(&command->value);
  if (!document) {
    ADD_FAILURE() << "the task queued something other than a document message";
    return std::nullopt;
  }
  return std::move(document->message);
}

bool DocTaskFixture::host_hears_nothing(std::chrono::milliseconds limit) {
  return !outgoing_.blocking_recv_for(limit).has_value();
}

std::vector<FileMessage> DocTaskFixture::drain_to_host() {
  std::vector<FileMessage> out;
  // Collects document messages until 100 ms pass with nothing queued; other commands are skipped.
  while (auto command = outgoing_.blocking_recv_for(std::chrono::milliseconds(100))) {
    if (auto* document = std::get_if<controller::SenderCommand::Document>(&command->value)) {
      out.push_back(std::move(document->message));
    }
  }
  return out;
}

void DocTaskFixture::from_host(FileMessage message) {
  // A failed ASSERT here returns only from from_host, not from the calling test.
  ASSERT_TRUE(incoming_.send(std::move(message)));
}

// Plays the host's side of a pull: Accept with the whole size, then chunks of at most
// host::kDocumentChunk, each followed by a check of the task's Ack for the bytes so far, then
// Done. With 100 bytes and a larger chunk size, one chunk goes at offset 0 marked last and the Ack
// is 100; empty data sends Accept 0 and then Done with no chunk.
void DocTaskFixture::serve_pull(std::uint32_t id, ByteView data, const std::string& done_name) {
  from_host(FileMessage::Accept{id, data.size()});
  std::uint64_t sent = 0;
  while (sent < data.size()) {
    const std::size_t n = std::min<std::uint64_t>(host::kDocumentChunk, data.size() - sent);
    const bool last = sent + n == data.size();
    from_host(
        FileMessage::Chunk{id, sent, last, Bytes(data.begin() + sent, data.begin() + sent + n)});
    sent += n;
    auto ack = to_host();
    ASSERT_TRUE(ack);
    ASSERT_EQ(*ack, FileMessage(FileMessage::Ack{id, sent}));
  }
  from_host(FileMessage::Done{id, done_name});
}

}  // namespace ov::desktop::testing
