#include "relay/Buffer.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// The buffer's fields by value, to show that a refused call changed nothing.
struct Fields
{
    const uint8_t* storage;
    const uint8_t* storageEnd;
    const uint8_t* writePos;
    const uint8_t* readPos;
    int32_t pendingBytes;
    bool readInProgress;
    bool writeInProgress;

    explicit Fields(const CBuffer& b)
        : storage(b.Storage()),
          storageEnd(b.StorageEnd()),
          writePos(b.WritePosition()),
          readPos(b.ReadPosition()),
          pendingBytes(b.PendingBytes()),
          readInProgress(b.ReadInProgress()),
          writeInProgress(b.WriteInProgress())
    {
    }

    bool operator==(const Fields& o) const
    {
        return storage == o.storage && storageEnd == o.storageEnd && writePos == o.writePos && readPos == o.readPos &&
               pendingBytes == o.pendingBytes && readInProgress == o.readInProgress &&
               writeInProgress == o.writeInProgress;
    }
};

// Drives a CBuffer the way a transport does and keeps a byte-exact model of what is pending.
// A reservation is filled as soon as it is handed out and committed only at EndWrite, and a
// read-out remembers the run it was given, so a buffer that moves memory while a phase is open
// shows up as corrupted bytes.
class BufferHarness
{
public:
    bool Allocate(unsigned capacity)
    {
        bool done = buffer.Allocate(capacity);
        Reset();
        return done;
    }

    void Free()
    {
        buffer.Free();
        Reset();
    }

    uint8_t* BeginWrite(unsigned length)
    {
        Fields before(buffer);
        uint8_t* room = buffer.BeginWrite(length);
        if (room == nullptr)
        {
            EXPECT_TRUE(Fields(buffer) == before) << "a refused reservation changed the buffer";
            return nullptr;
        }
        EXPECT_EQ(room, buffer.WritePosition());
        EXPECT_LE(room + length, buffer.StorageEnd());
        for (unsigned i = 0; i < length; ++i)
            room[i] = static_cast<uint8_t>(next + i);
        reservedLength = length;
        writeOpen = true;
        return room;
    }

    void EndWrite(int32_t count)
    {
        ASSERT_TRUE(writeOpen) << "test sequence ends a reservation that is not open";
        ASSERT_LE(static_cast<unsigned>(count), reservedLength);
        buffer.EndWrite(count);
        for (int32_t i = 0; i < count; ++i)
            model.push_back(next++);
        writeOpen = false;
    }

    uint8_t* BeginRead()
    {
        uint8_t* run = buffer.BeginRead();
        EXPECT_EQ(run, buffer.ReadPosition());
        readStart = run;
        readRun.assign(model.begin(), model.end());
        readOpen = true;
        return run;
    }

    void EndRead(int32_t count)
    {
        ASSERT_TRUE(readOpen) << "test sequence ends a read-out that is not open";
        ASSERT_LE(static_cast<size_t>(count), readRun.size());
        // A suspended write-out is retried from the same pointer: the run must still be there.
        if (!readRun.empty())
        {
            EXPECT_EQ(memcmp(readStart, readRun.data(), readRun.size()), 0) << "run moved while being written out";
        }
        buffer.EndRead(count);
        model.erase(model.begin(), model.begin() + count);
        readOpen = false;
    }

    // Offset of a pointer into the storage, -1 for null.
    int Offset(const uint8_t* at) const { return at == nullptr ? -1 : static_cast<int>(at - buffer.Storage()); }

