// A memoryRWC writer/reader pair as the demo runs it: one thread writes
// 32 KiB chunks, another reads with a small buffer, until 4 MiB have passed
// and the stream is closed and drained.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "vornel/memory_rwc.h"

namespace {

constexpr std::size_t kTotal = 4 << 20;
constexpr std::size_t kWriteChunk = 32768;

// Argument: the reader's buffer size (16 is the demo printer's).
void BM_MemoryRWCPair(benchmark::State& state) {
  const std::string chunk(kWriteChunk, 'x');
  std::vector<char> buf(static_cast<std::size_t>(state.range(0)));
  std::int64_t reads = 0;
  for (auto _ : state) {
    std::shared_ptr<vornel::memoryRWC> s = vornel::newMemoryRWC();
    std::thread writer([&] {
      for (std::size_t n = 0; n < kTotal; n += kWriteChunk) {
        if (s->Write(chunk).err) break;
      }
      (void)s->Close();
    });
    std::size_t got = 0;
    for (;;) {
      vornel::IOResult r = s->Read(buf);
      got += r.n;
      ++reads;
      if (r.err) break;
    }
    writer.join();
    if (got != kTotal) state.SkipWithError("bytes lost or duplicated");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["bytes_per_read"] =
      static_cast<double>(state.iterations() * kTotal) / static_cast<double>(reads);
}
BENCHMARK(BM_MemoryRWCPair)->Arg(16)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
