#pragma once
// The desktop program's timing hook read back (OVALINK_FRAME_TIMES: one line per picture the
// viewer page answered for, every instant in nanoseconds of the steady clock, which this
// process shares), and the stages of the picture a change was seen in.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ov::bench {

/// One picture as the program timed it.
struct FrameTimes {
  using Instant = std::chrono::steady_clock::time_point;
  Instant arrived;       // the receive loop took its video data
  Instant decoded;       // handed to the preview, decoded
  Instant taken;         // the pump took it (after the interval rule)
  Instant encoded;       // JPEG ready
  Instant sent;          // handed to the page's channel
  Instant answered;      // the page's answer reached the program
  Instant got;           // the page's handler had it
  Instant page_decoded;  // the page's image was decoded
  Instant painted;       // drawn on the page's canvas
};

/// The drawn pictures of the hook's file at `path`, oldest first.
inline std::vector<FrameTimes> read_frame_times(const std::string& path) {
  std::vector<FrameTimes> out;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "frame") continue;
    std::map<std::string, long long> fields;
    while (words >> word) {
      const auto equals = word.find('=');
      if (equals == std::string::npos) continue;
      fields[word.substr(0, equals)] = std::stoll(word.substr(equals + 1));
    }
    if (fields["drawn"] != 1 || !fields.contains("painted")) continue;
    const auto at = [&](const char* key) {
      return FrameTimes::Instant(std::chrono::nanoseconds(fields[key]));
    };
    out.push_back({at("arrived"), at("decoded"), at("taken"), at("encoded"), at("sent"),
                   at("answered"), at("got"), at("decoded_page"), at("painted")});
  }
  return out;
}

/// The picture on screen at `seen`: the last one drawn before it, if it came after
/// `changed` (otherwise the change was seen in a picture the hook did not time).
inline std::optional<FrameTimes> picture_seen_at(const std::vector<FrameTimes>& frames,
                                                 FrameTimes::Instant changed,
                                                 FrameTimes::Instant seen) {
  const FrameTimes* best = nullptr;
  for (const auto& frame : frames) {
    if (frame.painted <= seen && (best == nullptr || frame.painted > best->painted)) best = &frame;
  }
  if (best == nullptr || best->arrived < changed) return std::nullopt;
  return *best;
}

}  // namespace ov::bench
