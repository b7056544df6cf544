/*
 * Sorts the descriptors passed at start into the status, metrics and client slots by their
 * LISTEN_FDNAMES names. Each is kept only when it is a listening stream socket and its slot is
 * still free; otherwise it is closed. A socket named for clients must also listen on the
 * configured address. A socket with any other name fills the client slot whatever its address and
 * marks it as the service manager's. The names are then freed and what serves is logged.
 */
#include "lifecycle/PassedSockets.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <cstring>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"

namespace
{
bool NameIs(char** names, int index, const char* wanted)
{
    return names != nullptr && names[index] != nullptr && strcmp(names[index], wanted) == 0;
}

// Takes fd for slot, or closes it when the slot is taken already or fd does not listen; -1 is
// left alone.
void Assign(int fd, int& slot)
{
    if (fd < 0)
        return;
    // A listening flag of 1 makes sd_is_socket accept only a listening stream socket of any
    // family. The first one for a slot wins; later ones are closed.
    if (slot < 0 && sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0)
    {
        AdoptListener(fd);
        slot = fd;
    }
    else
    {
        close(fd);
    }
}

void SayWhatServes(const CPassedSockets& passed, const CAddress& configured, int count, pid_t previousProcess)
{
    std::string from = previousProcess > 0 ? " taken over from process " + std::to_string(previousProcess)
                                           : std::string(" passed by the service manager");
    // Descriptors were passed but none could serve clients, so the configured address is used.
    if (count > 0 && passed.client < 0)
        g_Logger.Log(LOG_WARN) << "No listening TCP socket among the " << count << from << ", listening on "
                               << AddressToString(configured) << " instead";
    if (passed.client < 0)
        return;
    CAddress address = LocalAddress(passed.client);
    g_Logger.Log(LOG_INFO) << "Listening on " << AddressToString(address) << from;
    // A passed client socket serves even at another address; only this warning tells.
    if (address != configured)
        g_Logger.Log(LOG_WARN) << "The passed socket listens on " << AddressToString(address)
                               << ", not on ListenInterface and ListenPort " << AddressToString(configured)
                               << ": the passed socket serves";
}
}  // namespace

CPassedSockets CPassedSockets::Take(const CAddress& configuredListen, pid_t previousProcess)
{
    CPassedSockets passed;
    char** names = nullptr;
    // The argument 1 makes the library unset the LISTEN_ variables. A negative count on error
    // skips the loop.
    int count = sd_listen_fds_with_names(1, &names);
    for (int index = 0; index < count; ++index)
    {
        int fd = SD_LISTEN_FDS_START + index;
        if (NameIs(names, index, STATUS_NAME))
            Assign(fd, passed.status);
        else if (NameIs(names, index, METRICS_NAME))
            Assign(fd, passed.metrics);
        else if (NameIs(names, index, CLIENTS_NAME))
            Assign(KeepIfListensOn(fd, configuredListen), passed.client);
        else
        {
            // A later socket that is closed because the slot is taken leaves the flag alone.
            bool free = passed.client < 0;
            Assign(fd, passed.client);
            // Set only when this very fd filled a slot that was empty. A socket that does not
            // listen leaves client at -1 and the flag false.
            passed.clientFromServiceManager |= free && passed.client == fd;
        }
    }
    if (names != nullptr)
    {
        for (char** name = names; *name != nullptr; ++name)
            free(*name);
        free(names);
    }
    SayWhatServes(passed, configuredListen, count, previousProcess);
    return passed;
}

int KeepIfListensOn(int passed, const CAddress& configured)
{
    if (passed < 0)
        return -1;
    // With a configured port of 0 nothing passed is kept. Otherwise only an exact address match is
    // kept, and -1 tells the caller to bind.
    if (configured.port != 0 && LocalAddress(passed) == configured)
        return passed;
    close(passed);
    return -1;
}
