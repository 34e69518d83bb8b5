#pragma once
// A table of what is tracked per source (a quota, a warning's last line, a tally of
// failures), bounded without ever putting sources together: when it is full, the entry renewed
// longest ago gives way to the newcomer. Entries are kept in the order of their last renewal
// (the start of their period, by the owner's rule), so the first to give way is an expired one
// whenever any has expired, and otherwise the oldest. Not thread-safe: its owner locks.

#include <algorithm>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ov::admission {

template <class Value>
class SourceTable {
 public:
  struct Entry {
    std::string key;
    Value value;
  };
  using Entries = std::list<Entry>;
  using iterator = typename Entries::iterator;

  struct Found {
    iterator at;
    bool added = false;
  };

  /// A table of at most `capacity` entries (0 counts as 1).
  explicit SourceTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;

  /// The entry under `key`, or a new one holding `Value{}` (`added`, renewed now). A full
  /// table first hands the entry renewed longest ago to `drop(const Entry&)` and forgets it.
  template <class Drop>
  Found find_or_add(std::string_view key, Drop&& drop) {
    if (auto at = index_.find(key); at != index_.end()) return {at->second, false};
    while (entries_.size() >= capacity_) {
      drop(std::as_const(entries_.front()));
      erase(entries_.begin());
    }
    entries_.push_back(Entry{std::string(key), Value{}});
    const iterator added = std::prev(entries_.end());
    index_.emplace(added->key, added);
    return {added, true};
  }

  /// find_or_add, forgetting what gives way.
  Found find_or_add(std::string_view key) {
    return find_or_add(key, [](const Entry&) {});
  }

  /// The entry under `key`, or end().
  iterator find(std::string_view key) {
    auto at = index_.find(key);
    return at == index_.end() ? entries_.end() : at->second;
  }

  /// Marks the entry at `at` renewed now: it is the youngest.
  void renew(iterator at) { entries_.splice(entries_.end(), entries_, at); }

  /// Forgets the entry at `at`; the entry after it.
  iterator erase(iterator at) {
    index_.erase(std::string_view(at->key));
    return entries_.erase(at);
  }

  /// Entries from the one renewed longest ago to the youngest.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  std::size_t capacity_;
  Entries entries_;
  /// Keys view the entries' own keys, which stay where they are.
  std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace ov::admission
