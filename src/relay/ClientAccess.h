#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Address.h"
#include "common/Network.h"
#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"

// Who may use the relay, judged right after accept and before anything is built for the client:
// the networks clients must come from (none: everyone), and how many clients one address group
// may have on their way or relaying at once. Refusals are logged without letting a scan flood
// the log: one line, then none for a second, then one line with the count not shown.
//
// An IPv4 client is grouped by its address. An IPv6 client is grouped by its /64: a host is
// given a whole /64 (SLAAC), and its temporary addresses (RFC 4941) change within it, so a limit
// per address is one that any IPv6 client can step around by choosing a new address; a /64 is the
// smallest block a network hands out, as an IPv4 address behind NAT is shared by a LAN.
//
// Owned by the client listener; the slots it hands out must not outlive it.
class CClientAccess
{
public:
    enum ERefusal
    {
        REFUSE_NONE = -1,
        REFUSE_NOT_ALLOWED = 0,      // outside AllowFrom
        REFUSE_PER_CLIENT_LIMIT = 1,  // MaxConnectionsPerClient reached
        REFUSE_COUNT = 2
    };
    // The metrics' label of a reason: "allow_from", "per_client_limit".
    static const char* RefusalName(int reason);

    // One admitted client's place in its group's count, given back when destroyed. Moves with
    // the client from accept to its pair.
    class CSlot
    {
    public:
        CSlot() = default;
        ~CSlot() { Release(); }
        CSlot(CSlot&& other) noexcept;
        CSlot& operator=(CSlot&& other) noexcept;
        CSlot(const CSlot&) = delete;
        CSlot& operator=(const CSlot&) = delete;

    private:
        friend class CClientAccess;
        void Release();
        CClientAccess* owner = nullptr;  // null: holds no place
        std::string group;
    };

    explicit CClientAccess(CNetworkReactor* reactor);
    // Says how many refusals were not shown yet.
    ~CClientAccess();
    CClientAccess(const CClientAccess&) = delete;
    CClientAccess& operator=(const CClientAccess&) = delete;

    // The networks clients must come from; empty: every client may connect.
    void Allow(const std::vector<CNetwork>& networks) { allowed = networks; }
    // REFUSE_NONE with slot holding the client's place, or why the client is refused (slot
    // untouched). perClientLimit 0: no limit. Groups are counted with or without a limit, so
    // that a limit a reload sets counts the clients already there.
    int Admit(const CAddress& client, uint32_t perClientLimit, CSlot& slot);
    // "Refused connection from <client>: <reason>", or only counted for the line that follows
    // a quiet second.
    void LogRefusal(const CAddress& client, int reason, uint32_t perClientLimit);
    // Clients of the group this address belongs to that hold a place.
    uint32_t OpenInGroup(const CAddress& client) const;

private:
    static std::string GroupOf(const CAddress& client);
    void EndQuietSecond();
    void LogUnshown();

    std::vector<CNetwork> allowed;
    std::unordered_map<std::string, uint32_t> openByGroup;  // only groups with a place held
    CNetworkReactor* reactor;
    CDeadlineTimer quietTimer;
    bool quiet = false;     // a refusal line was written less than a second ago
    uint64_t unshown = 0;   // refusals counted during this quiet second
};
