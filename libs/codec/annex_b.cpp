#include "codec/annex_b.h"

#include <cstddef>
#include <cstdint>

namespace ov::codec {

Bytes to_annex_b(ByteView data) {
  const bool start_code = data.size() > 3 && data[0] == 0 && data[1] == 0 &&
                          (data[2] == 1 || (data[2] == 0 && data[3] == 1));
  if (start_code) return Bytes(data.begin(), data.end());
  Bytes out;
  std::size_t pos = 0;
  bool converted = false;
  while (data.size() - pos >= 4) {
    const std::size_t length = (std::size_t{data[pos]} << 24) | (std::size_t{data[pos + 1]} << 16) |
                               (std::size_t{data[pos + 2]} << 8) | std::size_t{data[pos + 3]};
    pos += 4;
    if (length == 0 || length > data.size() - pos) break;
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    converted = true;
  }
  if (!converted) return Bytes(data.begin(), data.end());
  return out;
}

bool contains_nal(ByteView data, unsigned type) {
  if (data.size() < 5) return false;
  for (std::size_t i = 0; i + 5 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == type)
      return true;
  }
  return false;
}

}  // namespace ov::codec
