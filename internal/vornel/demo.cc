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
      (void)print(1, line);
    }
    if (res.err == EndOfStream()) {
      (void)print(1, "forwarder recv EOF\n");
      return;
    }
    if (res.err) {
      (void)print(2, "forwarder read: " + res.err.Message() + "\n");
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
  printerThread(ByteStream& r, std::promise<void>& done, const lineSink& print)
      : r_(r), done_(done), print_(print) {}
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
    printForwarderBinary(t->r_, t->done_, t->print_);
    return nullptr;
  }

  ByteStream& r_;
  std::promise<void>& done_;
  const lineSink& print_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace

Error runPipelineDemo(const PipelineReader& reader, const lineSink& print,
                      std::chrono::milliseconds pause) {
  std::unique_ptr<PipelineForwarder> forwarder = NewFlagListenForwarder(reader);
  forwarder->OnBindSystemIO(NewSystemIOBinder(forwarder->listener));
  Cleanup closeForwarder([&forwarder] { forwarder->Close(); });

  // Standard output that fails is no reason to stop: a printer that stopped
  // draining the stream would leave the copy waiting for room for ever, and
  // the rest of the demo still runs as it would. The first failure is what
  // the demo reports at its end; the printer and then this thread write in
  // turn, never at once, so the note needs no lock.
  int lostErrno = 0;
  const lineSink keepFirstLoss = [&print, &lostErrno](int fd, std::string_view line) {
    const int err = print(fd, line);
    if (fd == 1 && err != 0 && lostErrno == 0) lostErrno = err;
    return err;
  };

  std::promise<void> done;
  std::future<void> printerDone = done.get_future();
  // The printer sets done as its last act: waiting for done is the demo's
  // wait for the printer, and the join when printer goes out of scope only
  // reclaims the thread.
  printerThread printer(*forwarder->listener, done, keepFirstLoss);
  if (Error err = printer.Start()) return err;

  // A failed copy is reported by Do and the demo goes on; one that could not
  // be reported is what the demo returns once it is over, as TCP mode does.
  Error unreported = forwarder->Do();
  forwarder->Close();
  printerDone.wait();

  (void)keepFirstLoss(1, "destroyed buffers; waiting for GC demo...\n");
  std::this_thread::sleep_for(pause);
  // The capture buffer and the copy buffer are freed by now; ask the
  // allocator to hand free memory back to the system, which is as close to a
  // collection pass as deterministic release gets.
  malloc_trim(0);
  (void)keepFirstLoss(1, "GC demo finished\n");
  // With both lost, the copy's error wins: the same failure then gives the
  // same line as in TCP mode, whichever thread met its loss first, and input
  // not delivered is the greater fault.
  if (unreported) return unreported;
  if (lostErrno != 0) return ErrnoError("write /dev/stdout", lostErrno);
  return {};
}

Error RunClientPipelineDemo() {
  return runPipelineDemo(*NewPipelineReader(), PrintOrErrno, std::chrono::seconds(2));
}

}  // namespace vornel
