// Every system call the client makes, failed in turn. The client runs under
// strace's fault injection (-e inject=CALL:error=E:when=N) once for each call
// that an uninjected run of the same kind made, each error that call can
// really return there, and the first few occurrences, the middle one and
// the last. The calls come from the uninjected run's own trace, so a call
// the client starts to make is swept without anyone naming it here; the
// dynamic loader's calls before the client's own are left alone. Each run
// that made a line on standard error runs again with that line's write
// failing too, the one write that no single failure reaches in TCP mode (the
// demo's also with standard error on a full disk). Every kind of run is
// swept on each route its input can take: in the kernel (splice), and read
// where splice is refused, with the no-wait read flag taken and refused as
// older kernels refuse it.
//
// A run whose failure was not injected tested nothing and passes nothing:
// it runs once more, each call must have one run that injected, and only a
// small share may fail to twice. An occurrence that returned without the
// injection that its count asked for fails the sweep at once.
//
// Every run must keep the client's promises:
//   - status 0 with nothing on standard error only when the server has every
//     byte and an orderly end, or in the demo only with the exact output;
//   - an orderly end only after the complete input;
//   - at most one line on standard error, one that the status table allows;
//   - no death by a signal, but a broken pipe where a write to standard
//     output or error failed with EPIPE;
//   - no run longer than its bound.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each run's bound, past which it is ended (see sweepLauncher), and the
// harness's own beyond it, which a run never reaches unless the ending
// itself hangs. Runs side by side share the cores with each other and with
// whatever else the machine does, so one that outlasts its bound there is
// run again alone with a far longer one, and only outlasting that is a
// verdict: slow is not stuck.
constexpr int kRunBoundSeconds = 10;
constexpr int kAloneBoundSeconds = 120;
constexpr std::chrono::seconds kHarnessMargin{30};
// The share of combinations that may inject no failure in two runs, for
// timing alone (see runVerdict::untested): 2 to 3 % on a quiet machine, up
// to 5 % with every core busy. Each call must still have one that did.
constexpr double kMostUntestedShare = 0.10;
// timeout(1)'s status when it had to end the run, by SIGTERM or by the
// SIGKILL that follows 2 s later.
constexpr int kTimedOutStatuses[] = {124, 137};

// The program's own code begins with this call: start-up's look at the
// standard streams, made before anything can open a file. What comes before
// it is the dynamic loader's and the C library's start-up, whose failures end
// the process before any code of the client runs (ld.so dies by SIGSEGV when
// its first mmap fails), so no occurrence before it is failed.
constexpr std::string_view kFirstOwnCall = "fcntl(0, F_GETFD)";

// Calls that are never failed: the exec that starts the program is strace's
// own, and the calls that end a thread or the process, or return from a
// signal handler, do not come back to a caller that could see an error.
const std::set<std::string, std::less<>> kNotFailed = {"execve", "exit", "exit_group",
                                                       "rt_sigreturn"};

