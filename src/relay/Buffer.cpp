#include "relay/Buffer.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <new>

// AddressSanitizer guards heap memory only, so its builds keep every buffer on the heap.
#if defined(__SANITIZE_ADDRESS__)
#define BUFFER_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUFFER_HEAP_ONLY 1
#endif
#endif

namespace
{
// Storage this large is mapped straight from the kernel: a page is made resident only when a
// byte is first written to it, so an idle pair holds just the pages its bytes have passed
// through, and freed storage goes back to the system instead of into the heap's free lists.
[[maybe_unused]] constexpr unsigned MAPPED_STORAGE_MIN = 16384;

bool IsMapped(size_t capacity)
{
#ifdef BUFFER_HEAP_ONLY
    (void)capacity;
    return false;
#else
    return capacity >= MAPPED_STORAGE_MIN;
#endif
}

// Mapped storage of ended pairs, kept for the next pairs. Mapping and unmapping two buffers
// per connection, and faulting their first pages in again, cost more system time than a short
// connection's whole relay work. A kept storage holds at most its first page resident, so the
// whole set costs at most SPARE_LIMIT pages. Owns what it keeps and unmaps it when it goes.
class CSpareStorage
{
public:
    CSpareStorage() = default;
    ~CSpareStorage()
    {
        for (unsigned i = 0; i < count; ++i)
            munmap(spare[i].storage, spare[i].capacity);
    }
    CSpareStorage(const CSpareStorage&) = delete;
    CSpareStorage& operator=(const CSpareStorage&) = delete;

    uint8_t* Take(size_t capacity)
    {
        for (unsigned i = count; i-- > 0;)
        {
            if (spare[i].capacity != capacity)
                continue;
            uint8_t* storage = spare[i].storage;
            spare[i] = spare[--count];
            return storage;
        }
        return nullptr;
    }

    // False when the set is full; the caller unmaps the storage then.
    bool Keep(uint8_t* storage, size_t capacity, size_t written)
    {
        static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (count == SPARE_LIMIT)
            return false;
        // Pages beyond the first go back to the system; they read as zeros when touched again.
        if (written > page && madvise(storage + page, capacity - page, MADV_DONTNEED) != 0)
            return false;
        spare[count++] = {storage, capacity};
        return true;
    }

private:
    static constexpr unsigned SPARE_LIMIT = 32;
    struct SSpare
    {
        uint8_t* storage;
        size_t capacity;
    };
    SSpare spare[SPARE_LIMIT];
    unsigned count = 0;
};

// One pool per thread, so no lock: the daemon has one thread, and a thread of a test that
// makes buffers of its own draws on its own pool.
thread_local CSpareStorage spareStorage;
}  // namespace

CBuffer::CBuffer(unsigned capacity)
    : storage(nullptr),
      storageEnd(nullptr),
      writePos(nullptr),
      readPos(nullptr),
      readInProgress(false),
      writeInProgress(false),
      writtenEnd(nullptr),
      idleSinceSweep(false)
{
    if (capacity != 0)
        Allocate(capacity);
}

CBuffer::~CBuffer()
{
    Free();
}

bool CBuffer::Allocate(unsigned capacity)
{
    Free();
    // Non-throwing: the pair reports a failed allocation and drops only its own connection.
    if (IsMapped(capacity))
    {
        storage = spareStorage.Take(capacity);
        if (storage == nullptr)
        {
            void* mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            storage = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
        }
    }
    else
    {
        storage = new (std::nothrow) uint8_t[capacity];
    }
    if (storage == nullptr)
        return false;
    storageEnd = storage + capacity;
    readPos = storage;
    writePos = storage;
    writtenEnd = storage;
    return true;
}

void CBuffer::Free()
{
    size_t capacity = static_cast<size_t>(storageEnd - storage);
    if (storage != nullptr && IsMapped(capacity))
    {
        if (!spareStorage.Keep(storage, capacity, static_cast<size_t>(writtenEnd - storage)))
            munmap(storage, capacity);
    }
    else
        delete[] storage;
    storage = nullptr;
    storageEnd = nullptr;
    writePos = nullptr;
    readPos = nullptr;
    writtenEnd = nullptr;
    idleSinceSweep = false;
    readInProgress = false;
    writeInProgress = false;
}

unsigned CBuffer::GetWritableSpace() const
{
    // An open phase pins the pending run, so only the room behind it can be granted.
    if (readInProgress || writeInProgress)
        return static_cast<unsigned>(storageEnd - writePos);
    return FreeBytes();
}

uint8_t* CBuffer::BeginWrite(unsigned length)
{
    if (FreeBytes() < length)
        return nullptr;
    if (length > static_cast<size_t>(storageEnd - writePos))
    {
        // A suspended transport may still retry with pointers into the run or the reservation.
        if (readInProgress || writeInProgress)
            return nullptr;
        size_t pending = static_cast<size_t>(PendingBytes());
        memmove(storage, readPos, pending);
        readPos = storage;
        writePos = storage + pending;
    }
    writeInProgress = true;
    return writePos;
}

void CBuffer::EndWrite(int32_t count)
{
    assert(count >= 0 && count <= storageEnd - writePos);
    writePos += count;
    if (writePos > writtenEnd)
        writtenEnd = writePos;
    writeInProgress = false;
    if (count > 0)
        idleSinceSweep = false;
}

uint8_t* CBuffer::BeginRead()
{
    readInProgress = true;
    return readPos;
}

void CBuffer::SweepIdlePages()
{
    bool holdsPages = writtenEnd != storage && IsMapped(static_cast<size_t>(storageEnd - storage));
    if (PendingBytes() != 0 || readInProgress || writeInProgress || !holdsPages)
    {
        idleSinceSweep = false;
        return;
    }
    if (!idleSinceSweep)
    {
        idleSinceSweep = true;
        return;
    }
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t written = (static_cast<size_t>(writtenEnd - storage) + page - 1) / page * page;
    if (madvise(storage, written, MADV_DONTNEED) == 0)
        writtenEnd = storage;
    idleSinceSweep = false;
}

void CBuffer::EndRead(int32_t count)
{
    assert(count >= 0 && count <= PendingBytes());
    readPos += count;
    readInProgress = false;
    // With a reservation open the positions stay put even when empty: the reserved room must
    // remain where the transport was told it is.
    if (readPos == writePos && !writeInProgress)
    {
        readPos = storage;
        writePos = storage;
    }
}
