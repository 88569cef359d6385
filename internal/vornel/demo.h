#ifndef VORNEL_DEMO_H_
#define VORNEL_DEMO_H_

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include "vornel/error.h"
#include "vornel/forwarder.h"
#include "vornel/output.h"
#include "vornel/stream.h"

namespace vornel {

// PipelineReader holds the demo's data source.
struct PipelineReader {
  std::shared_ptr<ByteStream> stream;
};

// A reader whose stream is a stdioRWC over standard input and output.
std::shared_ptr<PipelineReader> NewPipelineReader();

// An unbound forwarder from reader.stream to a new in-memory stream, with the
// neutral guard and transfer; the caller owns it.
std::unique_ptr<PipelineForwarder> NewFlagListenForwarder(const PipelineReader& reader);

// Forwards standard input through an in-memory stream to a printer thread
// that shows every chunk as hex bytes and quoted text on standard output,
// then demonstrates the release of the pipeline's buffers. Returns when the
// printer thread has ended. A failed copy is printed, not returned, unless
// its line could not be written. Returns an error when the printer's thread
// could not start (its OS text, "resource temporarily unavailable"); and,
// once the demo has gone through to its end as usual, the copy's error whose
// line could not be written, or else when a line could not be written to
// standard output: "write /dev/stdout: <OS text>" of the first write that
// failed.
Error RunClientPipelineDemo();

// Where the demo's lines go: a descriptor (1 or 2) and one complete line, to
// be written in one piece. Returns 0 when the line was written, otherwise the
// error number of the write that failed.
using lineSink = std::function<int(int fd, std::string_view line)>;

// RunClientPipelineDemo with its surroundings given: reader's stream in place
// of standard input, print in place of the writes to standard output and
// error, pause in place of the two seconds.
Error runPipelineDemo(const PipelineReader& reader, const lineSink& print,
                      std::chrono::milliseconds pause);

// The demo's printer task. Reads r in pieces of at most 16 bytes and prints
// each as "forwarder recv binary: <hex> | <quoted>\n" on fd 1; ends with
// "forwarder recv EOF\n" on fd 1 at the end of the stream, or with
// "forwarder read: <message>\n" on fd 2 on any other read error. done is set
// when the task ends, by any path. A line that could not be written changes
// nothing: the task goes on reading until the end of the stream.
void printForwarderBinary(ByteStream& r, std::promise<void>& done,
                          const lineSink& print = PrintOrErrno);

}  // namespace vornel

#endif  // VORNEL_DEMO_H_
