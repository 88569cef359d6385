#ifndef VORNEL_STREAM_H_
#define VORNEL_STREAM_H_

#include <poll.h>

#include <cerrno>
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
  // become readable. A stream that cannot tell without reading answers
  // nothing as well, unless readable says that the caller has just seen
  // ReadFd() readable (or ended, or failed); then it reads. A read that
  // fails fails at once, here as in Read. The default is Read, for a
  // stream with no descriptor to wait on.
  virtual std::optional<IOResult> ReadWithoutWait(std::span<char> p, bool readable) {
    (void)readable;
    return Read(p);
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
