#pragma once
// Credential texts typed by people become 32-byte credential keys.

#include <string_view>

#include "base/bytes.h"

namespace ov::crypto {

/// The built-in gateway pass phrase: the default of `--token-pass` for the gateway and the
/// controller, and what the desktop application falls back to. Peers rely on it, so it
/// never changes; a gateway that keeps it says so when it starts.
inline constexpr std::string_view kDefaultTokenPass = "ovalink-gw";

/// How a controller authenticates.
enum class CredentialKind { Access, Session, Legacy };

/// "Access", "Session" or "Legacy".
std::string_view credential_kind_name(CredentialKind kind);

/// Exactly 64 hex digits (either case) decode to their 32 bytes; any other text,
/// untrimmed and with its case kept, is hashed with SHA-256.
Bytes32 key_from_text(std::string_view text);

}  // namespace ov::crypto
