#pragma once
// The stop flag of one video stream: raised by a newer StreamStart, by StreamStop or by the
// session's removal; read by the capture thread (to prune the stream) and by the stream's
// encoder thread (to end).

#include <atomic>
#include <memory>

namespace ov::host {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// A new, lowered stop flag.
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace ov::host
