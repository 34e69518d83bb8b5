#include "desktop/session/preview.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/session/jpeg_encoder.h"
#include "log/log.h"
#include "runtime/blocking.h"

namespace ov::desktop {

namespace {

constexpr const char* kPreviewLogTarget = "ovalink_gui::commands";

std::chrono::steady_clock::duration since_last_emission(PreviewState& state) {
  std::lock_guard lock(state.last_emission_lock);
  // The elapsed time is clamped at zero, so the pump's sleep never exceeds one interval.
  return std::max(std::chrono::steady_clock::now() - state.last_emission,
                  std::chrono::steady_clock::duration::zero());
}

bool has_pending(PreviewState& state) {
  std::lock_guard lock(state.pending_lock);
  return state.pending.has_value();
}

std::optional<PendingPicture> take_pending(PreviewState& state) {
  std::lock_guard lock(state.pending_lock);
  return std::exchange(state.pending, std::nullopt);
}

/// Stores `picture` as the pending one; the buffer of a picture it replaces is kept.
void store_pending(PreviewState& state, PendingPicture picture) {
  std::lock_guard lock(state.pending_lock);
  // The dropped picture's buffer becomes the spare, which the next submit reuses.
  if (state.pending) state.spare = std::move(state.pending->rgba);
  state.pending = std::move(picture);
}

std::vector<std::uint8_t> take_spare(PreviewState& state) {
  std::lock_guard lock(state.pending_lock);
  return std::exchange(state.spare, {});
}

void keep_spare(PreviewState& state, std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(state.pending_lock);
  // Of the two buffers, the one with more capacity is kept and the other is freed.
  if (state.spare.capacity() < buffer.capacity()) state.spare = std::move(buffer);
}

bool claim(PreviewState& state) {
  bool idle = false;
  // Only the caller whose compare-and-exchange turns false into true wins, and it then owns
  // running the pump.
  return state.busy.compare_exchange_strong(idle, true);
}

/// The session's channel; while it has none, the one the page has registered since. Events
/// have no back-pressure: a page that cannot keep up would queue pictures for seconds.
FrameChannel* current_channel(PreviewState& state) {
  // The registered channel is looked up under its lock only while this state has none. Once
  // cached, a later registration is not seen by this state.
  if (!state.channel && state.registered != nullptr) {
    std::lock_guard lock(state.registered->frame_channel_lock);
    state.channel = state.registered->frame_channel;
  }
  return state.channel.get();
}

void start_pump(const std::shared_ptr<PreviewState>& state) {
  rt::post_blocking(state->executor, [state] { preview_pump(state); });
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // The encoded length counts the terminating NUL, which pop_back removes afterwards.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL the length counts
  return text;
}

}  // namespace

std::shared_ptr<PreviewState> make_preview_state(AppHandle* app,
                                                 std::shared_ptr<FrameChannel> channel,
                                                 asio::any_io_executor executor,
                                                 AppState* registered) {
  auto state = std::make_shared<PreviewState>();
  state->app = app;
  state->channel = std::move(channel);
  state->registered = registered;
  state->executor = std::move(executor);
  state->timing = FrameTimingLog::from_environment();
  // Backdating by one interval lets the first picture go out without waiting.
  state->last_emission = std::chrono::steady_clock::now() - kPreviewInterval;
  return state;
}

std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t larger = std::max(width, height);
  if (larger <= kPreviewMaxSide) return {width, height};
  const float factor = static_cast<float>(kPreviewMaxSide) / static_cast<float>(larger);
  const auto side = [factor](std::uint32_t length) {
    const float scaled = static_cast<float>(length) * factor;
    auto out = scaled > 0.0f ? static_cast<std::uint32_t>(scaled) : 0u;
    // Sides below 3 become 2, and & ~1u rounds the rest down to even. Example: a picture twice as
    // wide as the limit and as tall as it comes out at the limit by half the limit, each side then
    // made even.
    if (out < 3) out = 2;
    return out & ~1u;
  };
  return {side(width), side(height)};
}

