#ifndef VORNEL_FORWARDER_H_
#define VORNEL_FORWARDER_H_

#include <functional>
#include <memory>
#include <mutex>

#include "vornel/error.h"
#include "vornel/kernel_route.h"
#include "vornel/limited_buffer.h"
#include "vornel/stream.h"

namespace vornel {

// A step is a unit of work with no arguments and no result; a guard wraps a
// step into another step (for example one that holds a lock around it).
using Step = std::function<void()>;
using Guard = std::function<Step(Step)>;

class PipelineForwarder;

// SystemIOBinding attaches behaviour to a forwarder. The forwarder owns its
// binding and closes it first in PipelineForwarder::Close.
class SystemIOBinding {
 public:
  virtual ~SystemIOBinding() = default;
  virtual Error Close() = 0;
  // Installs the binding's behaviours in f; returns f.
  virtual PipelineForwarder& LinkTo(PipelineForwarder& f) = 0;
  virtual std::shared_ptr<ByteStream> RWC() = 0;
};

// PipelineForwarder couples a source stream to a listener stream and runs one
// transfer between them. It starts with neutral behaviours (runGuard returns
// its step unchanged, transfer does nothing); OnBindSystemIO replaces both.
//
// Not copyable or movable: guards and transfers installed by a binding refer
// to this instance. Do and the binding's capture buffer belong to one thread.
// Close may be called from any thread, any number of times, once Do has
// returned (it releases what the transfer uses, unlocked); concurrent Closes
// are safe.
class PipelineForwarder {
 public:
  PipelineForwarder(std::shared_ptr<ByteStream> sourceStream,
                    std::shared_ptr<ByteStream> listenerStream);
  PipelineForwarder(const PipelineForwarder&) = delete;
  PipelineForwarder& operator=(const PipelineForwarder&) = delete;
  ~PipelineForwarder() = default;

  // Stores b as the binding, then lets it install its behaviours.
  void OnBindSystemIO(std::shared_ptr<SystemIOBinding> b);

  // Runs transfer once, wrapped by runGuard, on the calling thread. A
  // transfer error aborts the listener (ByteStream::Abort) and is then
  // printed as "copy pipeline: <message>" on standard error. Returns that
  // error only when the line could not be written, so that nobody has been
  // told of the failure; otherwise no error.
  Error Do();

  // Closes binding, listener and source, in that order, once over the
  // forwarder's life; close errors are ignored. A fault (exception) from a
  // close skips the remaining closes, is printed as
  // "close recovered: <description>" on standard error, and still counts as
  // the one close. Concurrent callers wait for the running close.
  void Close();

  std::shared_ptr<ByteStream> source;
  std::shared_ptr<ByteStream> listener;
  std::shared_ptr<SystemIOBinding> binding;
  // The binder's mutex, recorded for inspection only: the lock guard locks the
  // binder's own mutex, never through this pointer.
  std::mutex* mu = nullptr;
  Guard runGuard;
  std::function<Error()> transfer;
  std::once_flag closeOnce;
};

// Capacity of every binder's capture buffer.
inline constexpr std::ptrdiff_t binderBufferLimit = 1 << 20;

// SystemIOBinder gives a forwarder a mutex-holding guard and a copying
// transfer (source -> listener, then capture buffer), and keeps the newest
// binderBufferLimit forwarded bytes until Close releases them.
class SystemIOBinder final : public SystemIOBinding,
                             public std::enable_shared_from_this<SystemIOBinder> {
 public:
  // Closes stream (again on every call: there is no once-guard) and then, on
  // every way out, releases the capture buffer. Does not take mu.
  Error Close() override;
  PipelineForwarder& LinkTo(PipelineForwarder& f) override;
  std::shared_ptr<ByteStream> RWC() override;

  // Records mu in f and installs a guard that holds mu around the step.
  PipelineForwarder& LinkLockGuard(PipelineForwarder& f);
  // Installs the copying transfer: 32 KiB chunks from f.source, each
  // handed to f.listener and then kept in buf, until end of stream or an
  // error; at the end of stream, f.listener is flushed and its error is the
  // transfer's. Where the source can put its bytes into a pipe and the
  // listener take them from one, the kernel moves them (splice, tee) and
  // buf keeps its newest part in a pipe; at the first refusal of the
  // kernel, reads and writes through memory take over.
  PipelineForwarder& LinkCopyTransfer(PipelineForwarder& f);

  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<limitedBuffer> buf;
  // The kernel route's own calls (its pipe's, the capture's); tests replace
  // them.
  pipeCalls calls;
  // Held for the whole of a guarded transfer; nothing else takes it.
  std::mutex mu;

 private:
  // Only shared ownership works: the installed closures keep the binder alive.
  explicit SystemIOBinder(std::shared_ptr<ByteStream> r);
  friend std::shared_ptr<SystemIOBinder> NewSystemIOBinder(std::shared_ptr<ByteStream> r);
};

// Returns a binder over r with a fresh binderBufferLimit capture buffer.
std::shared_ptr<SystemIOBinder> NewSystemIOBinder(std::shared_ptr<ByteStream> r);

// Size of the copy buffer: the largest chunk handed to a listener at once.
inline constexpr std::size_t kCopyChunkSize = 32768;
// The largest chunk of the kernel route, the most a pipe of the default
// maximum size (1 MiB) moves at once. Measured against 32 KiB in every
// cell of bench/forward.sh, and against 64 and 256 KiB over loopback: the
// larger the calls, the less CPU time, since a chunk costs the same few
// calls whatever its size; a slow input still goes on as it comes, the
// calls moving what is there.
inline constexpr std::size_t kKernelChunkSize = std::size_t{1} << 20;

}  // namespace vornel

#endif  // VORNEL_FORWARDER_H_