    void Check() const
    {
        EXPECT_EQ(buffer.ReadInProgress(), readOpen);
        EXPECT_EQ(buffer.WriteInProgress(), writeOpen);
        if (buffer.Storage() == nullptr)
        {
            EXPECT_EQ(buffer.StorageEnd(), nullptr);
            EXPECT_EQ(buffer.ReadPosition(), nullptr);
            EXPECT_EQ(buffer.WritePosition(), nullptr);
            EXPECT_EQ(buffer.PendingBytes(), 0);
            EXPECT_EQ(buffer.GetWritableSpace(), 0u);
            return;
        }
        ASSERT_LE(buffer.Storage(), buffer.ReadPosition());
        ASSERT_LE(buffer.ReadPosition(), buffer.WritePosition());
        ASSERT_LE(buffer.WritePosition(), buffer.StorageEnd());
        EXPECT_EQ(buffer.PendingBytes(), buffer.WritePosition() - buffer.ReadPosition());
        ASSERT_EQ(static_cast<size_t>(buffer.PendingBytes()), model.size());
        EXPECT_TRUE(std::equal(model.begin(), model.end(), buffer.ReadPosition())) << "pending bytes corrupted";
        // While a phase is open only the room behind the run can be granted.
        unsigned space = readOpen || writeOpen ? static_cast<unsigned>(buffer.StorageEnd() - buffer.WritePosition()) : static_cast<unsigned>((buffer.StorageEnd() - buffer.Storage()) - buffer.PendingBytes());
        EXPECT_EQ(buffer.GetWritableSpace(), space);
    }

    CBuffer buffer;
    std::deque<uint8_t> model;
    unsigned reservedLength = 0;
    std::vector<uint8_t> readRun;
    bool readOpen = false;
    bool writeOpen = false;

private:
    void Reset()
    {
        model.clear();
        readRun.clear();
        readOpen = false;
        writeOpen = false;
        reservedLength = 0;
    }

    uint8_t* readStart = nullptr;
    uint8_t next = 0;
};

enum EStep
{
    ALLOC,  // argument: capacity; result: 1 when it succeeded
    FREE,
    SPACE,  // result: GetWritableSpace
    BW,     // argument: length; result: offset of the room, NUL when refused
    EW,     // argument: count
    BR,     // result: offset of the run
    ER      // argument: count
};

constexpr int NUL = -1;
constexpr int X = 0;  // result not looked at

// After the step, readPos and writePos are at these offsets (-1: no storage).
struct Step
{
    EStep op;
    int argument;
    int result;
    int readAt;
    int writeAt;
};

struct Sequence
{
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Sequence& sequence, std::ostream* out)
{
    *out << sequence.name;
}

class BufferSequences : public ::testing::TestWithParam<Sequence>
{
};

TEST_P(BufferSequences, KeepInvariantsPositionsAndBytes)
{
    BufferHarness h;
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size() && !HasFailure(); ++i)
    {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.op)
        {
        case ALLOC: EXPECT_EQ(h.Allocate(static_cast<unsigned>(step.argument)), step.result == 1); break;
        case FREE: h.Free(); break;
        case SPACE: EXPECT_EQ(h.buffer.GetWritableSpace(), static_cast<unsigned>(step.result)); break;
        case BW: EXPECT_EQ(h.Offset(h.BeginWrite(static_cast<unsigned>(step.argument))), step.result); break;
        case EW: h.EndWrite(step.argument); break;
        case BR: EXPECT_EQ(h.Offset(h.BeginRead()), step.result); break;
        case ER: h.EndRead(step.argument); break;
        }
        EXPECT_EQ(h.Offset(h.buffer.ReadPosition()), step.readAt);
        EXPECT_EQ(h.Offset(h.buffer.WritePosition()), step.writeAt);
        h.Check();
    }
}

