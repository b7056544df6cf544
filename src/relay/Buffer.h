#pragma once

#include <cstdint>

// Linear two-phase transfer buffer of one direction of a pair. Pending bytes always form one
// contiguous run [readPos, writePos) so a single write can take them all. A reservation
// (BeginWrite..EndWrite) or a read-out (BeginRead..EndRead) may be suspended by a transport
// and retried with the same memory, so nothing moves while either phase is open.
// Invariants: storage <= readPos <= writePos <= storageEnd; pendingBytes == writePos - readPos;
// freeBytes == capacity - pendingBytes.
class CBuffer
{
public:
    explicit CBuffer(unsigned capacity = 0);
    ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    bool Allocate(unsigned capacity);
    void Free();
    unsigned GetWritableSpace() const;
    uint8_t* BeginWrite(unsigned length);
    void EndWrite(int32_t count);
    uint8_t* BeginRead();
    void EndRead(int32_t count);

    uint8_t* storage;
    uint8_t* storageEnd;
    uint8_t* writePos;
    uint8_t* readPos;
    uint32_t freeBytes;
    int32_t pendingBytes;
    bool readInProgress;
    bool writeInProgress;

private:
    void GiveBackWrittenPages();

    // How far bytes have been written since the storage was taken or last given back: the
    // pages a mapped storage holds resident.
    uint8_t* writtenEnd;
    int64_t givenBackAt;  // seconds on the coarse monotonic clock
};
