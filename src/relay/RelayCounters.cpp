/*
 * Sorts a pair's set-up duration into its histogram bucket and names the ways a pair can end for
 * the status report and metrics.
 */
#include "relay/RelayCounters.h"

void CRelayCounters::CountSetup(double seconds)
{
    int bucket = 0;
    // The bounds are inclusive: 0.01 s stops at bucket 2, 0.007 s too; 40 s passes all nine bounds
    // into bucket 9, the extra last slot.
    while (bucket < SETUP_BUCKET_COUNT && seconds > SETUP_BUCKETS[bucket])
        ++bucket;
    ++setupBuckets[bucket];
    setupSecondsSum += seconds;
}

const char* CRelayCounters::EndCauseName(int cause)
{
    switch (cause)
    {
    case END_CLIENT_CLOSED: return "client_closed";
    case END_TARGET_CLOSED: return "target_closed";
    case END_IDLE_TIMEOUT: return "idle_timeout";
    case END_DELIVERY_TIMEOUT: return "delivery_timeout";
    // Covers END_ERROR and any cause outside the enum.
    default: return "error";
    }
}
