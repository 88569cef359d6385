#include "vornel/demo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"
#include "textsyntax/textsyntax.h"
#include "vornel/memory_rwc.h"

namespace vornel {
namespace {

using namespace std::chrono_literals;

// Collects what the printer writes, per descriptor.
struct capturedOutput {
  std::string out;
  std::string err;
  std::vector<std::string> calls;  // each print call, in order, as "<fd>:<text>"

  lineSink Sink() {
    return [this](int fd, std::string_view text) {
      (fd == 2 ? err : out).append(text);
      calls.push_back(std::to_string(fd) + ":" + std::string(text));
      return 0;
    };
  }
};

// A source that hands out data in pieces of at most piece bytes and then
// reports last; it counts its reads.
class scriptedStream final : public ByteStream {
 public:
  scriptedStream(std::string data, std::size_t piece, Error last)
      : data_(std::move(data)), piece_(piece), last_(std::move(last)) {}

  IOResult Read(std::span<char> p) override {
    ++reads;
    const std::size_t n = std::min({p.size(), piece_, data_.size() - off_});
    if (n == 0) return {0, last_};
    data_.copy(p.data(), n, off_);
    off_ += n;
    return {n, {}};
  }
  IOResult Write(std::string_view p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }

  int reads = 0;

 private:
  std::string data_;
  std::size_t off_ = 0;
  std::size_t piece_;
  Error last_;
};

// Runs the printer over a closed memoryRWC holding input: every byte is
// queued before the first read, so the chunking is exactly 16-byte pieces.
capturedOutput printQueued(std::string_view input) {
  auto s = newMemoryRWC();
  EXPECT_EQ(s->Write(input).n, input.size());
  EXPECT_FALSE(s->Close());
  capturedOutput cap;
  std::promise<void> done;
  printForwarderBinary(*s, done, cap.Sink());
  EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready);
  return cap;
}

TEST(PrintForwarderBinaryTest, LinesShowHexAndQuotedBytes) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"empty input", "", "forwarder recv EOF\n"},
      {"text with a line feed", "hi\n",
       "forwarder recv binary: 68 69 0a | \"hi\\n\"\n"
       "forwarder recv EOF\n"},
      {"nul and ff", std::string_view("a\0\xff", 3),
       "forwarder recv binary: 61 00 ff | \"a\\x00\\xff\"\n"
       "forwarder recv EOF\n"},
      {"no-break space and e acute", "\xc2\xa0\xc3\xa9\"\\",
       "forwarder recv binary: c2 a0 c3 a9 22 5c | \"\\u00a0\xc3\xa9\\\"\\\\\"\n"
       "forwarder recv EOF\n"},
      {"exactly one chunk", "0123456789abcdef",
       "forwarder recv binary: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"
       " | \"0123456789abcdef\"\n"
       "forwarder recv EOF\n"},
      {"e acute split across chunks", "aaaaaaaaaaaaaaa\xc3\xa9z",
       "forwarder recv binary: 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 c3"
       " | \"aaaaaaaaaaaaaaa\\xc3\"\n"
       "forwarder recv binary: a9 7a | \"\\xa9z\"\n"
       "forwarder recv EOF\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    capturedOutput cap = printQueued(c.input);
    EXPECT_EQ(cap.out, c.want);
    EXPECT_EQ(cap.err, "");
  }
}

TEST(PrintForwarderBinaryTest, EachLineIsOnePrint) {
  capturedOutput cap = printQueued("0123456789abcdefgh");
  EXPECT_EQ(cap.calls, (std::vector<std::string>{
                           "1:forwarder recv binary: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 "
                           "65 66 | \"0123456789abcdef\"\n",
                           "1:forwarder recv binary: 67 68 | \"gh\"\n",
                           "1:forwarder recv EOF\n",
                       }));
}

