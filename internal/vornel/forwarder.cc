#include "vornel/forwarder.h"

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "vornel/cleanup.h"
#include "vornel/output.h"

namespace vornel {
namespace {

// Hands chunk to listener, then to capture, stopping at the first failure.
// A missing capture buffer (released by the binder's Close) swallows the chunk.
// inCapture says that chunk lies in the room the capture lent
// (AppendSpace), so that keeping it there is all that is left to do.
Error fanOutWrite(ByteStream& listener, limitedBuffer* capture, std::string_view chunk,
                  bool inCapture) {
  IOResult r = listener.Write(chunk);
  if (r.err) return r.err;
  if (r.n != chunk.size()) return Error::New("short write");
  if (inCapture) {
    capture->CommitAppend(chunk.size());
  } else if (capture != nullptr) {
    r = capture->Write(chunk);
    if (r.err) return r.err;
    if (r.n != chunk.size()) return Error::New("short write");
  }
  return {};
}

// The kernel copies every chunk into the read buffer and out of it again;
// its copy routines run measurably slower (several per cent of a whole
// transfer over loopback) when the user buffer is not aligned, and malloc
// only promises 16 bytes. (The capture's room is aligned only until a short
// read; see limitedBuffer.)
constexpr std::align_val_t kCopyBufferAlignment{4096};

struct alignedArrayDelete {
  void operator()(char* p) const { ::operator delete[](p, kCopyBufferAlignment); }
};

// What a refused kernel route left of its chunk goes on through memory; the
// capture lacks only the last route.uncaptured bytes of it.
Error handRest(ByteStream& listener, limitedBuffer* capture, const kernelRoute& route) {
  const std::string_view rest = route.rest;
  if (Error err = fanOutWrite(listener, nullptr, rest, false)) return err;
  if (capture != nullptr) (void)capture->Write(rest.substr(rest.size() - route.uncaptured));
  return {};
}

Error copyStream(ByteStream& source, ByteStream& listener, limitedBuffer* capture,
                 const pipeCalls& calls) {
  // The kernel route: each chunk is spliced from the input into a pipe of
  // the client's own, tee'd from there into the capture's pipe, and spliced
  // on into the connection; not a byte passes through the client's memory.
  // Why it keeps every promise of the copying route below:
  // - Each call has one outer end, so a failure is the input's or the
  //   connection's by the call that met it. The input's splice and the
  //   connection's splice are told not to wait; a socket that would decide
  //   that by its own flag alone is made non-blocking (it is ours), and the
  //   input's descriptor is never changed: inputs whose splice could wait
  //   regardless are not offered. So "would this read wait?" is still the
  //   first call of a chunk, and every wait is still the listener's.
  // - The capture: the chunk's bytes are kept (tee) before they are handed
  //   on, its pipe part drops its oldest bytes past the newest 1 MiB, and
  //   what the pipe cannot hold moves to the capture's memory, so it holds
  //   the last 1 MiB forwarded after every chunk, released with buf.
  // - A refusal (the kernel's, a filter's, an emulator's, a spent limit's)
  //   comes before a byte has moved, or leaves the chunk's rest in our
  //   pipe, from where memory takes it: nothing lost, nothing sent twice;
  //   the copying route goes on from there and tells of real failures in
  //   its own words.
  // - A splice into a connection the peer has closed raises SIGPIPE; the
  //   connection holds it back around each splice and takes it away
  //   (brokenPipeHold).
  // What it does not keep: a file's pages are handed on, not copied, so a
  // file written over or cut short while its last few MiB are on their way
  // sends what its pages hold by then, and splice moves a shared offset
  // without read's lock. Only a file that changes, or is read by another
  // process at the same time, shows it; the README says so.
  std::unique_ptr<kernelRoute> route;
  if (source.ReadsToPipe() && listener.WritesFromPipe()) {
    route = kernelRoute::Open(capture, kKernelChunkSize, calls);
  }
  // Each chunk is read straight into the room after the capture's newest
  // byte: once the listener has it, the capture keeps it where it lies,
  // instead of copying every byte of the transfer a second time. The kept
  // bytes are outside that room, so a chunk the listener refuses leaves the
  // capture as it was. Only without a capture is there a buffer of its own.
  std::unique_ptr<char[], alignedArrayDelete> own;
  // Reads that would wait for a quiet input are left to the listener's wait
  // instead, so that it can tend its own traffic meanwhile: a server that
  // sends before it reads on is not held up by a quiet input, and one that
  // fails is noticed at once. Whether a read would wait is asked of the
  // source each time, never guessed from the last read's size: a producer
  // that wrote whole blocks, and then nothing, fills every read up to the
  // wait. At full speed the answer is a read, and nothing comes between them.
  const int sourceFd = source.ReadFd();
  for (;;) {
    std::span<char> buf;
    bool inCapture = false;
    if (!route) {
      if (capture != nullptr) buf = capture->AppendSpace(kCopyChunkSize);
      // Where the ring wraps, its room is short, and a read shorter than a
      // piece of a pipe in packet mode would throw the piece's rest away:
      // that chunk takes the buffer of its own.
      inCapture = buf.size() == kCopyChunkSize;
      if (!inCapture) {
        if (!own)
          own.reset(static_cast<char*>(::operator new[](kCopyChunkSize, kCopyBufferAlignment)));
        buf = std::span<char>(own.get(), kCopyChunkSize);
      }
    }
    // The chunk goes to the client's pipe on the kernel route, else to buf.
    const auto take = [&]() -> std::optional<IOResult> {
      if (route) return source.ReadToPipeWithoutWait(route->In(), route->Chunk());
      if (sourceFd < 0) return source.Read(buf);
      return source.ReadWithoutWait(buf);
    };
    std::optional<IOResult> got = take();
    while (!got) {
      if (Error err = listener.AwaitInputOn(sourceFd)) return err;
      got = take();
    }
    const IOResult& r = *got;
    // Nothing moved: the copying route reads it instead.
    if (r.err == KernelRefused()) {
      route.reset();
      continue;
    }
    // Bytes that came with an error are still forwarded before the error counts.
    if (r.n > 0) {
      Error err =
          route ? route->Hand(listener, capture, r.n)
                : fanOutWrite(listener, capture, std::string_view(buf.data(), r.n), inCapture);
      if (err == KernelRefused()) {
        err = handRest(listener, capture, *route);
        route.reset();
      }
      if (err) return err;
    }
    // A write only hands the bytes on; the copy is complete once the
    // listener has delivered them.
    if (r.err == EndOfStream()) return listener.Flush();
    if (r.err) return r.err;
  }
}

}  // namespace

PipelineForwarder::PipelineForwarder(std::shared_ptr<ByteStream> sourceStream,
                                     std::shared_ptr<ByteStream> listenerStream)
    : source(std::move(sourceStream)),
      listener(std::move(listenerStream)),
      runGuard([](Step step) { return step; }),
      transfer([] { return Error(); }) {}

void PipelineForwarder::OnBindSystemIO(std::shared_ptr<SystemIOBinding> b) {
  binding = std::move(b);
  binding->LinkTo(*this);
}

Error PipelineForwarder::Do() {
  // A step has no result, so what it could not report comes out through here.
  Error unreported;
  Step step = [this, &unreported] {
    Error err = transfer();
    if (!err) return;
    // The line may wait for a reader of standard error that never comes; the
    // listener's far end must not wait with it.
    if (listener) listener->Abort();
    if (!Print(2, "copy pipeline: " + err.Message() + "\n")) unreported = err;
  };
  runGuard(std::move(step))();
  return unreported;
}

void PipelineForwarder::Close() {
  // call_once counts a step that throws as not done and lets the next caller
  // run it again; a fault is caught inside the step, so the faulted close is
  // the one close. A failed allocation never gets here as an exception: the
  // process ends at the allocation.
  std::call_once(closeOnce, [this] {
    try {
      if (binding) (void)binding->Close();
      if (listener) (void)listener->Close();
      if (source) (void)source->Close();
    } catch (const std::exception& e) {
      (void)Print(2, std::string("close recovered: ") + e.what() + "\n");
    } catch (...) {
      (void)Print(2, "close recovered: unknown fault\n");
    }
  });
}

SystemIOBinder::SystemIOBinder(std::shared_ptr<ByteStream> r)
    : stream(std::move(r)), buf(newLimitedBuffer(binderBufferLimit)) {}

std::shared_ptr<SystemIOBinder> NewSystemIOBinder(std::shared_ptr<ByteStream> r) {
  return std::shared_ptr<SystemIOBinder>(new SystemIOBinder(std::move(r)));
}

Error SystemIOBinder::Close() {
  Cleanup releaseCapture([this] { buf.reset(); });
  if (!stream) return {};
  return stream->Close();
}

PipelineForwarder& SystemIOBinder::LinkTo(PipelineForwarder& f) {
  LinkLockGuard(f);
  return LinkCopyTransfer(f);
}

std::shared_ptr<ByteStream> SystemIOBinder::RWC() { return stream; }

PipelineForwarder& SystemIOBinder::LinkLockGuard(PipelineForwarder& f) {
  f.mu = &mu;
  f.runGuard = [self = shared_from_this()](Step step) -> Step {
    return [self, step = std::move(step)] {
      std::lock_guard<std::mutex> hold(self->mu);
      step();
    };
  };
  return f;
}

PipelineForwarder& SystemIOBinder::LinkCopyTransfer(PipelineForwarder& f) {
  // The transfer lives inside f, so f outlives every call of it.
  f.transfer = [self = shared_from_this(), fwd = &f]() -> Error {
    std::shared_ptr<ByteStream> listener = fwd->listener;
    std::shared_ptr<limitedBuffer> capture = self->buf;
    std::shared_ptr<ByteStream> source = fwd->source;
    if (!source || !listener) return Error::New("missing source or listener");
    return copyStream(*source, *listener, capture.get(), self->calls);
  };
  return f;
}

}  // namespace vornel