// The errors each call can really return where the client makes it (its
// manual page, and the kernel's paths for pipes, sockets and files), the
// first row that names the call and whose operation its arguments show
// deciding. Standard input may be a pipe, a file, a terminal or a socket;
// EBADF stands for a stream opened the wrong way round (0 open for writing
// only, say). A call missing here fails the two ways almost any call can:
// interrupted by a signal, or with the kernel out of memory.
struct callErrorsRow {
  std::vector<std::string_view> calls;
  std::string_view operation;  // in the arguments as strace shows them; empty: any
  std::vector<std::string_view> errors;
};
const callErrorsRow kCallErrors[] = {
    {{"read", "readv", "pread64", "preadv", "preadv2"},
     {},
     {"EINTR", "EAGAIN", "EIO", "EBADF", "ECONNRESET", "ETIMEDOUT"}},
    {{"recvfrom", "recvmsg", "recvmmsg"},
     {},
     {"EINTR", "EAGAIN", "ENOMEM", "ECONNRESET", "ETIMEDOUT"}},
    {{"write", "writev", "pwrite64", "pwritev", "pwritev2"},
     {},
     {"EINTR", "EAGAIN", "EIO", "ENOSPC", "EPIPE", "EBADF"}},
    {{"sendto", "sendmsg", "sendmmsg"},
     {},
     {"EINTR", "EAGAIN", "ENOBUFS", "ENOMEM", "ECONNRESET", "EPIPE", "ETIMEDOUT"}},
    // The input's splice into the client's own pipe, and that pipe's into
    // the connection or the null device; tee between the client's pipes.
    {{"splice"},
     {},
     {"EINTR", "EAGAIN", "EINVAL", "ENOMEM", "EIO", "EBADF", "EPIPE", "ECONNRESET", "ETIMEDOUT"}},
    {{"tee"}, {}, {"EINTR", "EAGAIN", "EINVAL", "ENOMEM"}},
    {{"pipe2", "pipe"}, {}, {"EMFILE", "ENFILE", "ENOMEM"}},
    // Taking back a held SIGPIPE that is not there is its normal outcome;
    // a change of the mask with valid arguments never fails.
    {{"rt_sigtimedwait"}, {}, {"EAGAIN", "EINTR"}},
    {{"rt_sigprocmask"}, {}, {}},
    {{"poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2"},
     {},
     {"EINTR", "ENOMEM"}},
    {{"connect"},
     {},
     {"EINTR", "EAGAIN", "ENOBUFS", "ECONNREFUSED", "ETIMEDOUT", "ENETUNREACH", "EADDRNOTAVAIL"}},
    {{"socket"}, {}, {"EMFILE", "ENFILE", "ENOBUFS", "ENOMEM", "EACCES"}},
    {{"setsockopt", "getsockopt", "getsockname"}, {}, {"ENOBUFS", "ENOMEM"}},
    {{"getpeername"}, {}, {"ENOBUFS", "ENOTCONN"}},
    {{"shutdown"}, {}, {"ENOTCONN", "ENOBUFS"}},
    {{"ioctl"}, {}, {"EINVAL", "ENOTTY"}},
    {{"close"}, {}, {"EINTR", "EIO"}},
    // F_GETFD asks whether a descriptor is open: its one error, EBADF, would
    // say that it is not, and start-up would rightly put /dev/null there.
    {{"fcntl"}, "F_SETPIPE_SZ", {"EPERM", "EBUSY", "ENOMEM"}},
    {{"fcntl"}, "F_GETPIPE_SZ", {"EBADF"}},
    {{"fcntl"}, {}, {}},
    {{"openat", "open"}, {}, {"EINTR", "ENOMEM", "EMFILE", "ENFILE", "EACCES", "EIO"}},
    {{"newfstatat", "fstat", "statx"}, {}, {"ENOMEM", "EACCES", "EIO"}},
    {{"mmap", "mremap", "madvise"}, {}, {"ENOMEM", "EAGAIN"}},
    {{"munmap", "mprotect", "brk"}, {}, {"ENOMEM"}},
    // A wait is interrupted or finds the word changed; a wake of a valid
    // word never fails (the C library takes an error there for a corrupted
    // lock and aborts).
    {{"futex"}, "FUTEX_WAIT", {"EINTR", "EAGAIN"}},
    {{"futex"}, {}, {}},
    {{"clone", "clone3"}, {}, {"EAGAIN", "ENOMEM"}},
    {{"clock_nanosleep", "nanosleep"}, {}, {"EINTR"}},
    {{"getrandom"}, {}, {"EINTR", "EAGAIN"}},
};
const callErrorsRow kDefaultErrors = {{}, {}, {"EINTR", "ENOMEM"}};

const callErrorsRow& errorsRowOf(std::string_view call, std::string_view args) {
  for (const callErrorsRow& row : kCallErrors) {
    if (std::find(row.calls.begin(), row.calls.end(), call) != row.calls.end() &&
        args.find(row.operation) != std::string_view::npos) {
      return row;
    }
  }
  return kDefaultErrors;
}

bool canFail(std::string_view call, std::string_view args, std::string_view error) {
  const std::vector<std::string_view>& errors = errorsRowOf(call, args).errors;
  return std::find(errors.begin(), errors.end(), error) != errors.end();
}

using e2e::TracedCall;

// The calls of the trace that strace -o wrote to path.
std::vector<TracedCall> readTrace(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream text;
  text << f.rdbuf();
  return e2e::ParseStraceOutput(text.str());
}

// One failure to inject: the whenth occurrence of call in each thread
// fails with error; when 0, every occurrence.
struct injection {
  std::string call;
  std::string_view error;
  unsigned when = 0;
};

// How the client's input reaches it and is read: the channel, and the
// calls that fail in every run of the route as a kernel that refuses them
// fails them. The uninjected run must show the route taken: a call that
// begins with routeCall, made and not failed. A route is one row of
// kRoutes, run with each kind of run whose channels include its own (the
// kernel's route with TCP runs only: the demo's stream takes no splice).
struct inputRoute {
  std::string_view name;
  e2e::Input::Channel channel;
  std::vector<injection> refused;
  std::string_view routeCall;
  bool tcpOnly = false;
};
// Linux before 6.4 refuses preadv2's RWF_NOWAIT for pipes (and every kernel
// for FIFOs) with EOPNOTSUPP, before it looks at anything else: Debian 12's
// kernel, 6.1, takes that route for every piped input.
const injection kNoWaitRefused = {"preadv2", "EOPNOTSUPP", 0};
// A piped input goes to the connection in the kernel (splice) unless the
// kernel refuses splice, as a filter or an emulator may: then it is read.
const injection kSpliceRefused = {"splice", "ENOSYS", 0};
const inputRoute kRoutes[] = {
    {"pipe, in the kernel", e2e::Input::Channel::kPipe, {}, "splice(0, ", true},
    {"pipe", e2e::Input::Channel::kPipe, {kSpliceRefused}, "preadv2(0, "},
    {"pipe, no-wait flag refused as on Linux 6.1",
     e2e::Input::Channel::kPipe,
     {kSpliceRefused, kNoWaitRefused},
     "openat(AT_FDCWD, \"/proc/self/fd/0\", "},
    {"socket", e2e::Input::Channel::kSocket, {}, "preadv2(0, "},
    {"socket, no-wait flag refused",
     e2e::Input::Channel::kSocket,
     {kNoWaitRefused},
     "recvfrom(0, "},
};

