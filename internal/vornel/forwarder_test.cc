#include "vornel/forwarder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornel {
namespace {

// Sends everything written to descriptor 2 into a memory file while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(::memfd_create("stderr", 0)), saved_(::dup(2)) { ::dup2(file_, 2); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }
  std::string Text() const {
    std::string out(static_cast<std::size_t>(::lseek(file_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(file_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int file_;
  int saved_;
};

// A source that hands out scripted reads, then end of stream. A step that
// waits is where a read would wait for input: ReadWithoutWait answers
// nothing there, and Read passes it by.
class ScriptedSource : public ByteStream {
 public:
  struct ReadStep {
    std::string data;
    Error err;
    bool waits = false;
  };
  explicit ScriptedSource(std::deque<ReadStep> steps) : steps_(std::move(steps)) {}

  IOResult Read(std::span<char> p) override {
    ++reads;
    if (onRead) onRead();
    while (!steps_.empty() && steps_.front().waits) steps_.pop_front();
    if (steps_.empty()) return {0, EndOfStream()};
    ReadStep s = std::move(steps_.front());
    steps_.pop_front();
    EXPECT_LE(s.data.size(), p.size());
    s.data.copy(p.data(), s.data.size());
    return {s.data.size(), s.err};
  }
  std::optional<IOResult> ReadWithoutWait(std::span<char> p) override {
    if (!steps_.empty() && steps_.front().waits) {
      steps_.pop_front();
      if (onWouldWait) onWouldWait();
      return std::nullopt;
    }
    return Read(p);
  }
  IOResult Write(std::string_view p) override { return {p.size(), {}}; }
  Error Close() override {
    ++closes;
    if (onClose) onClose();
    return {};
  }
  int ReadFd() const override { return readFd; }

  int reads = 0;
  int closes = 0;
  int readFd = -1;
  std::function<void()> onRead;
  std::function<void()> onWouldWait;
  std::function<void()> onClose;

 private:
  std::deque<ReadStep> steps_;
};

// A listener that records what it gets and can be told to misbehave.
class RecordingListener : public ByteStream {
 public:
  IOResult Read(std::span<char> /*p*/) override { return {0, EndOfStream()}; }
  IOResult Write(std::string_view p) override {
    writes.emplace_back(p);
    if (onWrite) onWrite();
    if (failWith && writes.size() > failFrom) return {0, failWith};
    if (shortBy > 0) return {p.size() - shortBy, {}};
    return {p.size(), {}};
  }
  Error Flush() override {
    ++flushes;
    return flushErr;
  }
  void Abort() override {
    ++aborts;
    if (onAbort) onAbort();
  }
  Error AwaitInputOn(int fd) override {
    awaitedFds.push_back(fd);
    if (onAwait) onAwait();
    return awaitErr;
  }
  Error Close() override {
    ++closes;
    if (onClose) onClose();
    if (throwOnClose) throw std::runtime_error("listener close exploded");
    return Error::New("already closed");
  }

  std::vector<std::string> writes;
  Error failWith;
  // How many writes succeed before failWith applies.
  std::size_t failFrom = 0;
  std::size_t shortBy = 0;
  bool throwOnClose = false;
  Error flushErr;
  int flushes = 0;
  int closes = 0;
  int aborts = 0;
  std::vector<int> awaitedFds;
  Error awaitErr;
  std::function<void()> onAbort;
  std::function<void()> onAwait;
  std::function<void()> onWrite;
  std::function<void()> onClose;
};

struct Bound {
  std::shared_ptr<ScriptedSource> source;
  std::shared_ptr<RecordingListener> listener;
  std::unique_ptr<PipelineForwarder> forwarder;
  std::shared_ptr<SystemIOBinder> binder;
};

Bound bind(std::deque<ScriptedSource::ReadStep> steps) {
  Bound b;
  b.source = std::make_shared<ScriptedSource>(std::move(steps));
  b.listener = std::make_shared<RecordingListener>();
  b.forwarder = std::make_unique<PipelineForwarder>(b.source, b.listener);
  b.binder = NewSystemIOBinder(b.forwarder->listener);
  b.forwarder->OnBindSystemIO(b.binder);
  return b;
}

TEST(ForwarderTest, UnboundForwarderMovesNothingAndClosesBothStreams) {
  auto source = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::ReadStep>{{"x", {}}});
  auto listener = std::make_shared<RecordingListener>();
  PipelineForwarder f(source, listener);
  StderrCapture err;
  EXPECT_FALSE(f.Do());
  f.Close();
  EXPECT_EQ(source->reads, 0);
  EXPECT_TRUE(listener->writes.empty());
  EXPECT_EQ(listener->closes, 1);
  EXPECT_EQ(source->closes, 1);
  EXPECT_EQ(err.Text(), "");
}

// Whoever else takes the binder's mutex waits for the whole transfer, every
// read and every write of it, and gets it as soon as the transfer has ended,
// also by a fault.
TEST(ForwarderTest, BindersMutexIsHeldForTheWholeTransfer) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "the source faults" : "the source ends");
    Bound b = bind({{"hello ", {}}, {"world", {}}});
    // The forwarder's record of the mutex, there for callers to read;
    // nothing locks through it.
    EXPECT_EQ(b.forwarder->mu, &b.binder->mu);
    // Another thread probes: a thread may not try_lock a mutex it owns.
    auto heldElsewhere = [&b] {
      bool held = false;
      std::thread probe([&] {
        held = !b.binder->mu.try_lock();
        if (!held) b.binder->mu.unlock();
      });
      probe.join();
      return held;
    };
    int probes = 0;
    int freeSeen = 0;
    auto probe = [&] {
      ++probes;
      if (!heldElsewhere()) ++freeSeen;
    };
    b.source->onRead = [&] {
      probe();
      if (fault && b.source->reads == 2) throw std::runtime_error("source exploded");
    };
    b.listener->onWrite = probe;
    StderrCapture err;
    if (fault) {
      EXPECT_THROW((void)b.forwarder->Do(), std::runtime_error);
    } else {
      EXPECT_FALSE(b.forwarder->Do());
    }
    EXPECT_EQ(probes, fault ? 3 : 5);  // reads and writes
    EXPECT_EQ(freeSeen, 0);
    EXPECT_FALSE(heldElsewhere());
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(ForwarderTest, ImmediateEndOfStreamWritesAndPrintsNothing) {
  Bound b = bind({});
  StderrCapture err;
  EXPECT_FALSE(b.forwarder->Do());
  EXPECT_EQ(b.source->reads, 1);
  EXPECT_TRUE(b.listener->writes.empty());
  EXPECT_EQ(err.Text(), "");
}

// Each chunk goes to the listener, then to the capture, until the end of the
// source or the first failure, which is printed. A chunk the listener refuses
// never reaches the capture, which keeps what came before it.
TEST(ForwarderTest, CopyRunsToTheEndOrTheFirstFailure) {
  struct Case {
    const char* name;
    std::deque<ScriptedSource::ReadStep> steps;
    Error listenerErr;
    std::size_t failFrom;  // writes that succeed before listenerErr applies
    std::size_t shortBy;
    Error flushErr;
    std::string wantErr;
    std::vector<std::string> wantWrites;
    std::string wantCapture;
    int wantFlushes;
  };
  const Error refused = Error::New("write tcp a->b: write: connection reset by peer");
  const Error readErr = Error::New("read /dev/stdin: input/output error");
  // One case a line or two, which the formatter would spread one field a line.
  // clang-format off
  const Case cases[] = {
      {"every chunk to the listener, then the capture", {{"hello ", {}}, {"world", {}}}, {}, 0, 0,
       {}, "", {"hello ", "world"}, "hello world", 1},
      {"listener write fails; chunk not captured", {{"abc", {}}, {"def", {}}}, refused, 0, 0, {},
       "copy pipeline: write tcp a->b: write: connection reset by peer\n", {"abc"}, "", 0},
      {"a later chunk refused; the capture keeps the earlier",
       {{"abc", {}}, {"def", {}}, {"ghi", {}}}, refused, 1, 0, {},
       "copy pipeline: write tcp a->b: write: connection reset by peer\n", {"abc", "def"}, "abc", 0},
      {"short write", {{"abc", {}}}, {}, 0, 1, {}, "copy pipeline: short write\n", {"abc"}, "", 0},
      {"read error after data", {{"abc", {}}, {"", readErr}, {"never", {}}}, {}, 0, 0, {},
       "copy pipeline: read /dev/stdin: input/output error\n", {"abc"}, "abc", 0},
      {"bytes that come with an error are forwarded first", {{"xyz", readErr}}, {}, 0, 0, {},
       "copy pipeline: read /dev/stdin: input/output error\n", {"xyz"}, "xyz", 0},
      {"bytes that come with end of stream are forwarded", {{"xyz", EndOfStream()}}, {}, 0, 0, {},
       "", {"xyz"}, "xyz", 1},
      {"listener cannot deliver what it was given", {{"abc", {}}}, {}, 0, 0, refused,
       "copy pipeline: write tcp a->b: write: connection reset by peer\n", {"abc"}, "abc", 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b = bind(c.steps);
    b.listener->failWith = c.listenerErr;
    b.listener->failFrom = c.failFrom;
    b.listener->shortBy = c.shortBy;
    b.listener->flushErr = c.flushErr;
    StderrCapture err;
    // A failure reaches the listener's far end before the line is written.
    std::optional<std::string> printedAtAbort;
    b.listener->onAbort = [&] { printedAtAbort = err.Text(); };
    EXPECT_FALSE(b.forwarder->Do());
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(b.listener->aborts, c.wantErr.empty() ? 0 : 1);
    EXPECT_EQ(printedAtAbort.value_or(""), "");
    EXPECT_EQ(b.listener->writes, c.wantWrites);
    EXPECT_EQ(b.binder->buf->Contents(), c.wantCapture);
    EXPECT_EQ(b.listener->flushes, c.wantFlushes);
  }
}

TEST(ForwarderTest, CloseRunsOnceAndReleasesCapture) {
  Bound b = bind({{"abc", {}}});
  // Binding, listener, source: the binder closes its stream (the listener)
  // and then releases the capture, then the forwarder closes the listener
  // again and the source.
  std::vector<std::string> closes;
  auto note = [&](const char* stream) {
    closes.push_back(std::string(stream) +
                     (b.binder->buf ? ", capture kept" : ", capture released"));
  };
  b.listener->onClose = [&] { note("listener"); };
  b.source->onClose = [&] { note("source"); };
  StderrCapture err;
  EXPECT_FALSE(b.forwarder->Do());
  b.forwarder->Close();
  b.forwarder->Close();
  EXPECT_EQ(closes,
            (std::vector<std::string>{"listener, capture kept", "listener, capture released",
                                      "source, capture released"}));
  EXPECT_EQ(b.binder->buf, nullptr);
  EXPECT_EQ(err.Text(), "");
}

TEST(ForwarderTest, CopyAfterBinderCloseDiscardsCapture) {
  Bound b = bind({{"abc", {}}});
  (void)b.binder->Close();
  StderrCapture err;
  EXPECT_FALSE(b.forwarder->Do());
  EXPECT_EQ(b.listener->writes, std::vector<std::string>{"abc"});
  EXPECT_EQ(err.Text(), "");
}

TEST(ForwarderTest, FaultDuringCloseIsRecoveredOnce) {
  Bound b = bind({});
  b.listener->throwOnClose = true;
  StderrCapture err;
  b.forwarder->Close();
  // The binder's close of the listener faulted: the capture is still
  // released, and neither the listener nor the source is closed after that.
  EXPECT_EQ(b.binder->buf, nullptr);
  EXPECT_EQ(b.listener->closes, 1);
  EXPECT_EQ(b.source->closes, 0);
  b.forwarder->Close();
  EXPECT_EQ(b.listener->closes, 1);
  EXPECT_EQ(err.Text(), "close recovered: listener close exploded\n");
}

// What the thread rules allow: a transfer on one thread, and once it has
// returned, closes from several others at once.
TEST(ForwarderTest, ConcurrentClosesAfterDoCloseOnce) {
  Bound b = bind({{"abc", {}}});
  std::thread([&] { EXPECT_FALSE(b.forwarder->Do()); }).join();
  std::vector<std::thread> closers;
  closers.reserve(4);
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { b.forwarder->Close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(b.listener->writes, std::vector<std::string>{"abc"});
  EXPECT_EQ(b.listener->closes, 2);
  EXPECT_EQ(b.source->closes, 1);
  EXPECT_EQ(b.binder->buf, nullptr);
}

// The sizes are stated as numbers, not through the constants, so that a
// change of either shows here.
TEST(ForwarderTest, ChunksAreAtMostTheCopyBufferAndCapturedWhole) {
  // A source that fills whatever buffer it is given, 40 times.
  class Filler : public ByteStream {
   public:
    IOResult Read(std::span<char> p) override {
      if (left == 0) return {0, EndOfStream()};
      --left;
      sizes.push_back(p.size());
      std::fill(p.begin(), p.end(), static_cast<char>('a' + left));
      return {p.size(), {}};
    }
    IOResult Write(std::string_view p) override { return {p.size(), {}}; }
    Error Close() override { return {}; }
    int left = 40;
    std::vector<std::size_t> sizes;
  };
  auto source = std::make_shared<Filler>();
  auto listener = std::make_shared<RecordingListener>();
  PipelineForwarder f(source, listener);
  auto binder = NewSystemIOBinder(listener);
  f.OnBindSystemIO(binder);
  EXPECT_FALSE(f.Do());
  ASSERT_EQ(listener->writes.size(), 40u);
  const std::vector<std::size_t> fortyFull(40, 32768);
  EXPECT_EQ(source->sizes, fortyFull);
  std::vector<std::size_t> handedOn;
  std::string all;
  for (const auto& w : listener->writes) {
    handedOn.push_back(w.size());
    all += w;
  }
  EXPECT_EQ(handedOn, fortyFull);
  // 40 chunks of 32 KiB = 1.25 MiB: the capture keeps the newest 1 MiB.
  const std::string kept = binder->buf->Contents();
  ASSERT_EQ(kept.size(), 1048576u);
  EXPECT_TRUE(kept == all.substr(all.size() - 1048576)) << "the capture is not the newest bytes";
}

// The listener waits for the source's descriptor exactly where a read
// would wait; however short the reads before, nothing else comes between
// them. A source without a descriptor is only ever read.
TEST(ForwarderTest, ListenerWaitsExactlyWhereAReadWouldWait) {
  const std::string full(kCopyChunkSize, 'f');
  const ScriptedSource::ReadStep wait{"", {}, true};
  struct {
    const char* name;
    int readFd;
    const char* events;  // R: a read, N: no answer without a wait, W: a wait
  } const kCases[] = {
      {"source with a descriptor", 7, "NWRRRNWRNWNWRR"},
      {"source without one", -1, "RRRRRR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bound b = bind({wait,
                    {full, {}},
                    {"short", {}},
                    {"short", {}},
                    wait,
                    {full, {}},
                    wait,
                    wait,
                    {"end", {}}});
    b.source->readFd = c.readFd;
    std::string events;
    b.source->onRead = [&] { events += 'R'; };
    b.source->onWouldWait = [&] { events += 'N'; };
    b.listener->onAwait = [&] { events += 'W'; };
    EXPECT_FALSE(b.forwarder->Do());
    EXPECT_EQ(events, c.events);
    for (int fd : b.listener->awaitedFds) EXPECT_EQ(fd, c.readFd);
    EXPECT_EQ(b.listener->writes.size(), 5u);
  }
}

// The listener's connection failing while it waits for the source is the
// transfer's failure: nothing more is read.
TEST(ForwarderTest, FailedWaitForTheSourceEndsTheCopy) {
  StderrCapture err;
  const ScriptedSource::ReadStep wait{"", {}, true};
  Bound b = bind({{"short", {}}, wait, {"never read", {}}});
  b.source->readFd = 7;
  b.listener->awaitErr = Error::New("connection reset");
  EXPECT_FALSE(b.forwarder->Do());
  EXPECT_EQ(b.source->reads, 1);
  EXPECT_EQ(b.listener->writes, std::vector<std::string>{"short"});
  EXPECT_EQ(b.listener->flushes, 0);
  EXPECT_EQ(err.Text(), "copy pipeline: connection reset\n");
}

}  // namespace
}  // namespace vornel
