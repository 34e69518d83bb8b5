// The "dxgi" back end: waits for DAMAGE on the root window and copies the screen through
// a MIT-SHM segment. The damage is subtracted before the copy, so a change made while the
// copy runs raises a fresh notification instead of being lost.

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capturer.h"
#include "capture/detail/xcb_handles.h"
#include "log/log.h"

namespace ov::capture {

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;
using Clock = std::chrono::steady_clock;

using detail::Connection;
using detail::ErrorReply;
using detail::Reply;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The connection with its damage watch: made together and replaced together on a rebuild.
// Declared before the segment so that it outlives it (the segment detaches through it).
struct CaptureSet {
  Connection conn;
  xcb_window_t root = 0;
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t region = 0;  // receives the subtracted damage
  std::uint8_t damage_event = 0;   // first event code of the DAMAGE extension
  Size size{};
};

// A shared-memory segment mapped into this process, read-only. The pictures copied into it
// share it, so it is unmapped once the last of them and its segment have let go (the system
// removes the segment then: it was marked for removal once both sides had it).
struct Mapping {
  Mapping(void* address, std::size_t bytes)
      : address(address), view(static_cast<const std::uint8_t*>(address), bytes) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { shmdt(address); }

  void* address;
  ByteView view;
};

// A segment as the X server knows it: attached through the capture connection and detached
// when dropped, while the mapping may live on in the pictures still held.
class Segment {
 public:
  Segment(xcb_connection_t* conn, xcb_shm_seg_t seg, std::shared_ptr<Mapping> mapping)
      : conn_(conn), seg_(seg), mapping_(std::move(mapping)) {}
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (xcb_connection_has_error(conn_) == 0) {
      xcb_shm_detach(conn_, seg_);
      xcb_flush(conn_);
    }
  }
  xcb_shm_seg_t id() const { return seg_; }
  // Whether no picture handed out holds it any more, so the server may write it again.
  bool unused() const {
    if (mapping_.use_count() != 1) return false;
    // Pairs with the holder's release of its share: its last reads come before our reuse.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  SharedPixels share() const { return {mapping_, &mapping_->view}; }

 private:
  xcb_connection_t* conn_;
  xcb_shm_seg_t seg_;
  std::shared_ptr<Mapping> mapping_;
};

// Segments kept for reuse: a picture is held by the capture thread (the last one sent), by
// each stream's channel and by its encoder, so a few are in use at once. When all are held,
// a grab uses a segment of its own that goes with its picture.
constexpr std::size_t kKeptSegments = 4;

[[nodiscard]] std::expected<CaptureSet, CaptureError> make_set(std::uint32_t output_index) {
  CaptureSet set;
  int screen_number = 0;
  set.conn.reset(xcb_connect(nullptr, &screen_number));
  xcb_connection_t* c = set.conn.get();
  if (xcb_connection_has_error(c) != 0)
    return std::unexpected(CaptureError::init("无法连接 X 显示"));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(CaptureError::init("X 显示没有屏幕"));
  // One output per X screen: only the default screen is captured.
  if (output_index != 0) {
    return std::unexpected(
        CaptureError::init("适配器上没有第 " + std::to_string(output_index) + " 个显示输出"));
  }
  set.root = it.data->root;
  set.size = {it.data->width_in_pixels, it.data->height_in_pixels};
  if (it.data->root_depth != 24 && it.data->root_depth != 32) {
    return std::unexpected(CaptureError::init("根窗口色深不是 24/32 位"));
  }

  const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || shm->present == 0)
    return std::unexpected(CaptureError::init("X 服务器不支持 MIT-SHM"));
  const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (!damage || damage->present == 0)
    return std::unexpected(CaptureError::init("X 服务器不支持 DAMAGE"));
  const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || xfixes->present == 0)
    return std::unexpected(CaptureError::init("X 服务器不支持 XFIXES"));
  set.damage_event = damage->first_event;

  // Both extensions must be told the version we speak before their requests are accepted.
  Reply<xcb_xfixes_query_version_reply_t> xv(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
  if (!xv) return std::unexpected(CaptureError::init("XFIXES 版本查询失败"));
  Reply<xcb_damage_query_version_reply_t> dv(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!dv) return std::unexpected(CaptureError::init("DAMAGE 版本查询失败"));

  set.region = xcb_generate_id(c);
  xcb_xfixes_create_region(c, set.region, 0, nullptr);
  set.damage = xcb_generate_id(c);
  auto cookie =
      xcb_damage_create_checked(c, set.damage, set.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  if (ErrorReply(xcb_request_check(c, cookie))) {
    return std::unexpected(CaptureError::init("xcb_damage_create 失败"));
  }
  return set;
}

class ShmCapturer final : public Capturer {
 public:
  ShmCapturer(CaptureSet set, std::uint32_t output_index)
      : created_(Clock::now()), set_(std::move(set)), output_index_(output_index) {}

  [[nodiscard]] std::expected<CaptureFrame, CaptureError> grab(std::uint32_t timeout_ms) override {
    auto first = inner_grab(timeout_ms);
    if (first || first.error().kind() != CaptureError::Kind::AccessLost) return first;
    ov::log::get("ov_capture::dxgi")
        ->warn("DXGI 访问丢失（{}），重建 Duplication{}", first.error().detail(),
               backend_note(false));
    if (auto rebuilt = rebuild(); !rebuilt) return std::unexpected(rebuilt.error());
    return inner_grab(timeout_ms);
  }

  [[nodiscard]] std::expected<void, CaptureError> rebuild() override {
    auto set = make_set(output_index_);
    if (!set) return std::unexpected(set.error());
    segments_.clear();  // detached through the old connection before it goes
    spare_.reset();
    set_ = std::move(*set);
    pending_ = true;  // the new watch starts out with the whole screen damaged
    return {};
  }

  bool is_gdi() const override { return false; }
  Size size() const override { return set_.size; }
  std::pair<std::int32_t, std::int32_t> desktop_origin() const override { return {0, 0}; }

 private:
  [[nodiscard]] std::expected<CaptureFrame, CaptureError> inner_grab(std::uint32_t timeout_ms) {
    const std::uint64_t picture_ms = ms_since(created_);
    xcb_connection_t* c = set_.conn.get();
    if (auto waited = wait_for_damage(timeout_ms); !waited) return std::unexpected(waited.error());

    Reply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, set_.root), nullptr));
    if (!geo) return std::unexpected(lost_or("xcb_get_geometry 失败"));
    if (Size{geo->width, geo->height} != set_.size)
      return std::unexpected(CaptureError::resolution_changed());

    // Take the damage first: anything drawn from here on notifies again.
    const auto subtract = xcb_damage_subtract(c, set_.damage, XCB_NONE, set_.region);
    subtract_seq_ = subtract.sequence;
    Reply<xcb_xfixes_fetch_region_reply_t> region(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, set_.region), nullptr));
    if (!region) return std::unexpected(lost_or("xcb_xfixes_fetch_region 失败"));
    const bool dirty = pending_ || xcb_xfixes_fetch_region_rectangles_length(region.get()) > 0;

    auto target = unused_segment();
    if (!target) return std::unexpected(target.error());
    const auto [width, height] = set_.size;
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, set_.root, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          (*target)->id(), 0),
        &raw_error));
    const ErrorReply error(raw_error);  // only freed: a missing reply is the failure
    if (!image) return std::unexpected(lost_or("xcb_shm_get_image 失败"));
    pending_ = false;

    CaptureFrame frame;
    frame.data = (*target)->share();
    frame.width = width;
    frame.height = height;
    frame.dirty = dirty;
    frame.timestamp_ms = picture_ms;
    return frame;
  }

  // Returns once damage is pending, or Timeout / AccessLost.
  [[nodiscard]] std::expected<void, CaptureError> wait_for_damage(std::uint32_t timeout_ms) {
    xcb_connection_t* c = set_.conn.get();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (xcb_connection_has_error(c) != 0)
        return std::unexpected(CaptureError::access_lost("X 连接已断开"));
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        Reply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7F) == set_.damage_event + XCB_DAMAGE_NOTIFY &&
            is_fresh(event->sequence)) {
          pending_ = true;
        }
      }
      if (xcb_connection_has_error(c) != 0)
        return std::unexpected(CaptureError::access_lost("X 连接已断开"));
      if (pending_) return {};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(CaptureError::timeout());
      pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    }
  }

  // A notification generated before our last subtract describes damage that copy
  // already took; X reports the low 16 bits of the request sequence.
  bool is_fresh(std::uint16_t event_seq) const {
    if (!subtract_seq_) return true;
    const auto since =
        static_cast<std::uint16_t>(event_seq - static_cast<std::uint16_t>(*subtract_seq_));
    return since < 0x8000;
  }

  CaptureError lost_or(const char* what) const {
    if (xcb_connection_has_error(set_.conn.get()) != 0)
      return CaptureError::access_lost("X 连接已断开");
    return CaptureError::capture(what);
  }

  // A kept segment no picture holds, a new kept one while fewer than kKeptSegments exist,
  // else one of this grab's own (detached when the grab is done).
  [[nodiscard]] std::expected<Segment*, CaptureError> unused_segment() {
    spare_.reset();
    for (const auto& kept : segments_) {
      if (kept->unused()) return kept.get();
    }
    auto made = make_segment();
    if (!made) return std::unexpected(made.error());
    if (segments_.size() < kKeptSegments) {
      segments_.push_back(std::move(*made));
      return segments_.back().get();
    }
    spare_ = std::move(*made);
    return spare_.get();
  }

  [[nodiscard]] std::expected<std::unique_ptr<Segment>, CaptureError> make_segment() {
    xcb_connection_t* c = set_.conn.get();
    const std::size_t bytes = std::size_t{set_.size.first} * set_.size.second * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
      return std::unexpected(CaptureError::init(std::string("shmget: ") + std::strerror(errno)));
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr)
      const int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return std::unexpected(CaptureError::init(std::string("shmat: ") + std::strerror(err)));
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    const auto cookie = xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0);
    const ErrorReply error(xcb_request_check(c, cookie));
    // Marked for removal once both sides hold it, so no segment outlives a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      shmdt(addr);
      return std::unexpected(CaptureError::init("xcb_shm_attach 失败"));
    }
    return std::make_unique<Segment>(c, seg, std::make_shared<Mapping>(addr, bytes));
  }

  Clock::time_point created_;
  CaptureSet set_;
  // Made as copies need them, dropped at each rebuild (pictures still held keep theirs).
  std::vector<std::unique_ptr<Segment>> segments_;
  std::unique_ptr<Segment> spare_;  // the last grab's own segment, when all kept ones were held
  std::uint32_t output_index_;
  bool pending_ = true;  // the first grab after creation delivers at once
  std::optional<unsigned int> subtract_seq_;
};

}  // namespace

std::expected<std::unique_ptr<Capturer>, CaptureError> make_shm_capturer(
    std::uint32_t output_index) {
  auto set = make_set(output_index);
  if (!set) return std::unexpected(set.error());
  return std::make_unique<ShmCapturer>(std::move(*set), output_index);
}

}  // namespace ov::capture
