// The capture buffer as the copying transfer uses it: 32 KiB chunks into a
// buffer of binderBufferLimit bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <string>

#include "vornel/forwarder.h"
#include "vornel/limited_buffer.h"

namespace {

// Chunk sizes the transfer hands over: a full copy buffer, and an odd size
// so that writes straddle the ring's end.
void BM_CaptureSteadyState(benchmark::State& state) {
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  vornel::limitedBuffer buf(vornel::binderBufferLimit);
  // Fill first: the steady state of a long transfer is a full ring.
  for (std::ptrdiff_t n = 0; n < vornel::binderBufferLimit; n += state.range(0)) {
    (void)buf.Write(chunk);
  }
  for (auto _ : state) {
    vornel::IOResult r = buf.Write(chunk);
    benchmark::DoNotOptimize(r.n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CaptureSteadyState)->Arg(32768)->Arg(32767);

// A new buffer per 1 MiB written: the first megabyte of a transfer, whose
// storage is fresh memory, so that the kernel's first-touch page faults
// (expensive in a virtual machine) are part of the cost.
void BM_CaptureFreshBuffer(benchmark::State& state) {
  const std::string chunk(32768, 'x');
  for (auto _ : state) {
    vornel::limitedBuffer buf(vornel::binderBufferLimit);
    for (std::ptrdiff_t n = 0; n < vornel::binderBufferLimit; n += 32768) {
      vornel::IOResult r = buf.Write(chunk);
      benchmark::DoNotOptimize(r.n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          vornel::binderBufferLimit);
}
BENCHMARK(BM_CaptureFreshBuffer);

// What the copying transfer does instead of Write: it reads each chunk into
// the room the buffer lends and commits it there; the read is the kernel's
// copy, stood in for by a memcpy.
void BM_CaptureLentRoom(benchmark::State& state) {
  const std::string chunk(32768, 'x');
  vornel::limitedBuffer buf(vornel::binderBufferLimit);
  for (auto _ : state) {
    std::span<char> room = buf.AppendSpace(chunk.size());
    std::memcpy(room.data(), chunk.data(), room.size());
    buf.CommitAppend(room.size());
    benchmark::DoNotOptimize(room.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32768);
}
BENCHMARK(BM_CaptureLentRoom);

}  // namespace

BENCHMARK_MAIN();
