// The names to watch: the watch file's, or those the installed time clients
// are configured with, read from their own files as the clients read them.
// Every path is taken inside --root, symbolic links included, and only
// regular files within a bound are read: anything else is named and
// counted, never waited on.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "metrics.h"

namespace {

// --- Paths inside the root ---

// How many symbolic links one path may go through, as the kernel allows.
constexpr int link_limit = 40;

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

std::string joined(const std::string &root, const std::vector<std::string> &parts)
{
    std::string path = root;
    for (const std::string &part : parts) {
        path += '/';
        path += part;
    }
    return parts.empty() ? path + "/" : path;
}

// The path on this machine of a path inside the root: each symbolic link
// on the way is followed inside the root, an absolute one from the root's
// top, and ".." stops at the top. A relative path starts at the top too,
// as the time clients run in /. False, with errno, for too many links.
bool in_root(const std::string &root, const std::string &path, std::string &host_path)
{
    if (root.empty()) {
        host_path = path;
        return true;
    }
    std::vector<std::string> done;
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end());
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!done.empty()) {
                done.pop_back();
            }
            continue;
        }
        done.push_back(part);
        char target[4096];
        const ssize_t length = readlink(joined(root, done).c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
            continue; // not a link, or not there: taken as it is
        }
        if (++links > link_limit) {
            errno = ELOOP;
            return false;
        }
        done.pop_back();
        const std::string link(target, static_cast<std::size_t>(length));
        if (link[0] == '/') {
            done.clear();
        }
        std::vector<std::string> more = components(link);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    host_path = joined(root, done);
    return true;
}

// What a configuration file gave: its text, nothing (it is not there), or
// a refusal, named and counted.
enum class Got { text,
                 missing,
                 refused };

struct Reader {
    const Options &options;
    long &errors;
    std::string root;
};

void refuse(const Reader &reader, const std::string &path, const std::string &why)
{
    complain("cannot read " + reader.root + path + ": " + why);
    ++reader.errors;
}

void bad_line(const Reader &reader, const std::string &path, std::size_t line, const std::string &why)
{
    complain(reader.root + path + ":" + std::to_string(line) + ": " + why);
    ++reader.errors;
}