bool refuses(const inputRoute& route, std::string_view call) {
  return std::any_of(route.refused.begin(), route.refused.end(),
                     [call](const injection& r) { return r.call == call; });
}

// Whether the trace shows the route taken.
bool tookRoute(const std::vector<TracedCall>& trace, const inputRoute& route) {
  return std::any_of(trace.begin(), trace.end(), [&route](const TracedCall& c) {
    return !c.injected && c.args.find(") = -1 ") == std::string::npos &&
           (c.name + "(" + c.args).starts_with(route.routeCall);
  });
}

// What to fail of one call: at each occurrence count (strace's when=, which
// counts in each thread apart), the errors to try.
struct callPlan {
  std::string name;
  std::map<unsigned, std::set<std::string_view>> moments;
  unsigned atStartUp = 0;           // occurrences in the first thread before its own code
  std::vector<unsigned> ownCounts;  // occurrences after that, by thread
};

struct tracePlan {
  bool sawOwnCode = false;
  std::vector<callPlan> calls;  // in the order of their first use
};

// From an uninjected run's trace: in each thread, the first few, the middle
// one and the last of the occurrences that fail alike (one row of the
// table), but none that would also fail the first thread's start-up (an
// occurrence count that no injection could reach there is not run at all),
// and none of a call the route refuses: strace keeps one failure per call.
tracePlan planFrom(const std::vector<TracedCall>& trace, const inputRoute& route) {
  tracePlan plan;
  if (trace.empty()) return plan;
  const int firstThread = trace.front().thread;
  // Per call, per thread, each occurrence's row of the table; nullptr for
  // the first thread's start-up.
  std::map<std::string, std::map<int, std::vector<const callErrorsRow*>>> rows;
  std::vector<std::string> order;
  for (const TracedCall& c : trace) {
    const bool first = c.thread == firstThread;
    if (first && !plan.sawOwnCode && (c.name + "(" + c.args).starts_with(kFirstOwnCall)) {
      plan.sawOwnCode = true;
    }
    auto [it, added] = rows.try_emplace(c.name);
    if (added) order.push_back(c.name);
    const bool startUp = first && !plan.sawOwnCode;
    it->second[c.thread].push_back(startUp ? nullptr : &errorsRowOf(c.name, c.args));
  }
  for (const std::string& name : order) {
    callPlan p{name, {}, 0, {}};
    std::map<const callErrorsRow*, std::vector<unsigned>> whenByRow;
    for (const auto& [thread, occurrences] : rows[name]) {
      std::map<const callErrorsRow*, std::vector<unsigned>> threadWhens;
      for (unsigned i = 0; i < occurrences.size(); ++i) {
        if (occurrences[i] == nullptr) {
          ++p.atStartUp;
        } else {
          threadWhens[occurrences[i]].push_back(i + 1);
        }
      }
      p.ownCounts.push_back(static_cast<unsigned>(occurrences.size()) -
                            (thread == firstThread ? p.atStartUp : 0));
      for (const auto& [row, whens] : threadWhens) {
        const std::size_t n = whens.size();
        for (const std::size_t k :
             {std::size_t{0}, std::size_t{1}, std::size_t{2}, (n - 1) / 2, n - 1}) {
          if (k < n) whenByRow[row].push_back(whens[k]);
        }
      }
    }
    if (kNotFailed.contains(name) || refuses(route, name)) {
      plan.calls.push_back(std::move(p));
      continue;
    }
    for (const auto& [row, whens] : whenByRow) {
      for (const unsigned when : whens) {
        if (when <= p.atStartUp) continue;
        p.moments[when].insert(row->errors.begin(), row->errors.end());
      }
    }
    std::erase_if(p.moments, [](const auto& m) { return m.second.empty(); });
    plan.calls.push_back(std::move(p));
  }
  return plan;
}

std::string useText(const callPlan& p) {
  // Put together piece by piece: gcc 12 takes " " + std::to_string(n) for
  // an overlapping copy (-Wrestrict).
  std::ostringstream s;
  s << p.atStartUp << " at start-up, then";
  for (const unsigned n : p.ownCounts) s << ' ' << n;
  if (p.ownCounts.size() > 1) s << " (by thread)";
  return s.str();
}

