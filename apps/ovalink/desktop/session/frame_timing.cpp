/*
 * Appends one timing line per picture the page answered for to the file OVALINK_FRAME_TIMES names.
 * The page's own instants are moved onto the steady clock so that every stage shares one time
 * base. from_environment opens the file for appending and hands out the only owner through a
 * shared_ptr. write builds the whole line before taking the mutex and holds it only for fputs and
 * fflush, so lines from concurrent answers never interleave.
 */
#include "desktop/session/frame_timing.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace ov::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// The raw count since the steady clock's own epoch, so values are only meaningful against other
// readings of the same clock.
long long nanoseconds(PictureTimes::Instant at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

/// A page instant (milliseconds of the Unix epoch) on the steady clock, by the distance
/// between the two clocks now.
PictureTimes::Instant from_page_clock(double epoch_ms, PictureTimes::Instant steady_now,
                                      std::chrono::system_clock::time_point wall_now) {
  // Example: if the wall clock now reads 1000 ms past the page's instant, the result is steady_now
  // minus 1000 ms. This relies on the system clock not stepping between the page's reading and
  // now.
  const auto page = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double, std::milli>(epoch_ms)));
  return steady_now - std::chrono::duration_cast<Clock::duration>(wall_now - page);
}

}  // namespace

std::shared_ptr<FrameTimingLog> FrameTimingLog::from_environment() {
  const char* path = std::getenv("OVALINK_FRAME_TIMES");
  if (path == nullptr || *path == '\0') return nullptr;
  // The "e" flag asks glibc for close-on-exec in addition to appending.
  std::FILE* file = std::fopen(path, "ae");
  if (file == nullptr) return nullptr;
  // The constructor is private, which rules out make_shared here.
  return std::shared_ptr<FrameTimingLog>(new FrameTimingLog(file));
}

FrameTimingLog::~FrameTimingLog() { std::fclose(file_); }

void FrameTimingLog::write(std::uint64_t seq, std::size_t bytes, const PictureTimes& times,
                           PictureTimes::Instant sent, const nlohmann::ordered_json& answer) {
  const auto answered = Clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  const bool drawn = answer.is_object() && answer.value("drawn", false);
  std::string line = fmt::format(
      "frame seq={} bytes={} arrived={} decoded={} taken={} encoded={} sent={} answered={} "
      "drawn={}",
      seq, bytes, nanoseconds(times.arrived), nanoseconds(times.decoded), nanoseconds(times.taken),
      nanoseconds(times.encoded), nanoseconds(sent), nanoseconds(answered), drawn ? 1 : 0);
  if (drawn) {
    for (const auto& [key, name] : {std::pair{"got", "got"}, std::pair{"decoded", "decoded_page"},
                                    std::pair{"painted", "painted"}}) {
      const auto value = answer.find(key);
      // Absent or non-numeric page fields are skipped, so a drawn line may carry fewer than three
      // page instants.
      if (value == answer.end() || !value->is_number()) continue;
      line += fmt::format(" {}={}", name,
                          nanoseconds(from_page_clock(value->get<double>(), answered, wall_now)));
    }
  }
  line += '\n';
  // Flushing after every line lets a reader outside the program see each line as soon as it is
  // written.
  const std::lock_guard hold(lock_);
  std::fputs(line.c_str(), file_);
  std::fflush(file_);
}

}  // namespace ov::desktop
