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
};

}  // namespace vornel

#endif  // VORNEL_STREAM_H_