// How one kind of run is set up: the demo with input, or TCP mode sending
// the first size bytes of the PatternStream sequence to a server that
// behaves as the options say (digestOnly: nothing is kept but the digest);
// each on every route of its channels (the demo's input is a pipe).
struct sweepShape {
  std::string name;
  bool demo = false;
  std::string input{};
  std::uint64_t size = 0;
  e2e::SinkOptions server{};
  std::vector<e2e::Input::Channel> channels{e2e::Input::Channel::kPipe};
  const inputRoute* route = nullptr;
  std::uint64_t digest = 0;  // of the size bytes
};

std::uint64_t patternDigest(std::uint64_t n) {
  e2e::PatternStream pattern;
  e2e::Digest digest;
  std::vector<char> buf(1 << 20);
  while (n > 0) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    pattern.Fill(buf.data(), len);
    digest.Update(buf.data(), len);
    n -= len;
  }
  return digest.Value();
}

struct sweepOutcome {
  e2e::RunResult run;
  e2e::SinkResult server;
};

// strace's command line before the client's: the whole run bounded (timeout
// signals strace and the client alike, as its process group), strace's own
// messages left out, and these arguments.
std::vector<std::string> sweepLauncher(const std::vector<std::string>& straceArgs,
                                       int boundSeconds) {
  std::vector<std::string> l = {"timeout", "-k", "2",   std::to_string(boundSeconds),
                                "strace",  "-f", "-qqq"};
  l.insert(l.end(), straceArgs.begin(), straceArgs.end());
  l.emplace_back("--");
  return l;
}

std::vector<std::string> injectArgs(const std::vector<injection>& failing) {
  std::vector<std::string> args;
  for (const injection& f : failing) {
    args.emplace_back("-e");
    args.push_back("inject=" + f.call + ":error=" + std::string(f.error) +
                   (f.when == 0 ? "" : ":when=" + std::to_string(f.when)));
  }
  return args;
}

// Every call traced, only the route's refusals failed.
std::vector<std::string> routeLauncher(const std::string& trace, const inputRoute& route,
                                       int boundSeconds) {
  std::vector<std::string> args = {"-o", trace};
  for (std::string& a : injectArgs(route.refused)) args.push_back(std::move(a));
  return sweepLauncher(args, boundSeconds);
}

// Only the failing calls and the route's refusals are stopped at and traced
// (seccomp's filter lets the rest through at full speed), so that the trace
// holds every occurrence of each failing call.
std::vector<std::string> injectingLauncher(const std::string& trace, const inputRoute& route,
                                           const std::vector<injection>& failing,
                                           int boundSeconds) {
  std::vector<injection> all = route.refused;
  all.insert(all.end(), failing.begin(), failing.end());
  std::vector<std::string> args = {"-o", trace, "--seccomp-bpf", "-e", "trace="};
  for (const injection& f : all) {
    if (args.back() != "trace=") args.back() += ",";
    args.back() += f.call;
  }
  for (std::string& a : injectArgs(all)) args.push_back(std::move(a));
  return sweepLauncher(args, boundSeconds);
}

std::string_view errorFor(const std::vector<injection>& failing, std::string_view call) {
  for (const injection& f : failing) {
    if (f.call == call) return f.error;
  }
  return {};
}

sweepOutcome runShape(const sweepShape& shape, std::vector<std::string> launcher, int boundSeconds,
                      std::string stderrPath = {}) {
  const std::chrono::seconds harnessBound = std::chrono::seconds(boundSeconds) + kHarnessMargin;
  const e2e::RunOptions opts{.timeout = harnessBound,
                             .stderrPath = std::move(stderrPath),
                             .launcher = std::move(launcher)};
  sweepOutcome o;
  if (shape.demo) {
    o.run = e2e::RunClient({"--demo-pipeline"}, e2e::Input::Bytes(shape.input), opts);
    return o;
  }
  e2e::SinkOptions serverOpts = shape.server;
  serverOpts.sessionTimeout = harnessBound;
  serverOpts.digestOnly = true;
  e2e::SinkServer server(serverOpts);
  o.run = e2e::RunClient(e2e::ClientArgs(server),
                         e2e::Input::Generated(shape.size, shape.route->channel), opts);
  // The client has ended: what it sent is all there is, and a client that
  // never connected leaves nothing to wait for.
  server.Stop();
  o.server = server.Wait(std::chrono::seconds(10));
  return o;
}

std::string endText(int endErrno) {
  switch (endErrno) {
    case 0:
      return "an orderly end";
    case -1:
      return "no end";
    case ECONNRESET:
      return "a reset";
    default: {
      const char* name = strerrorname_np(endErrno);
      return name != nullptr ? name : "errno " + std::to_string(endErrno);
    }
  }
}

bool allReceived(const sweepShape& shape, const sweepOutcome& o) {
  return o.server.count == shape.size && o.server.digest == shape.digest;
}

std::string serverText(const sweepShape& shape, const sweepOutcome& o) {
  if (!o.server.accepted) return "server: no connection";
  std::string s =
      "server: " + std::to_string(o.server.count) + " of " + std::to_string(shape.size) + " bytes";
  if (o.server.count == shape.size && !allReceived(shape, o)) s += " (other bytes)";
  return s + ", then " + endText(o.server.endErrno);
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    lines.emplace_back(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
  }
  if (!text.empty()) lines.emplace_back(text);
  return lines;
}

