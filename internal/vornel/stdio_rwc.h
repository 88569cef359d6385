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
  // True for a regular file, whose reads never wait (they return bytes or
  // the end); otherwise whether Reader holds queued input now (a pipe's,
  // socket's or terminal's).
  bool ReadReady() override;
  // Writes all of p (looping over partial writes). A reader that has gone
  // ends the process with the broken-pipe signal.
  IOResult Write(std::string_view p) override;
  Error Close() override { return {}; }

  int Reader = 0;
  int Writer = 1;

 private:
  // Whether the descriptor readerKindFd_ is a regular file, asked once:
  // ReadReady runs for every chunk, and a system call costs as much as a
  // good part of forwarding the chunk.
  int readerKindFd_ = -1;
  bool readerIsFile_ = false;
};

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes a standard stream's number. Call first
// thing in main, and do not go on after an error: a closed stream is then
// still closed, and its number would go to the next file opened. The error
// reads "standard input is closed and /dev/null cannot be opened: <OS text>"
// (or standard output, standard error).
Error OpenClosedStandardStreams();

}  // namespace vornel

#endif  // VORNEL_STDIO_RWC_H_
