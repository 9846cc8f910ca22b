// systemd-timesyncd: the servers it asks the resolver for, from its files
// and networkd's as it reads them, and the one it uses as busctl tells it
// on the system bus, never auto-started, as a query would start a stopped
// one.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "client.h"

namespace timeclient {
namespace {

// --- Its files ---

// Its main file, then the .conf files of these folders' timesyncd.conf.d,
// by file name, an earlier folder's hiding one of the same name in a later
// one, and a link to /dev/null masking it. The main file is /etc's; from
// systemd 257 on, the first of these folders' that is there.
const char *const systemd_folders[] = {"/etc/systemd", "/run/systemd", "/usr/local/lib/systemd", "/usr/lib/systemd"};

std::string timesyncd_main_file(const Reader &reader, bool from_257)
{
    const std::string main_file = "/timesyncd.conf";
    for (const char *folder : systemd_folders) {
        std::string host;
        struct stat status {};
        if (!from_257 || (in_root(reader.root, folder + main_file, host) && lstat(host.c_str(), &status) == 0)) {
            return folder + main_file;
        }
    }
    return systemd_folders[0] + main_file;
}

// The servers Debian builds it with, used while FallbackNTP= names none.
const char *const timesyncd_compiled_in[] = {"0.debian.pool.ntp.org", "1.debian.pool.ntp.org",
                                             "2.debian.pool.ntp.org", "3.debian.pool.ntp.org"};
// It reads its files as this user, who may not read them all.
const char timesyncd_user[] = "systemd-timesync";

// NTP= and FallbackNTP= of [Time], as systemd reads them: lines end at a
// newline, a lone CR or a NUL, a backslash at the end joins the next line,
// each setting adds its names and an empty one clears them. A line that is
// not UTF-8, a broken section header or a file it cannot read ends the
// reading there: what came before stays. From systemd 257 (Debian 13's)
// on, a file it may not open means none of its files counts (it opens
// them all first), and an empty FallbackNTP= asks for none, where earlier
// releases take the compiled-in ones.
struct Timesyncd {
    const Reader &reader;
    Names ntp;
    Names fallback;
    bool fallback_set = false;
    bool stopped = false;
    Account account;
    bool from_257 = false;
    bool fallback_given = false; // a FallbackNTP=, empty or not
};

// The lines of a file as systemd reads them: ended by a newline, a CR, both
// or a NUL, a backslash at the end joining the next line, as a space, and
// the comments between left out.
std::vector<std::string> systemd_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    bool joining = false;
    // Where the physical line being joined starts in line.
    std::size_t own_start = 0;
    const std::size_t start = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    for (std::size_t at = start; at <= text.size(); ++at) {
        const char byte = at < text.size() ? text[at] : '\n';
        if (byte != '\n' && byte != '\r' && byte != '\0') {
            line += byte;
            continue;
        }
        if (byte == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            ++at;
        }
        const std::string own = line.substr(own_start);
        const std::size_t first = own.find_first_not_of(" \t");
        if (joining && first != std::string::npos && (own[first] == '#' || own[first] == ';')) {
            // A comment inside a joined line is left out, and the joining goes on.
            line.resize(own_start);
            continue;
        }
        joining = !line.empty() && line.back() == '\\';
        if (joining) {
            line.back() = ' ';
            own_start = line.size();
        } else if (at < text.size() || !line.empty()) {
            lines.push_back(line);
            line.clear();
            own_start = 0;
        }
    }
    if (joining) {
        lines.push_back(line);
    }
    return lines;
}

// A server name as timesyncd takes it: a backslash keeps the byte after it;
// then a DNS name (labels of 1 to 63 bytes, 253 at most, a final dot or
// not). Empty when it is none.
std::string timesyncd_name(const std::string &word)
{
    std::string name;
    for (std::size_t at = 0; at < word.size(); ++at) {
        if (word[at] == '\\' && at + 1 < word.size()) {
            ++at;
        }
        name += word[at];
    }
    if (name == "." || numeric(name)) {
        return name;
    }
    const std::string bare = !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    const auto control = [](char byte) { return static_cast<unsigned char>(byte) < ' ' || byte == '\\'; };
    if (bare.empty() || bare.size() > 253 || std::any_of(bare.begin(), bare.end(), control)) {
        return "";
    }
    for (std::size_t at = 0; at <= bare.size();) {
        const std::size_t end = std::min(bare.find('.', at), bare.size());
        if (end == at || end - at > 63) {
            return "";
        }
        at = end + 1;
    }
    return name;
}

void timesyncd_setting(Timesyncd &timesyncd, const std::string &path, std::size_t line, const std::string &key,
                       const std::string &value)
{
    Names &list = key == "NTP" ? timesyncd.ntp : timesyncd.fallback;
    const std::vector<std::string> words = words_of(value);
    if (words.empty()) {
        list.clear();
    }
    timesyncd.fallback_set = timesyncd.fallback_set || (key == "FallbackNTP" && !words.empty());
    timesyncd.fallback_given = timesyncd.fallback_given || key == "FallbackNTP";
    for (const std::string &word : words) {
        const std::string name = timesyncd_name(word);
        if (name.empty()) {
            bad_line(timesyncd.reader, path, line, "\"" + word + "\" is no server name: timesyncd passes it over");
        } else {
            list.push_back({name, "", 0, place(timesyncd.reader, path, line), "server"});
        }
    }
}

void timesyncd_stop(Timesyncd &timesyncd, const std::string &where, const std::string &why)
{
    trouble(timesyncd.reader, where + ": " + why + "; systemd-timesyncd reads nothing after it");
    timesyncd.stopped = true;
}

void timesyncd_read(Timesyncd &timesyncd, const std::string &path)
{
    std::string host;
    struct stat status {};
    if (in_root(timesyncd.reader.root, path, host) && stat(host.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode) && !account_may(timesyncd.account, status, S_IRUSR)) {
        timesyncd_stop(timesyncd, timesyncd.reader.root + path, std::string("not readable by ") + timesyncd_user);
        return;
    }
    std::string text;
    const Got got = read_file(timesyncd.reader, path, config_file_limit, text);
    if (got == Got::refused) {
        timesyncd.stopped = true;
    }
    if (got != Got::text) {
        return;
    }
    std::string section;
    const std::vector<std::string> lines = systemd_lines(text);
    for (std::size_t at = 0; at < lines.size() && !timesyncd.stopped; ++at) {
        const std::string line = stripped(lines[at]);
        if (!label_text(line)) {
            timesyncd_stop(timesyncd, place(timesyncd.reader, path, at + 1), "not UTF-8");
        } else if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        } else if (line[0] == '[') {
            if (line.back() != ']') {
                timesyncd_stop(timesyncd, place(timesyncd.reader, path, at + 1), "a broken section header");
            }
            section = line;
        } else if (line.find('=') == std::string::npos) {
            bad_line(timesyncd.reader, path, at + 1, "not a setting (no \"=\")");
        } else {
            const std::size_t equals = line.find('=');
            const std::string key = stripped(line.substr(0, equals));
            if (section == "[Time]" && (key == "NTP" || key == "FallbackNTP")) {
                timesyncd_setting(timesyncd, path, at + 1, key, line.substr(equals + 1));
            }
        }
    }
}