// Why the demo's standard output is not the exact output for the input, or
// nothing.
std::optional<std::string> demoOutputFault(const std::string& out, const std::string& input) {
  const e2e::DemoOutput got = e2e::ParseDemoOutput(out);
  if (!got.fault.empty()) return got.fault;
  const std::string end = "forwarder recv EOF\n" + std::string(e2e::kDemoReleaseLines);
  if (got.bytes == input && got.tail == end) return std::nullopt;
  return std::to_string(got.bytes.size()) + " of " + std::to_string(input.size()) +
         " bytes shown, then \"" + got.tail.substr(0, got.tail.find('\n')) + "\"";
}

// What the failed calls of one run may excuse.
struct injectedEffects {
  bool brokenPipe = false;  // a write to standard output or error failed with EPIPE
  bool stderrLost = false;  // a write to standard error failed for good
};

injectedEffects effectsOf(const std::vector<TracedCall>& injected,
                          const std::vector<injection>& failing) {
  injectedEffects e;
  for (const TracedCall& c : injected) {
    if (!c.name.starts_with("write")) continue;
    const std::string_view error = errorFor(failing, c.name);
    // The writes of standard streams wait out EAGAIN and repeat after EINTR.
    const bool forGood = error != "EINTR" && error != "EAGAIN";
    const bool out = c.args.starts_with("1,");
    const bool err = c.args.starts_with("2,");
    if ((out || err) && error == "EPIPE") e.brokenPipe = true;
    if (err && forGood) e.stderrLost = true;
  }
  return e;
}

// Whether the run was ended for outlasting its bound.
bool outlasted(const e2e::RunResult& r) {
  return r.timedOut || std::find(std::begin(kTimedOutStatuses), std::end(kTimedOutStatuses),
                                 r.status) != std::end(kTimedOutStatuses);
}

// What the run did that breaks a promise, or nothing.
std::vector<std::string> brokenPromises(const sweepShape& shape, const sweepOutcome& o,
                                        const injectedEffects& excused) {
  const e2e::RunResult& r = o.run;
  std::vector<std::string> broken;
  if (outlasted(r)) {
    broken.emplace_back("still running at its bound");
    return broken;
  }
  if (linesOf(r.err).size() > 1 || (!r.err.empty() && r.err.back() != '\n')) {
    broken.emplace_back("standard error is not at most one line");
  }
  if (r.signal != 0 && !(r.signal == SIGPIPE && excused.brokenPipe)) {
    broken.push_back(std::string("killed by SIG") + sigabbrev_np(r.signal));
  }
  // The lines each status may come with (README's status table); status 1
  // comes without its line only when the line could not be written.
  if (r.signal == 0) {
    static const std::vector<std::string_view> kAtStatus0 = {
        "copy pipeline: ", "forwarder read: ", "close recovered: "};
    static const std::vector<std::string_view> kAtStatus1 = {"client: "};
    static const std::vector<std::string_view> kOther = {};
    const std::vector<std::string_view>& prefixes = r.status == 0   ? kAtStatus0
                                                    : r.status == 1 ? kAtStatus1
                                                                    : kOther;
    const bool known = std::any_of(prefixes.begin(), prefixes.end(),
                                   [&r](std::string_view p) { return r.err.starts_with(p); });
    const bool unsaid = r.err.empty() && (r.status == 0 || excused.stderrLost);
    if (prefixes.empty() || !(known || unsaid)) {
      broken.push_back("status " + std::to_string(r.status) + " with that standard error");
    }
  }
  const bool clean = r.signal == 0 && r.status == 0 && r.err.empty();
  if (shape.demo) {
    if (!clean) return broken;
    if (std::optional<std::string> fault = demoOutputFault(r.out, shape.input)) {
      broken.push_back("a clean exit without the exact output (" + *fault + ")");
    }
    return broken;
  }
  const bool complete = o.server.accepted && o.server.endErrno == 0 && allReceived(shape, o);
  if (clean && !complete) broken.push_back("a clean exit, but " + serverText(shape, o));
  if (o.server.endErrno == 0 && !allReceived(shape, o)) {
    broken.emplace_back("an orderly end after an incomplete input");
  }
  return broken;
}

struct combination {
  const sweepShape* shape;
  const callPlan* plan;  // of the first failing call, for messages
  std::vector<injection> failing;
  bool stderrFull = false;  // standard error on /dev/full
  int boundSeconds = kRunBoundSeconds;
};

// How a run of a combination went.
struct runVerdict {
  bool landed = false;     // the first failure was injected
  bool said = false;       // standard error got a line
  bool outlasted = false;  // ended at its bound
  // Why the run tested nothing, and so was not judged: the call was made
  // too few times to reach the occurrence, or timing put another operation
  // of the call there.
  std::optional<std::string> untested;
  std::optional<std::string> fault;
};

