#ifndef VORNEL_STREAM_H_
#define VORNEL_STREAM_H_

#include <span>
#include <string_view>

#include "vornel/error.h"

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

  // The descriptor a Read waits on, or -1 when a Read waits on none.
  virtual int ReadFd() const { return -1; }
  // Returns once descriptor fd, another stream's, has something to read or
  // has ended or failed, so that the read that follows takes it at once. A
  // stream with traffic of its own to tend meanwhile tends it here; an error
  // is this stream's failure. The default has nothing to tend and returns at
  // once, leaving the wait to that read.
  virtual Error AwaitReadable(int fd) {
    (void)fd;
    return {};
  }
};

}  // namespace vornel

#endif  // VORNEL_STREAM_H_
