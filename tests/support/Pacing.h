#pragma once

// How a naive test peer cuts its stream into pieces and when it stops for a moment. Random, but
// the same for the same seed, so that a failing run can be repeated from its seed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>

namespace testsupport
{

// The socket buffer the naive peers fix on their ends of the path: small, so that a peer that
// stops reading holds the other one back within moments.
constexpr int kSocketBuffer = 64 << 10;

struct PacingPlan
{
    size_t minChunk;        // at least 1
    size_t maxChunk;        // at least minChunk
    unsigned pausePercent;  // the chance of a pause after each piece
    int maxPauseMs;
};

class Pacing
{
public:
    Pacing(uint64_t seed, const PacingPlan& plan) : random(seed), plan(plan) {}

    // The size of the next piece, at most `left`. Sizes are spread evenly over the powers of two
    // between the bounds, so single bytes and whole buffers both turn up in one stream.
    size_t NextChunk(size_t left)
    {
        std::uniform_real_distribution<double> exponent(std::log2(static_cast<double>(plan.minChunk)),
                                                        std::log2(static_cast<double>(plan.maxChunk)));
        size_t size = static_cast<size_t>(std::exp2(exponent(random)));
        return std::min(left, std::clamp(size, plan.minChunk, plan.maxChunk));
    }

    // Part of the peer's behaviour, not a synchronisation: a peer that stops at odd moments.
    void MaybePause()
    {
        if (plan.maxPauseMs <= 0 || std::uniform_int_distribution<unsigned>(0, 99)(random) >= plan.pausePercent)
            return;
        std::uniform_int_distribution<int> pause(1, plan.maxPauseMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }

private:
    std::mt19937_64 random;
    PacingPlan plan;
};

}  // namespace testsupport