std::string combinationText(const combination& c) {
  std::ostringstream msg;
  msg << c.shape->name << ": ";
  for (const injection& f : c.failing) {
    msg << (&f == &c.failing.front() ? "" : " and ") << f.call << " failing with " << f.error
        << " at when=" << f.when;
  }
  if (c.stderrFull) msg << " with standard error on /dev/full";
  msg << ", bound " << c.boundSeconds << " s";
  msg << " (uninjected: " << useText(*c.plan) << ")";
  return msg.str();
}

// Where injection f landed in the trace of its run, which holds every
// occurrence of the failing calls: in each thread, the whenth occurrence
// that returned must be marked injected, and no other occurrence may be.
struct landing {
  bool landed = false;  // some thread's whenth occurrence returned, failed
  unsigned most = 0;    // the most occurrences one thread made
  std::optional<std::string> fault;
};

landing landingOf(const std::vector<TracedCall>& trace, const injection& f) {
  landing l;
  std::map<int, unsigned> counts;
  for (const TracedCall& t : trace) {
    if (t.name != f.call) continue;
    const unsigned n = ++counts[t.thread];
    l.most = std::max(l.most, n);
    const bool whenth = n == f.when;
    const auto where = [&] {
      return "occurrence " + std::to_string(n) + " of " + f.call + " in thread " +
             std::to_string(t.thread);
    };
    if (t.injected && !whenth) l.fault = where() + " is marked injected";
    if (whenth && t.returned && !t.injected) {
      l.fault = where() + " returned, and is not marked injected";
    }
    if (l.fault) return l;
    l.landed = l.landed || t.injected;
  }
  return l;
}

runVerdict runCombination(const combination& c, const std::string& tracePath) {
  runVerdict v;
  const sweepOutcome o =
      runShape(*c.shape, injectingLauncher(tracePath, *c.shape->route, c.failing, c.boundSeconds),
               c.boundSeconds, c.stderrFull ? "/dev/full" : "");
  const std::vector<TracedCall> trace = readTrace(tracePath);
  std::remove(tracePath.c_str());
  v.said = !o.run.err.empty();
  v.outlasted = outlasted(o.run);
  // The route's own refusals are no failure of this combination.
  std::vector<TracedCall> injected = trace;
  std::erase_if(injected, [&c](const TracedCall& t) {
    return !t.injected || errorFor(c.failing, t.name).empty();
  });
  // A run ended at its bound has a trace cut short; it runs again alone.
  for (std::size_t i = 0; i < c.failing.size() && !v.outlasted; ++i) {
    const injection& f = c.failing[i];
    const landing l = landingOf(trace, f);
    if (l.fault) {
      v.fault = combinationText(c) + ": " + *l.fault +
                ": the trace's marks, or strace's counting, are not what this sweep reads";
      return v;
    }
    if (i > 0) continue;
    v.landed = l.landed;
    if (!l.landed) {
      v.untested = combinationText(c) + ": " + f.call + " made " + std::to_string(l.most) +
                   " times in a thread at most, and no occurrence " + std::to_string(f.when) +
                   " returned";
      return v;
    }
  }
  // Timing can put another operation of the call at that count (a wake
  // where the uninjected run waited): such a run is not judged.
  for (const TracedCall& t : injected) {
    if (!canFail(t.name, t.args, errorFor(c.failing, t.name))) {
      v.untested = combinationText(c) + ": met " + t.name + "(" + t.args;
      return v;
    }
  }
  injectedEffects effects = effectsOf(injected, c.failing);
  effects.stderrLost = effects.stderrLost || c.stderrFull;
  const std::vector<std::string> broken = brokenPromises(*c.shape, o, effects);
  if (broken.empty()) return v;
  std::ostringstream msg;
  msg << combinationText(c) << ": ";
  for (const std::string& b : broken) msg << b << "; ";
  msg << "seen: " << o.run.Summary();
  if (!c.shape->demo) msg << "; " << serverText(*c.shape, o);
  for (const TracedCall& t : injected) msg << "; failed: " << t.name << "(" << t.args;
  v.fault = msg.str();
  return v;
}

// Runs f(0) ... f(n - 1), workers at a time.
template <typename F>
void sideBySide(std::size_t n, unsigned workers, F f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) f(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

// Why strace cannot fail the client's calls here, or nothing.
std::optional<std::string> whyNoStrace() {
  const char* path = std::getenv("PATH");
  bool found = false;
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; !found && std::getline(dirs, dir, ':');) {
    found = ::access((dir + "/strace").c_str(), X_OK) == 0;
  }
  if (!found) return "strace is not installed (scripts/deps test installs it)";
  // Traced as the sweep traces, failing nothing: where ptrace is not
  // permitted, or seccomp's filter is not to be had, strace says so.
  const e2e::RunResult r = e2e::RunClient(
      {"--help"}, e2e::Input::Bytes(""),
      e2e::RunOptions{
          .timeout = std::chrono::seconds(kAloneBoundSeconds) + kHarnessMargin,
          .launcher = sweepLauncher({"-o", "/dev/null", "--seccomp-bpf", "-e", "trace=fcntl"},
                                    kAloneBoundSeconds)});
  if (r.status == 0 && !r.err.starts_with("strace") &&
      r.err.find("\nstrace") == std::string::npos) {
    return std::nullopt;
  }
  return "strace cannot trace the client here (" + r.Summary() + ")";
}

