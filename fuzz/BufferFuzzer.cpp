// Sequences of transfer buffer operations, chosen by the input, played against a plain queue of
// bytes. The operations behave as the relay's transports do: a reservation is filled only when
// it ends (a suspended TLS read finishes into the same room later), a read-out hands its run to a
// write that may finish after further reservations, and no caller asks for more room than
// GetWritableSpace reports. Whatever the order, the pending run must always hold exactly the
// queued bytes, and neither an open reservation nor an open read-out may move.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fuzzer/FuzzedDataProvider.h>

#include "relay/Buffer.h"
#include "FuzzCheck.h"

namespace
{

// A bound on the operations of one input, so a long input cannot make one run slow.
const int kMaxOperations = 4096;

class Model
{
public:
    explicit Model(unsigned capacity) : capacity(capacity) { CHECK(buffer.Allocate(capacity), "Allocate"); }

    // Positions and counts agree with each other and with the queue; the run holds its bytes.
    void CheckInvariants() const
    {
        CHECK(buffer.Storage() != nullptr, "storage");
        CHECK(buffer.StorageEnd() == buffer.Storage() + capacity, "storageEnd");
        CHECK(buffer.Storage() <= buffer.ReadPosition() && buffer.ReadPosition() <= buffer.WritePosition() &&
                  buffer.WritePosition() <= buffer.StorageEnd(),
              "storage <= readPos <= writePos <= storageEnd");
        CHECK(buffer.PendingBytes() == buffer.WritePosition() - buffer.ReadPosition(), "pendingBytes");
        CHECK(static_cast<size_t>(buffer.PendingBytes()) == queue.size(), "pendingBytes counts the queued bytes");
        CHECK(buffer.WriteInProgress() == (reservation != nullptr), "writeInProgress");
        CHECK(buffer.ReadInProgress() == (readOut != nullptr), "readInProgress");
        for (size_t i = 0; i < queue.size(); ++i)
            CHECK(buffer.ReadPosition()[i] == queue[i], "the pending run holds the queued bytes in order");
        if (reservation != nullptr)
            CHECK(reservation == buffer.WritePosition() && reservation + reserved <= buffer.StorageEnd(),
                  "an open reservation stays at the end of the run");
        if (readOut != nullptr)
            CHECK(readOut == buffer.ReadPosition(), "an open read-out stays at the start of the run");
        if (reservation == nullptr && readOut == nullptr)
            CHECK(buffer.GetWritableSpace() == capacity - static_cast<uint32_t>(buffer.PendingBytes()), "all free room is writable with no phase open");
        else
            CHECK(buffer.GetWritableSpace() == static_cast<unsigned>(buffer.StorageEnd() - buffer.WritePosition()),
                  "only the room behind the run is writable with a phase open");
    }

    void BeginWrite(FuzzedDataProvider& input)
    {
        if (reservation != nullptr)
            return;
        unsigned space = buffer.GetWritableSpace();
        // Mostly within the reported room; sometimes beyond it, which must be refused.
        bool beyond = input.ConsumeIntegralInRange<int>(0, 7) == 0;
        unsigned length = beyond ? input.ConsumeIntegralInRange<unsigned>(space + 1, capacity + 1)
                                 : input.ConsumeIntegralInRange<unsigned>(0, space);
        const uint8_t* before = buffer.WritePosition();
        uint8_t* room = buffer.BeginWrite(length);
        if (beyond)
        {
            CHECK(room == nullptr && buffer.WritePosition() == before, "more than the reported room is refused unchanged");
            return;
        }
        CHECK(room != nullptr, "room within GetWritableSpace is always granted");
        reservation = room;
        reserved = length;
    }

    void EndWrite(FuzzedDataProvider& input)
    {
        if (reservation == nullptr)
            return;
        unsigned count = input.ConsumeIntegralInRange<unsigned>(0, reserved);
        for (unsigned i = 0; i < count; ++i)
        {
            reservation[i] = static_cast<uint8_t>(next);
            queue.push_back(static_cast<uint8_t>(next++));
        }
        buffer.EndWrite(static_cast<int32_t>(count));
        reservation = nullptr;
    }

    void BeginRead()
    {
        if (readOut != nullptr)
            return;
        readOut = buffer.BeginRead();
        handedOut = queue.size();
    }

    // Writes out part of the run handed out at BeginRead, never more than that run.
    void EndRead(FuzzedDataProvider& input)
    {
        if (readOut == nullptr)
            return;
        size_t count = input.ConsumeIntegralInRange<size_t>(0, handedOut);
        for (size_t i = 0; i < count; ++i)
        {
            CHECK(readOut[i] == queue.front(), "the bytes written out are the oldest queued");
            queue.pop_front();
        }
        bool rewinds = queue.empty() && reservation == nullptr;
        buffer.EndRead(static_cast<int32_t>(count));
        readOut = nullptr;
        if (rewinds)
            CHECK(buffer.ReadPosition() == buffer.Storage() && buffer.WritePosition() == buffer.Storage(), "an empty buffer rewinds");
    }

    // A sweep between any two steps changes no byte and no position (the fuzzing build keeps
    // storage on the heap, so what it gives back is tested with mapped storage in the unit tests).
    void Sweep() { buffer.SweepIdlePages(); }

    void Reallocate()
    {
        if (reservation != nullptr || readOut != nullptr)
            return;
        CHECK(buffer.Allocate(capacity), "Allocate again");
        queue.clear();
    }

private:
    unsigned capacity;
    CBuffer buffer;
    std::deque<uint8_t> queue;
    uint8_t* reservation = nullptr;  // open BeginWrite, or null
    unsigned reserved = 0;
    uint8_t* readOut = nullptr;      // open BeginRead, or null
    size_t handedOut = 0;            // pending bytes when the read-out began
    unsigned next = 0;               // the byte pattern: a counter, so moved or lost bytes show
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Small capacities reach the end of the storage, and so compaction, within a few steps.
    Model model(input.ConsumeIntegralInRange<unsigned>(1, 300));
    model.CheckInvariants();
    for (int step = 0; step < kMaxOperations && input.remaining_bytes() > 0; ++step)
    {
        switch (input.ConsumeIntegralInRange<int>(0, 9))
        {
        case 0:
        case 1:
            model.BeginWrite(input);
            break;
        case 2:
        case 3:
            model.EndWrite(input);
            break;
        case 4:
        case 5:
            model.BeginRead();
            break;
        case 6:
        case 7:
            model.EndRead(input);
            break;
        case 8:
            model.Sweep();
            break;
        default:
            model.Reallocate();
            break;
        }
        model.CheckInvariants();
    }
    return 0;
}
