#pragma once
// Shared helpers for the payload decoder tables: byte builders and a row type that
// checks a decoder's first error (or success) for one payload.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>

#include "base/bytes.h"
#include "protocol/frame_error.h"
#include "protocol/wire.h"

namespace ov::protocol::testing {

inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }

/// `bytes` with byte `at` set to `value`.
inline Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

/// The concatenation of the parts.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A wire string: u16 length, then the bytes.
inline Bytes wstr(std::string_view text) {
  Writer w;
  w.str(text);
  return std::move(w).take();
}

/// A u16 length claiming `len` bytes followed by `body` as given.
inline Bytes wlen(std::uint16_t len, Bytes body = {}) {
  Writer w;
  w.u16(len);
  w.raw(body);
  return std::move(w).take();
}

inline Bytes32 filled(std::uint8_t value) {
  Bytes32 k;
  k.fill(value);
  return k;
}

inline Bytes le32(std::uint32_t v) {
  Writer w;
  w.u32(v);
  return std::move(w).take();
}

inline Bytes le16(std::uint16_t v) {
  Writer w;
  w.u16(v);
  return std::move(w).take();
}

/// A decoder reduced to its outcome: nullopt on success, else the error.
using Outcome = std::function<std::optional<FrameError>(ByteView)>;

template <class P>
Outcome outcome_of() {
  return [](ByteView bytes) -> std::optional<FrameError> {
    auto decoded = P::decode(bytes);
    if (decoded) return std::nullopt;
    return decoded.error();
  };
}

struct Row {
  const char* name;
  Outcome decode;
  Bytes payload;
  std::optional<FrameError> expected;  ///< nullopt: decodes
};

inline std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name << " (" << row.payload.size() << " bytes)";
}

inline void check_rows(std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    const auto got = row.decode(row.payload);
    if (!row.expected) {
      EXPECT_FALSE(got) << row << ": " << got->display();
    } else if (!got) {
      ADD_FAILURE() << row << ": decoded, expected " << row.expected->display();
    } else {
      EXPECT_EQ(*got, *row.expected) << row << ": got " << got->display();
    }
  }
}

inline const FrameError kRaw = FrameError::truncated("raw");
inline const FrameError kU8 = FrameError::truncated("u8");
inline const FrameError kUtf8 = FrameError::bad_payload("utf8");

/// Deterministic random values for round trips.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(rng_()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(rng_()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
  bool coin() { return (rng_() & 1) != 0; }
  Bytes32 key() {
    Bytes32 k;
    for (auto& b : k) b = u8();
    return k;
  }
  /// Empty, ASCII or mixed with multi-byte characters.
  std::string text() {
    static const char* const kPieces[] = {"a", "Z", "9", "-", " ", "设备", "é", "🙂", "\n"};
    std::string out;
    const std::size_t n = rng_() % 12;
    for (std::size_t i = 0; i < n; ++i) out += kPieces[rng_() % std::size(kPieces)];
    return out;
  }
  std::optional<std::string> opt_text() {
    if (coin()) return std::nullopt;
    return text();
  }
  std::optional<Bytes32> opt_key() {
    if (coin()) return std::nullopt;
    return key();
  }

 private:
  std::mt19937 rng_;
};

/// Encodes each value, decodes it back and checks that both agree.
template <class P>
void check_round_trip(const P& value, std::size_t expected_size, int row) {
  const Bytes wire = value.encode();
  EXPECT_EQ(wire.size(), expected_size) << "row " << row;
  auto back = P::decode(wire);
  ASSERT_TRUE(back) << "row " << row << ": " << back.error().display();
  EXPECT_EQ(*back, value) << "row " << row;
}

}  // namespace ov::protocol::testing
