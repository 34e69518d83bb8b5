#pragma once
// A controller's view of a host's stream, for tests and benchmarks: the real controller
// library dials the host directly, asks for the stream, decodes it with the stream
// receiver's own message handling and notes when each picture comes out of the decoder.
// What it reports holds on any machine (pictures came, none waited for seconds); how many
// came is a figure for a benchmark.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace ov::testsupport {

struct StreamWatch {
  /// Pictures the decoder produced.
  std::uint64_t decoded = 0;
  /// From StreamStart to the first decoded picture; nullopt when none came.
  std::optional<std::chrono::steady_clock::duration> first;
  /// The longest time between two decoded pictures, or between the last one and the end
  /// of the watch; the whole watch when none came. The wait for the first is `first`.
  std::chrono::steady_clock::duration longest_gap{};
};

/// Dials the host at `host` with `code` for `device_id`, asks for its stream at `fps`
/// (quality 1), receives and decodes for `duration`, then sends StreamStop. Errors: the
/// dial's, the decoder's, the StreamStart write's, a read's or a frame's that does not open.
asio::awaitable<Result<StreamWatch>> watch_stream(asio::ip::tcp::endpoint host, std::string code,
                                                  std::uint32_t device_id,
                                                  std::chrono::steady_clock::duration duration,
                                                  std::uint8_t fps = 30);

}  // namespace ov::testsupport
