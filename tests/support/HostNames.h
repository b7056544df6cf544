#pragma once

// Host names for resolver tests that never send a query off the machine.

namespace testsupport
{

// Under the reserved ".invalid" domain, and its first label is 64 characters long: one more
// than a DNS label may have. No hosts file carries it and the resolver cannot even encode the
// query, so the look-up fails on the spot without asking the configured name server.
inline const char* const kUnresolvableHost =
    "zelvan-unresolvable-name-with-a-label-too-long-for-any-dns-query.invalid";

// Resolved from the hosts file on every usual system.
inline const char* const kLocalHostName = "localhost";

}  // namespace testsupport
