// Document pushes, listings and pulls through the session dispatch into a temporary inbox.

#include "host/documents/doc_transfers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/session/session_dispatch.h"
#include "host/state/host_state.h"
#include "host/tests/test_support.h"
#include "log/testing.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_channel.h"
#include "session/sealing.h"
#include "tests/support/leased_file.h"
#include "tests/support/log_count.h"
#include "tests/support/small_disk.h"

namespace ov::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::FileMessage;
using session::SessionKey;
using session::SessionMessage;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint32_t kDocSessionId = 0x80000021;

// Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63; other seeds give other contents,
// which lets the tests tell documents apart.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator reads every byte, zeros included, up to end of file.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// The next document reply on `link` within 5 s, opened with `key`.
std::optional<FileMessage> next_reply(rt::Receiver<protocol::Frame>& link, const SessionKey& key) {
  auto frame = link.blocking_recv_for(5s);
  if (!frame) return std::nullopt;
  auto opened = session::open_message(key, frame->payload);
  if (!opened || !opened->has_value()) return std::nullopt;
  // std::get assumes the reply is a File message, and it throws if it is not; reply() below
  // returns nullopt in that case instead.
  return std::get<SessionMessage::File>((**opened).value).message;
}

/// A host state whose inbox is a temporary folder, one registered session, and its link's
/// outbound channel read back here.
struct DocSession {
  // Members are built in declaration order: the log capture and temporary folder come first,
  // PUBLIC is set before the state exists, and inbox is derived from dir.
  log::testing::Capture log{"ov_host"};
  TempDir dir;
  ScopedEnv pub{"PUBLIC", dir.path().c_str()};
  // This is where the host puts its inbox under PUBLIC; the listing test checks that the host
  // reports this same path.
  fs::path inbox = dir.path() / "Documents" / "ovalink";
  std::shared_ptr<HostState> state = HostState::create(42, 5000, make_shared_flag(true));
  SessionKey key{crypto::Secret32(Bytes32{9, 9, 9}), kDocSessionId};
  rt::UnboundedChannel<protocol::Frame> link = rt::unbounded_channel<protocol::Frame>();
  // The revoke receiver is kept alive with the registration for the whole test, so the session's
  // revoke signal has somewhere to go.
  RevokeReceiver revoke;
  SessionRegistration registration;

  DocSession() {
    auto signal = rt::oneshot<void>();
    revoke = std::move(signal.receiver);
    // The registration handle is kept so that a test can later end the session with
    // remove_session.
    registration = state->register_session(kDocSessionId, key, link.sender, link::VideoMailbox{},
                                           std::move(signal.sender));
  }
  void send(FileMessage message) {
    const Bytes payload =
        session::seal_message(key, SessionMessage::File{std::move(message)}).payload;
    // The message goes through the same sealed-payload dispatch a live link uses; replies come
    // back on link.receiver.
    ASSERT_TRUE(dispatch_session_message(*state, payload, link.sender).has_value());
  }
  /// The next document reply within 5 s.
  std::optional<FileMessage> reply(std::chrono::milliseconds limit = 5000ms) {
    auto frame = link.receiver.blocking_recv_for(limit);
    if (!frame) return std::nullopt;
    auto opened = session::open_message(key, frame->payload);
    if (!opened || !opened->has_value()) return std::nullopt;
    auto* file = std::get_if<SessionMessage::File>(&(**opened).value);
    if (!file) return std::nullopt;
    return file->message;
  }
  /// Pushes `data` as `name` in chunks of `chunk` bytes; the final Done's name.
  std::string push(const std::string& name, const Bytes& data, std::uint32_t id = 1,
                   std::size_t chunk = kDocumentChunk) {
    send(FileMessage::Offer{id, data.size(), name});
    auto accepted = reply();
    // An empty offer is answered with Done at once and gets no Accept, so its name comes straight
    // from the first reply.
    if (data.empty()) return accepted ? std::get<FileMessage::Done>(accepted->value).name : "";
    EXPECT_EQ(accepted, FileMessage(FileMessage::Accept{id, data.size()}));
    // For 100000 bytes in 49152-byte chunks this sends offsets 0, 49152 and 98304 (1696 bytes,
    // last), expecting Ack 49152, Ack 98304, then Done.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const std::size_t n = std::min(chunk, data.size() - at);
      const bool last = at + n == data.size();
      send(FileMessage::Chunk{id, at, last, Bytes(data.begin() + at, data.begin() + at + n)});
      auto answer = reply();
      if (!answer) return "";
      if (last) return std::get<FileMessage::Done>(answer->value).name;
      EXPECT_EQ(answer, FileMessage(FileMessage::Ack{id, at + n}));
    }
    // Only reached when no last chunk was sent, so the caller sees a failed push.
    return "";
  }
  /// Pulls `name`, acknowledging each chunk; the bytes, or the refusal text.
  std::expected<Bytes, std::string> pull(const std::string& name, std::uint32_t id = 9) {
    send(FileMessage::Pull{id, name});
    auto first = reply();
    if (!first) return std::unexpected(std::string("no reply"));
    // A Reject stands in place of Accept and carries the reason, which the caller compares against
    // the expected text.
    if (auto* reject = std::get_if<FileMessage::Reject>(&first->value))
      return std::unexpected(reject->reason);
    const std::uint64_t size = std::get<FileMessage::Accept>(first->value).size;
    Bytes out;
    for (;;) {
      auto next = reply();
      if (!next) return std::unexpected(std::string("no chunk"));
      if (std::holds_alternative<FileMessage::Done>(next->value)) break;
      if (auto* error = std::get_if<FileMessage::Error>(&next->value))
        return std::unexpected(error->message);
      auto& chunk = std::get<FileMessage::Chunk>(next->value);
      EXPECT_EQ(chunk.offset, out.size());
      out.insert(out.end(), chunk.data.begin(), chunk.data.end());
      // Each Ack carries the running byte count; the last chunk is not acknowledged, since Done
      // follows it.
      if (!chunk.last) send(FileMessage::Ack{id, out.size()});
    }
    // Checks the bytes received against the size the Accept announced.
    EXPECT_EQ(out.size(), size);
    return out;
  }
  std::vector<std::string> inbox_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox))
      names.push_back(entry.path().filename());
    return names;
  }
  bool has_partial() const {
    for (const auto& name : inbox_names()) {
      // Files still being received have names that start with kPartialPrefix, so this prefix is
      // how a leftover partial file shows up.
      if (name.starts_with(kPartialPrefix)) return true;
    }
    return false;
  }
};

