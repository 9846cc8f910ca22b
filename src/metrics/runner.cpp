// The probes, each on a pseudo-terminal in raw mode: its output is then
// line-buffered, and each byte arrives as written. Each run has a deadline
// that nothing the probe does can stretch: closing its terminal, leaving
// children behind, or children that leave its session. The companion is
// the reaper of all of them, and none outlives it.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../report_lines.h"
#include "metrics.h"

namespace {

volatile std::sig_atomic_t stopped_by = 0;
int wake_pipe[2] = {-1, -1};

// SIGCHLD and the signals that stop the companion wake its poll.
void wake(int signal_number)
{
    const int saved = errno;
    if (signal_number != SIGCHLD) {
        stopped_by = signal_number;
    }
    const char byte = 0;
    if (write(wake_pipe[1], &byte, 1) < 0) {
        // A full pipe wakes the poll all the same.
    }
    errno = saved;
}

// A run that could not start, for want of what, with errno's word.
bool cannot_start(Run &run, const char *what, int terminal, int side)
{
    run.failure = std::string(what) + ": " + std::strerror(errno);
    if (side >= 0) {
        close(side);
    }
    if (terminal >= 0) {
        close(terminal);
    }
    return false;
}

// The probe's side of a new pseudo-terminal in raw mode, and ours. No
// grantpt: on Linux's devpts the kernel gives the new side its owner and
// mode itself, and before glibc 2.33 grantpt looks up the tty group
// through NSS, which a static binary would load from whatever glibc the
// host has.
bool open_terminal(Run &run, int &terminal, int &side)
{
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    side = -1;
    char name[128];
    if (terminal < 0 || unlockpt(terminal) != 0 || ptsname_r(terminal, name, sizeof name) != 0) {
        return cannot_start(run, "no pseudo-terminal", terminal, side);
    }
    side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (side < 0 || tcgetattr(side, &mode) != 0) {
        return cannot_start(run, "no pseudo-terminal", terminal, side);
    }
    cfmakeraw(&mode);
    if (tcsetattr(side, TCSANOW, &mode) != 0 || fcntl(terminal, F_SETFL, O_NONBLOCK) != 0) {
        return cannot_start(run, "no pseudo-terminal", terminal, side);
    }
    return true;
}

[[noreturn]] void exec_probe(const Run &run, const Options &options, int side, int exec_status)
{
    // Not the probe's to keep: its dups on 0 and 2 are.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    setsid();
    dup2(null, 0);
    dup2(side, 1);
    dup2(null, 2);
    // The probe starts with the signals as they were given to the companion.
    static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> argv = {const_cast<char *>(options.probe.c_str()), const_cast<char *>(run.query.host.c_str()),
                                const_cast<char *>(run.query.service.c_str()), nullptr};
    execv(options.probe.c_str(), argv.data());
    // The parent reads why; should even that fail, the status says it.
    const int error = errno;
    if (write(exec_status, &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
        _exit(126);
    }
    _exit(127);
}

// How a start went: the probe runs; it could not start, and neither could
// any other (it cannot be executed); or not now, for want of a process,
// which a run that ends will give back.
enum class Start { running,
                   failed,
                   never,
                   later };

// A probe that cannot be executed is one for every name: exec's failures
// but those of memory, processes and this name's own arguments.
bool for_every_name(int error)
{
    return error != ENOMEM && error != EAGAIN && error != E2BIG;
}

Start start(Run &run, const Options &options)
{
    run.wall_started = wall_now();
    run.failure.clear();
    int terminal = -1;
    int side = -1;
    if (!open_terminal(run, terminal, side)) {
        return Start::failed;
    }
    int exec_status[2];
    if (pipe2(exec_status, O_CLOEXEC) != 0) {
        cannot_start(run, "no pipe", terminal, side);
        return Start::failed;
    }
    run.deadline = monotonic_now() + static_cast<double>(options.timeout);
    const pid_t pid = fork();
    if (pid == 0) {
        exec_probe(run, options, side, exec_status[1]);
    }
    const int fork_error = errno;
    close(side);
    close(exec_status[1]);
    if (pid < 0) {
        run.failure = std::string("cannot start the probe: ") + std::strerror(fork_error);
        close(exec_status[0]);
        close(terminal);
        return fork_error == EAGAIN ? Start::later : Start::failed;
    }
    int error = 0;
    ssize_t got = -1;
    do {
        got = read(exec_status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(exec_status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        // The child is past its exec and about to exit: reaped here, so
        // that failed starts never pile up as children.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.failure = "cannot start " + options.probe + ": " + std::strerror(error);
        close(terminal);
        return for_every_name(error) ? Start::never : Start::failed;
    }
    run.pid = pid;
    run.terminal = terminal;
    return Start::running;
}

// What is on the terminal now, up to the report's limit.
void drain(Run &run, double now)
{
    char buffer[65536];
    while (run.terminal >= 0) {
        const ssize_t got = read(run.terminal, buffer, sizeof buffer);
        if (got > 0) {
            if (!report_take(run.report, buffer, static_cast<std::size_t>(got), now)) {
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || errno != EAGAIN) {
            // EIO: nothing holds the probe's side any more.
            close(run.terminal);
            run.terminal = -1;
        }
        return;
    }
}

// The run is over: whatever is left of its process group goes with it.
void finish(Run &run, RunEnd end, int code, double now)
{
    kill(-run.pid, SIGKILL);
    if (end == RunEnd::exited || end == RunEnd::signal) {
        drain(run, now);
    }
    if (run.terminal >= 0) {
        close(run.terminal);
        run.terminal = -1;
    }
    run.end = end;
    run.code = code;
    run.over = true;
    report_end(run.report, now, end == RunEnd::exited || end == RunEnd::signal);
}

// The probes that have ended, each once: its group is ended while its pid
// still holds the group's number, then it is reaped. Any other child is a
// descendant that the companion inherited, reaped as it goes.
void reap(const std::vector<Run *> &active, double now)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            return;
        }
        const pid_t pid = info.si_pid;
        for (Run *run : active) {
            if (run->pid == pid && !run->over) {
                finish(*run, info.si_code == CLD_EXITED ? RunEnd::exited : RunEnd::signal, info.si_status, now);
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// The companion's children by /proc: the probes' descendants that it
// became the parent of.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    DIR *listing = opendir("/proc");
    if (listing == nullptr) {
        return found;
    }
    const pid_t self = getpid();
    for (const dirent *entry; (entry = readdir(listing)) != nullptr;) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
        if (stat == nullptr) {
            continue;
        }
        char line[1024];
        const bool read = std::fgets(line, sizeof line, stat) != nullptr;
        static_cast<void>(std::fclose(stat));
        // pid (comm) state ppid ...: comm may hold anything, ")" included.
        const char *after = read ? std::strrchr(line, ')') : nullptr;
        if (after != nullptr && after[1] == ' ' && after[2] != '\0' && after[3] == ' ' &&
            std::strtol(after + 4, nullptr, 10) == self) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(listing);
    return found;
}

// No descendant outlives the companion: each is killed and reaped, and so
// are the children it leaves in turn.
void end_descendants()
{
    for (int round = 0; round < 200; ++round) {
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (pid < 0 && errno == ECHILD) {
            return;
        }
        for (const pid_t child : children()) {
            kill(child, SIGKILL);
        }
        poll(nullptr, 0, 5);
    }
    complain("a descendant of a probe would not end");
}

} // namespace

int stop_signal()
{
    return static_cast<int>(stopped_by);
}

double monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wall_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool runner_setup()
{
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        complain(std::string("no pipe: ") + std::strerror(errno));
        return false;
    }
    struct sigaction action {};
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    for (const int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
    // A reader of -o that goes away is a failed write, not the end of the process.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    // A descendant that leaves the probe's session is still the companion's.
    // Every Linux kernel since 3.4 allows it; qemu-user does not, and the
    // probes still run there.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
        complain(std::string("cannot reap the probes' descendants (") + std::strerror(errno) +
                 "): one that leaves a probe's session may outlive its deadline");
    }
    return true;
}

bool run_all(std::vector<Run> &runs, const Options &options)
{
    std::size_t next = 0;
    // Made once: a run of many names would otherwise grow them anew at every wake.
    const std::size_t most = std::min(runs.size(), static_cast<std::size_t>(options.jobs));
    std::vector<Run *> active;
    std::vector<Run *> still;
    std::vector<pollfd> watched;
    active.reserve(most);
    still.reserve(most);
    watched.reserve(most + 1);
    // Once the probe cannot be executed, no other name is tried with it.
    std::string unexecutable;
    while (stop_signal() == 0) {
        while (next < runs.size() && active.size() < static_cast<std::size_t>(options.jobs)) {
            Run &run = runs[next];
            if (!unexecutable.empty()) {
                run.failure = unexecutable;
                ++next;
                continue;
            }
            const Start started = start(run, options);
            if (started == Start::later && !active.empty()) {
                break; // tried again once a run has ended
            }
            ++next;
            if (started == Start::running) {
                active.push_back(&run);
            } else if (started == Start::never) {
                unexecutable = run.failure;
            }
        }
        if (active.empty()) {
            break;
        }
        watched.assign(1, {wake_pipe[0], POLLIN, 0});
        double soonest = active.front()->deadline;
        for (Run *run : active) {
            watched.push_back({run->terminal, POLLIN, 0}); // -1 once closed: poll passes it over
            soonest = run->deadline < soonest ? run->deadline : soonest;
        }
        const double wait = soonest - monotonic_now();
        poll(watched.data(), watched.size(), wait > 0 ? static_cast<int>(wait * 1000) + 1 : 0);
        char bytes[64];
        while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
        }
        const double now = monotonic_now();
        for (std::size_t at = 0; at < active.size(); ++at) {
            if ((watched[at + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                drain(*active[at], now);
            }
        }
        reap(active, now);
        still.clear();
        for (Run *run : active) {
            if (!run->over && run->report.too_large) {
                finish(*run, RunEnd::too_large, 0, now);
            } else if (!run->over && now >= run->deadline) {
                finish(*run, RunEnd::deadline, 0, now);
            }
            if (!run->over) {
                still.push_back(run);
            }
        }
        active.swap(still);
    }
    for (Run *run : active) {
        finish(*run, RunEnd::deadline, 0, monotonic_now());
    }
    end_descendants();
    return stop_signal() == 0;
}

bool run_trusted(const Run &run)
{
    return !run.report.banner_wrong &&
           ((run.end == RunEnd::exited && run.code == 0) || run.end == RunEnd::deadline);
}

bool run_complete(const Run &run)
{
    return run.end == RunEnd::exited && run.code == 0 && !run.report.banner_wrong &&
           run.report.sections.size() == report_heading_count;
}

std::string run_trouble(const Run &run)
{
    std::string trouble;
    switch (run.end) {
    case RunEnd::not_started: return run.failure;
    case RunEnd::exited:
        trouble = run.code == 0 ? "" : "the probe exited with status " + std::to_string(run.code);
        break;
    case RunEnd::signal:
        trouble = "the probe was killed by signal " + std::to_string(run.code) + " (" + strsignal(run.code) + ")";
        break;
    case RunEnd::deadline: trouble = "cut at the deadline"; break;
    case RunEnd::too_large: trouble = "cut: " + run.report.problem; break;
    }
    if (run.end != RunEnd::too_large && !run.report.problem.empty()) {
        trouble += (trouble.empty() ? "" : "; ") + run.report.problem;
    }
    return trouble;
}
