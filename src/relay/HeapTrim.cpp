#include "relay/HeapTrim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

CHeapTrim::CHeapTrim(CNetworkReactor* reactor, std::function<size_t()> count, int64_t quietMs)
    : reactor(reactor), count(std::move(count)), quietMs(quietMs), timer(reactor, [this] { OnQuiet(); })
{
}

CHeapTrim::~CHeapTrim()
{
    reactor->ClearDeadline(&timer);
}

void CHeapTrim::Track(size_t current)
{
    peak = std::max(peak, current);
    if (armed || current >= peak)
        return;
    armed = true;
    reactor->SetDeadline(&timer, reactor->Now() + quietMs);
}

void CHeapTrim::OnQuiet()
{
    armed = false;
    size_t current = count();
    if (current * 2 > peak)
        return Track(current);
    malloc_trim(0);
    ++trims;
    peak = current;
}
