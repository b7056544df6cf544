#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "reactor/SocketUtils.h"
#include "reactor/NetworkReactor.h"
#include "reactor/PostedTask.h"
#include "socketop/SocketOp.h"

// Ends connections in order once their owner is done with them. Linux answers the close of a
// socket that still holds unread input with a reset, and a reset throws away whatever the peer
// has not yet received of the socket's output: a TLS server's session tickets, or its last
// words, would cut off the end of the stream they arrive beside. So a socket handed over here
// first sends what its transport still holds (a close_notify among it), then ends its sending
// direction (once the peer has answered a close_notify: an HTTP proxy on the way may drop both
// its connections at the FIN, before the peer has read everything), then reads and drops what the peer still sends until the peer ends too, fails, or
// the linger limit passes; only then is it closed.
//
// The limits: LINGER_MS is many round trips on any path a support session takes, and a peer
// that ends in order answers within one. LINGER_BYTES is many socket buffers: a client still
// uploading when the target ended may go on sending for a while and must still get to reading
// the whole answer, while a peer that floods is dropped within a fraction of a second on a fast
// path. Either way the close comes at the limit, and what may be lost then is what a peer that
// ignores the end of the stream did not wait for.
//
// A lingering socket costs its descriptor, its transport's state and a deadline, no buffer and
// no time while its peer is quiet. Lingering sockets are the first descriptors given back when
// none are left (IDescriptorReserve), oldest first. Owns every transport handed to it; the
// reactor is borrowed. Closed entries are freed after the batch, since they may close inside an event
// of their own.
class CLingerSet : public IDescriptorReserve
{
public:
    static constexpr int64_t LINGER_MS = 5000;
    static constexpr uint64_t LINGER_BYTES = 16 << 20;

    // The limits are the daemon's unless a test asks for shorter ones.
    explicit CLingerSet(CNetworkReactor* reactor, int64_t limitMs = LINGER_MS, uint64_t limitBytes = LINGER_BYTES);
    ~CLingerSet();
    CLingerSet(const CLingerSet&) = delete;
    CLingerSet& operator=(const CLingerSet&) = delete;

    // Takes an attached transport with no operation pending. A peer that has ended already
    // costs no entry: the socket closes at once.
    void Add(std::unique_ptr<ISocketOp> op);
    // The same for a plain TCP socket of the caller's, which it gives up.
    void AddSocket(int fd);
    size_t Count() const { return entries.size(); }
    bool ReleaseDescriptor() override;
    // Resets every lingering socket at once: the daemon stops.
    void CloseAll();

private:
    class CEntry : public CNetworkReactor::ISocketHandler
    {
    public:
        CEntry(CNetworkReactor* reactor, CLingerSet* set, std::unique_ptr<ISocketOp> op)
            : ISocketHandler(reactor), set(set), op(std::move(op))
        {
        }
        void OnEvents(uint32_t mask) override;
        void OnDeadline() override;

        CLingerSet* set;
        std::unique_ptr<ISocketOp> op;  // null once closed
        uint64_t dropped = 0;
        bool outputShut = false;
        std::list<std::unique_ptr<CEntry>>::iterator place;
    };

    // The mask to wait with, or 0 when the socket is done with.
    uint32_t Step(ISocketOp& op, uint64_t* dropped, bool* outputShut) const;
    // Closes the entry's socket; the entry itself is freed after the batch. abort: the socket
    // is cut before its peer's end on purpose (descriptors ran out, the daemon stops), and
    // resets its connection.
    void Close(CEntry& entry, bool abort);

    CNetworkReactor* reactor;
    int64_t limitMs;
    uint64_t limitBytes;
    std::list<std::unique_ptr<CEntry>> entries;  // lingering, oldest first
    CDeferredDelete<CEntry> closed;
};
