#pragma once
// Why joining a task gave no value.

#include <string>

#include "base/error.h"

namespace ov::rt {

class JoinError final : public ErrorBase {
 public:
  enum class Kind {
    Aborted,  ///< the task was aborted (or its runtime ended) before it produced a value
    Failed,   ///< the task ended with an exception: a broken invariant
  };

  static JoinError aborted() { return JoinError(Kind::Aborted, {}); }
  static JoinError failed(std::string what) { return JoinError(Kind::Failed, std::move(what)); }

  Kind kind() const { return kind_; }
  bool is_aborted() const { return kind_ == Kind::Aborted; }

  /// "task was aborted" or "task ended with an exception: {what}".
  std::string display() const override;
  std::string debug() const override;
  std::string debug_pretty() const override;

 private:
  JoinError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
};

}  // namespace ov::rt
