// Every payload decoder on arbitrary bytes; the first byte picks the decoder. A payload
// that decodes must re-encode to the same length (decoders accept no slack), decode again
// to the same value and encode again to the same bytes (the canonical form is stable).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "protocol/ack_status.h"
#include "protocol/gateway_payloads.h"
#include "protocol/handshake_payloads.h"

namespace {

using namespace ov::protocol;

template <class P>
void round_trip(ov::ByteView input) {
  auto decoded = P::decode(input);
  if (!decoded) {
    (void)decoded.error().display();
    return;
  }
  const ov::Bytes canonical = decoded->encode();
  if (canonical.size() != input.size()) std::abort();
  auto again = P::decode(canonical);
  if (!again || !(*again == *decoded)) std::abort();
  if (again->encode() != canonical) std::abort();
}

void discover_request(ov::ByteView input) {
  auto key = parse_discover_request(input);
  if (!key) return;
  if (discover_request_datagram(*key) != ov::Bytes(input.begin(), input.end())) std::abort();
}

using Check = void (*)(ov::ByteView);

constexpr Check kChecks[] = {
    round_trip<Register>,      round_trip<RegisterAck>,     round_trip<ListDevices>,
    round_trip<DeviceList>,    round_trip<ConnectReq>,      round_trip<ConnectRelay>,
    round_trip<ConnectAck>,    round_trip<LoginReq>,        round_trip<LoginAck>,
    round_trip<BridgeAttach>,  round_trip<BridgeAttachAck>, round_trip<DirectHello>,
    round_trip<DirectHelloV2>, round_trip<HelloV2Ack>,      round_trip<AuthProof>,
    round_trip<HelloV2Done>,   round_trip<DiscoverReply>,   discover_request,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0] % std::size(kChecks);
  kChecks[which](ov::ByteView(data + 1, size - 1));
  (void)ack_status_name(data[0]);
  return 0;
}
