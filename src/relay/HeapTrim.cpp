/*
 * Arms a timer whenever the count drops below its peak, and trims the heap once the count has
 * fallen to half that peak.
 */
#include "relay/HeapTrim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

CHeapTrim::CHeapTrim(CNetworkReactor* reactor, std::function<size_t()> count, int64_t quietMs)
    : count(std::move(count)), quietMs(quietMs), timer(reactor, [this] { OnQuiet(); })
{
}

void CHeapTrim::Track(size_t current)
{
    peak = std::max(peak, current);
    if (timer.Armed() || current >= peak)
        return;
    timer.ArmIn(quietMs);
}

void CHeapTrim::OnQuiet()
{
    size_t current = count();
    // Peak 1000 with 600 held: wait another period.
    if (current * 2 > peak)
        return Track(current);
    malloc_trim(0);
    ++trims;
    peak = current;
}
