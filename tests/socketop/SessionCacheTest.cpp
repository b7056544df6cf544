/*
 * Tests a TLS session cache whose keys are a target address and port, optionally with a name. Each
 * test session carries a heap int mark in an OpenSSL ex-data slot. Its free callback records the
 * mark in g_freed when OpenSSL frees the session. A table then checks, after each Keep, which
 * sessions the cache has released, and finally that destroying the cache releases everything it
 * still holds.
 */
#include "socketop/SessionCache.h"

#include <arpa/inet.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

namespace
{

// Sessions made for the test carry a mark; OpenSSL calls FreeMark when the last reference to
// one goes, so the test sees which sessions the cache has let go of.
std::set<int> g_freed;

// OpenSSL calls this for each freed session with that session's slot value, which is null when no
// mark was set.
void FreeMark(void*, void* mark, CRYPTO_EX_DATA*, int, long, void*)
{
    if (mark != nullptr)
        g_freed.insert(*static_cast<int*>(mark));
    delete static_cast<int*>(mark);
}

int MarkIndex()
{
    // A function-local static, so the slot and its free callback are registered once and every
    // marked session shares the one index.
    static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeMark);
    return index;
}

// A new session with the cache's reference only.
SSL_SESSION* MarkedSession(int mark)
{
    // The new session has a single reference, which Keep takes over; the test never frees a
    // session itself.
    SSL_SESSION* session = SSL_SESSION_new();
    EXPECT_NE(nullptr, session);
    EXPECT_EQ(1, SSL_SESSION_set_ex_data(session, MarkIndex(), new int(mark)));
    return session;
}

CAddress Target(const char* address, uint16_t port)
{
    in_addr ip{};
    inet_pton(AF_INET, address, &ip);
    return CAddress(ip, port);
}

TEST(SessionCache, KeepsTheLastSessionOfEachTargetAndReleasesTheRest)
{
    ASSERT_GE(MarkIndex(), 0);
    g_freed.clear();
    struct Row
    {
        const char* name;
        CSessionTarget target;
        int mark;
        std::set<int> freedAfter;
        size_t sizeAfter;
    };
    // Keeping a session for a key already cached releases the earlier one: row 4 frees mark 1 and
    // row 5 frees mark 4. A target with a name is a separate key from the bare address, so the
    // size grows to 5, and mark 6 is freed only when the same name returns.
    const Row rows[] = {
        {"first target", Target("127.0.0.1", 443), 1, {}, 1},
        {"same address, other port", Target("127.0.0.1", 444), 2, {}, 2},
        {"same port, other address", Target("127.0.0.2", 443), 3, {}, 3},
        {"first target again: its earlier session goes", Target("127.0.0.1", 443), 4, {1}, 3},
        {"and again", Target("127.0.0.1", 443), 5, {1, 4}, 3},
        {"first target under a name", {Target("127.0.0.1", 443), "support.example.net"}, 6, {1, 4}, 4},
        {"under another name", {Target("127.0.0.1", 443), "other.example.net"}, 7, {1, 4}, 5},
        {"under the first name again", {Target("127.0.0.1", 443), "support.example.net"}, 8, {1, 4, 6}, 5},
    };
    auto cache = std::make_unique<CSessionCache>();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        SSL_SESSION* session = MarkedSession(row.mark);
        cache->Keep(row.target, session);
        EXPECT_EQ(session, cache->Find(row.target));
        EXPECT_EQ(row.freedAfter, g_freed);
        EXPECT_EQ(row.sizeAfter, cache->Size());
    }
    // A key that differs only in port, address or name finds nothing.
    EXPECT_EQ(nullptr, cache->Find(Target("127.0.0.1", 445)));
    EXPECT_EQ(nullptr, cache->Find(Target("127.0.0.3", 443)));
    EXPECT_EQ(nullptr, cache->Find({Target("127.0.0.1", 443), "third.example.net"}));

    cache.reset();
    // All eight marks are freed: the three sessions replaced earlier plus the five still held.
    EXPECT_EQ((std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}), g_freed) << "the cache releases what it kept when it goes";
}

}  // namespace
