#ifndef VORNEL_DEMO_H_
#define VORNEL_DEMO_H_

#include <memory>

#include "vornel/forwarder.h"
#include "vornel/stream.h"

namespace vornel {

// PipelineReader holds the demo's data source.
struct PipelineReader {
  std::shared_ptr<ByteStream> stream;
};

// A reader whose stream is a stdioRWC over standard input and output.
std::shared_ptr<PipelineReader> NewPipelineReader();

// An unbound forwarder from reader.stream to a new in-memory stream.
std::unique_ptr<PipelineForwarder> NewFlagListenForwarder(const PipelineReader& reader);

// Forwards standard input through an in-memory stream to a printer thread
// that shows every chunk as hex bytes and quoted text on standard output,
// then demonstrates the release of the pipeline's buffers.
void RunClientPipelineDemo();

}  // namespace vornel

#endif  // VORNEL_DEMO_H_