TEST(DocTransfersTest, PushIsAcceptedAckedAndSavedWithIdenticalBytes) {
  DocSession s;
  const Bytes data = pattern(100000);
  EXPECT_EQ(s.push("report.pdf", data), "report.pdf");
  EXPECT_EQ(read_all(s.inbox / "report.pdf"), data);
  EXPECT_FALSE(s.has_partial());
  struct stat st {};
  ASSERT_EQ(::stat(s.inbox.c_str(), &st), 0);
  // Only the owner's permission bits are checked: the inbox is created closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same name again gets a numbered one; the first stays as it was.
  EXPECT_EQ(s.push("report.pdf", pattern(10, 7), 2), "report (2).pdf");
  EXPECT_EQ(read_all(s.inbox / "report.pdf"), data);
  // Empty document: Done at once.
  EXPECT_EQ(s.push("empty.txt", {}, 3), "empty.txt");
  EXPECT_TRUE(fs::exists(s.inbox / "empty.txt"));
  EXPECT_EQ(fs::file_size(s.inbox / "empty.txt"), 0u);
  // active() returns a pair of counts that must both be back to zero once every push has finished.
  EXPECT_EQ(s.state->documents().active(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(DocTransfersTest, ListingAndPullGiveBackWhatWasPushed) {
  DocSession s;
  const Bytes data = pattern(100000, 3);
  ASSERT_EQ(s.push("b.bin", data), "b.bin");
  ASSERT_EQ(s.push("A.txt", pattern(5), 2), "A.txt");
  s.send(FileMessage::ListReq{});
  const auto listing = s.reply();
  ASSERT_TRUE(listing.has_value());
  const auto& list = std::get<FileMessage::List>(listing->value);
  EXPECT_EQ(list.dir, s.inbox.string());
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0], (FileMessage::ListEntry{5, "A.txt"}));
  // The listing reports each entry's size in bytes with its name.
  EXPECT_EQ(list.entries[1], (FileMessage::ListEntry{100000, "b.bin"}));
  EXPECT_EQ(s.pull("b.bin"), data);
  EXPECT_EQ(s.pull("A.txt", 10), pattern(5));
  // Zero bytes: Accept(0) then Done.
  ASSERT_EQ(s.push("zero", {}, 4), "zero");
  s.send(FileMessage::Pull{11, "zero"});
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Accept{11, 0}));
  // A pull of a zero-byte file sends no chunk: Accept with size 0 is followed directly by Done.
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Done{11, "zero"}));
}

