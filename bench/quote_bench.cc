// The quoting helper on the demo's 16-byte pieces and on larger runs, for
// text and for binary input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "textsyntax/textsyntax.h"

namespace {

std::string textInput(std::size_t n) {
  // Mostly ASCII prose with a few two- and three-byte characters and a line
  // break, as a typed or logged text would have.
  static const std::string sample =
      "The quick brown fox jumps over the lazy dog. Caf\xc3\xa9 na\xc3\xafve "
      "\xe6\x9d\xb1\xe4\xba\xac, \"quoted\" and back\\slash.\n";
  std::string s;
  while (s.size() < n) s += sample;
  s.resize(n);
  return s;
}

std::string binaryInput(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

void runQuote(benchmark::State& state, const std::string& input) {
  std::string out;
  out.reserve(input.size() * 10 + 2);
  for (auto _ : state) {
    out.clear();
    textsyntax::AppendQuoted(out, input);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void BM_QuoteText(benchmark::State& state) {
  runQuote(state, textInput(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_QuoteText)->Arg(16)->Arg(4096);

void BM_QuoteBinary(benchmark::State& state) {
  runQuote(state, binaryInput(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_QuoteBinary)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