Got read_file(const Reader &reader, const std::string &path, std::size_t limit, std::string &text)
{
    std::string host;
    struct stat status {};
    if (!in_root(reader.root, path, host) || stat(host.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Got::missing;
        }
        refuse(reader, path, std::strerror(errno));
        return Got::refused;
    }
    if (!S_ISREG(status.st_mode)) {
        refuse(reader, path, S_ISDIR(status.st_mode) ? "a folder, not a file" : "not a regular file");
        return Got::refused;
    }
    // Not blocking: a FIFO put in the file's place since stat is refused below, not waited on.
    const int no_link = reader.root.empty() ? 0 : O_NOFOLLOW;
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_link);
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(reader, path, fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) {
            close(fd);
        }
        return Got::refused;
    }
    text.clear();
    char buffer[65536];
    ssize_t got = 0;
    while (text.size() <= limit && (got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        text.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    const int error = errno;
    close(fd);
    if (got < 0) {
        refuse(reader, path, std::strerror(error));
        return Got::refused;
    }
    if (text.size() > limit) {
        refuse(reader, path, "larger than " + std::to_string(limit) + " bytes");
        return Got::refused;
    }
    return Got::text;
}

// The entries of a folder whose names match pattern, by name; hidden ones
// left out, as the time clients leave them out.
std::vector<std::string> list_folder(const Reader &reader, const std::string &folder, const char *pattern)
{
    std::vector<std::string> names;
    std::string host;
    DIR *listing = in_root(reader.root, folder, host) ? opendir(host.c_str()) : nullptr;
    if (listing == nullptr) {
        if (errno != ENOENT) {
            refuse(reader, folder, std::strerror(errno));
        }
        return names;
    }
    for (;;) {
        // readdir tells its end from its failure by errno alone.
        errno = 0;
        const dirent *entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != '.' && fnmatch(pattern, entry->d_name, FNM_PERIOD) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) {
        refuse(reader, folder, std::strerror(errno));
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t\r\v\f", at);
        if (at == std::string::npos) {
            return words;
        }
        const std::size_t end = text.find_first_of(" \t\r\v\f", at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
}

std::string stripped(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A numeric address resolves to itself: nothing to watch.
bool numeric(const std::string &name)
{
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Names with where each was read, FILE:LINE, for naming one that is refused.
using Names = std::vector<Query>;

std::string place(const Reader &reader, const std::string &path, std::size_t line)
{
    return reader.root + path + ":" + std::to_string(line);
}

void add_name(Names &names, const std::string &name, const std::string &origin)
{
    const auto same = [&](const Query &known) { return known.host == name; };
    if (!numeric(name) && std::find_if(names.begin(), names.end(), same) == names.end()) {
        names.push_back({name, "", 0, origin});
    }
}

// --- chrony ---

// chrony.conf and what it takes in: confdir's .conf files (a name in an
// earlier folder hides the same name in a later one), sourcedir's .sources
// files, include's files (a pattern in its last part), each once.
struct Chrony {
    const Reader &reader;
    Names &names;
    std::vector<std::string> queue;
    std::set<std::string> seen;
};

void chrony_take(Chrony &chrony, const std::string &path)
{
    // A bound on what a loop of includes could make of it.
    if (chrony.seen.size() < 1000 && chrony.seen.insert(path).second) {
        chrony.queue.push_back(path);
    }
}

void chrony_include(Chrony &chrony, const std::string &pattern)
{
    const std::size_t slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? "/" : pattern.substr(0, slash + 1);
    const std::string last = pattern.substr(slash == std::string::npos ? 0 : slash + 1);
    if (last.find_first_of("*?[") == std::string::npos) {
        chrony_take(chrony, pattern);
    } else if (folder.find_first_of("*?[") != std::string::npos) {
        refuse(chrony.reader, pattern, "a pattern in a folder's name");
    } else {
        for (const std::string &name : list_folder(chrony.reader, folder, last.c_str())) {
            chrony_take(chrony, folder + name);
        }
    }
}

void chrony_confdir(Chrony &chrony, const std::vector<std::string> &words)
{
    std::map<std::string, std::string> files;
    for (std::size_t word = 1; word < words.size(); ++word) {
        for (const std::string &name : list_folder(chrony.reader, words[word], "*.conf")) {
            files.emplace(name, words[word] + "/" + name);
        }
    }
    for (const auto &file : files) {
        chrony_take(chrony, file.second);
    }
}

bool keyword_is(const std::string &word, const char *keyword)
{
    return strcasecmp(word.c_str(), keyword) == 0;
}

void chrony_read(Chrony &chrony, const std::string &path)
{
    std::string text;
    if (read_file(chrony.reader, path, config_file_limit, text) != Got::text) {
        return;
    }
    const std::vector<std::string> lines = lines_of(text);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::vector<std::string> words = words_of(lines[at]);
        if (words.empty() || std::strchr("#!;%", words[0][0]) != nullptr) {
            continue;
        }
        const std::string &keyword = words[0];
        const bool source = keyword_is(keyword, "server") || keyword_is(keyword, "pool") || keyword_is(keyword, "peer");
        const bool takes_in =
            keyword_is(keyword, "confdir") || keyword_is(keyword, "sourcedir") || keyword_is(keyword, "include");
        if ((source || takes_in) && words.size() < 2) {
            bad_line(chrony.reader, path, at + 1, keyword + " without a name");
        } else if (source) {
            add_name(chrony.names, words[1], place(chrony.reader, path, at + 1));
        } else if (keyword_is(keyword, "confdir")) {
            chrony_confdir(chrony, words);
        } else if (keyword_is(keyword, "sourcedir")) {
            for (const std::string &name : list_folder(chrony.reader, words[1], "*.sources")) {
                chrony_take(chrony, words[1] + "/" + name);
            }
        } else if (keyword_is(keyword, "include")) {
            chrony_include(chrony, words[1]);
        }
    }
}

void read_chrony(const Reader &reader, Names &names)
{
    Chrony chrony{reader, names, {}, {}};
    chrony_take(chrony, "/etc/chrony/chrony.conf");
    for (std::size_t at = 0; at < chrony.queue.size(); ++at) {
        // A copy: reading the file adds to the queue.
        const std::string path = chrony.queue[at];
        chrony_read(chrony, path);
    }
}

// --- ntpsec ---

// Debian's wrapper (ntp-systemd-wrapper) runs ntpd with -c the DHCP
// hook's file while that exists and IGNORE_DHCP is not "yes"; otherwise
// -c /etc/ntpsec/ntp.conf, then NTPD_OPTS, whose own -c, the last, wins.
// Both settings come from /etc/default/ntpsec, a shell fragment; this
// reads its plain assignments, the last of each, quotes taken off.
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
        for (const std::string &line : lines_of(text)) {
            const std::string setting = stripped(line);
            if (setting.compare(0, 10, "NTPD_OPTS=") == 0) {
                options = unquoted(setting.substr(10));
            } else if (setting.compare(0, 12, "IGNORE_DHCP=") == 0) {
                ignore_dhcp = unquoted(setting.substr(12));
            }
        }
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

// One line of a file: a server, pool or peer line as ntp.conf(5) writes
// it (option words such as -4 and --ipv6 before the address, a quoted
// name, a numeric address in brackets), or an includefile of a file or a
// folder of *.conf, a relative one from the including file's folder.
void ntpsec_line(Ntpsec &ntpsec, std::vector<NtpsecFrame> &stack, const NtpsecFrame &file, std::size_t at)
{
    const Reader &reader = ntpsec.reader;
    const std::vector<std::string> words = words_of(file.lines[at].substr(0, file.lines[at].find('#')));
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
    std::size_t word = 1;
    while (word < words.size() && words[word][0] == '-') {
        ++word;
    }
    if (word == words.size()) {
        bad_line(reader, file.path, at + 1, words[0] + " without a name");
        return;
    }
    const std::string name = unquoted(words[word]);
    if (!ntpsec_numeric(name)) {
        add_name(ntpsec.names, name, place(reader, file.path, at + 1));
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
void read_ntpsec(const Reader &reader, Names &names)
{
    Ntpsec ntpsec{reader, names, {}};
    const std::string config = ntpsec_config(reader);
    ntpsec_read(ntpsec, config, 0);
    const std::string folder = folder_of(config) + "/ntp.d/";
    for (const std::string &name : list_folder(reader, folder, "*.conf")) {
        ntpsec_read(ntpsec, folder + name, 1);
    }
}

// --- systemd-timesyncd ---

// The folders of its drop-ins, the first hiding a file of the same name in
// the others; its main file is the first of these folders' timesyncd.conf.
const char *const systemd_folders[] = {"/etc/systemd", "/run/systemd", "/usr/local/lib/systemd", "/usr/lib/systemd"};

// NTP= and FallbackNTP= in [Time], as systemd reads a unit file: KEY=VALUE
// with spaces around either, each value adding names and an empty one
// clearing them; with neither set, the compiled-in defaults that the main
// file's comment shows (#FallbackNTP=).
struct Timesyncd {
    const Reader &reader;
    Names ntp;
    Names fallback;
    Names shown_default;
    bool set = false;
};

void timesyncd_read(Timesyncd &timesyncd, const std::string &path, bool main_file)
{
    std::string text;
    if (read_file(timesyncd.reader, path, config_file_limit, text) != Got::text) {
        return;
    }
    std::string section;
    const std::vector<std::string> lines = lines_of(text);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string line = stripped(lines[at]);
        if (main_file && line.compare(0, 13, "#FallbackNTP=") == 0) {
            timesyncd.shown_default.clear();
            for (const std::string &word : words_of(line.substr(13))) {
                add_name(timesyncd.shown_default, word, place(timesyncd.reader, path, at + 1));
            }
        }
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            bad_line(timesyncd.reader, path, at + 1, "not a setting (no \"=\")");
            continue;
        }
        const std::string key = stripped(line.substr(0, equals));
        if (section != "[Time]" || (key != "NTP" && key != "FallbackNTP")) {
            continue;
        }
        Names &list = key == "NTP" ? timesyncd.ntp : timesyncd.fallback;
        const std::vector<std::string> words = words_of(line.substr(equals + 1));
        if (words.empty()) {
            list.clear();
        }
        for (const std::string &word : words) {
            list.push_back({word, "", 0, place(timesyncd.reader, path, at + 1)});
        }
        timesyncd.set = true;
    }
}

// The servers systemd-networkd learned for each link (from DHCP, say),
// which timesyncd takes beside its own: NTP= of each link's state file.
const char networkd_links[] = "/run/systemd/netif/links/";

Names timesyncd_links(const Reader &reader)
{
    Names found;
    for (const std::string &link : list_folder(reader, networkd_links, "*")) {
        std::string text;
        if (read_file(reader, networkd_links + link, config_file_limit, text) != Got::text) {
            continue;
        }
        const std::vector<std::string> lines = lines_of(text);
        for (std::size_t at = 0; at < lines.size(); ++at) {
            if (lines[at].compare(0, 4, "NTP=") != 0) {
                continue;
            }
            for (const std::string &word : words_of(lines[at].substr(4))) {
                found.push_back({word, "", 0, place(reader, networkd_links + link, at + 1)});
            }
        }
    }
    return found;
}

void read_timesyncd(const Reader &reader, Names &names)
{
    Timesyncd timesyncd{reader, {}, {}, {}, false};
    for (const char *folder : systemd_folders) {
        const std::string main_file = std::string(folder) + "/timesyncd.conf";
        std::string host;
        struct stat status {};
        if (in_root(reader.root, main_file, host) && lstat(host.c_str(), &status) == 0) {
            timesyncd_read(timesyncd, main_file, true);
            break;
        }
    }
    std::map<std::string, std::string> dropins;
    for (const char *folder : systemd_folders) {
        const std::string dropin_folder = std::string(folder) + "/timesyncd.conf.d/";
        for (const std::string &name : list_folder(reader, dropin_folder, "*.conf")) {
            dropins.emplace(name, dropin_folder + name);
        }
    }
    for (const auto &dropin : dropins) {
        timesyncd_read(timesyncd, dropin.second, false);
    }
    Names chosen = timesyncd_links(reader);
    const bool known = timesyncd.set || !chosen.empty();
    chosen.insert(chosen.end(), timesyncd.ntp.begin(), timesyncd.ntp.end());
    chosen.insert(chosen.end(), timesyncd.fallback.begin(), timesyncd.fallback.end());
    for (const Query &name : known ? chosen : timesyncd.shown_default) {
        add_name(names, name.host, name.origin);
    }
}

// --- Which time clients are installed ---

// dpkg says so (status: dpkg's status file, or nullptr without one), or,
// without dpkg, the program is there. A conffile left after removal does
// not count.
bool installed(const Reader &reader, const std::string *status, const char *package, const char *program)
{
    if (status == nullptr) {
        std::string host;
        return in_root(reader.root, program, host) && access(host.c_str(), X_OK) == 0;
    }
    bool ours = false;
    for (const std::string &line : lines_of(*status)) {
        if (line.compare(0, 9, "Package: ") == 0) {
            ours = line.compare(9, std::string::npos, package) == 0;
        } else if (ours && line.compare(0, 8, "Status: ") == 0) {
            return line == "Status: install ok installed";
        }
    }
    return false;
}

struct TimeClient {
    const char *package;
    const char *program;
    void (*read)(const Reader &, Names &);
};

const TimeClient time_clients[] = {
    {"chrony", "/usr/sbin/chronyd", read_chrony},
    {"ntpsec", "/usr/sbin/ntpd", read_ntpsec},
    {"systemd-timesyncd", "/lib/systemd/systemd-timesyncd", read_timesyncd},
};

// The names the installed time clients ask about; with no client, the
// probe's default.
Names time_client_names(const Reader &reader)
{
    std::string status;
    const bool dpkg = read_file(reader, "/var/lib/dpkg/status", dpkg_status_limit, status) == Got::text;
    Names names;
    for (const TimeClient &client : time_clients) {
        if (installed(reader, dpkg ? &status : nullptr, client.package, client.program)) {
            client.read(reader, names);
        }
    }
    if (names.empty()) {
        names.push_back({"pool.ntp.org.", "", 0, ""});
    }
    return names;
}

// The watch file's HOST [SERVICE] lines; a line it cannot read is named and
// counted, and the others still count. False when it names no host.
bool read_watch(const Reader &reader, const std::string &path, const std::string &text, std::vector<Query> &queries)
{
    const std::vector<std::string> lines = lines_of(text);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string &line = lines[at];
        const std::vector<std::string> words = words_of(line.substr(0, line.find('#')));
        if (line.find('\0') != std::string::npos) {
            bad_line(reader, path, at + 1, "a NUL byte");
        } else if (words.size() > 2) {
            bad_line(reader, path, at + 1, "more than HOST and SERVICE");
        } else if (!words.empty()) {
            queries.push_back({words[0], words.size() == 2 ? words[1] : reader.options.service, 0,
                               place(reader, path, at + 1)});
        }
    }
    return !queries.empty();
}

} // namespace

bool watched_queries(const Options &options, const std::vector<std::string> &hosts, std::vector<Query> &queries,
                     long &errors)
{
    std::vector<Query> given;
    given.reserve(hosts.size());
    for (const std::string &host : hosts) {
        given.push_back({host, options.service, 0, ""});
    }
    if (given.empty()) {
        const Reader watch_reader{options, errors, options.watch_named ? "" : options.root};
        std::string text;
        const Got watch = read_file(watch_reader, options.watch, config_file_limit, text);
        if (options.watch_named && watch != Got::text) {
            if (watch == Got::missing) {
                complain("cannot read " + options.watch + ": " + std::strerror(ENOENT));
            }
            return false;
        }
        if (watch != Got::text || !read_watch(watch_reader, options.watch, text, given)) {
            const Reader reader{options, errors, options.root};
            for (Query &name : time_client_names(reader)) {
                name.service = options.service;
                given.push_back(name);
            }
        }
    }
    // Each name once, and only names a label can carry.
    for (std::size_t at = 0; at < given.size(); ++at) {
        Query query = given[at];
        query.place = at + 1;
        const auto same = [&](const Query &other) { return other.host == query.host && other.service == query.service; };
        if (!label_text(query.host) || !label_text(query.service)) {
            const std::string where = query.origin.empty() ? "name " + std::to_string(query.place) : query.origin;
            complain(where + ": not valid UTF-8 or holds a NUL, and is left out");
            ++errors;
        } else if (std::find_if(queries.begin(), queries.end(), same) != queries.end()) {
            complain(query.host + " " + query.service + " is watched already, and counted once");
        } else {
            queries.push_back(query);
        }
    }
    return true;
}