TEST(DocTransfersTest, SizeLimitIsExactly512MiB) {
  DocSession s;
  // Whatever this machine's disk has left: the limit is the document's own.
  s.state->documents().set_free_space_probe(
      [](const fs::path&) -> std::expected<std::uint64_t, std::string> { return 1ull << 40; });
  s.send(FileMessage::Offer{1, kMaxDocumentSize, "big.bin"});
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Accept{1, kMaxDocumentSize}));
  // Transfer 1 is still open, so a second offer on the same session is refused.
  s.send(FileMessage::Offer{2, 1, "other.bin"});  // one push per session at a time
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Reject{2, "已有文档正在接收"}));
  // A Reject from the controller cancels the accepted push, and its partial file must be gone at
  // once.
  s.send(FileMessage::Reject{1, "用户取消"});
  EXPECT_FALSE(s.has_partial());
  // One byte over kMaxDocumentSize is enough to refuse the offer.
  s.send(FileMessage::Offer{3, kMaxDocumentSize + 1, "big.bin"});
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Reject{3, "文件超过 512MB 上限"}));
}

TEST(DocTransfersTest, FaultyChunksAbortWithTheirTextsAndLeaveNoPartialFile) {
  struct Row {
    std::string what;
    std::vector<FileMessage::Chunk> chunks;  // the last one is the faulty one
    std::string text;
  };
  // Each row declares 100000 bytes. Traced: 49153 is one byte over a chunk; 49152+49152+2000 =
  // 100304 exceeds the size; last at 98304 is too soon; 98304+1696 = 100000 reaches the size
  // without the last flag.
  const std::vector<Row> rows = {
      {"too big", {{1, 0, false, pattern(49153)}}, "文档块过大"},
      {"repeated offset",
       {{1, 0, false, pattern(49152)}, {1, 0, false, pattern(49152)}},
       "文档块顺序错误"},
      {"beyond size",
       {{1, 0, false, pattern(49152)},
        {1, 49152, false, pattern(49152)},
        {1, 98304, false, pattern(2000)}},
       "文档超出声明大小"},
      {"last too early",
       {{1, 0, false, pattern(49152)}, {1, 49152, true, pattern(49152)}},
       "文档大小不符"},
      {"no last",
       {{1, 0, false, pattern(49152)},
        {1, 49152, false, pattern(49152)},
        {1, 98304, false, pattern(1696)}},
       "文档未以最后一块结束"},
      {"unknown transfer", {{7, 0, false, pattern(10)}}, "没有进行中的文档传输"},
  };
  for (const Row& row : rows) {
    DocSession s;
    s.send(FileMessage::Offer{1, 100000, "doc.bin"});
    ASSERT_EQ(s.reply(), FileMessage(FileMessage::Accept{1, 100000})) << row.what;
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
      s.send(row.chunks[i]);
      auto answer = s.reply();
      ASSERT_TRUE(answer.has_value()) << row.what;
      if (i + 1 < row.chunks.size()) {
        EXPECT_TRUE(std::holds_alternative<FileMessage::Ack>(answer->value)) << row.what;
      } else {
        // The Error carries the faulty chunk's own transfer id, which is 7 in the unknown-transfer
        // row.
        EXPECT_EQ(answer, FileMessage(FileMessage::Error{row.chunks[i].transfer_id, row.text}))
            << row.what;
      }
    }
    // An unknown transfer id leaves transfer 1 running, so that row skips the cleanup checks.
    if (row.chunks.back().transfer_id == 1) {
      EXPECT_FALSE(s.has_partial()) << row.what;
      // The transfer is gone: a chunk for it now names no transfer.
      s.send(FileMessage::Chunk{1, 0, false, pattern(1)});
      EXPECT_EQ(s.reply(), FileMessage(FileMessage::Error{1, "没有进行中的文档传输"})) << row.what;
    }
  }
}

