#pragma once
// The HKDF info texts, one per handshake path. Both ends of a path must use the same
// text, so these never change.

#include <string_view>

namespace ov::crypto {

/// Gateway-relayed legacy session (derive_key).
inline constexpr std::string_view kRelayLegacyLabel = "ovalink relay legacy v1";
/// v1 handshake over a direct TCP link (derive_key).
inline constexpr std::string_view kDirectV1Label = "ovalink direct v1";
/// v2 handshake over a direct TCP link (derive_proof_key, derive_joint_key, find_proof_key).
inline constexpr std::string_view kDirectV2Label = "ovalink direct v2";
/// v2 handshake through the gateway bridge (the same three functions).
inline constexpr std::string_view kBridgeV2Label = "ovalink bridge v2";
/// v1 handshake through the gateway bridge (derive_key).
inline constexpr std::string_view kBridgeV1Label = "ovalink bridge v1";

}  // namespace ov::crypto