TEST(PrintForwarderBinaryTest, ReadErrorGoesToStandardErrorAndEnds) {
  scriptedStream s("ab", 16, Error::New("disk on fire"));
  capturedOutput cap;
  std::promise<void> done;
  printForwarderBinary(s, done, cap.Sink());
  EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(cap.out, "forwarder recv binary: 61 62 | \"ab\"\n");
  EXPECT_EQ(cap.err, "forwarder read: disk on fire\n");
  EXPECT_EQ(s.reads, 2);
}

TEST(NewFlagListenForwarderTest, UnboundForwarderMovesNothing) {
  auto source = std::make_shared<scriptedStream>("data", 16, EndOfStream());
  PipelineReader reader{source};
  std::unique_ptr<PipelineForwarder> f = NewFlagListenForwarder(reader);
  EXPECT_EQ(f->source, reader.stream);
  auto listener = std::dynamic_pointer_cast<memoryRWC>(f->listener);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(f->binding, nullptr);
  EXPECT_EQ(f->mu, nullptr);

  EXPECT_FALSE(f->Do());
  EXPECT_EQ(source->reads, 0);
  f->Close();
  // Close reached the in-memory stream, and nothing had been put into it.
  std::array<char, 16> buf;
  IOResult r = listener->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, EndOfStream());
}

// Splits printer output into the chunk bytes it shows, checking each line's
// shape: at most 16 bytes, quoted part equal to the quoting of those bytes,
// and exactly one EOF line at the end.
std::string reassemble(const std::string& out) {
  static constexpr std::string_view kPrefix = "forwarder recv binary: ";
  std::string all;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "unterminated line at " << pos;
      break;
    }
    const std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    if (line == "forwarder recv EOF") {
      EXPECT_EQ(pos, out.size()) << "output after the EOF line";
      return all;
    }
    if (!line.starts_with(kPrefix)) {
      ADD_FAILURE() << "unexpected line: " << line;
      return all;
    }
    const std::size_t bar = line.find(" | ");
    const std::string_view hex = line.substr(kPrefix.size(), bar - kPrefix.size());
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 3) {
      bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    EXPECT_GE(bytes.size(), 1u);
    EXPECT_LE(bytes.size(), 16u) << line;
    EXPECT_EQ(line.substr(bar + 3), textsyntax::Quote(bytes)) << line;
    all += bytes;
  }
  ADD_FAILURE() << "no EOF line";
  return all;
}

// The demo's pipeline with a scripted source in place of standard input:
// the bound forwarder copies into the in-memory stream while the printer
// drains it on its own thread, many times the queue's capacity.
TEST(PipelineTest, PrinterShowsEveryForwardedByteInOrder) {
  std::string input(300000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 + i / 997);
  PipelineReader reader{std::make_shared<scriptedStream>(input, 5000, EndOfStream())};
  std::unique_ptr<PipelineForwarder> f = NewFlagListenForwarder(reader);
  f->OnBindSystemIO(NewSystemIOBinder(f->listener));

  capturedOutput cap;
  std::promise<void> done;
  std::future<void> printerDone = done.get_future();
  std::thread printer([&, r = f->listener] { printForwarderBinary(*r, done, cap.Sink()); });
  EXPECT_FALSE(f->Do());
  f->Close();
  const bool finished = printerDone.wait_for(30s) == std::future_status::ready;
  if (!finished) {
    // Unblock a printer stuck on a still-open stream before joining it.
    (void)f->listener->Close();
  }
  printer.join();
  ASSERT_TRUE(finished);

  EXPECT_EQ(cap.err, "");
  const std::string got = reassemble(cap.out);
  EXPECT_EQ(got.size(), input.size());
  EXPECT_TRUE(got == input) << "bytes lost, duplicated or reordered";
}