TEST(DocTransfersTest, HostileNamesAndSpecialFilesAreRefusedWithoutHanging) {
  DocSession s;
  // The names cover path separators of both kinds, an absolute path, the parent entry, a reserved
  // device name, a newline and an over-long 181-character name.
  const std::pair<std::string, std::string> offers[] = {
      {"../evil.txt", "文件名含有非法字符"},
      {"..\\evil.txt", "文件名含有非法字符"},
      {"/etc/passwd", "文件名含有非法字符"},
      {"..", "文件名无效"},
      {"con.txt", "文件名无效"},
      {"a\nb", "文件名含有非法字符"},
      {std::string(181, 'a'), "文件名无效"},
  };
  for (const auto& [name, text] : offers) {
    s.send(FileMessage::Offer{1, 10, name});
    EXPECT_EQ(s.reply(), FileMessage(FileMessage::Reject{1, text})) << name;
  }
  ASSERT_TRUE(s.push("real.txt", pattern(4)) == "real.txt");
  fs::create_symlink(s.dir.path() / "outside.txt", s.inbox / "link.txt");
  std::ofstream(s.dir.path() / "outside.txt") << "secret";
  fs::create_symlink(s.dir.path() / "nowhere", s.inbox / "dangling.txt");
  // Opening a FIFO for reading would block until a writer appears; the refusal shows the host
  // answers without waiting on it.
  ASSERT_EQ(::mkfifo((s.inbox / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> pulls[] = {
      {"link.txt", "找不到文件：link.txt"},
      {"dangling.txt", "找不到文件：dangling.txt"},
      {"fifo", "找不到文件：fifo"},
      {"../outside.txt", "文件名含有非法字符"},
  };
  // Links, dangling links and FIFOs are all reported as not found, the same as a missing file.
  for (const auto& [name, text] : pulls) EXPECT_EQ(s.pull(name), std::unexpected(text)) << name;
  // A push onto a dangling link's name lands beside it, never through it.
  EXPECT_EQ(s.push("dangling.txt", pattern(3), 5), "dangling (2).txt");
  // Had the push followed the dangling link, it would have created "nowhere" outside the inbox.
  EXPECT_FALSE(fs::exists(s.dir.path() / "nowhere"));
}

TEST(DocTransfersTest, ADocumentThatCannotBeOpenedIsAnsweredWithAnError) {
  DocSession s;
  ASSERT_EQ(s.push("busy.txt", pattern(10)), "busy.txt");
  const testsupport::LeasedFile lease(s.inbox / "busy.txt");
  ASSERT_TRUE(lease.ok()) << std::strerror(errno);
  s.send(FileMessage::Pull{7, "busy.txt"});
  // The expected text carries strerror(EAGAIN), so the host passes on the text of the failed
  // open's errno.
  EXPECT_EQ(s.reply(),
            FileMessage(FileMessage::Error{7, "无法读取文件：Resource temporarily unavailable"}));
  // After the Error the pull has ended, and no further frame follows.
  EXPECT_FALSE(s.reply(100ms).has_value());
}

// The inbox is used by path: a folder that is a link, or that others may write, is never
// listed, read or written through.
TEST(DocTransfersTest, AnInboxThatIsALinkOrOpenToOthersIsRefused) {
  DocSession s;
  const fs::path elsewhere = s.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "secret.txt") << "secret";
  fs::create_directories(s.inbox.parent_path());
  fs::create_directory_symlink(elsewhere, s.inbox);
  const std::string linked =
      "收件箱不可用：" + s.inbox.string() + " 不可信（是符号链接），拒绝使用";
  s.send(FileMessage::ListReq{});
  // A listing request has no transfer id, so its Error uses id 0.
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Error{0, linked}));
  s.send(FileMessage::Pull{3, "secret.txt"});
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Reject{3, linked}));
  s.send(FileMessage::Offer{4, 3, "planted.txt"});
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Reject{4, linked}));
  EXPECT_FALSE(fs::exists(elsewhere / "planted.txt"));
  // The folder the link points at holds only its original file: nothing was listed into it or
  // written there.
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "secret.txt");

  fs::remove(s.inbox);
  fs::create_directory(s.inbox);
  ::chmod(s.inbox.c_str(), 0777);
  s.send(FileMessage::ListReq{});
  EXPECT_EQ(s.reply(),
            FileMessage(FileMessage::Error{0, "收件箱不可用：" + s.inbox.string() +
                                                  " 不可信（其他用户可写，权限 0777），拒绝使用"}));
}

