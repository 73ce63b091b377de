#pragma once
// Copies meant for memory that another thread reads next.
//
// A buffer filled on one core and sent from another moves twice between
// their caches: its lines go to the reader, and the writer takes them back
// (invalidating the reader's copies) when it fills the buffer again. For a
// large body made on one thread and sent on another, those transfers cost
// more than making the bytes. Streaming (non-temporal) stores write whole
// lines straight to memory: nothing is read first and nothing is left in the
// writer's cache for the reader to fetch from it.
//
// Thread-safety: none needed. Errors: none.
#include <cstddef>

namespace util {

// Copies n bytes from src to dst (which must not overlap) with streaming
// stores where the processor has them, a plain copy elsewhere. The bytes are
// visible to other threads once a release of a lock or atomic that follows
// it is seen, like any other store.
void copyStreaming(char* dst, const char* src, std::size_t n) noexcept;

}  // namespace util
