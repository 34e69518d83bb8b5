#pragma once
// The encoder threads of a host run, one per streaming session and owned here: a StreamStart
// hands the new stream to the session's thread, which first lets the stream it runs yield
// (its stop flag raised by the caller), so a storm of StreamStart/StreamStop never has more
// than one encoder thread alive per session. A session's streams start one per
// kStreamStartSpacing at most (the newest handed over by then; those it replaced yield
// unstarted), so such a storm cannot make an encoder for every pair either. A removed
// session's thread ends with its stream; stop_all ends and joins every thread (the end of
// the run).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/stream/encoder_thread.h"

namespace ov::host {

/// The shortest time between the starts of two streams of one session: far shorter than a
/// person switches quality, long enough that a controller restarting its stream at full rate
/// costs a few encoders a second.
inline constexpr std::chrono::milliseconds kStreamStartSpacing{200};

class StreamWorkers {
 public:
  StreamWorkers() = default;
  StreamWorkers(const StreamWorkers&) = delete;
  StreamWorkers& operator=(const StreamWorkers&) = delete;
  /// stop_all.
  ~StreamWorkers();

  /// Hands `params` to the session's encoder thread, starting one when the session has none.
  /// The thread runs it once the stream it runs now has yielded and kStreamStartSpacing has
  /// passed since that one started; a stream handed over before the thread took up the
  /// previous one replaces it (the replaced one is logged as having yielded with no
  /// picture). After stop_all the stream is dropped. Errors: the system's refusal to start a
  /// thread (the params are released).
  [[nodiscard]] std::expected<void, std::string> start(std::uint32_t session_id,
                                                       EncoderThreadParams params);
  /// The session is gone: its thread raises the stop flag of the stream it runs, ends and is
  /// joined later (by the next start or by stop_all). Unknown id: nothing happens.
  void retire(std::uint32_t session_id);
  /// Raises the stop flag of every stream, ends every thread and joins them; later starts
  /// start nothing. Idempotent.
  void stop_all();
  /// Encoder threads started and not yet ended.
  std::size_t alive() const;

  struct Worker;

 private:
  /// Joins retired threads that have ended; the caller holds mutex_.
  void reap_locked();

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::map<std::uint32_t, std::shared_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<Worker>> retired_;
};

}  // namespace ov::host
