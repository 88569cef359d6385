// bench_run: runs one program and reports how it went, for the benchmark
// scripts.
//
//   bench_run RESULT_FILE PROGRAM [ARG...]
//
// The program inherits the standard streams. When it has ended, one line is
// appended to RESULT_FILE:
//
//   wall_ns=<n> cpu_ns=<n> maxrss_kib=<n> syscw=<n> nvcsw=<n> nivcsw=<n> status=<status>
//
// wall_ns is the monotonic time from just before the fork to the reap;
// cpu_ns the program's user and system time, which a busy machine disturbs
// less than the wall time; maxrss_kib is the program's own peak resident
// size; syscw counts its write system calls (the demo benchmark's line
// count); nvcsw its voluntary context switches, summed over its threads
// (one for each time a thread slept waiting for another or for I/O); nivcsw
// its involuntary ones (a thread taken off its core, for another that was
// due, while it could still run); status
// is the exit status, or 128 plus the number of the signal that ended it.
// bench_run exits with 0 when the result was recorded, whatever the
// program's status.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The zombie's write-call count from /proc; -1 when it cannot be read.
long long writeCalls(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  long long syscw = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "syscw: %lld", &syscw) == 1) break;
  }
  std::fclose(f);
  return syscw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_run RESULT_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench_run: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench_run: exec %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }

  // Wait without reaping, so that the zombie's I/O counters can still be read.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      std::perror("bench_run: waitid");
      return 1;
    }
  }
  const long long end = nowNs();
  const long long syscw = writeCalls(pid);

  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("bench_run: wait4");
      return 1;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) {
    std::fprintf(stderr, "bench_run: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto ns = [](const timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL;
  };
  std::fprintf(
      out, "wall_ns=%lld cpu_ns=%lld maxrss_kib=%ld syscw=%lld nvcsw=%ld nivcsw=%ld status=%d\n",
      end - start, ns(ru.ru_utime) + ns(ru.ru_stime), ru.ru_maxrss, syscw, ru.ru_nvcsw,
      ru.ru_nivcsw, code);
  return std::fclose(out) == 0 ? 0 : 1;
}
