#include "lifecycle/Privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/EscapedText.h"
#include "log/Logger.h"

namespace
{
// When the system recommends no size for user-database look-ups; grown on ERANGE.
constexpr long FALLBACK_PASSWD_BUFFER = 16384;
constexpr long MAX_PASSWD_BUFFER = 1 << 20;

// error: the look-up's failure, 0 when it found no such user.
bool LookUpUser(const char* name, uid_t& uid, gid_t& gid, int& error)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = FALLBACK_PASSWD_BUFFER;
    for (;;)
    {
        std::vector<char> buffer(static_cast<size_t>(size));
        passwd entry;
        passwd* found = nullptr;
        int result = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && size < MAX_PASSWD_BUFFER)
        {
            size *= 2;
            continue;
        }
        if (found == nullptr)
        {
            error = result;  // 0 when the user simply does not exist
            return false;
        }
        uid = entry.pw_uid;
        gid = entry.pw_gid;
        return true;
    }
}
}  // namespace

bool Privileged()
{
    return geteuid() == 0 || getegid() == 0;
}

bool FindUser(const char* user, uid_t& uid, gid_t& gid)
{
    int error = 0;
    if (LookUpUser(user, uid, gid, error))
        return true;
    g_Logger.Log(LOG_ERROR) << "Invalid restricted user " << EscapeControlBytes(user) << ": "
                            << (error == 0 ? "no such user" : strerror(error)) << "\n";
    return false;
}

// Permanent: once the process runs as the user, neither it nor a logger program it starts can
// take root back. Supplementary groups go first, then the group, then the user, each for the
// real, effective and saved IDs. Without root only what the system allows is attempted.
bool RestrictPrivileges(const char* user)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (!FindUser(user, uid, gid))
        return false;
    bool root = geteuid() == 0;
    if (root)
        g_Logger.GiveFileTo(uid, gid);
    if ((root && setgroups(0, nullptr) != 0) || setresgid(gid, gid, gid) != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed to restrict permissions to group " << gid << ": " << strerror(error)
                                << "\n";
        return false;
    }
    if (setresuid(uid, uid, uid) != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed to restrict permissions to user " << uid << ": " << strerror(error)
                                << "\n";
        return false;
    }
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
    {
        g_Logger.Log(LOG_ERROR) << "Failed to restrict permissions to user " << uid << ": " << strerror(EPERM)
                                << "\n";
        return false;
    }
    return true;
}

void DetachInPlace()
{
    setsid();  // fails only for a group leader, which a forked child is not
    if (chdir("/") != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed to daemonize" << ": " << strerror(error) << "\n";
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; null >= 0 && fd <= 2; ++fd)
        dup2(null, fd);
    if (null > 2)
        close(null);
}