// Rows: {operation, argument, result, readPos, writePos}.
INSTANTIATE_TEST_SUITE_P(
    Capacity16, BufferSequences,
    ::testing::Values(
        // Filled to 10, 6 written out: a reservation of 8 no longer fits behind the run, so the
        // 4 pending bytes move to the front and the room starts right behind them.
        Sequence{"compactsWhenNoPhaseIsOpen",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 10, 0, 0, 0}, {EW, 10, X, 0, 10}, {BR, X, 0, 0, 10}, {ER, 6, X, 6, 10},
                  {SPACE, X, 12, 6, 10}, {BW, 8, 4, 0, 4}, {EW, 8, X, 0, 12}, {SPACE, X, 4, 0, 12}}},
        Sequence{"openReadOutPinsTheRun",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 10, 0, 0, 0}, {EW, 10, X, 0, 10}, {BR, X, 0, 0, 10}, {ER, 6, X, 6, 10},
                  {BR, X, 6, 6, 10}, {SPACE, X, 6, 6, 10}, {BW, 8, NUL, 6, 10}, {BW, 6, 10, 6, 10}, {EW, 6, X, 6, 16},
                  {SPACE, X, 0, 6, 16}, {ER, 4, X, 10, 16}, {BR, X, 10, 10, 16}, {ER, 6, X, 0, 0},
                  {SPACE, X, 16, 0, 0}}},
        Sequence{"openReservationPinsTheRun",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 10, 0, 0, 0}, {EW, 10, X, 0, 10}, {BR, X, 0, 0, 10}, {ER, 6, X, 6, 10},
                  {BW, 2, 10, 6, 10}, {SPACE, X, 6, 6, 10}, {BW, 8, NUL, 6, 10}, {EW, 0, X, 6, 10},
                  {SPACE, X, 12, 6, 10}, {BW, 8, 4, 0, 4}, {EW, 8, X, 0, 12}}},
        Sequence{"endReadOfZeroOnlyClosesThePhase",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 10, 0, 0, 0}, {EW, 10, X, 0, 10}, {BR, X, 0, 0, 10}, {ER, 6, X, 6, 10},
                  {BR, X, 6, 6, 10}, {BW, 8, NUL, 6, 10}, {ER, 0, X, 6, 10}, {BW, 8, 4, 0, 4}, {EW, 8, X, 0, 12}}},
        // 4 bytes free in front, 4 behind: all 8 are granted after compaction, up to storageEnd.
        Sequence{"exactFreeBytesCompactsToTheEnd",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 12, 0, 0, 0}, {EW, 12, X, 0, 12}, {BR, X, 0, 0, 12}, {ER, 4, X, 4, 12},
                  {SPACE, X, 8, 4, 12}, {BW, 8, 8, 0, 8}, {EW, 8, X, 0, 16}, {SPACE, X, 0, 0, 16},
                  {BW, 1, NUL, 0, 16}}},
        Sequence{"moreThanFreeIsRefused",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 17, NUL, 0, 0}, {BW, 16, 0, 0, 0}, {EW, 16, X, 0, 16}, {BR, X, 0, 0, 16},
                  {ER, 16, X, 0, 0}}},
        // Emptied while a reservation is open: the positions stay so the reserved room stays valid.
        Sequence{"emptyingWithReservationOpenDoesNotRewind",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 6, 0, 0, 0}, {EW, 6, X, 0, 6}, {BW, 4, 6, 0, 6}, {BR, X, 0, 0, 6},
                  {ER, 6, X, 6, 6}, {EW, 4, X, 6, 10}, {BR, X, 6, 6, 10}, {ER, 4, X, 0, 0}}},
        Sequence{"zeroCountsAndRewindOfAnEmptyBuffer",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 4, 0, 0, 0}, {EW, 4, X, 0, 4}, {BW, 3, 4, 0, 4}, {BR, X, 0, 0, 4},
                  {ER, 4, X, 4, 4}, {EW, 0, X, 4, 4}, {SPACE, X, 16, 4, 4}, {BR, X, 4, 4, 4}, {ER, 0, X, 0, 0}}},
        Sequence{"allocateDropsPendingBytesAndPhases",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 5, 0, 0, 0}, {EW, 5, X, 0, 5}, {BW, 3, 5, 0, 5}, {BR, X, 0, 0, 5},
                  {ALLOC, 8, 1, 0, 0}, {SPACE, X, 8, 0, 0}, {BW, 8, 0, 0, 0}, {EW, 8, X, 0, 8}}},
        Sequence{"freeResetsEverythingAndMayRepeat",
                 {{ALLOC, 16, 1, 0, 0}, {BW, 5, 0, 0, 0}, {EW, 5, X, 0, 5}, {BR, X, 0, 0, 5}, {FREE, X, X, -1, -1},
                  {FREE, X, X, -1, -1}, {SPACE, X, 0, -1, -1}, {BW, 1, NUL, -1, -1}, {ALLOC, 4, 1, 0, 0},
                  {SPACE, X, 4, 0, 0}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

TEST(Buffer, ConstructionAllocatesOnlyForNonZeroCapacity)
{
    CBuffer none(0);
    EXPECT_EQ(none.Storage(), nullptr);
    EXPECT_EQ(none.GetWritableSpace(), 0u);

    CBuffer some(65536);
    ASSERT_NE(some.Storage(), nullptr);
    EXPECT_EQ(some.StorageEnd() - some.Storage(), 65536);
    EXPECT_EQ(some.ReadPosition(), some.Storage());
    EXPECT_EQ(some.WritePosition(), some.Storage());
    EXPECT_EQ(some.GetWritableSpace(), 65536u);
    EXPECT_EQ(some.PendingBytes(), 0);
    EXPECT_FALSE(some.ReadInProgress() || some.WriteInProgress());
}

#if defined(__SANITIZE_ADDRESS__)
#define BUFFER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUFFER_TEST_SANITIZED 1
#endif
#endif

#ifndef BUFFER_TEST_SANITIZED
// Runs in a child process whose address space is capped at 1 GiB, where 3 GiB cannot be
// obtained. A throwing allocation would end the child through std::terminate, not with 0.
[[noreturn]] void AllocateBeyondAddressSpaceCap()
{
    CBuffer buffer(16);
    rlimit cap{1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &cap);
    bool allocated = buffer.Allocate(3u << 30);
    bool empty = buffer.Storage() == nullptr && buffer.StorageEnd() == nullptr && buffer.ReadPosition() == nullptr &&
                 buffer.WritePosition() == nullptr && buffer.PendingBytes() == 0;
    _exit(allocated ? 1 : empty ? 0 : 2);
}
#endif

TEST(Buffer, FailedAllocationLeavesBufferWithoutStorageInsteadOfThrowing)
{
#ifdef BUFFER_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator aborts on exhaustion instead of returning null";
#else
    EXPECT_EXIT(AllocateBeyondAddressSpaceCap(), ::testing::ExitedWithCode(0), "");
#endif
}

#ifndef BUFFER_TEST_SANITIZED
// Resident pages of a mapped range, one flag per page.
std::vector<bool> ResidentPages(const uint8_t* storage, size_t length)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((length + page - 1) / page);
    std::vector<bool> resident;
    if (mincore(const_cast<uint8_t*>(storage), length, flags.data()) == 0)
        for (unsigned char flag : flags)
            resident.push_back((flag & 1) != 0);
    return resident;
}
#endif

TEST(Buffer, StorageOfAnEndedPairServesTheNextWithOnlyItsFirstPageResident)
{
#ifdef BUFFER_TEST_SANITIZED
    GTEST_SKIP() << "sanitized builds keep buffers on the heap";
#else
    const unsigned capacity = 65536;
    std::vector<bool> idle(capacity / sysconf(_SC_PAGESIZE), false);
    const uint8_t* used;
    {
        CBuffer first(capacity);
        ASSERT_NE(first.Storage(), nullptr);
        uint8_t* into = first.BeginWrite(capacity);
        memset(into, 0x5a, capacity);
        first.EndWrite(static_cast<int32_t>(capacity));
        used = first.Storage();
    }
    CBuffer next(capacity);
    ASSERT_EQ(next.Storage(), used) << "the ended buffer's storage was not kept for the next one";
    std::vector<bool> firstPageOnly = idle;
    firstPageOnly[0] = true;
    EXPECT_EQ(ResidentPages(next.Storage(), capacity), firstPageOnly);
    EXPECT_EQ(next.PendingBytes(), 0);
    EXPECT_EQ(next.GetWritableSpace(), capacity);
    EXPECT_EQ(next.ReadPosition(), next.Storage());

    // Storage still in use is never handed out twice.
    CBuffer other(capacity);
    ASSERT_NE(other.Storage(), nullptr);
    EXPECT_TRUE(other.Storage() + capacity <= next.Storage() || next.Storage() + capacity <= other.Storage());
#endif
}

TEST(Buffer, PagesGoBackOnlyAfterTheBufferStayedEmptyFromOneSweepToTheNext)
{
#ifdef BUFFER_TEST_SANITIZED
    GTEST_SKIP() << "sanitized builds keep buffers on the heap";
#else
    const unsigned capacity = 65536;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::vector<bool> both{true, true};
    const std::vector<bool> none{false, false};
    CBuffer buffer(capacity);
    ASSERT_NE(buffer.Storage(), nullptr);
    auto pass = [&](const std::string& bytes) {
        memcpy(buffer.BeginWrite(static_cast<unsigned>(bytes.size())), bytes.data(), bytes.size());
        buffer.EndWrite(static_cast<int32_t>(bytes.size()));
    };
    pass(std::string(page + 100, 'x'));
    ASSERT_EQ(ResidentPages(buffer.Storage(), 2 * page), both);

    // Bytes still waiting are never given back, whatever the sweeps.
    buffer.SweepIdlePages();
    buffer.SweepIdlePages();
    EXPECT_EQ(ResidentPages(buffer.Storage(), 2 * page), both);
    EXPECT_EQ(buffer.PendingBytes(), static_cast<int32_t>(page + 100));

    // Emptying alone keeps the pages: a short connection ends before any sweep.
    buffer.BeginRead();
    buffer.EndRead(buffer.PendingBytes());
    EXPECT_EQ(ResidentPages(buffer.Storage(), 2 * page), both);

    // Bytes passing between two sweeps start the wait again.
    buffer.SweepIdlePages();
    pass("hello");
    buffer.BeginRead();
    buffer.EndRead(5);
    buffer.SweepIdlePages();
    EXPECT_EQ(ResidentPages(buffer.Storage(), 2 * page), both);

    // Empty from one sweep to the next: every page its bytes passed through goes back.
    buffer.SweepIdlePages();
    EXPECT_EQ(ResidentPages(buffer.Storage(), 2 * page), none);

    // The storage serves on as before.
    pass("again");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.BeginRead()), 5), "again");
    buffer.EndRead(5);
    EXPECT_EQ(buffer.PendingBytes(), 0);