// The servers systemd-networkd learned (its own and each link's, from
// DHCP, say), which timesyncd takes beside its own: NTP= of networkd's
// state file, where networkd gathers them. timesyncd reads no link's own
// file (/run/systemd/netif/links/), as Debian's timesyncd shows.
const char networkd_state[] = "/run/systemd/netif/state";

Names timesyncd_links(const Reader &reader)
{
    Names found;
    std::string text;
    if (read_file(reader, networkd_state, config_file_limit, text) != Got::text) {
        return found;
    }
    const std::vector<std::string> lines = lines_of(text);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].compare(0, 4, "NTP=") != 0) {
            continue;
        }
        for (const std::string &word : words_of(lines[at].substr(4))) {
            found.push_back({word, "", 0, place(reader, networkd_state, at + 1), "server"});
        }
    }
    return found;
}

// A drop-in linked to /dev/null, the way systemd masks one.
bool masked(const Reader &reader, const std::string &folder, const std::string &name)
{
    std::string host;
    if (!in_root(reader.root, folder, host)) {
        return false;
    }
    host += "/";
    host += name;
    char target[16];
    const ssize_t length = readlink(host.c_str(), target, sizeof target);
    return length == 9 && std::string(target, 9) == "/dev/null";
}

// Whether timesyncd's user may open every one of its files: from 257 on, it
// opens them all before it reads any, and takes none where one fails.
bool timesyncd_may_open_all(const Timesyncd &timesyncd, const std::vector<std::string> &files)
{
    for (const std::string &path : files) {
        std::string host;
        struct stat status {};
        if (in_root(timesyncd.reader.root, path, host) && stat(host.c_str(), &status) == 0 &&
            S_ISREG(status.st_mode) && !account_may(timesyncd.account, status, S_IRUSR)) {
            trouble(timesyncd.reader, timesyncd.reader.root + path + ": not readable by " + timesyncd_user +
                                          "; systemd-timesyncd takes none of its files then");
            return false;
        }
    }
    return true;
}

// The servers timesyncd asks for: the links' and NTP='s; only without any,
// the fallback ones.
void read_timesyncd(const Reader &reader, const std::string &version, Names &names)
{
    const bool from_257 = version_at_least(version, "257");
    Timesyncd timesyncd{reader, {}, {}, false, false, account_of(reader, timesyncd_user), from_257, false};
    std::vector<std::string> files = {timesyncd_main_file(reader, from_257)};
    std::map<std::string, std::string> dropins;
    for (const char *folder : systemd_folders) {
        const std::string dropin_folder = std::string(folder) + "/timesyncd.conf.d/";
        for (const std::string &name : list_folder(reader, dropin_folder, "*.conf")) {
            dropins.emplace(name, dropin_folder);
        }
    }
    for (const auto &dropin : dropins) {
        if (!masked(reader, dropin.second, dropin.first)) {
            files.push_back(dropin.second + dropin.first);
        }
    }
    const bool opened = !from_257 || timesyncd_may_open_all(timesyncd, files);
    for (std::size_t at = 0; opened && at < files.size() && !timesyncd.stopped; ++at) {
        timesyncd_read(timesyncd, files[at]);
    }
    Names chosen = timesyncd_links(reader);
    chosen.insert(chosen.end(), timesyncd.ntp.begin(), timesyncd.ntp.end());
    if (chosen.empty() && (timesyncd.fallback_set || (timesyncd.from_257 && timesyncd.fallback_given))) {
        chosen = timesyncd.fallback;
    } else if (chosen.empty()) {
        for (const char *name : timesyncd_compiled_in) {
            chosen.push_back({name, "", 0, "", "server"});
        }
    }
    for (const Query &name : chosen) {
        add_name(names, name.host, name.origin, name.kind);
    }
}

// --- Its sources, as the running client tells them ---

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

} // namespace

extern const TimeClient timesyncd_client = {"systemd-timesyncd", "/lib/systemd/systemd-timesyncd", read_timesyncd,
                                            timesyncd_state};

} // namespace timeclient
