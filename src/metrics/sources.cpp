// What the running time clients say of their sources, each asked over
// loopback the way an unprivileged monitor may ask it:
//   chrony  chronyc over the command port (UDP 323), which answers
//           monitoring commands to anyone on the host: once for the
//           addresses (-n), once for the names as configured (-N);
//   ntpsec  NTP's mode 6 control protocol on UDP 123, which Debian's
//           ntp.conf allows from loopback: the associations, then a few
//           variables of each;
//   systemd-timesyncd
//           busctl on the system bus, which tells the one server it uses;
//           never auto-started, as a query would start a stopped one.
// A client is never started by asking, and one that does not answer
// within the bound is said so and waited for no longer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "metrics.h"

namespace {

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

// --- chrony, through chronyc ---

const char chronyc_path[] = "/usr/bin/chronyc";
// Its command port only: the Unix socket is for _chrony and root with
// every capability, which the companion's service does not have.
const char chronyc_hosts[] = "127.0.0.1,::1";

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

// A line of chronyc -c sources: mode, state, name, then seven fields. A
// configured name may itself hold commas: it is all between.
struct ChronyLine {
    char mode = 0;
    char state = 0;
    std::string name;
    std::string reach;   // octal
    std::string last_rx; // seconds ago; 2^32 - 1: never
};

bool chrony_line(const std::string &line, ChronyLine &out)
{
    std::vector<std::size_t> commas;
    for (std::size_t at = line.find(','); at != std::string::npos; at = line.find(',', at + 1)) {
        commas.push_back(at);
    }
    if (commas.size() < 9 || commas[0] != 1 || commas[1] != 3) {
        return false;
    }
    const std::size_t tail = commas.size() - 7; // the comma after the name
    out.mode = line[0];
    out.state = line[2];
    out.name = line.substr(4, commas[tail] - 4);
    out.reach = line.substr(commas[tail + 2] + 1, commas[tail + 3] - commas[tail + 2] - 1);
    out.last_rx = line.substr(commas[tail + 3] + 1, commas[tail + 4] - commas[tail + 3] - 1);
    return true;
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

TimeClientState chrony_state(const TimeClientFiles &files, double deadline)
{
    TimeClientState state;
    state.client = "chrony";
    const char *const numeric[] = {chronyc_path, "-c", "-n", "-h", chronyc_hosts, "sources", "-a", nullptr};
    const char *const named[] = {chronyc_path, "-c", "-N", "-h", chronyc_hosts, "sources", "-a", nullptr};
    std::string addresses;
    std::string names;
    std::string why;
    if (!command_output(numeric, deadline, addresses, why) || !command_output(named, deadline, names, why)) {
        complain("chrony's sources cannot be read: " + why);
        return state;
    }
    const std::vector<std::string> by_address = split_lines(addresses);
    const std::vector<std::string> by_name = split_lines(names);
    if (by_address.size() != by_name.size()) {
        complain("chrony's sources changed while they were read: read again next run");
        return state;
    }
    state.up = true;
    const double now = wall_now();
    for (std::size_t at = 0; at < by_address.size(); ++at) {
        ChronyLine address;
        ChronyLine name;
        if (!chrony_line(by_address[at], address) || !chrony_line(by_name[at], name)) {
            complain("chronyc wrote a line unlike a source's: " + by_address[at]);
            state.up = false;
            return state;
        }
        // A reference clock is no name's.
        if (address.mode == '#') {
            continue;
        }
        TimeSource source;
        source.name = name.name;
        source.kind = configured_kind(files, name.name, address.mode == '=' ? "peer" : "server");
        // An unresolved source is told by its ID, never an address.
        source.address = address.name.compare(0, 3, "ID#") == 0 ? "" : address.name;
        source.reachable = std::strtol(address.reach.c_str(), nullptr, 8) != 0;
        source.selected = address.state == '*';
        const double ago = std::strtod(address.last_rx.c_str(), nullptr);
        source.last_response = ago >= 0 && ago < 4294967295.0 ? now - ago : -1;
        state.sources.push_back(source);
    }
    return state;
}

// --- ntpsec, through mode 6 ---

constexpr unsigned char mode6_readstat = 1;
constexpr unsigned char mode6_readvar = 2;
constexpr std::size_t mode6_header = 12;
// What one source tells; "rec" is when its last packet came.
const char mode6_variables[] = "srcadr,srchost,reach,hmode,refid,rec";
// NTP's era 0 began 70 years before the epoch.
constexpr double ntp_epoch_offset = 2208988800.0;

struct Mode6 {
    int socket = -1;
    unsigned short sequence = 0;
    double deadline = 0;
};

// One request, and its answer put together from its fragments; false, and
// why, when none came whole in time.
bool mode6_ask(Mode6 &m, unsigned char opcode, unsigned short association, const std::string &data,
               std::string &answer, unsigned short &status, std::string &why)
{
    ++m.sequence;
    std::string packet(mode6_header, '\0');
    packet[0] = static_cast<char>((2 << 3) | 6); // version 2, mode 6
    packet[1] = static_cast<char>(opcode);
    packet[2] = static_cast<char>(m.sequence >> 8);
    packet[3] = static_cast<char>(m.sequence & 0xff);
    packet[6] = static_cast<char>(association >> 8);
    packet[7] = static_cast<char>(association & 0xff);
    packet[10] = static_cast<char>(data.size() >> 8);
    packet[11] = static_cast<char>(data.size() & 0xff);
    packet += data;
    packet.append((4 - packet.size() % 4) % 4, '\0');
    if (send(m.socket, packet.data(), packet.size(), 0) < 0) {
        why = std::strerror(errno);
        return false;
    }
    std::string fragments;
    std::vector<bool> have;
    bool last_seen = false;
    std::size_t total = 0;
    while (!last_seen || std::find(have.begin(), have.begin() + static_cast<long>(total), false) !=
                             have.begin() + static_cast<long>(total)) {
        pollfd fd{m.socket, POLLIN, 0};
        const int ready = poll(&fd, 1, remaining_ms(m.deadline));
        if (ready <= 0 || stop_signal() != 0) {
            if (ready < 0 && errno == EINTR && stop_signal() == 0) {
                continue;
            }
            why = "no answer in time";
            return false;
        }
        unsigned char reply[1024];
        const ssize_t got = recv(m.socket, reply, sizeof reply, 0);
        if (got < 0) {
            why = std::strerror(errno);
            return false;
        }
        const auto word = [&](std::size_t at) { return static_cast<unsigned>(reply[at] << 8 | reply[at + 1]); };
        const std::size_t size = static_cast<std::size_t>(got);
        // Another request's answer, or not an answer at all, is passed over.
        if (size < mode6_header || (reply[0] & 7) != 6 || (reply[1] & 0x80) == 0 || (reply[1] & 0x1f) != opcode ||
            word(2) != m.sequence) {
            continue;
        }
        if ((reply[1] & 0x40) != 0) {
            why = "ntpd refused the request (error " + std::to_string(word(4) >> 8) + ")";
            return false;
        }
        const std::size_t offset = word(8);
        const std::size_t count = word(10);
        if (mode6_header + count > size || offset + count > 65535) {
            why = "an answer shorter than it says";
            return false;
        }
        status = static_cast<unsigned short>(word(4));
        if (fragments.size() < offset + count) {
            fragments.resize(offset + count);
            have.resize(offset + count, false);
        }
        std::copy(reply + mode6_header, reply + mode6_header + count, fragments.begin() + static_cast<long>(offset));
        std::fill(have.begin() + static_cast<long>(offset), have.begin() + static_cast<long>(offset + count), true);
        if ((reply[1] & 0x20) == 0) {
            last_seen = true;
            total = offset + count;
        }
    }
    answer = fragments.substr(0, total);
    return true;
}

// name=value pairs, separated by commas and line ends; a value in double
// quotes may hold commas.
std::string mode6_value(const std::string &text, const char *name)
{
    for (std::size_t at = 0; at < text.size();) {
        at = text.find_first_not_of(", \r\n", at);
        if (at == std::string::npos) {
            break;
        }
        const std::size_t equals = text.find_first_of("=,", at);
        const std::string key = text.substr(at, equals == std::string::npos ? std::string::npos : equals - at);
        if (equals == std::string::npos || text[equals] == ',') {
            at = equals;
            continue;
        }
        std::size_t end = 0;
        std::string value;
        if (equals + 1 < text.size() && text[equals + 1] == '"') {
            end = text.find('"', equals + 2);
            value = text.substr(equals + 2, end == std::string::npos ? std::string::npos : end - equals - 2);
            end = end == std::string::npos ? text.size() : end + 1;
        } else {
            end = text.find_first_of(",\r\n", equals + 1);
            value = text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
        }
        if (key == name) {
            return value;
        }
        at = end;
    }
    return "";
}

// "0xSECONDS.FRACTION" since NTP's epoch, as seconds since the Unix one; -1 for none.
double mode6_time(const std::string &text)
{
    if (text.compare(0, 2, "0x") != 0) {
        return -1;
    }
    const unsigned long seconds = std::strtoul(text.c_str() + 2, nullptr, 16);
    const double unix_time = static_cast<double>(seconds) - ntp_epoch_offset;
    // From 2036 on, NTP's seconds begin again at 0: its era 1.
    return seconds == 0 ? -1 : unix_time < 0 ? unix_time + 4294967296.0
                                             : unix_time;
}

struct Association {
    unsigned short id;
    unsigned short status;
    std::string variables;
};

// One association as a source. A member of a pool is no configured
// association of ntpd's; a source configured by address has no srchost.
TimeSource ntpsec_source(const Association &association, const std::vector<std::string> &pools,
                         const TimeClientFiles &files, double now)
{
    const std::string &v = association.variables;
    const bool configured = (association.status & 0x8000) != 0;
    std::string address = mode6_value(v, "srcadr");
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    TimeSource source;
    source.address = address == "0.0.0.0" || address == "::" ? "" : address;
    source.name = mode6_value(v, "srchost");
    if (!configured) {
        source.name = pools.size() == 1 ? pools[0] : "";
        source.kind = "pool";
    } else if (mode6_value(v, "refid") == "POOL") {
        source.kind = "pool";
    } else {
        source.kind = configured_kind(files, source.name, mode6_value(v, "hmode") == "1" ? "peer" : "server");
    }
    if (source.name.empty() && configured) {
        source.name = source.address;
    }
    source.reachable = std::strtoul(mode6_value(v, "reach").c_str(), nullptr, 16) != 0;
    // The status word's selection field: 6 the system peer, 7 the PPS peer.
    const unsigned selection = (association.status >> 8) & 7U;
    source.selected = selection == 6 || selection == 7;
    const double last = mode6_time(mode6_value(v, "rec"));
    source.last_response = last > 0 && last <= now + 1 ? last : -1;
    return source;
}

TimeClientState ntpsec_state(const TimeClientFiles &files, double deadline)
{
    TimeClientState state;
    state.client = "ntpsec";
    Mode6 m;
    m.deadline = deadline;
    m.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in ntpd{};
    ntpd.sin_family = AF_INET;
    ntpd.sin_port = htons(123);
    ntpd.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string why;
    std::string list;
    unsigned short status = 0;
    if (m.socket < 0 || connect(m.socket, reinterpret_cast<const sockaddr *>(&ntpd), sizeof ntpd) != 0) {
        why = std::strerror(errno);
    } else if (mode6_ask(m, mode6_readstat, 0, "", list, status, why)) {
        std::vector<Association> associations;
        for (std::size_t at = 0; at + 4 <= list.size(); at += 4) {
            const auto word = [&](std::size_t offset) {
                return static_cast<unsigned short>(static_cast<unsigned char>(list[at + offset]) << 8 |
                                                   static_cast<unsigned char>(list[at + offset + 1]));
            };
            associations.push_back({word(0), word(2), ""});
        }
        for (Association &association : associations) {
            if (!mode6_ask(m, mode6_readvar, association.id, mode6_variables, association.variables, status, why)) {
                break;
            }
        }
        state.up = why.empty();
        // A pool's own entry names it; its members, which ntpd found in the
        // pool's answers, name nothing: theirs is the pool's name when there is one pool.
        std::vector<std::string> pools;
        for (const Association &association : associations) {
            if (mode6_value(association.variables, "refid") == "POOL") {
                pools.push_back(mode6_value(association.variables, "srchost"));
            }
        }
        const double now = wall_now();
        std::vector<TimeSource> entries;
        for (const Association &association : associations) {
            if (mode6_value(association.variables, "refid") == "POOL") {
                entries.push_back(ntpsec_source(association, pools, files, now));
            } else {
                state.sources.push_back(ntpsec_source(association, pools, files, now));
            }
        }
        // A pool's own entry counts only while none of its members is there.
        for (const TimeSource &entry : entries) {
            const auto member = [&](const TimeSource &other) { return other.kind == "pool" && other.name == entry.name; };
            if (std::none_of(state.sources.begin(), state.sources.end(), member)) {
                state.sources.push_back(entry);
            }
        }
    }
    if (m.socket >= 0) {
        close(m.socket);
    }
    if (!state.up) {
        complain("ntpsec's sources cannot be read over mode 6 on 127.0.0.1 port 123: " + why);
        state.sources.clear();
    }
    return state;
}

// --- systemd-timesyncd, through busctl ---

const char busctl_path[] = "/usr/bin/busctl";

// The words of busctl's plain form of a property: its type, then its
// values; a string in double quotes, with C's escapes.
std::vector<std::string> busctl_words(const std::string &line)
{
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
            ++at;
        } else if (line[at] == '"') {
            std::string word;
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                word += line[at] == '\\' && at + 1 < line.size() ? line[++at] : line[at];
            }
            words.push_back(word);
            ++at;
        } else {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            words.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return words;
}

// "(iay) FAMILY COUNT BYTE...": the address, or empty.
std::string busctl_address(const std::vector<std::string> &words)
{
    const long family = words.size() > 2 ? std::strtol(words[1].c_str(), nullptr, 10) : 0;
    const std::size_t count = words.size() > 2 ? std::strtoul(words[2].c_str(), nullptr, 10) : 0;
    unsigned char bytes[16];
    if ((family != AF_INET || count != 4) && (family != AF_INET6 || count != 16)) {
        return "";
    }
    if (words.size() != 3 + count) {
        return "";
    }
    for (std::size_t at = 0; at < count; ++at) {
        bytes[at] = static_cast<unsigned char>(std::strtoul(words[3 + at].c_str(), nullptr, 10));
    }
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(static_cast<int>(family), bytes, text, sizeof text) != nullptr ? text : "";
}

TimeClientState timesyncd_state(const TimeClientFiles &files, double deadline)
{
    TimeClientState state;
    state.client = "systemd-timesyncd";
    const std::string seconds = std::to_string(std::max(1, remaining_ms(deadline) / 1000));
    const std::string timeout = "--timeout=" + seconds;
    const char *const argv[] = {busctl_path, "--system", "--auto-start=no", timeout.c_str(), "get-property",
                                "org.freedesktop.timesync1", "/org/freedesktop/timesync1",
                                "org.freedesktop.timesync1.Manager", "ServerName", "ServerAddress", "NTPMessage",
                                "PollIntervalUSec", nullptr};
    std::string out;
    std::string why;
    if (!command_output(argv, deadline, out, why)) {
        complain("systemd-timesyncd's server cannot be read: " + why);
        return state;
    }
    const std::vector<std::string> lines = split_lines(out);
    std::vector<std::vector<std::string>> properties;
    properties.reserve(lines.size());
    for (const std::string &line : lines) {
        properties.push_back(busctl_words(line));
    }
    // ServerName s, ServerAddress (iay), NTPMessage (uuuuittayttttbtt), PollIntervalUSec t.
    const auto typed = [&](std::size_t at, const char *type) {
        return at < properties.size() && !properties[at].empty() && properties[at][0] == type;
    };
    if (!typed(0, "s") || properties[0].size() != 2 || !typed(1, "(iay)") || !typed(2, "(uuuuittayttttbtt)") ||
        !typed(3, "t") || properties[3].size() != 2) {
        complain("busctl wrote what systemd-timesyncd's properties are not: " + (lines.empty() ? "" : lines[0]));
        return state;
    }
    state.up = true;
    TimeSource source;
    source.name = properties[0][1];
    source.address = busctl_address(properties[1]);
    if (source.name.empty() && source.address.empty()) {
        return state; // no server chosen yet
    }
    source.kind = configured_kind(files, source.name, "server");
    // The message's times are microseconds of the realtime clock; the
    // destination time, the fourth after the reference's bytes, is when
    // the last answer came.
    const std::vector<std::string> &message = properties[2];
    const std::size_t reference = 8;
    const std::size_t dest = message.size() > reference
                                 ? reference + 1 + std::strtoul(message[reference].c_str(), nullptr, 10) + 3
                                 : message.size();
    const double came = dest < message.size() ? std::strtod(message[dest].c_str(), nullptr) / 1e6 : 0;
    const double poll = std::strtod(properties[3][1].c_str(), nullptr) / 1e6;
    source.last_response = came > 0 ? came : -1;
    // No reach register: an answer within its last eight polls counts as one.
    source.reachable = came > 0 && wall_now() - came <= 8 * poll;
    source.selected = source.reachable;
    state.sources.push_back(source);
    return state;
}

struct SourceReader {
    const char *client;
    const char *program; // the daemon: without it, nothing runs to be asked
    TimeClientState (*read)(const TimeClientFiles &, double);
};

const SourceReader source_readers[] = {
    {"chrony", "/usr/sbin/chronyd", chrony_state},
    {"ntpsec", "/usr/sbin/ntpd", ntpsec_state},
    {"systemd-timesyncd", "/lib/systemd/systemd-timesyncd", timesyncd_state},
};

} // namespace

std::vector<TimeClientState> time_client_states(const Options &options, double bound)
{
    std::vector<TimeClientState> states;
    const auto present = [](const SourceReader &reader) { return access(reader.program, X_OK) == 0; };
    // Whether dpkg has them installed costs reading its status: asked only where one may be.
    if (!options.root.empty() || std::none_of(std::begin(source_readers), std::end(source_readers), present)) {
        return states;
    }
    const std::vector<TimeClientFiles> installed = time_client_files(options);
    for (const TimeClientFiles &files : installed) {
        for (const SourceReader &reader : source_readers) {
            if (std::strcmp(reader.client, files.client) == 0 && stop_signal() == 0) {
                states.push_back(reader.read(files, monotonic_now() + bound));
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