TEST(DocTransfersTest, SessionEndDeletesThePartialFileAndEndsThePull) {
  DocSession s;
  ASSERT_EQ(s.push("big.bin", pattern(200000)), "big.bin");
  s.send(FileMessage::Offer{2, 100000, "half.bin"});
  ASSERT_EQ(s.reply(), FileMessage(FileMessage::Accept{2, 100000}));
  s.send(FileMessage::Chunk{2, 0, false, pattern(49152)});
  ASSERT_EQ(s.reply(), FileMessage(FileMessage::Ack{2, 49152}));
  EXPECT_TRUE(s.has_partial());
  s.send(FileMessage::Pull{3, "big.bin"});
  ASSERT_EQ(s.reply(), FileMessage(FileMessage::Accept{3, 200000}));
  // The pull's first chunk is left unacknowledged, so the pull stays in progress when the session
  // ends.
  ASSERT_TRUE(s.reply().has_value());  // the first chunk, never acknowledged
  s.send(FileMessage::Pull{4, "big.bin"});
  // Transfer 3 is still sending, so a second pull on the session is refused.
  EXPECT_EQ(s.reply(), FileMessage(FileMessage::Reject{4, "已有文档正在发送"}));
  s.state->remove_session(s.registration);
  EXPECT_FALSE(s.has_partial());
  EXPECT_EQ(s.state->documents().active(), (std::pair<std::size_t, std::size_t>{0, 0}));
  // The pull's sender must stop once the session is removed, so no further chunk arrives.
  EXPECT_FALSE(s.reply(200ms).has_value());  // the sender thread sent nothing more
}

TEST(DocTransfersTest, APullWhoseChunkIsNeverAcknowledgedEndsWithTheTimeOut) {
  TempDir dir;
  const fs::path inbox = dir.path() / "in";
  fs::create_directories(inbox);
  // Ten bytes more than one chunk, so the first chunk cannot be the last one.
  const Bytes data = pattern(kDocumentChunk + 10);
  {
    std::ofstream(inbox / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  auto channel = rt::unbounded_channel<protocol::Frame>();
  const SessionKey key{crypto::Secret32(Bytes32{3}), 6};
  const auto next = [&] { return next_reply(channel.receiver, key); };
  // DocTransfers is driven directly with a 300 ms wait, so the acknowledgement timeout fires
  // quickly.
  DocTransfers transfers(inbox, 300ms);
  transfers.handle_file_message(6, key, channel.sender, FileMessage::Pull{7, "big.bin"});
  ASSERT_EQ(next(), FileMessage(FileMessage::Accept{7, data.size()}));
  const auto first = next();
  ASSERT_TRUE(first.has_value());
  const auto& chunk = std::get<FileMessage::Chunk>(first->value);
  EXPECT_EQ(chunk.offset, 0u);
  EXPECT_FALSE(chunk.last);
  // An acknowledgement of fewer bytes than were sent does not count.
  transfers.handle_file_message(6, key, channel.sender, FileMessage::Ack{7, 100});
  // An Ack for 100 bytes, fewer than the first chunk held, is not counted; after 300 ms the pull
  // ends with the timeout error.
  EXPECT_EQ(next(), FileMessage(FileMessage::Error{7, "对方确认超时"}));
  // The pull has ended: the session may pull again at once.
  transfers.handle_file_message(6, key, channel.sender, FileMessage::Pull{8, "big.bin"});
  EXPECT_EQ(next(), FileMessage(FileMessage::Accept{8, data.size()}));
}

/// Writes to a new file in `folder` until its disk is full; the bytes written.
std::uint64_t fill_disk(const fs::path& folder) {
  // O_EXCL makes this fail if a filler file is left over in the folder, rather than reusing it.
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  const Bytes block(64 * 1024, 0x5a);
  std::uint64_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    // The loop ends at the first write that returns zero or an error, which on a full disk is
    // ENOSPC.
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return written;
}

// On a disk of 24 MiB: an offer that cannot fit beside the 16 MiB margin and the pushes
// under way is refused before any byte is sent; a write that fails later all the same
// (another program filled the disk) is told to the controller and logged on the host.
TEST(DocTransfersTest, AnOfferTheDiskCannotHoldIsRefusedAndALaterWriteFailureIsLogged) {
  const auto disk = testsupport::small_disk();
  // Without a small disk the test hands itself to a run on a 24 MiB disk and returns here.
  if (!disk) return testsupport::rerun_on_small_disk(24);
  log::testing::Capture files("ov_host::files");
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const fs::path inbox = *disk / "Documents" / "ovalink";
  auto channel = rt::unbounded_channel<protocol::Frame>();
  const SessionKey key{crypto::Secret32(Bytes32{4}), 7};
  const auto next = [&] { return next_reply(channel.receiver, key); };
  DocTransfers transfers(inbox);
  const auto send = [&](std::uint32_t session, FileMessage message) {
    transfers.handle_file_message(session, key, channel.sender, message);
    return next();
  };
  const std::uint64_t six = 6 * kMiB;
  const FileMessage no_room =
      FileMessage::Reject{2, "收件箱磁盘已满：剩余 18MB，需要 22MB（含 16MB 余量）"};

  // 6 MiB and the margin fit; a second 6 MiB, offered while the first is still owed, not.
  ASSERT_EQ(send(1, FileMessage::Offer{1, six, "a.bin"}), FileMessage(FileMessage::Accept{1, six}));
  // Session 2's offer is refused because the first 6 MiB is still owed, even though none of it has
  // been written yet.
  EXPECT_EQ(send(2, FileMessage::Offer{2, six, "b.bin"}), no_room);
  for (std::uint64_t at = 0; at < six; at += kDocumentChunk) {
    const std::uint64_t n = std::min<std::uint64_t>(kDocumentChunk, six - at);
    const bool last = at + n == six;
    EXPECT_EQ(send(1, FileMessage::Chunk{1, at, last, Bytes(n, 0x11)}),
              last ? FileMessage(FileMessage::Done{1, "a.bin"})
                   : FileMessage(FileMessage::Ack{1, at + n}))
        << at;
  }

  // Saved, it takes its room for good: another 6 MiB does not fit, 1 MiB does.
  EXPECT_EQ(send(2, FileMessage::Offer{2, six, "b.bin"}), no_room);
  // With the push saved, both active counts are zero, yet the room stays taken because the file
  // now fills it on disk.
  EXPECT_EQ(transfers.active(), (std::pair<std::size_t, std::size_t>{0, 0}));
  const std::string name = "c\u202e.bin";
  ASSERT_EQ(send(2, FileMessage::Offer{3, kMiB, name}), FileMessage(FileMessage::Accept{3, kMiB}));

  // Another program takes the rest of the disk: the next chunk cannot be written.
  ASSERT_GT(fill_disk(*disk), 0u);
  auto failed = send(2, FileMessage::Chunk{3, 0, false, Bytes(kDocumentChunk, 0x22)});
  EXPECT_EQ(failed, FileMessage(FileMessage::Error{3, "写入失败：No space left on device"}));
  // The failure is logged once on the host's files log, besides the Error sent to the controller.
  EXPECT_EQ(testsupport::count_containing(files, "接收文档"), 1u);
  EXPECT_TRUE(
      files.contains("会话 2 接收文档 c\\u202e.bin 失败：写入失败：No space left on device"));
  for (const auto& entry : fs::directory_iterator(inbox)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kPartialPrefix)) << entry.path();
  }
  // The write failure ended transfer 3, so its next chunk names no transfer.
  EXPECT_EQ(send(2, FileMessage::Chunk{3, kDocumentChunk, false, Bytes(10, 0x22)}),
            FileMessage(FileMessage::Error{3, "没有进行中的文档传输"}));
}

