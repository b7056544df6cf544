#pragma once

#include <cstdint>

// Linear two-phase transfer buffer of one direction of a pair. Pending bytes always form one
// contiguous run [ReadPosition, WritePosition) so a single write can take them all. A
// reservation (BeginWrite..EndWrite) or a read-out (BeginRead..EndRead) may be suspended by a
// transport and retried with the same memory, so nothing moves while either phase is open.
// Invariants: Storage <= ReadPosition <= WritePosition <= StorageEnd; PendingBytes is the
// length of that run, and the rest of the storage is free.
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

    int32_t PendingBytes() const { return static_cast<int32_t>(writePos - readPos); }
    // Where things lie, read-only: null storage before Allocate and after Free.
    const uint8_t* Storage() const { return storage; }
    const uint8_t* StorageEnd() const { return storageEnd; }
    const uint8_t* ReadPosition() const { return readPos; }
    const uint8_t* WritePosition() const { return writePos; }
    bool ReadInProgress() const { return readInProgress; }
    bool WriteInProgress() const { return writeInProgress; }

    // Called by the owner once per sweep period. The pages bytes have passed through go back
    // to the system once the buffer has stayed empty from one sweep to the next: an
    // interactive session spends most of its life waiting, while a short connection ends and
    // a busy one refills long before that, and neither pays for the system call and the fresh
    // page faults. Emptying alone gives nothing back.
    void SweepIdlePages();

private:
    uint32_t FreeBytes() const { return static_cast<uint32_t>((storageEnd - storage) - (writePos - readPos)); }

    uint8_t* storage;  // owned: heap, a mapping, or a spare mapping taken from the pool
    uint8_t* storageEnd;
    uint8_t* writePos;
    uint8_t* readPos;
    bool readInProgress;
    bool writeInProgress;

    // How far bytes have been written since the storage was taken or last given back: the
    // pages a mapped storage holds resident.
    uint8_t* writtenEnd;
    // Empty at the last sweep, and no byte written since.
    bool idleSinceSweep;
};
