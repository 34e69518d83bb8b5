#pragma once
// A controller link to a scripted host, authenticated over loopback, for the tests of
// what happens after the handshake.

#include <cstdint>
#include <memory>
#include <optional>

#include "controller/connect/session_link.h"
#include "controller/tests/scripted_host.h"
#include "runtime/runtime.h"
#include "session/session_key.h"

namespace ov::controller::scripted {

inline constexpr const char* kCode = "Ab3dEf7gHj9k";
inline constexpr std::uint32_t kDevice = 123456789;
inline constexpr std::uint32_t kSessionId = 0x80000001;

struct Connected {
  std::unique_ptr<HostPeer> host;
  session::SessionKey host_key;  ///< the host's copy of the session key
  SessionLink link;
};

/// Dials a scripted host with kCode through connect_direct and completes the handshake
/// on both ends. nullopt (with a test failure) when it does not.
std::optional<Connected> connect_scripted(rt::Runtime& rt, std::uint32_t session_id = kSessionId);

}  // namespace ov::controller::scripted