// The whole demo over a standard output that fails (a full disk, a broken
// device): every line is still attempted in its place, so the printer keeps
// draining the stream (input several times the queue, so a printer that
// stopped would leave the copy waiting for room for ever), and the first
// failure is what the demo returns once it is over.
TEST(PipelineDemoTest, LostOutputIsReportedAtTheEnd) {
  struct Case {
    const char* name;
    // The outcome of the nth write of line to standard output.
    std::function<int(int nth, std::string_view line)> outcome;
    const char* want;  // the error's message, nullptr for none
  };
  const Case kCases[] = {
      {"nothing lost", [](int, std::string_view) { return 0; }, nullptr},
      {"every line lost", [](int, std::string_view) { return ENOSPC; },
       "write /dev/stdout: no space left on device"},
      {"the first of several failures",
       [](int nth, std::string_view) { return nth == 0 ? EIO : ENOSPC; },
       "write /dev/stdout: input/output error"},
      {"one chunk line lost", [](int nth, std::string_view) { return nth == 3 ? ENOSPC : 0; },
       "write /dev/stdout: no space left on device"},
      {"the last release line lost",
       [](int, std::string_view line) { return line == "GC demo finished\n" ? EIO : 0; },
       "write /dev/stdout: input/output error"},
  };
  const std::string input = testsupport::Patterned(20000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    capturedOutput cap;
    const lineSink record = cap.Sink();
    int stdoutWrites = 0;
    const lineSink print = [&](int fd, std::string_view line) {
      (void)record(fd, line);
      return fd == 1 ? c.outcome(stdoutWrites++, line) : 0;
    };
    PipelineReader reader{std::make_shared<scriptedStream>(input, 5000, EndOfStream())};
    std::future<Error> run = std::async(std::launch::async, [&] {
      return runPipelineDemo(reader, print, std::chrono::milliseconds(0));
    });
    if (run.wait_for(30s) != std::future_status::ready) {
      // Nothing can free a copy stuck for room; end here rather than hang.
      ADD_FAILURE() << "demo still running after 30 s";
      std::abort();
    }
    const Error err = run.get();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_EQ(cap.err, "");
    constexpr std::string_view kRelease =
        "destroyed buffers; waiting for GC demo...\n"
        "GC demo finished\n";
    ASSERT_TRUE(cap.out.ends_with(kRelease)) << cap.out;
    const std::string got = reassemble(cap.out.substr(0, cap.out.size() - kRelease.size()));
    EXPECT_TRUE(got == input) << "bytes lost, duplicated or reordered";
  }
}

// A copy that fails while standard error takes no line (a full disk) has
// been told to nobody: the demo still goes through to its end and then
// returns the copy's error, also when a line of output was lost as well. A
// copy error whose line was written is only reported.
TEST(PipelineDemoTest, UnreportedCopyErrorIsReturnedAtTheEnd) {
  struct Case {
    const char* name;
    bool stderrFull;
    int stdoutErrno;   // of every write to standard output
    const char* want;  // the error's message, nullptr for none
  };
  const Case kCases[] = {
      {"line written", false, 0, nullptr},
      {"line lost", true, 0, "disk on fire"},
      {"line and output lost", true, EIO, "disk on fire"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    capturedOutput cap;
    const lineSink record = cap.Sink();
    const lineSink print = [&](int fd, std::string_view line) {
      (void)record(fd, line);
      return fd == 1 ? c.stdoutErrno : 0;
    };
    PipelineReader reader{std::make_shared<scriptedStream>("ab", 16, Error::New("disk on fire"))};
    const int stderrFile =
        c.stderrFull ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : ::memfd_create("stderr", 0);
    const testsupport::ownedFd written(c.stderrFull ? -1 : ::dup(stderrFile));
    Error err;
    {
      const testsupport::redirected stderrTo(2, stderrFile);
      ASSERT_TRUE(stderrTo.Ok());
      err = runPipelineDemo(reader, print, std::chrono::milliseconds(0));
    }
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    if (!c.stderrFull) {
      std::array<char, 128> buf{};
      const ssize_t n = ::pread(written.get(), buf.data(), buf.size(), 0);
      EXPECT_EQ(std::string_view(buf.data(), n > 0 ? n : 0), "copy pipeline: disk on fire\n");
    }
    EXPECT_EQ(cap.out,
              "forwarder recv binary: 61 62 | \"ab\"\n"
              "forwarder recv EOF\n"
              "destroyed buffers; waiting for GC demo...\n"
              "GC demo finished\n");
  }
}

}  // namespace
}  // namespace vornel
