#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"

// Gives the free heap back to the system once a peak of connections has passed. The allocator
// keeps what the connections of a peak freed for later use; most of it lies between blocks
// still in use, so it never reaches the top of the heap, where free() alone would return it.
// malloc_trim returns every free page, wherever it lies. After 1,000 idle clients had come and
// gone (36 MB at the peak, 10 MB at start), the allocator's settings kept 33 to 36 MB (a lower
// trim threshold only cuts the top; a lower mmap threshold only moves the large blocks, and
// costs system calls per connection), and a second allocator with a one-second decay 36 MB (it
// purges only when it allocates, and a quiet daemon does not); one trim left 12 MB. A trim
// costs about 5 ms with a 36 MiB heap, 20 ms with 200 MiB, well under 1 ms with nothing to give.
//
// The owner tells the number of connections it holds when a pair starts or ends (Track),
// lingering sockets included. While that number is below its peak since the last trim, it is
// looked at every QUIET_MS; once it is at half the peak or below, the free heap goes back and
// the peak starts again from there. So a burst of ends costs one trim, not one per connection,
// and a daemon at its peak or without connections runs no timer at all. Sockets that linger
// after their pair count until they close; those still lingering at a trim (a few KiB each, no
// buffers) are given back with the next one. The trim runs on the loop, between batches; the
// relay's path never meets it. A member of its owner; the reactor is borrowed.
class CHeapTrim
{
public:
    static constexpr int64_t QUIET_MS = 1000;

    // count: the number of connections held now, asked each time QUIET_MS has passed.
    CHeapTrim(CNetworkReactor* reactor, std::function<size_t()> count, int64_t quietMs = QUIET_MS);
    CHeapTrim(const CHeapTrim&) = delete;
    CHeapTrim& operator=(const CHeapTrim&) = delete;

    // The number of connections held has changed to count.
    void Track(size_t count);
    // How often the free heap was given back.
    uint64_t Trims() const { return trims; }
    // Whether the count will be looked at again.
    bool Waiting() const { return timer.Armed(); }

private:
    void OnQuiet();

    std::function<size_t()> count;
    int64_t quietMs;
    CDeadlineTimer timer;
    size_t peak = 0;  // the most connections held at once since the last trim
    uint64_t trims = 0;
};