TEST(DocTransfersTest, HostStoppingDeletesPartialFiles) {
  TempDir dir;
  const fs::path inbox = dir.path() / "in";
  auto channel = rt::unbounded_channel<protocol::Frame>();
  const SessionKey key{crypto::Secret32(Bytes32{1}), 5};
  {
    DocTransfers transfers(inbox);
    transfers.handle_file_message(5, key, channel.sender, FileMessage::Offer{1, 10, "x.bin"});
    // The offer alone creates the inbox and one partial file in it, before any chunk arrives.
    ASSERT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 1);
  }
  // Destroying DocTransfers with the push unfinished removes its partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 0);
}

TEST(DocTransfersTest, ControllerOnlyKindsAreWarnedAbout) {
  DocSession s;
  log::testing::Capture files("ov_host::files");
  s.send(FileMessage::Accept{1, 1});
  s.send(FileMessage::Done{1, "x"});
  s.send(FileMessage::List{"d", {}});
  // Accept, Done and List are only ever sent to the controller, so receiving one is logged as a
  // warning naming the session and the kind.
  for (const char* kind : {"Accept", "Done", "List"}) {
    EXPECT_TRUE(files.contains(
        fmt::format("会话 {} 收到不应由被控端处理的文档消息 {}", kDocSessionId, kind)));
  }
  // None of these messages gets a reply.
  EXPECT_FALSE(s.reply(100ms).has_value());
}

}  // namespace
}  // namespace ov::host
