#pragma once
// H.264 byte-stream helpers: length-prefixed to start-code form, and NAL type search.

#include "base/bytes.h"

namespace ov::codec {

/// Returns `data` unchanged when it already starts with a start code (00 00 01 or
/// 00 00 00 01, data longer than 3 bytes); otherwise converts 4-byte big-endian
/// length-prefixed NAL units to start-code form, stopping at a zero or overlong length.
/// Returns the input unchanged when no unit could be converted.
Bytes to_annex_b(ByteView data);

/// True when a start code 00 00 01 followed by a NAL header of type `type` (low 5 bits)
/// occurs in `data`; data shorter than 5 bytes never contains one.
bool contains_nal(ByteView data, unsigned type);

}  // namespace ov::codec
