#pragma once
// When keys of a gate's line were last served, kept for a while after they held nothing and
// had nobody waiting (async_gate.h), which is when the line forgets them: a key that comes
// back meanwhile takes its turn as the one served then, not as one never served, so that a
// stranger who queues again right after each check cannot tie with a newcomer every time.
// Bounded in number, the mark kept longest ago going first; each goes once its keep has passed.
// Not locked: the gate's mutex guards it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "gateway/server/gateway_timing.h"

namespace ov::gateway {

class ServedMarks {
 public:
  using Clock = std::chrono::steady_clock;
  /// Tells the time.
  using Now = std::function<Clock::time_point()>;
  /// A key: its names from the line's first level down.
  using Key = std::span<const std::string>;

  /// Keeps nothing: every key that comes back counts as never served.
  ServedMarks() = default;
  /// Keeps each mark `policy.keep` after it is made, at most `policy.marks` of them, the time
  /// told by `now`.
  ServedMarks(ServedMemoryPolicy policy, Now now);

  /// Keeps `served` (a grant number; 0, never served, is not kept) for `key` from now on, in
  /// place of anything kept for it.
  void keep(Key key, std::uint64_t served);
  /// What is kept for `key`, taken out, unless its keep has passed; 0 when nothing is.
  std::uint64_t take(Key key);
  /// Marks kept now (their keep passed or not).
  std::size_t size() const { return marks_.size(); }

 private:
  struct Mark {
    std::vector<std::string> key;
    std::uint64_t served;
    Clock::time_point kept;
  };
  using MarkAt = std::list<Mark>::iterator;
  /// Orders keys name by name, a key held or one looked up alike.
  struct KeyOrder {
    using is_transparent = void;
    bool operator()(Key a, Key b) const { return std::ranges::lexicographical_compare(a, b); }
  };

  /// Puts out the marks whose keep has passed at `now`.
  void expire(Clock::time_point now);
  /// Takes `mark` out of both tables.
  void drop(MarkAt mark);

  ServedMemoryPolicy policy_{.keep = {}, .marks = 0};
  Now now_;
  /// Every mark, the one kept longest ago first.
  std::list<Mark> marks_;
  std::map<std::vector<std::string>, MarkAt, KeyOrder> by_key_;
};

}  // namespace ov::gateway