#endif
}

// Any sequence that honours GetWritableSpace, with reservations and read-outs left open across
// other calls as a suspended transport does, must deliver every byte once and in order.
TEST(Buffer, RandomSequencesMatchAByteQueue)
{
    constexpr unsigned CAPACITY = 64;
    constexpr int STEPS = 200000;
    std::mt19937 random(20240611);
    BufferHarness h;
    ASSERT_TRUE(h.Allocate(CAPACITY));
    int compactions = 0;
    int refusedWhilePinned = 0;
    int suspendedOverlaps = 0;

    for (int i = 0; i < STEPS && !HasFailure(); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i));
        switch (random() % 4)
        {
        case 0:
            if (!h.writeOpen)
            {
                unsigned space = h.buffer.GetWritableSpace();
                bool overAsk = random() % 8 == 0;
                unsigned length = overAsk ? space + 1 + random() % 8 : random() % (space + 1);
                const uint8_t* readBefore = h.buffer.ReadPosition();
                uint8_t* room = h.BeginWrite(length);
                if (overAsk)
                {
                    EXPECT_EQ(room, nullptr) << "granted more than GetWritableSpace reported";
                    if (h.readOpen)
                        ++refusedWhilePinned;
                }
                else
                {
                    ASSERT_NE(room, nullptr) << "refused " << length << " of " << space << " reported";
                    if (h.buffer.ReadPosition() != readBefore)
                        ++compactions;
                }
            }
            break;
        case 1:
            if (h.writeOpen)
            {
                if (h.readOpen)
                    ++suspendedOverlaps;
                h.EndWrite(static_cast<int32_t>(random() % (h.reservedLength + 1)));
            }
            break;
        case 2:
            if (!h.readOpen)
                h.BeginRead();
            break;
        case 3:
            if (h.readOpen)
                h.EndRead(static_cast<int32_t>(random() % (h.readRun.size() + 1)));
            break;
        }
        h.Check();
    }

    // The sequence really exercised the cases that can lose data.
    EXPECT_GT(compactions, 100);
    EXPECT_GT(refusedWhilePinned, 100);
    EXPECT_GT(suspendedOverlaps, 100);
}

}  // namespace
