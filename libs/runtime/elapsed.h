#pragma once
// The error of a wait that ran out of time.

#include <string>

#include "base/error.h"

namespace ov::rt {

class Elapsed final : public ErrorBase {
 public:
  /// "deadline has elapsed".
  std::string display() const override { return "deadline has elapsed"; }
  std::string debug() const override { return "Elapsed(())"; }
  std::string debug_pretty() const override { return "Elapsed(\n    (),\n)"; }
  friend bool operator==(const Elapsed&, const Elapsed&) { return true; }
};

}  // namespace ov::rt
