#pragma once
// The memory the process heap keeps. glibc frees into arenas that hold on to what they once held:
// after a burst of large replies built on the pool for blocking work, whatever small block outlives
// them pins that peak, and the idle agent would go on holding it.
#include <cstddef>

#include <boost/asio/thread_pool.hpp>

namespace riruza::heap {

// Replies at least this large are followed by a trim of the heap; blocks at least this large are
// mapped on their own, so that freeing one gives it back at once.
inline constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

// At start-up, before any other thread: pins the size above which blocks are mapped on their own
// (glibc would otherwise raise it after each large block freed, up to 32 MiB, and keep such blocks).
void configure();

// A large buffer about to be written whole (a reply, a listing): its pages are asked to be backed by
// huge pages where the system allows it. On virtual machines the first write to each 4 KiB page of
// fresh memory costs tens of microseconds, which for a reply of 100 MiB is most of its making.
// Smaller buffers, and any before configure(), are left alone.
void prefer_huge_pages(void* data, std::size_t bytes);

// After a reply of `bytes` (or a request read from a frame of `bytes`), when large: the heap's free
// memory goes back to the system a second later, on a thread of `pool`. The large replies of that
// second share the one trim, so a steady stream of them costs one trim a second.
void release_after_reply(boost::asio::thread_pool& pool, std::size_t bytes);

}  // namespace riruza::heap
