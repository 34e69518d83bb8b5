#pragma once
// Failures of screen capture, with their fixed display texts. Timeout is no failure:
// it says the screen did not change while the grab waited.

#include <string>

#include "base/error.h"

namespace ov::capture {

class CaptureError final : public ErrorBase {
 public:
  enum class Kind { Init, Timeout, AccessLost, Capture, ResolutionChanged };

  /// Setting up a capturer failed; `detail` names the failing step.
  static CaptureError init(std::string detail) { return {Kind::Init, std::move(detail)}; }
  /// The screen did not change within the grab's timeout.
  static CaptureError timeout() { return {Kind::Timeout, {}}; }
  /// The capture source went away (display connection lost); a rebuild may repair it.
  static CaptureError access_lost(std::string detail) {
    return {Kind::AccessLost, std::move(detail)};
  }
  /// One grab failed; the capturer stays usable.
  static CaptureError capture(std::string detail) { return {Kind::Capture, std::move(detail)}; }
  /// The screen size differs from the one the capturer was set up for.
  static CaptureError resolution_changed() { return {Kind::ResolutionChanged, {}}; }

  Kind kind() const { return kind_; }
  /// The detail text of Init, AccessLost and Capture; empty for the others.
  const std::string& detail() const { return detail_; }

  std::string display() const override;
  std::string debug() const override { return render_debug(false); }
  std::string debug_pretty() const override { return render_debug(true); }

  friend bool operator==(const CaptureError& a, const CaptureError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  std::string render_debug(bool pretty) const;

  Kind kind_;
  std::string detail_;
};

}  // namespace ov::capture
