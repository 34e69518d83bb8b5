// Frame encode/decode in memory, and write_frame/read_frame through a loopback TCP pair,
// at payload sizes from a small control message to a large video packet.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "protocol/frame.h"
#include "transport/frame_io.h"
#include "transport/frame_reader.h"

namespace {

using asio::ip::tcp;
using ov::protocol::Frame;
using ov::protocol::FrameType;

Frame make_payload_frame(std::size_t size) {
  Frame frame{FrameType::Bridge, ov::Bytes(size)};
  for (std::size_t i = 0; i < size; ++i) frame.payload[i] = static_cast<std::uint8_t>(i);
  return frame;
}

void frame_sizes(benchmark::internal::Benchmark* b) {
  for (long size : {64L, 1400L, 64L * 1024, 1024L * 1024}) b->Arg(size);
}

void BM_FrameEncode(benchmark::State& state) {
  const Frame frame = make_payload_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ov::Bytes wire = frame.encode();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 8));
}
BENCHMARK(BM_FrameEncode)->Apply(frame_sizes);

void BM_FrameDecode(benchmark::State& state) {
  const ov::Bytes wire = make_payload_frame(static_cast<std::size_t>(state.range(0))).encode();
  for (auto _ : state) {
    auto frame = Frame::decode(wire);
    benchmark::DoNotOptimize(frame->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_FrameDecode)->Apply(frame_sizes);

struct TcpPair {
  asio::io_context ctx{1};
  tcp::socket a{ctx};
  tcp::socket b{ctx};
  TcpPair() {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.connect(acceptor.local_endpoint());
    b = acceptor.accept();
    a.set_option(tcp::no_delay(true));
  }
};

/// Each iteration writes a batch of frames on one end and reads them on the other, both
/// coroutines on one thread: the figure includes the syscalls and the coroutine switches.
template <bool kBuffered>
void BM_LoopbackWriteRead(benchmark::State& state) {
  constexpr int kBatch = 16;
  const Frame frame = make_payload_frame(static_cast<std::size_t>(state.range(0)));
  TcpPair pair;
  ov::transport::FrameReader<tcp::socket> reader(pair.b);
  bool failed = false;
  // Named so the closures outlive the coroutines that refer to their captures.
  auto write_batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) {
      if (!co_await ov::transport::write_frame(&pair.a, frame)) failed = true;
    }
  };
  auto read_batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) {
      auto got = kBuffered ? co_await reader.read() : co_await ov::transport::read_frame(&pair.b);
      if (!got || got->payload.size() != frame.payload.size()) failed = true;
    }
  };
  for (auto _ : state) {
    asio::co_spawn(pair.ctx, write_batch(), asio::detached);
    asio::co_spawn(pair.ctx, read_batch(), asio::detached);
    pair.ctx.restart();
    pair.ctx.run();
  }
  if (failed) state.SkipWithError("frame I/O failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * (state.range(0) + 8));
}
BENCHMARK(BM_LoopbackWriteRead<false>)->Name("BM_LoopbackWriteRead/read_frame")->Apply(frame_sizes);
BENCHMARK(BM_LoopbackWriteRead<true>)->Name("BM_LoopbackWriteRead/FrameReader")->Apply(frame_sizes);

}  // namespace
