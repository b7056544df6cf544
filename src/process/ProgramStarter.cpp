#include "process/ProgramStarter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "log/Logger.h"

namespace
{
constexpr int FIRST_SLOT = 3;
constexpr size_t STACK_BYTES = 64 * 1024;
constexpr size_t PID_DIGITS = 20;

// Everything the new process needs, made before it exists: it shares the caller's memory and
// makes only async-signal-safe calls. It writes error, which the caller reads once it runs on.
struct CPlan
{
    const char* path;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<std::string> environment;  // owns what envp points at; the PID entry has room
    std::vector<int> descriptors;          // copied in the new process, then placed
    const char* workingDirectory;          // null: the caller's
    bool newSession;
    char* pidEntry;  // null, or the entry whose value becomes the new process's PID
    sigset_t callerMask;
    int error;
};

void WritePid(char* entry, pid_t pid)
{
    char digits[PID_DIGITS];
    size_t count = 0;
    for (unsigned long value = static_cast<unsigned long>(pid); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    char* out = strchr(entry, '=') + 1;
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
}

// A signal that comes between the unblocking and the exec must not run one of the caller's
// handlers here, in its memory.
void DefaultHandlers()
{
    struct sigaction fallback;
    memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
    {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            current.sa_handler != SIG_DFL)
            sigaction(signal, &fallback, nullptr);
    }
}

// Every descriptor is first copied above the slots, since one may sit in another's slot; the
// copies go with the rest, the slots (made by dup2, so not close-on-exec) stay.
bool PlaceDescriptors(CPlan& plan)
{
    int above = FIRST_SLOT + static_cast<int>(plan.descriptors.size());
    for (int& fd : plan.descriptors)
        if ((fd = fcntl(fd, F_DUPFD_CLOEXEC, above)) < 0)
            return false;
    for (size_t slot = 0; slot < plan.descriptors.size(); ++slot)
        if (dup2(plan.descriptors[slot], FIRST_SLOT + static_cast<int>(slot)) < 0)
            return false;
    // Whatever the caller left without close-on-exec goes too.
    return close_range(static_cast<unsigned>(above), ~0U, 0) == 0;
}

__attribute__((no_sanitize_address)) int RunInNewProcess(void* argument)
{
    CPlan& plan = *static_cast<CPlan*>(argument);
    DefaultHandlers();
    bool ready = (!plan.newSession || setsid() >= 0) && PlaceDescriptors(plan) &&
                 (plan.workingDirectory == nullptr || chdir(plan.workingDirectory) == 0);
    if (ready)
    {
        if (plan.pidEntry != nullptr)
            WritePid(plan.pidEntry, getpid());
        sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
        execve(plan.path, plan.argv.data(), plan.envp.data());
    }
    plan.error = errno;
    _exit(127);
}

void MakePlan(const CProgramLaunch& launch, CPlan& plan)
{
    plan.path = launch.path.c_str();
    plan.environment = launch.environment;
    plan.pidEntry = nullptr;
    if (launch.pidEntry < plan.environment.size())
        plan.environment[launch.pidEntry].append(PID_DIGITS, '\0');
    for (const std::string& argument : launch.arguments)
        plan.argv.push_back(const_cast<char*>(argument.c_str()));
    plan.argv.push_back(nullptr);
    for (std::string& entry : plan.environment)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    if (launch.pidEntry < plan.environment.size())
        plan.pidEntry = plan.envp[launch.pidEntry];
    plan.descriptors = launch.descriptors;
    plan.workingDirectory = launch.workingDirectory.empty() ? nullptr : launch.workingDirectory.c_str();
    plan.newSession = launch.newSession;
    plan.error = 0;
}

// The process shares this one's memory and runs on stack until its program does (or it ends):
// only then does clone return. Signals stay blocked meanwhile, so no handler of this process runs
// while the new one uses the memory.
pid_t Clone(CPlan& plan, char* stack, int& error)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &plan.callerMask);
    uintptr_t top = reinterpret_cast<uintptr_t>(stack + STACK_BYTES) & ~static_cast<uintptr_t>(15);
    pid_t pid = clone(RunInNewProcess, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    error = pid < 0 ? errno : plan.error;
    pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
    return pid;
}

