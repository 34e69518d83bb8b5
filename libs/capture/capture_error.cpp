/*
 * Maps each CaptureError kind to its fixed display text and its debug form. Init, AccessLost and
 * Capture append their detail, while Timeout and ResolutionChanged carry none.
 */
#include "capture/capture_error.h"

namespace ov::capture {

std::string CaptureError::display() const {
  switch (kind_) {
    case Kind::Init: return "捕获初始化失败: " + detail_;
    case Kind::Timeout: return "桌面无变化（超时，非错误）";
    case Kind::AccessLost: return "访问丢失（分辨率/全屏切换），已重建重试即可: " + detail_;
    case Kind::Capture: return "捕获失败: " + detail_;
    case Kind::ResolutionChanged: return "分辨率切换（上层需重建编码器）";
  }
  // Reached only when kind_ holds a value no case names; the text is then empty.
  return {};
}

std::string CaptureError::render_debug(bool pretty) const {
  switch (kind_) {
    case Kind::Init: return debug_tuple("Init", {debug_str(detail_)}, pretty);
    // Kinds without a detail print as a bare name, the same form debug_tuple gives with no fields.
    case Kind::Timeout: return "Timeout";
    case Kind::AccessLost: return debug_tuple("AccessLost", {debug_str(detail_)}, pretty);
    case Kind::Capture: return debug_tuple("Capture", {debug_str(detail_)}, pretty);
    case Kind::ResolutionChanged: return "ResolutionChanged";
  }
  return {};
}

}  // namespace ov::capture