std::string tempPath(std::string_view what, std::size_t i) {
  return testing::TempDir() + "syscall-sweep-" + std::to_string(::getpid()) + "-" +
         std::string(what) + "-" + std::to_string(i);
}

TEST(SyscallSweep, EveryFailedCallKeepsThePromises) {
  if (std::optional<std::string> why = whyNoStrace()) GTEST_SKIP() << *why;

  // Inputs of a few dozen reads and writes at least, so that the middle one
  // is well inside the transfer. The demo's fills its 4096-byte queue a few
  // times over. The silent server's small receive buffer has the client wait
  // for room and for the acknowledgement of its end, with more input than
  // its send buffer holds; the talking server sends all the while.
  // Each on every route of its channels: the kernel's (splice), and the
  // reads where splice is refused, with the no-wait flag taken and refused.
  const sweepShape kinds[] = {
      {"demo", true, e2e::Patterned(16 << 10)},
      {"TCP, silent server", false, {}, 16 << 20, {.rcvbuf = 16384, .readRate = 32 << 20}},
      {"TCP, talking server",
       false,
       {},
       4 << 20,
       {.talk = true},
       {e2e::Input::Channel::kPipe, e2e::Input::Channel::kSocket}},
  };
  std::vector<sweepShape> shapes;
  for (const sweepShape& kind : kinds) {
    for (const inputRoute& route : kRoutes) {
      if (std::find(kind.channels.begin(), kind.channels.end(), route.channel) ==
              kind.channels.end() ||
          (kind.demo && route.tcpOnly)) {
        continue;
      }
      sweepShape& shape = shapes.emplace_back(kind);
      shape.name += ", " + std::string(route.name);
      shape.route = &route;
      shape.digest = patternDigest(shape.size);
    }
  }
  // The runs mostly wait (the demo's 2-second pause above all), so more run
  // at once than there are cores.
  const unsigned workers = std::max(16u, 2 * std::thread::hardware_concurrency());
  const auto start = Clock::now();

  // One uninjected, fully traced run of each shape: few, and each far
  // slower than a run that stops at one call only.
  std::vector<sweepOutcome> plain(shapes.size());
  std::vector<tracePlan> plans(shapes.size());
  std::vector<char> onRoute(shapes.size(), 0);
  sideBySide(shapes.size(), workers, [&](std::size_t i) {
    const std::string path = tempPath("plain", i);
    const inputRoute& route = *shapes[i].route;
    plain[i] =
        runShape(shapes[i], routeLauncher(path, route, kAloneBoundSeconds), kAloneBoundSeconds);
    const std::vector<TracedCall> trace = readTrace(path);
    plans[i] = planFrom(trace, route);
    onRoute[i] = tookRoute(trace, route) ? 1 : 0;
    std::remove(path.c_str());
  });

  std::vector<combination> combos;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const sweepShape& shape = shapes[i];
    const sweepOutcome& o = plain[i];
    if (!brokenPromises(shape, o, {}).empty() || o.run.status != 0 || !o.run.err.empty()) {
      ADD_FAILURE() << shape.name << ", uninjected: " << o.run.Summary()
                    << (shape.demo ? "" : "; " + serverText(shape, o));
      continue;
    }
    if (!plans[i].sawOwnCode) {
      ADD_FAILURE() << shape.name << ": the trace has no " << kFirstOwnCall
                    << ", which this sweep takes for the first call of the client's own code";
      continue;
    }
    if (onRoute[i] == 0) {
      ADD_FAILURE() << shape.name << ": the uninjected run's trace shows no "
                    << shape.route->routeCall
                    << "...) that succeeded: the client did not take the route";
      continue;
    }
    std::string swept;
    std::string startUpOnly;
    std::string neverFail;
    std::string notFailed;
    std::string refused;
    const std::size_t before = combos.size();
    for (const callPlan& call : plans[i].calls) {
      if (kNotFailed.contains(call.name)) {
        notFailed += " " + call.name;
      } else if (refuses(*shape.route, call.name)) {
        refused += " " + call.name;
      } else if (!call.moments.empty()) {
        swept += " " + call.name + " (" + useText(call) + ")";
      } else if (std::all_of(call.ownCounts.begin(), call.ownCounts.end(),
                             [](unsigned n) { return n == 0; })) {
        startUpOnly += " " + call.name;
      } else {
        neverFail += " " + call.name;
      }
      for (const auto& [when, errors] : call.moments) {
        for (const std::string_view error : errors) {
          combos.push_back({&shape, &call, {{call.name, error, when}}});
        }
      }
    }
    std::cout << shape.name << ": " << combos.size() - before
              << " combinations\n  calls failed:" << swept
              << "\n  calls made only at start-up:" << startUpOnly
              << "\n  calls made where no error applies:" << neverFail
              << "\n  calls that do not return to a caller:" << notFailed
              << "\n  calls the route refuses:" << refused << "\n";
  }
  // The longest runs first, so that the last ones to finish are short.
  std::stable_sort(combos.begin(), combos.end(), [](const combination& a, const combination& b) {
    return a.shape->demo > b.shape->demo;
  });

  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::string> untested;
  std::vector<combination> slow;
  // Those that tested nothing, to run once more: timing that put the
  // occurrence out of reach once seldom does so twice.
  std::vector<combination> again;
  std::set<std::string, std::less<>> landedCalls;
  std::vector<char> said(combos.size(), 0);
  const auto runAll = [&](const std::vector<combination>& runs, std::string_view pass,
                          unsigned atOnce, std::vector<char>* saidLine, bool lastTry) {
    sideBySide(runs.size(), atOnce, [&](std::size_t i) {
      const runVerdict v = runCombination(runs[i], tempPath(pass, i));
      if (saidLine != nullptr) (*saidLine)[i] = v.said ? 1 : 0;
      const std::lock_guard<std::mutex> hold(mu);
      if (v.landed) landedCalls.insert(runs[i].failing.front().call);
      if (v.untested && lastTry) untested.push_back(*v.untested);
      if (v.untested && !lastTry) again.push_back(runs[i]);
      if (!v.fault) return;
      if (v.outlasted && runs[i].boundSeconds < kAloneBoundSeconds) {
        slow.push_back(runs[i]);
        slow.back().boundSeconds = kAloneBoundSeconds;
      } else {
        failures.push_back(*v.fault);
      }
    });
  };
  runAll(combos, "injected", workers, &said, false);

  // In TCP mode the client writes nothing but a line on standard error, so
  // the sweep above never failed that write. Again, then, for the first
  // combination of each call that made a line: with the line's write failing
  // too, the first write of its thread (in the demo, the main thread's lines
  // follow the copy). strace counts per thread, so in the demo that fails the
  // printer's first line of output as well; there, once more with standard
  // error on a full disk, which loses the line alone.
  std::vector<combination> withLine;
  std::set<std::pair<const sweepShape*, std::string>> taken;
  for (std::size_t i = 0; i < combos.size(); ++i) {
    const combination& c = combos[i];
    const std::string& call = c.failing.front().call;
    if (said[i] == 0 || call == "write" || !taken.emplace(c.shape, call).second) continue;
    for (const std::string_view error : errorsRowOf("write", "2, ").errors) {
      combination both = c;
      both.failing.push_back({"write", error, 1});
      withLine.push_back(std::move(both));
    }
    if (c.shape->demo) {
      combination full = c;
      full.stderrFull = true;
      withLine.push_back(std::move(full));
    }
  }
  runAll(withLine, "unwritten", workers, nullptr, false);
  const std::size_t againCount = again.size();
  runAll(std::exchange(again, {}), "again", workers, nullptr, true);
  // Those that outlasted their bound beside the others, one at a time. A
  // line one of them says then is not failed in turn: the pass above did
  // that once for each call whose combinations said one in time.
  const std::size_t slowCount = slow.size();
  runAll(std::exchange(slow, {}), "alone", 1, nullptr, true);

  std::sort(failures.begin(), failures.end());
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // A combination that tested nothing passes nothing either; a few come of
  // timing, more mean the sweep has stopped testing, for one call or all.
  std::set<std::string, std::less<>> neverLanded;
  for (const combination& c : combos) {
    if (!landedCalls.contains(c.failing.front().call)) neverLanded.insert(c.failing.front().call);
  }
  for (const std::string& call : neverLanded) {
    ADD_FAILURE() << "no combination that fails " << call << " injected a failure";
  }
  const std::size_t runs = combos.size() + withLine.size();
  const double untestedShare =
      runs == 0 ? 1.0 : static_cast<double>(untested.size()) / static_cast<double>(runs);
  if (runs == 0 || untestedShare > kMostUntestedShare) {
    std::sort(untested.begin(), untested.end());
    std::ostringstream msg;
    msg << untested.size() << " of " << runs << " combinations (" << 100 * untestedShare
        << " %, more than " << 100 * kMostUntestedShare << " %) injected no failure, twice:";
    for (const std::string& u : untested) msg << "\n  " << u;
    ADD_FAILURE() << msg.str();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  std::cout << combos.size() << " combinations, and " << withLine.size()
            << " of them again with their line's write failing (" << againCount
            << " injected no failure and ran again, " << untested.size() << " of them twice; "
            << slowCount << " outlasted their bound beside the others and ran again alone); "
            << failures.size() << " failed; " << seconds.count() << " s with " << workers
            << " runs at a time\n";
}

}  // namespace