namespace {

/// scale_nearest into `out` (resized; its buffer reused).
void scale_nearest_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rgba,
                        std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                        std::uint32_t out_height) {
  // resize reuses the spare's capacity, and column offsets are computed once per picture. The
  // products are taken in 64 bits so large sides cannot overflow. Example: width 4 scaled to 2
  // samples columns 0 and 2.
  out.resize(std::size_t{out_width} * out_height * 4);
  std::vector<std::uint32_t> columns(out_width);
  for (std::uint32_t j = 0; j < out_width; ++j) {
    columns[j] = static_cast<std::uint32_t>(std::uint64_t{width} * j / out_width);
  }
  for (std::uint32_t i = 0; i < out_height; ++i) {
    // Rows are sampled with the same rule as columns: row i reads source row height × i /
    // out_height.
    const auto row = static_cast<std::uint32_t>(std::uint64_t{height} * i / out_height);
    const std::uint8_t* from = rgba.data() + std::size_t{row} * width * 4;
    std::uint8_t* to = out.data() + std::size_t{i} * out_width * 4;
    for (std::uint32_t j = 0; j < out_width; ++j) {
      std::memcpy(to + std::size_t{j} * 4, from + std::size_t{columns[j]} * 4, 4);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t out_width,
                                        std::uint32_t out_height) {
  std::vector<std::uint8_t> out;
  scale_nearest_into(out, rgba, width, height, out_width, out_height);
  return out;
}

void submit_preview_frame(const std::shared_ptr<PreviewState>& state,
                          std::span<const std::uint8_t> rgba, std::uint32_t width,
                          std::uint32_t height, std::chrono::steady_clock::time_point arrived) {
  // A picture smaller than its size says is never read past its end.
  if (width == 0 || height == 0 || rgba.size() < std::size_t{width} * height * 4) return;
  PendingPicture picture;
  picture.rgba = take_spare(*state);
  const auto [out_width, out_height] = preview_size(width, height);
  if (out_width != width || out_height != height) {
    scale_nearest_into(picture.rgba, rgba, width, height, out_width, out_height);
  } else {
    // Exactly width × height × 4 bytes are copied, and any extra bytes in the input are ignored.
    picture.rgba.assign(rgba.begin(), rgba.begin() + std::size_t{width} * height * 4);
  }
  picture.width = out_width;
  picture.height = out_height;
  picture.times.arrived = arrived;
  // The decoded stamp is taken after scaling or copying, so that work counts toward the decode
  // stage.
  picture.times.decoded = std::chrono::steady_clock::now();
  store_pending(*state, std::move(picture));
  // A busy job takes the picture at its slot; otherwise this one does (busy then stays set:
  // the job owns it).
  if (claim(*state)) start_pump(state);
}

void preview_pump(std::shared_ptr<PreviewState> state) {
  for (;;) {
    const auto elapsed = since_last_emission(*state);
    if (elapsed < kPreviewInterval) {
      // The pump sleeps only while a picture waits; with nothing pending it leaves early.
      if (!has_pending(*state)) break;
      std::this_thread::sleep_for(kPreviewInterval - elapsed);
      continue;
    }
    auto picture = take_pending(*state);
    // The slot is checked directly once the interval has passed, and an empty slot ends the loop.
    if (!picture) break;
    {
      std::lock_guard lock(state->last_emission_lock);
      // The emission time is set at the take, before encoding, so the interval runs from take to
      // take.
      state->last_emission = std::chrono::steady_clock::now();
      picture->times.taken = state->last_emission;
    }
    emit_preview_frame(*state->app, current_channel(*state), *picture, state->timing,
                       ++state->taken);
    keep_spare(*state, std::move(picture->rgba));
  }
  // busy is cleared, then the slot is checked again; a picture stored in the gap gets a new pump
  // through claim.
  state->busy.store(false);
  // A picture stored between the last look and the clearing of busy still goes out.
  if (has_pending(*state) && claim(*state)) start_pump(state);
}

void emit_preview_frame(AppHandle& app, FrameChannel* channel, const PendingPicture& picture,
                        const std::shared_ptr<FrameTimingLog>& timing, std::uint64_t seq) {
  constexpr std::size_t kHeader = 8;
  std::vector<std::uint8_t> message;
  // The reserve is a guess of a quarter byte per pixel with a 4096-byte floor; append_jpeg grows
  // the vector further when needed.
  message.reserve(kHeader +
                  std::max<std::size_t>(4096, std::size_t{picture.width} * picture.height / 4));
  message.resize(kHeader);
  put_le32(message.data(), picture.width);
  put_le32(message.data() + 4, picture.height);
  auto encoded = append_jpeg(message, picture.rgba, static_cast<std::uint16_t>(picture.width),
                             static_cast<std::uint16_t>(picture.height), kPreviewJpegQuality);
  if (!encoded) {
    log::get(kPreviewLogTarget)->warn("预览 JPEG 编码失败：{}", encoded.error());
    // A failed encode drops only this picture; the pump carries on with the next one.
    return;
  }
  if (channel != nullptr) {
    ChannelAnswer on_answer;
    // The answer callback exists only while the timing hook is on. bytes counts the JPEG alone,
    // without the 8-byte header.
    if (timing) {
      auto times = picture.times;
      times.encoded = std::chrono::steady_clock::now();
      on_answer = [timing, times, seq, bytes = message.size() - kHeader,
                   sent = std::chrono::steady_clock::now()](const Json& answer) {
        timing->write(seq, bytes, times, sent, answer);
      };
    }
    // The channel gets the whole message, header included; a failed send is only logged.
    if (!channel->send(message, std::move(on_answer))) {
      log::get(kPreviewLogTarget)->warn("Channel 推画面失败：{}", "通道已关闭");
    }
    return;
  }
  // The event form leaves out the header and gives the width and height as JSON fields.
  const auto jpeg = std::span<const std::uint8_t>(message).subspan(kHeader);
  app.emit("gui://frame",
           Json{{"w", picture.width}, {"h", picture.height}, {"jpeg", base64(jpeg)}});
}

CommandResult register_frame_channel(const CommandContext& context, const Json& args) {
  // Arguments that are not an object, or a null channel, count as missing.
  const auto found = args.is_object() ? args.find("channel") : args.end();
  if (found == args.end() || found->is_null()) {
    return std::unexpected(detail::argument_error("register_frame_channel", "channel", "缺失"));
  }
  auto channel = context.app->frame_channel(*found);
  if (!channel) {
    return std::unexpected(detail::argument_error("register_frame_channel", "channel", "应为通道"));
  }
  // The channel is stored under its lock; preview states pick it up through current_channel only
  // while they have no channel of their own.
  std::lock_guard lock(context.state->frame_channel_lock);
  context.state->frame_channel = std::move(channel);
  return Json(nullptr);
}

}  // namespace ov::desktop
