#ifndef VORNEL_STDIO_RWC_H_
#define VORNEL_STDIO_RWC_H_

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <functional>
#include <memory>
#include <optional>

#include "vornel/stream.h"

namespace vornel {

// The system calls with which stdioRWC reads its input, which tests replace
// to count them or to make them fail as an older kernel or a system without
// /proc would; by default the kernel's own.
struct inputCalls {
  std::function<ssize_t(int fd, const iovec* iov, int count, off_t offset, int flags)> preadv2 =
      ::preadv2;
  std::function<ssize_t(int fd, void* buf, std::size_t n)> read = ::read;
  std::function<ssize_t(int fd, void* buf, std::size_t n, int flags)> recv = ::recv;
  std::function<int(const char* path, int flags)> open = [](const char* path, int flags) {
    return ::open(path, flags);
  };
  // At the descriptor's own offset, which it moves as read does, but
  // without read's lock on it: a second reader of the same open file at the
  // same time may take some of the same bytes. A file's pages are handed on,
  // not copied, so bytes written over them before they are sent go instead.
  std::function<ssize_t(int in, int out, std::size_t n, unsigned flags)> splice =
      [](int in, int out, std::size_t n, unsigned flags) {
        return ::splice(in, nullptr, out, nullptr, n, flags);
      };
};

// stdioRWC reads the process's standard input and writes its standard output.
// It is a small value over two descriptors; copies share the same streams and
// Close leaves them open.
//
// Threads: copies also share how the input is read, looked at on the first
// read and kept without a lock, so Read and ReadWithoutWait are called by one
// thread at a time over all copies (the forwarder's copy loop). Write touches
// nothing of that: one thread at a time may write, beside the reader. Close
// and ReadFd may be called from any thread.
class stdioRWC final : public ByteStream {
 public:
  stdioRWC();
  stdioRWC(int readerFd, int writerFd, inputCalls calls = {});

  // One blocking read of at most p.size() bytes, retried when interrupted;
  // a descriptor left non-blocking is waited on rather than read as a
  // failure. A zero-byte read is EndOfStream(), but on a terminal that has
  // hung up it is the failure "input/output error", as the read gives when
  // the hang-up comes during it: a broken input is never its end. A failure
  // reads "read /dev/stdin: <OS text>".
  IOResult Read(std::span<char> p) override;
  // What Read gives, when it gives it without waiting for input; else
  // nothing, at once. The descriptor's flags stay as they are (other
  // processes share it); the kind of input, looked at once, decides how. A
  // file's reads never wait. A pipe, FIFO, socket or device is read with
  // RWF_NOWAIT. Where the kernel refuses that (for every named FIFO; for
  // pipes before Linux 6.4; for everything under a filter that refuses
  // preadv2), a socket is read with MSG_DONTWAIT, and a pipe or FIFO
  // through a second, non-blocking open file description of the same pipe.
  // Where none of these exists (a terminal, a device, no /proc, a
  // descriptor of no file type such as inotify's), a poll that does not
  // wait tells whether a read would, and then it reads.
  // What a read gives at once stays the answer on every route: a FIFO with
  // neither bytes nor a writer is at its end, and a descriptor that cannot
  // be read (not open for reading, O_PATH, epoll's) fails as its read does,
  // never read through a second door nor waited on.
  std::optional<IOResult> ReadWithoutWait(std::span<char> p) override;
  // Writes all of p (looping over partial writes). A reader that has gone
  // ends the process with the broken-pipe signal.
  IOResult Write(std::string_view p) override;
  Error Close() override { return {}; }
  int ReadFd() const override { return Reader; }
  // A file's bytes, and a pipe's or FIFO's, can be spliced; nothing else's.
  bool ReadsToPipe() override;
  // A splice at the descriptor's own offset, told not to wait for a pipe's
  // writer; the descriptor's flags stay as they are. The first refusal, of
  // any kind, hands over to the reads for good, which then tell of a
  // failure in their own words: a refused splice has moved nothing.
  std::optional<IOResult> ReadToPipeWithoutWait(int pipe, std::size_t n) override;

  int Reader = 0;
  int Writer = 1;

 private:
  // How a read that must not wait is made; kUnknown until the first one.
  enum class route { kUnknown, kPlain, kNoWaitFlag, kSocket, kSecondDescription, kPollFirst };
  // What copies share: the reads' route, and the second description.
  struct inputState {
    inputState() = default;
    inputState(const inputState&) = delete;
    inputState& operator=(const inputState&) = delete;
    ~inputState();

    inputCalls calls;
    route how = route::kUnknown;
    bool terminal = false;
    // The second open file description of a pipe, owned; -1 when none.
    int second = -1;
    // How the input is spliced; nothing when it is not (any more).
    std::optional<unsigned> spliceFlags;
  };

  // The input's state, its kind looked at on the first call.
  inputState& probed();
  // The route where the kernel refuses the flag that makes a read not wait.
  route fallback(inputState& in) const;
  // What a read of no bytes means: the end of the input, or a terminal's
  // hang-up.
  IOResult endOfInput() const;

  std::shared_ptr<inputState> input_;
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
