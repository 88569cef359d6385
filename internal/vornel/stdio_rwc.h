#ifndef VORNEL_STDIO_RWC_H_
#define VORNEL_STDIO_RWC_H_

#include "vornel/stream.h"

namespace vornel {

// stdioRWC reads the process's standard input and writes its standard output.
// It is a small value over two descriptors; copies share the same streams and
// Close leaves them open.
class stdioRWC final : public ByteStream {
 public:
  stdioRWC() = default;
  stdioRWC(int readerFd, int writerFd) : Reader(readerFd), Writer(writerFd) {}

  // One blocking read of at most p.size() bytes, retried when interrupted;
  // a descriptor left non-blocking is waited on rather than read as a
  // failure. A zero-byte read is EndOfStream(); a failure reads
  // "read /dev/stdin: <OS text>".
  IOResult Read(std::span<char> p) override;
  // Writes all of p (looping over partial writes). A reader that has gone
  // ends the process with the broken-pipe signal.
  IOResult Write(std::string_view p) override;
  Error Close() override { return {}; }
  int ReadFd() const override { return Reader; }

  int Reader = 0;
  int Writer = 1;
};

// What growInputPipe asks for: the most an unprivileged process may give a
// pipe by default.
inline constexpr int kInputPipeSize = 1 << 20;

// Lets a pipe on descriptor fd hold kInputPipeSize bytes, when it holds less.
// With the default 64 KiB, the writer at the other end keeps waking up to
// refill it, and a forwarder reading the pipe spends a good part of its time
// on those hand-overs. Best effort: anything other than a pipe, and a pipe
// the kernel refuses to grow (the per-user limit on pipe memory), stay as
// they were, and nothing is reported.
void growInputPipe(int fd);

}  // namespace vornel

#endif  // VORNEL_STDIO_RWC_H_
