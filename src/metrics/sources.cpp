// What the running time clients say of their sources, each asked over
// loopback the way an unprivileged monitor may ask it, by its own room
// (chrony.cpp, ntpsec.cpp, timesyncd.cpp); and what those readers share.
// A client is never started by asking, and one that does not answer
// within the bound is said so and waited for no longer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client.h"

namespace timeclient {

int remaining_ms(double deadline)
{
    const double left = deadline - monotonic_now();
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

// The same address, whatever its text: false when either is none.
bool same_address(const std::string &one, const std::string &other)
{
    unsigned char a[16];
    unsigned char b[16];
    if (inet_pton(AF_INET, one.c_str(), a) == 1) {
        return inet_pton(AF_INET, other.c_str(), b) == 1 && std::memcmp(a, b, 4) == 0;
    }
    return inet_pton(AF_INET6, one.c_str(), a) == 1 && inet_pton(AF_INET6, other.c_str(), b) == 1 &&
           std::memcmp(a, b, 16) == 0;
}

std::string configured_kind(const TimeClientFiles &files, const std::string &name, const char *otherwise)
{
    for (const Query &configured : files.names) {
        if (configured.host == name && !configured.kind.empty()) {
            return configured.kind;
        }
    }
    return otherwise;
}

// What a command wrote on standard output, when it exited 0 by the
// deadline; else false, and why.
bool command_output(const char *const argv[], double deadline, std::string &out, std::string &why)
{
    int pipes[2][2];
    if (pipe2(pipes[0], O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(pipes[1], O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        close(pipes[0][0]);
        close(pipes[0][1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(pipes[0][1], STDOUT_FILENO) < 0 ||
            dup2(pipes[1][1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        // As the companion was started, not as it runs.
        static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(pipes[0][1]);
    close(pipes[1][1]);
    if (pid < 0) {
        why = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
        close(pipes[0][0]);
        close(pipes[1][0]);
        return false;
    }
    std::string said;
    pollfd fds[2] = {{pipes[0][0], POLLIN, 0}, {pipes[1][0], POLLIN, 0}};
    bool late = false;
    for (int open_pipes = 2; open_pipes > 0 && !late && stop_signal() == 0;) {
        const int ready = poll(fds, 2, remaining_ms(deadline));
        late = ready == 0 || (ready < 0 && errno != EINTR);
        for (pollfd &fd : fds) {
            if (ready > 0 && fd.fd >= 0 && fd.revents != 0) {
                char bytes[4096];
                const ssize_t got = read(fd.fd, bytes, sizeof bytes);
                if (got <= 0) {
                    fd.fd = -1;
                    --open_pipes;
                } else if ((fd.fd == pipes[0][0] ? out : said).size() < (1 << 20)) {
                    (fd.fd == pipes[0][0] ? out : said).append(bytes, static_cast<std::size_t>(got));
                }
            }
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(pipes[0][0]);
    close(pipes[1][0]);
    const bool exited = !late && WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == 0) {
        return true;
    }
    said.resize(std::min(said.find('\n'), said.size()));
    if (late) {
        why = std::string(argv[0]) + " gave no answer in time";
    } else if (exited && WEXITSTATUS(status) == 127 && said.empty()) {
        why = std::string("cannot run ") + argv[0];
    } else {
        why = std::string(argv[0]) + " failed" + (said.empty() ? "" : ": " + said);
    }
    return false;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

} // namespace timeclient

using namespace timeclient;

std::vector<TimeClientState> time_client_states(const Options &options, double bound)
{
    std::vector<TimeClientState> states;
    // The daemon: without it, nothing runs to be asked.
    const auto present = [](const TimeClient *client) {
        return client->read_sources != nullptr && access(client->program, X_OK) == 0;
    };
    // Whether dpkg has them installed costs reading its status: asked only where one may be.
    if (!options.root.empty() || std::none_of(time_clients().begin(), time_clients().end(), present)) {
        return states;
    }
    const std::vector<TimeClientFiles> installed = time_client_files(options);
    for (const TimeClientFiles &files : installed) {
        for (const TimeClient *client : time_clients()) {
            if (client->read_sources != nullptr && std::strcmp(client->package, files.client) == 0 &&
                stop_signal() == 0) {
                states.push_back(client->read_sources(files, monotonic_now() + bound));
            }
        }
    }
    return states;
}

namespace {

// The address of the name's answer that another source of the client
// uses, or "": a client takes no second source of one address, and holds
// the name without one (chronyd does), though it resolves.
std::string shared_address(const TimeClientState &state, const Report &report)
{
    for (const std::string &answer : section_addresses(report, 0)) {
        for (const TimeSource &other : state.sources) {
            if (!other.address.empty() && same_address(answer, other.address)) {
                return other.address;
            }
        }
    }
    return "";
}

} // namespace

void judge_sources(std::vector<TimeClientState> &states, const std::vector<Run> &runs)
{
    for (TimeClientState &state : states) {
        for (TimeSource &source : state.sources) {
            const auto of_name = [&](const Run &run) { return run.query.host == source.name; };
            const auto run = std::find_if(runs.begin(), runs.end(), of_name);
            if (run == runs.end() || !run_trusted(*run)) {
                continue;
            }
            const bool answered = section_resolves(run->report, 0, true);
            if (source.address.empty()) {
                source.shared = answered ? shared_address(state, run->report) : "";
                continue;
            }
            source.resolves = 0;
            if (answered) {
                for (const std::string &answer : section_addresses(run->report, 0)) {
                    source.resolves = source.resolves == 1 || same_address(answer, source.address) ? 1 : 0;
                }
            }
        }
    }
}
