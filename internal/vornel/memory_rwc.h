#ifndef VORNEL_MEMORY_RWC_H_
#define VORNEL_MEMORY_RWC_H_

#include <memory>

#include "vornel/stream.h"

namespace vornel {

// Capacity of an in-memory stream's queue, in bytes.
inline constexpr std::size_t kMemoryQueueCapacity = 4096;

// memoryRWC is a byte stream held in a bounded queue of kMemoryQueueCapacity
// bytes. Safe for any number of concurrent readers, writers and closers.
//
// Read blocks only until the first byte is available and then takes whatever
// else is queued, up to len(p). Write blocks while the queue is full
// (back-pressure). Close is idempotent: it releases blocked writers with
// ClosedPipe() and the count accepted so far, and lets readers drain what is
// queued before they see EndOfStream().
class memoryRWC;

// Returns a new, open, empty in-memory stream; the caller shares ownership.
std::shared_ptr<memoryRWC> newMemoryRWC();

}  // namespace vornel

#endif  // VORNEL_MEMORY_RWC_H_
