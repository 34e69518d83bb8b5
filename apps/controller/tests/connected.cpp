/*
 * Builds a Connected for the tests after the handshake. It spawns connect_direct against a
 * loopback Listener, has a HostPeer accept it and run accept_v2 under kCode, and drives both ends
 * to completion on the runtime.
 */
#include "controller/tests/connected.h"

#include <gtest/gtest.h>

#include "controller/connect/dial.h"
#include "crypto/credential.h"
#include "crypto/labels.h"

namespace ov::controller::scripted {

std::optional<Connected> connect_scripted(rt::Runtime& rt, std::uint32_t session_id) {
  Listener listener(rt.executor());
  // The dial is spawned and not blocked on, so the controller's side runs while the host's side is
  // driven by block_on below.
  auto dial = rt.spawn(connect_direct(listener.endpoint(), kCode, kDevice));
  auto host = std::make_unique<HostPeer>(rt.block_on(listener.accept()));
  auto key = rt.block_on(
      host->accept_v2(crypto::key_from_text(kCode), crypto::kDirectV2Label, session_id));
  auto link = rt.block_on(dial.join());
  // link is nested (an outer value holding a result), so the message shows the dial's error chain
  // when that failed, and blames the host side otherwise.
  if (!key || !link || !*link) {
    ADD_FAILURE() << "handshake failed: "
                  << (link && !*link ? (*link).error().chain() : std::string("host side"));
    return std::nullopt;
  }
  return Connected{std::move(host), std::move(*key), std::move(**link)};
}

}  // namespace ov::controller::scripted
