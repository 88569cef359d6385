#include "vornel/demo.h"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "oserror/oserror.h"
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

// The printer's thread, started without exceptions: std::thread reports a
// start that failed (no room for another stack, say) by throwing, and where
// memory is short the exception may find none either. Joined when the
// holder goes.
class printerThread {
 public:
  printerThread(ByteStream& r, std::promise<void>& done) : r_(r), done_(done) {}
  printerThread(const printerThread&) = delete;
  printerThread& operator=(const printerThread&) = delete;
  ~printerThread() {
    if (started_) ::pthread_join(thread_, nullptr);
  }

  // The OS text of a start that failed ("resource temporarily unavailable").
  Error Start() {
    const int err = ::pthread_create(&thread_, nullptr, &printerThread::run, this);
    if (err != 0) return Error::New(oserror::Text(err));
    started_ = true;
    return {};
  }

 private:
  static void* run(void* self) {
    auto* t = static_cast<printerThread*>(self);
    printForwarderBinary(t->r_, t->done_);
    return nullptr;
  }

  ByteStream& r_;
  std::promise<void>& done_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace

Error RunClientPipelineDemo() {
  std::shared_ptr<PipelineReader> reader = NewPipelineReader();
  std::unique_ptr<PipelineForwarder> forwarder = NewFlagListenForwarder(*reader);
  forwarder->OnBindSystemIO(NewSystemIOBinder(forwarder->listener));
  Cleanup closeForwarder([&forwarder] { forwarder->Close(); });

  std::promise<void> done;
  std::future<void> printerDone = done.get_future();
  // The printer sets done as its last act: waiting for done is the demo's
  // wait for the printer, and the join when printer goes out of scope only
  // reclaims the thread.
  printerThread printer(*forwarder->listener, done);
  if (Error err = printer.Start()) return err;

  // The demo reports a failed copy as well as it can and goes on.
  (void)forwarder->Do();
  forwarder->Close();
  printerDone.wait();

  (void)Print(1, "destroyed buffers; waiting for GC demo...\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The capture buffer and the copy buffer are freed by now; ask the
  // allocator to hand free memory back to the system, which is as close to a
  // collection pass as deterministic release gets.
  malloc_trim(0);
  (void)Print(1, "GC demo finished\n");
  return {};
}

}  // namespace vornel
