#include "vornel/demo.h"

#include <malloc.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "vornel/chunk_line.h"
#include "vornel/cleanup.h"
#include "vornel/memory_rwc.h"
#include "vornel/stdio_rwc.h"

namespace vornel {
namespace {

// The printer's read size, and so the most bytes one line shows.
constexpr std::size_t kPrintChunkSize = 16;

}  // namespace

std::shared_ptr<PipelineReader> NewPipelineReader() {
  return std::make_shared<PipelineReader>(PipelineReader{std::make_shared<stdioRWC>()});
}

std::unique_ptr<PipelineForwarder> NewFlagListenForwarder(const PipelineReader& reader) {
  return std::make_unique<PipelineForwarder>(reader.stream, newMemoryRWC());
}

void printForwarderBinary(ByteStream& r, std::promise<void>& done, const lineSink& print) {
  Cleanup setDone([&done] { done.set_value(); });
  std::array<char, kPrintChunkSize> buf;
  // One line buffer for the whole run: a 16-byte chunk's line is at most
  // about 140 bytes, so after the first line nothing is allocated.
  std::string line;
  line.reserve(256);
  for (;;) {
    IOResult res = r.Read(buf);
    if (res.n > 0) {
      line.clear();
      appendChunkLine(line, std::string_view(buf.data(), res.n));
      print(1, line);
    }
    if (res.err == EndOfStream()) {
      print(1, "forwarder recv EOF\n");
      return;
    }
    if (res.err) {
      print(2, "forwarder read: " + res.err.Message() + "\n");
      return;
    }
  }
}

namespace {

// Takes in the rest of r unseen, up to its end or an error.
void discardAll(ByteStream& r) {
  std::array<char, kPrintChunkSize> buf;
  while (!r.Read(buf).err) {
  }
}

Error runDemo() {
  std::shared_ptr<PipelineReader> reader = NewPipelineReader();
  std::unique_ptr<PipelineForwarder> forwarder = NewFlagListenForwarder(*reader);
  std::shared_ptr<SystemIOBinder> binder = NewSystemIOBinder(forwarder->listener);
  forwarder->OnBindSystemIO(binder);
  Cleanup closeForwarder([&forwarder] { forwarder->Close(); });

  std::promise<void> done;
  std::future<void> printerDone = done.get_future();
  // A fault in the printer (a failed allocation) would end the process from
  // its thread; it is handed over instead and reported once joined. The
  // printer then takes in the rest unseen, so that the forwarder does not
  // wait for ever on a full stream.
  std::exception_ptr printerFault;
  std::thread printer([r = forwarder->listener, &done, &printerFault] {
    try {
      printForwarderBinary(*r, done);
    } catch (...) {
      printerFault = std::current_exception();
      discardAll(*r);
    }
  });
  // On an abnormal way out the printer still has to be joined, and it ends
  // only once the stream is closed, so close first.
  Cleanup joinPrinter([&] {
    forwarder->Close();
    if (printer.joinable()) printer.join();
  });

  forwarder->Do();
  forwarder->Close();
  printerDone.wait();
  // The printer has set done as its last act; joining now keeps its thread
  // from outliving the demo.
  printer.join();
  if (printerFault) return ErrorFromException(printerFault);

  Print(1, "destroyed buffers; waiting for GC demo...\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The capture buffer and the copy buffer are freed by now; ask the
  // allocator to hand free memory back to the system, which is as close to a
  // collection pass as deterministic release gets.
  malloc_trim(0);
  Print(1, "GC demo finished\n");
  return {};
}

}  // namespace

Error RunClientPipelineDemo() { return CatchFaults(runDemo); }

}  // namespace vornel
