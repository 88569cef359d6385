#ifndef VORNEL_STREAM_H_
#define VORNEL_STREAM_H_

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "vornel/error.h"
#include "vornel/fd_io.h"

namespace vornel {

// ByteStream is the endpoint type the forwarder moves bytes between.
//
// Read fills p with at least one byte, or reports why not: end of data is
// reported as EndOfStream() with a count of 0. Write either accepts all of p
// (and returns p.size() with no error) or returns an error together with the
// count accepted before it. Thread rules are each implementation's own.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual IOResult Read(std::span<char> p) = 0;
  virtual IOResult Write(std::string_view p) = 0;
  virtual Error Close() = 0;

  // Waits until what was written has reached the far end, as far as the
  // stream can tell; an error says it may not have. The default knows of no
  // far end and returns at once.
  virtual Error Flush() { return {}; }

  // Ends the stream at once because the transfer into it has failed, so that
  // the far end learns of the failure before anything else is waited for;
  // Close is still due. The default has no far end to tell.
  virtual void Abort() {}

  // The descriptor a Read waits on, or -1 when a Read waits on none.
  virtual int ReadFd() const { return -1; }
  // A Read that never waits for input: the read's result when one can be
  // had at once, or nothing when Read would have to wait for ReadFd() to
  // become readable. A read that fails fails at once, here as in Read. The
  // default is Read, for a stream with no descriptor to wait on.
  virtual std::optional<IOResult> ReadWithoutWait(std::span<char> p) { return Read(p); }

  // The kernel route, source side: whether ReadToPipeWithoutWait can move
  // this stream's bytes into a pipe with no copy through memory. Asked once
  // per transfer, before its first chunk; the default cannot.
  virtual bool ReadsToPipe() { return false; }
  // Moves at most n bytes of input to the end of pipe (the write end of an
  // empty pipe of the caller's own) as ReadWithoutWait reads them: the
  // count moved, EndOfStream(), or nothing when the move would wait for
  // ReadFd(). KernelRefused() says that nothing was moved and nothing will
  // be: Read and ReadWithoutWait serve from then on, and tell of a failure
  // in their own words.
  virtual std::optional<IOResult> ReadToPipeWithoutWait(int pipe, std::size_t n) {
    (void)pipe;
    (void)n;
    return IOResult{0, KernelRefused()};
  }

  // The kernel route, listener side: whether WriteFromPipe can take bytes
  // straight from a pipe. Asked once per transfer, before its first chunk;
  // the default cannot.
  virtual bool WritesFromPipe() { return false; }
  // Moves the first n bytes waiting in pipe (the read end) into the stream,
  // as Write does: all of them, or an error with the count moved. With
  // KernelRefused(), the rest is still in the pipe and Write takes it.
  virtual IOResult WriteFromPipe(int pipe, std::size_t n) {
    (void)pipe;
    (void)n;
    return {0, KernelRefused()};
  }

  // Returns once descriptor fd, that of the stream copied into this one, is
  // readable or has ended or failed, so that a ReadWithoutWait of that
  // stream gets an answer. A stream with traffic of its own to tend tends it meanwhile;
  // an error is this stream's failure (or a failed wait). The default has
  // nothing to tend and waits for fd alone. No time-out.
  virtual Error AwaitInputOn(int fd) {
    if (waitReady(fd, POLLIN)) return {};
    return ErrnoError("poll", errno);
  }
};

}  // namespace vornel

#endif  // VORNEL_STREAM_H_