CProgramEnd EndOf(const siginfo_t& info)
{
    CProgramEnd end;
    if (info.si_code == CLD_EXITED)
        end.exitStatus = info.si_status;
    else
        end.signal = info.si_status;
    return end;
}
}  // namespace

CProgramStarter::CProgramStarter(CNetworkReactor* reactor)
    : reactor(reactor), reaped(reactor), pollTimer(reactor, [this] { Poll(); })
{
}

CProgramStarter::~CProgramStarter()
{
    CProgramEnd ignored;
    for (auto& child : children)
        child.second->Collect(ignored);
}

CStartResult CProgramStarter::Start(const CProgramLaunch& launch, COnEnd onEnd)
{
    if (!stack)
        stack.reset(new char[STACK_BYTES]);
    // The program may write to the log's descriptor: the lines held for this batch go first,
    // as a fork's hook would have written them.
    g_Logger.Flush();
    CPlan plan;
    MakePlan(launch, plan);
    CStartResult result;
    pid_t pid = Clone(plan, stack.get(), result.error);
    if (pid < 0)
        return result;
    if (result.error != 0)
    {
        // It has ended already, a moment before it can be waited for.
        waitpid(pid, nullptr, 0);
        result.execFailed = true;
        return result;
    }
    result.pid = pid;
    auto child = std::make_unique<CChild>(reactor, this, pid, std::move(onEnd));
    if (child->Polled() && !pollTimer.Armed())
        pollTimer.ArmIn(POLL_MS);
    children.emplace(pid, std::move(child));
    return result;
}

size_t CProgramStarter::Polled() const
{
    size_t count = 0;
    for (const auto& child : children)
        count += child.second->Polled() ? 1 : 0;
    return count;
}

void CProgramStarter::Reaped(pid_t pid, const CProgramEnd& end)
{
    auto found = children.find(pid);
    if (found == children.end())
        return;
    // Told after it is forgotten: the owner may start another program from its call.
    COnEnd told = found->second->TakeOnEnd();
    reaped.Delete(std::move(found->second));
    children.erase(found);
    if (told)
        told(pid, end);
}

void CProgramStarter::Poll()
{
    std::vector<pid_t> polled;
    for (auto& child : children)
        if (child.second->Polled())
            polled.push_back(child.first);
    for (pid_t pid : polled)
    {
        CProgramEnd end;
        if (children.at(pid)->Collect(end))
            Reaped(pid, end);
    }
    if (Polled() > 0)
        pollTimer.ArmIn(POLL_MS);
}

CProgramStarter::CChild::CChild(CNetworkReactor* reactor, CProgramStarter* owner, pid_t pid, COnEnd onEnd)
    : ISocketHandler(reactor), owner(owner), pid(pid), onEnd(std::move(onEnd))
{
    // Not reaped yet, so the PID is still this program's.
    // By number: the C library's header of this version does not declare it for C++.
    pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0 && !reactor->Add(pidFd, EPOLLIN, this))
        ClosePidFd();
}

CProgramStarter::CChild::~CChild()
{
    ClosePidFd();
}

void CProgramStarter::CChild::ClosePidFd()
{
    if (pidFd < 0)
        return;
    reactor->Remove(pidFd);
    close(pidFd);
    pidFd = -1;
}

void CProgramStarter::CChild::OnEvents(uint32_t)
{
    CProgramEnd end;
    if (Collect(end))
        owner->Reaped(pid, end);
}

bool CProgramStarter::CChild::Collect(CProgramEnd& end)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    idtype_t kind = pidFd >= 0 ? P_PIDFD : P_PID;
    id_t id = static_cast<id_t>(pidFd >= 0 ? pidFd : pid);
    if (waitid(kind, id, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
        return false;
    ClosePidFd();
    end = EndOf(info);
    return true;
}
