/*
 * Decides right after accept whether a client may connect, and counts the places held in each
 * address group. Admit checks the allowed networks first, then the group's count in openByGroup,
 * and on success binds the caller's CSlot to that group. The slot's Release lowers the count and
 * erases the entry at zero. LogRefusal writes one line, then arms a one-second quiet timer during
 * which refusals are only counted; EndQuietSecond and the destructor report that count.
 */
#include "relay/ClientAccess.h"

#include <utility>

#include "log/Logger.h"

namespace
{
// Length of the quiet window after a logged refusal, added to the reactor's Now() to make the
// timer's deadline.
constexpr int64_t QUIET_MS = 1000;
// The bytes of an IPv6 address that name its /64.
constexpr size_t IPV6_GROUP_BYTES = 8;
}  // namespace

const char* CClientAccess::RefusalName(int reason)
{
    return reason == REFUSE_NOT_ALLOWED ? "allow_from" : "per_client_limit";
}

CClientAccess::CSlot::CSlot(CSlot&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), group(std::move(other.group))
{
}

CClientAccess::CSlot& CClientAccess::CSlot::operator=(CSlot&& other) noexcept
{
    // Without this check, self-assignment would release the place and then take back the null
    // owner that Release left, losing the count.
    if (this != &other)
    {
        Release();
        owner = std::exchange(other.owner, nullptr);
        group = std::move(other.group);
    }
    return *this;
}

void CClientAccess::CSlot::Release()
{
    if (owner == nullptr)
        return;
    auto found = owner->openByGroup.find(group);
    // Erasing at zero keeps openByGroup limited to groups with a place held, so clients from many
    // addresses leave no zero entries behind.
    if (found != owner->openByGroup.end() && --found->second == 0)
        owner->openByGroup.erase(found);
    owner = nullptr;
}

CClientAccess::CClientAccess(CNetworkReactor* reactor) : reactor(reactor), quietTimer(reactor, [this] { EndQuietSecond(); }) {}

CClientAccess::~CClientAccess()
{
    // The timer's callback captures this, so the timer must leave the reactor before the object
    // goes away.
    reactor->ClearDeadline(&quietTimer);
    LogUnshown();
}

std::string CClientAccess::GroupOf(const CAddress& client)
{
    // For 2001:db8::1 the key is '6' followed by the first 8 address bytes, so every address in
    // 2001:db8::/64 shares one count; the leading '6' or '4' keeps the two families apart.
    if (client.IsIPv6())
        return std::string(1, '6') +
               std::string(reinterpret_cast<const char*>(client.address6.s6_addr), IPV6_GROUP_BYTES);
    return std::string(1, '4') + std::string(reinterpret_cast<const char*>(&client.address), sizeof(client.address));
}

int CClientAccess::Admit(const CAddress& client, uint32_t perClientLimit, CSlot& slot)
{
    if (!allowed.empty())
    {
        bool inside = false;
        for (const CNetwork& network : allowed)
            if (network.Contains(client))
            {
                inside = true;
                break;
            }
        if (!inside)
            return REFUSE_NOT_ALLOWED;
    }
    std::string group = GroupOf(client);
    // A new group's entry is created at 0 and is always incremented below, since 0 is under any
    // nonzero limit; with a limit of 2 and two places held, the third client is refused before the
    // count moves.
    uint32_t& open = openByGroup[group];
    if (perClientLimit != 0 && open >= perClientLimit)
        return REFUSE_PER_CLIENT_LIMIT;
    ++open;
    // Assigning a fresh slot first releases any place this slot already held, so reusing a slot
    // never leaves a count behind.
    slot = CSlot();
    slot.owner = this;
    slot.group = std::move(group);
    return REFUSE_NONE;
}

uint32_t CClientAccess::OpenInGroup(const CAddress& client) const
{
    auto found = openByGroup.find(GroupOf(client));
    return found == openByGroup.end() ? 0 : found->second;
}

void CClientAccess::LogRefusal(const CAddress& client, int reason, uint32_t perClientLimit)
{
    // The timer armed by the first logged line ends the quiet second, and these refusals are then
    // reported as a single count.
    if (quiet)
    {
        ++unshown;
        return;
    }
    if (reason == REFUSE_NOT_ALLOWED)
        g_Logger.Log(LOG_WARN) << "Refused connection from " << AddressToString(client) << ": not in AllowFrom";
    else
        g_Logger.Log(LOG_WARN) << "Refused connection from " << AddressToString(client)
                               << ": MaxConnectionsPerClient of " << perClientLimit << " reached";
    quiet = true;
    reactor->SetDeadline(&quietTimer, reactor->Now() + QUIET_MS);
}

void CClientAccess::EndQuietSecond()
{
    quiet = false;
    LogUnshown();
}

void CClientAccess::LogUnshown()
{
    if (unshown == 0)
        return;
    g_Logger.Log(LOG_WARN) << "Refused connections not logged one by one: " << unshown;
    unshown = 0;
}
