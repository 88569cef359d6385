#ifndef VORNEL_FD_IO_H_
#define VORNEL_FD_IO_H_

#include <cstddef>
#include <string_view>

namespace vornel {

// The standard streams may come non-blocking from whoever shares them with
// us; reads and writes of them wait for readiness here (POLLIN, POLLOUT)
// instead of failing with EAGAIN. No time-out. Returns false when the wait
// itself failed.
bool waitReady(int fd, short events);

struct writeOutcome {
  std::size_t n = 0;  // bytes written
  int errnum = 0;     // why the rest was not, 0 when all was
};

// Writes all of p to fd: in one write call unless the kernel takes it in
// parts, retrying interrupted writes and waiting out a full non-blocking
// descriptor.
writeOutcome writeAll(int fd, std::string_view p);

}  // namespace vornel

#endif  // VORNEL_FD_IO_H_
