// ntpsec: the names ntpd asks the resolver for, from the files Debian's
// wrapper gives it, and its sources as NTP's mode 6 control protocol on
// UDP 123 tells them, which Debian's ntp.conf allows from loopback: the
// associations, then a few variables of each.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "client.h"

namespace timeclient {
namespace {

// --- Its files ---

// Debian's wrapper (ntp-systemd-wrapper) runs ntpd with -c the DHCP
// hook's file while that exists and IGNORE_DHCP is not "yes"; otherwise
// -c /etc/ntpsec/ntp.conf, then NTPD_OPTS, whose own -c, the last, wins.
// Both settings come from /etc/default/ntpsec, a shell fragment the
// wrapper sources, read as sh reads it; a setting that only a running sh
// could know (an expansion) is named and counted, and no file is read.
const char ntpsec_defaults[] = "/etc/default/ntpsec";
const char ntpsec_dhcp_file[] = "/run/ntpsec/ntp.conf.dhcp";
const char ntpsec_main_file[] = "/etc/ntpsec/ntp.conf";
// includefile nests to this depth (ntp.conf(5)).
const int ntpsec_include_depth = 5;

std::string unquoted(const std::string &value)
{
    std::string text = stripped(value);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool is_folder(const Reader &reader, const std::string &path)
{
    std::string host;
    struct stat status {};
    return in_root(reader.root, path, host) && stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string ntpsec_config(const Reader &reader)
{
    std::string text;
    std::string options;
    std::string ignore_dhcp;
    if (read_file(reader, ntpsec_defaults, config_file_limit, text) == Got::text) {
        const ShellValue told_options = shell_value(text, "NTPD_OPTS");
        const ShellValue told_ignore = shell_value(text, "IGNORE_DHCP");
        for (const auto &[setting, told] : {std::make_pair("NTPD_OPTS", &told_options), std::make_pair("IGNORE_DHCP", &told_ignore)}) {
            if (!told->known) {
                trouble(reader, reader.root + ntpsec_defaults + ": " + setting +
                                    " holds what only a running sh knows ($ or `): ntpsec's files are not read");
                return "";
            }
        }
        options = told_options.value;
        ignore_dhcp = told_ignore.value;
    }
    std::string host;
    struct stat status {};
    if (ignore_dhcp != "yes" && in_root(reader.root, ntpsec_dhcp_file, host) && stat(host.c_str(), &status) == 0) {
        return ntpsec_dhcp_file;
    }
    std::string config = ntpsec_main_file;
    const std::vector<std::string> words = words_of(options);
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string &word = words[at];
        if ((word == "-c" || word == "--configfile") && at + 1 < words.size()) {
            config = words[++at];
        } else if (word.compare(0, 2, "-c") == 0 && word.size() > 2) {
            config = word.substr(2);
        } else if (word.compare(0, 13, "--configfile=") == 0) {
            config = word.substr(13);
        }
    }
    return config;
}

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/"
                                                         : path.substr(0, slash);
}

// A numeric address as ntp.conf(5) writes one: in brackets, with a zone after.
bool ntpsec_numeric(const std::string &name)
{
    const std::size_t close = name.find(']');
    return name.size() > 2 && name.front() == '[' && close != std::string::npos &&
           (close + 1 == name.size() || name[close + 1] == '%') && numeric(name.substr(1, close - 1));
}

// What has been read: each file once, as its names count once anyway, and
// a bound on what folders that include each other could make of it.
struct Ntpsec {
    const Reader &reader;
    Names &names;
    std::set<std::string> seen;
};

// A file being read, or the files an includefile named, still to be read
// in turn: ntpd reads an included file where the line stands, so the
// files are a stack.
struct NtpsecFrame {
    std::string path;
    std::vector<std::string> lines;
    std::vector<std::string> targets;
    std::size_t next = 0;
    int depth = 0;
};

void ntpsec_open(Ntpsec &ntpsec, std::vector<NtpsecFrame> &stack, const std::string &path, int depth)
{
    std::string text;
    if (ntpsec.seen.size() < 1000 && ntpsec.seen.insert(path).second &&
        read_file(ntpsec.reader, path, config_file_limit, text) == Got::text) {
        stack.push_back({path, lines_of(text), {}, 0, depth});
    }
}

// A line as ntpd's reader sees it: up to a #, its bytes that are not
// ASCII left out.
std::string ntpsec_text(const std::string &line)
{
    std::string text = line.substr(0, line.find('#'));
    const auto not_ascii = [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; };
    text.erase(std::remove_if(text.begin(), text.end(), not_ascii), text.end());
    return text;
}

bool ntpsec_family(const std::string &word)
{
    return word == "-4" || word == "-6";
}

// One line of a file: a server, pool or peer line as ntpd's parser takes
// it (one -4 or -6 before the address, a quoted name, a numeric address in
// brackets), or an includefile of a file or a folder of *.conf, a relative
// one from the including file's folder.
void ntpsec_line(Ntpsec &ntpsec, std::vector<NtpsecFrame> &stack, const NtpsecFrame &file, std::size_t at)
{
    const Reader &reader = ntpsec.reader;
    const std::vector<std::string> words = words_of(ntpsec_text(file.lines[at]));
    if (words.size() >= 2 && words[0] == "includefile") {
        const std::string included = unquoted(words[1]);
        const std::string target = included[0] == '/' ? included : folder_of(file.path) + "/" + included;
        if (file.depth >= ntpsec_include_depth) {
            bad_line(reader, file.path, at + 1, "includefile nested deeper than ntpd reads");
            return;
        }
        NtpsecFrame targets{file.path, {}, {}, 0, file.depth + 1};
        if (is_folder(reader, target)) {
            const std::string folder = target + "/";
            for (const std::string &name : list_folder(reader, folder, "*.conf")) {
                targets.targets.push_back(folder + name);
            }
        } else {
            targets.targets.push_back(target);
        }
        stack.push_back(targets);
        return;
    }
    if (words.empty() || (words[0] != "server" && words[0] != "pool" && words[0] != "peer")) {
        return;
    }
    // ntp.conf(5) documents --ipv4 and --ipv6 too, but ntpd takes either as
    // the address, and asks the resolver for it: so is it watched.
    const std::size_t word = words.size() > 1 && ntpsec_family(words[1]) ? 2 : 1;
    if (word >= words.size() || ntpsec_family(words[word])) {
        bad_line(reader, file.path, at + 1, words[0] + " without a name: ntpd passes it over");
        return;
    }
    // A pool's address is always a name to ntpd, brackets and all.
    const std::string name = unquoted(words[word]);
    if (words[0] == "pool" || !ntpsec_numeric(name)) {
        add_name(ntpsec.names, name, place(reader, file.path, at + 1), words[0]);
    }
}

void ntpsec_read(Ntpsec &ntpsec, const std::string &path, int depth)
{
    std::vector<NtpsecFrame> stack;
    ntpsec_open(ntpsec, stack, path, depth);
    while (!stack.empty()) {
        NtpsecFrame &top = stack.back();
        const bool of_targets = top.lines.empty() && !top.targets.empty();
        const std::size_t count = of_targets ? top.targets.size() : top.lines.size();
        if (top.next == count) {
            stack.pop_back();
        } else if (of_targets) {
            const std::string target = top.targets[top.next++];
            ntpsec_open(ntpsec, stack, target, top.depth);
        } else {
            // A line that pushes onto the stack reads nothing of its file after.
            const std::size_t at = top.next++;
            ntpsec_line(ntpsec, stack, top, at);
        }
    }
}

// The configuration file, then each *.conf of the folder ntp.d beside it,
// in order (ntpd(8), FILES).
// Debian 11's, 12's and 13's ntpd and wrapper read these alike: the
// version makes no difference.
void read_ntpsec(const Reader &reader, const std::string & /*version*/, Names &names)
{
    Ntpsec ntpsec{reader, names, {}};
    const std::string config = ntpsec_config(reader);
    if (config.empty()) {
        return;
    }
    ntpsec_read(ntpsec, config, 0);
    const std::string folder = folder_of(config) + "/ntp.d/";
    for (const std::string &name : list_folder(reader, folder, "*.conf")) {
        ntpsec_read(ntpsec, folder + name, 1);
    }
}

// --- Its sources, as the running client tells them ---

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

} // namespace

extern const TimeClient ntpsec_client = {"ntpsec", "/usr/sbin/ntpd", read_ntpsec, ntpsec_state};

} // namespace timeclient
