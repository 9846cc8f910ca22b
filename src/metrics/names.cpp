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
    bool quiet = false; // a second reading, whose troubles the first told
};

// A trouble of the files, told and counted.
void trouble(const Reader &reader, const std::string &text)
{
    if (!reader.quiet) {
        complain(text);
    }
    ++reader.errors;
}

void refuse(const Reader &reader, const std::string &path, const std::string &why)
{
    trouble(reader, "cannot read " + reader.root + path + ": " + why);
}

void bad_line(const Reader &reader, const std::string &path, std::size_t line, const std::string &why)
{
    trouble(reader, reader.root + path + ":" + std::to_string(line) + ": " + why);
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
// left out, as the time clients leave them out. A folder that cannot be
// opened leaves its errno in open_error, when asked for.
std::vector<std::string> list_folder(const Reader &reader, const std::string &folder, const char *pattern,
                                     int *open_error = nullptr)
{
    std::vector<std::string> names;
    std::string host;
    DIR *listing = in_root(reader.root, folder, host) ? opendir(host.c_str()) : nullptr;
    if (listing == nullptr) {
        if (open_error != nullptr) {
            *open_error = errno;
        }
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

// A numeric address resolves to itself: nothing to watch. An IPv6 one may
// carry its zone (fe80::1%eth0).
bool numeric(const std::string &name)
{
    unsigned char address[16];
    const std::string without_zone = name.substr(0, name.find('%'));
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, without_zone.c_str(), address) == 1;
}

// Names with where each was read, FILE:LINE, for naming one that is refused.
using Names = std::vector<Query>;

std::string place(const Reader &reader, const std::string &path, std::size_t line)
{
    return reader.root + path + ":" + std::to_string(line);
}

// A name is watched once, from where it was first read; a name that
// initstepslew gives and a source line too is that source, in whichever
// order the two lines stand.
void add_name(Names &names, const std::string &name, const std::string &origin, const std::string &kind)
{
    if (numeric(name)) {
        return;
    }
    const auto same = [&](const Query &known) { return known.host == name; };
    const auto known = std::find_if(names.begin(), names.end(), same);
    if (known == names.end()) {
        names.push_back({name, "", 0, origin, kind});
    } else if (known->kind == "initstepslew") {
        known->kind = kind;
    }
}

// --- Files as a time client's own user may read them ---

// A user of the root's /etc/passwd, by its ids; -1 where it has none there.
struct Account {
    long uid = -1;
    long gid = -1;
};

Account account_of(const Reader &reader, const std::string &user)
{
    Account account;
    std::string text;
    if (read_file(reader, "/etc/passwd", config_file_limit, text) != Got::text) {
        return account;
    }
    const std::string prefix = user + ":";
    for (const std::string &line : lines_of(text)) {
        if (line.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // NAME:PASSWORD:UID:GID:..., the ids whole numbers or not taken.
        const std::size_t password_end = line.find(':', prefix.size());
        if (password_end == std::string::npos) {
            return account;
        }
        const char *uid = line.c_str() + password_end + 1;
        char *uid_end = nullptr;
        char *gid_end = nullptr;
        const long uid_value = std::strtol(uid, &uid_end, 10);
        const long gid_value = *uid_end == ':' ? std::strtol(uid_end + 1, &gid_end, 10) : -1;
        if (uid_end != uid && gid_end != nullptr && gid_end != uid_end + 1 && *gid_end == ':') {
            account.uid = uid_value;
            account.gid = gid_value;
        }
        return account;
    }
    return account;
}

// Whether the user has the rights (of S_IRUSR, S_IWUSR, S_IXUSR) on the
// file, as its mode says; root has them all.
bool account_may(const Account &account, const struct stat &status, mode_t rights)
{
    if (account.uid == 0) {
        return true;
    }
    const mode_t granted = static_cast<long>(status.st_uid) == account.uid   ? status.st_mode & S_IRWXU
                           : static_cast<long>(status.st_gid) == account.gid ? (status.st_mode & S_IRWXG) << 3
                                                                             : (status.st_mode & S_IRWXO) << 6;
    return (granted & rights) == rights;
}

// The rights of the user on the path inside the root; true where it is
// not there, which its reading tells.
bool account_may(const Reader &reader, const Account &account, const std::string &path, mode_t rights)
{
    std::string host;
    struct stat status {};
    return !in_root(reader.root, path, host) || stat(host.c_str(), &status) != 0 || account_may(account, status, rights);
}

// --- chrony ---

// chronyd reads chrony.conf and, where an include or a confdir stands, the
// files they name, nested at most this deep below chrony.conf; a deeper
// one, a directive it does not know or a source line it cannot parse stops
// it from starting. sourcedir's .sources files hold sources only, and a
// line chronyd cannot take there is passed over.
constexpr int chrony_include_depth = 9;
// A bound of ours on what includes could make of it.
constexpr std::size_t chrony_file_limit = 1000;
// A line of this many bytes or more (its newline not counted) stops
// chronyd: its buffer of 2048 takes a line, the newline and a NUL.
constexpr std::size_t chrony_line_limit = 2047;

// The directives chronyd takes, from chrony 4.0 to 4.6; a few it only
// warns about as no longer supported count too.
const char *const chrony_directives[] = {
    "acquisitionport",
    "allow",
    "authselectmode",
    "bindacqaddress",
    "bindacqdevice",
    "bindaddress",
    "bindcmdaddress",
    "bindcmddevice",
    "binddevice",
    "broadcast",
    "clientloglimit",
    "clockprecision",
    "cmdallow",
    "cmddeny",
    "cmdport",
    "cmdratelimit",
    "combinelimit",
    "commandkey",
    "confdir",
    "corrtimeratio",
    "deny",
    "driftfile",
    "dscp",
    "dumpdir",
    "dumponexit",
    "fallbackdrift",
    "generatecommandkey",
    "hwclockfile",
    "hwtimestamp",
    "hwtstimeout",
    "include",
    "initstepslew",
    "keyfile",
    "leapsecmode",
    "leapseclist",
    "leapsectz",
    "linux_freq_scale",
    "linux_hz",
    "local",
    "lock_all",
    "log",
    "logbanner",
    "logchange",
    "logdir",
    "mailonchange",
    "makestep",
    "manual",
    "maxchange",
    "maxclockerror",
    "maxdistance",
    "maxdrift",
    "maxjitter",
    "maxntsconnections",
    "maxsamples",
    "maxslewrate",
    "maxupdateskew",
    "minsamples",
    "minsources",
    "nocerttimecheck",
    "noclientlog",
    "nosystemcert",
    "ntpsigndsocket",
    "ntsaeads",
    "ntsdumpdir",
    "ntsntpserver",
    "ntsport",
    "ntsprocesses",
    "ntsratelimit",
    "ntsrefresh",
    "ntsrotate",
    "ntsservercert",
    "ntsserverkey",
    "ntstrustedcerts",
    "peer",
    "pidfile",
    "pool",
    "port",
    "ptpdomain",
    "ptpport",
    "ratelimit",
    "refclock",
    "refresh",
    "reselectdist",
    "rtcautotrim",
    "rtcdevice",
    "rtcfile",
    "rtconutc",
    "rtcsync",
    "sched_priority",
    "server",
    "smoothtime",
    "sourcedir",
    "stratumweight",
    "tempcomp",
    "user",
};

// The options of a server, pool or peer line, and what each takes.
enum class ChronyArgument { none,
                            integer,
                            real,
                            hex };

struct ChronyOption {
    const char *name;
    ChronyArgument argument;
};

const ChronyOption chrony_options[] = {
    {"asymmetry", ChronyArgument::real},
    {"auto_offline", ChronyArgument::none},
    {"burst", ChronyArgument::none},
    {"certset", ChronyArgument::integer},
    {"copy", ChronyArgument::none},
    {"extfield", ChronyArgument::hex},
    {"filter", ChronyArgument::integer},
    {"iburst", ChronyArgument::none},
    {"ipv4", ChronyArgument::none},
    {"ipv6", ChronyArgument::none},
    {"key", ChronyArgument::integer},
    {"maxdelay", ChronyArgument::real},
    {"maxdelaydevratio", ChronyArgument::real},
    {"maxdelayquant", ChronyArgument::real},
    {"maxdelayratio", ChronyArgument::real},
    {"maxpoll", ChronyArgument::integer},
    {"maxsamples", ChronyArgument::integer},
    {"maxsources", ChronyArgument::integer},
    {"mindelay", ChronyArgument::real},
    {"minpoll", ChronyArgument::integer},
    {"minsamples", ChronyArgument::integer},
    {"minstratum", ChronyArgument::integer},
    {"noselect", ChronyArgument::none},
    {"nts", ChronyArgument::none},
    {"ntsport", ChronyArgument::integer},
    {"offline", ChronyArgument::none},
    {"offset", ChronyArgument::real},
    {"polltarget", ChronyArgument::integer},
    {"port", ChronyArgument::integer},
    {"prefer", ChronyArgument::none},
    {"presend", ChronyArgument::integer},
    {"require", ChronyArgument::none},
    {"trust", ChronyArgument::none},
    {"version", ChronyArgument::integer},
    {"xleave", ChronyArgument::none},
};

struct ChronyFile {
    std::string path;
    int depth;
    bool sources;
};

struct Chrony {
    const Reader &reader;
    Names names;
    std::vector<ChronyFile> queue;
    // Why chronyd would not start, with its place; empty while it would.
    std::string refusal;
    // The user chronyd runs as once it has started, who reads the
    // sourcedir folders: Debian's, or -u's, or the user directive's.
    std::string user;
    bool user_told;
};

bool keyword_is(const std::string &word, const char *keyword)
{
    return strcasecmp(word.c_str(), keyword) == 0;
}

void chrony_refuse(Chrony &chrony, const std::string &where, const std::string &why)
{
    if (chrony.refusal.empty()) {
        chrony.refusal = where + ": " + why;
    }
}

void chrony_take(Chrony &chrony, const std::string &where, const ChronyFile &file)
{
    if (file.depth > chrony_include_depth) {
        chrony_refuse(chrony, where, "includes nested more than " + std::to_string(chrony_include_depth) + " deep");
    } else if (chrony.queue.size() >= chrony_file_limit) {
        chrony_refuse(chrony, where, "more than " + std::to_string(chrony_file_limit) + " files to read");
    } else {
        chrony.queue.push_back(file);
    }
}

bool has_pattern(const std::string &text)
{
    return text.find_first_of("*?[") != std::string::npos;
}

// The paths a pattern matches, as chronyd's glob(3) finds them: each part
// with a pattern matched against its folder's entries, hidden ones left
// out. A folder it must list and cannot (one that is not there, say) stops
// chronyd; a match that is no folder is passed over.
std::vector<std::string> chrony_matches(Chrony &chrony, const std::string &where, const std::string &pattern)
{
    std::vector<std::string> found{""};
    for (const std::string &part : components(pattern)) {
        std::vector<std::string> longer;
        for (const std::string &found_folder : found) {
            const std::string folder = found_folder + "/";
            if (!has_pattern(part)) {
                longer.push_back(folder + part);
                continue;
            }
            int error = 0;
            for (const std::string &name : list_folder(chrony.reader, folder, part.c_str(), &error)) {
                longer.push_back(folder + name);
            }
            if (error != 0 && error != ENOTDIR) {
                std::string why = "cannot search ";
                why += folder;
                why += " for ";
                why += pattern;
                why += ": ";
                why += std::strerror(error);
                chrony_refuse(chrony, where, why);
            }
        }
        found.swap(longer);
    }
    std::vector<std::string> there;
    for (const std::string &path : found) {
        std::string host;
        struct stat status {};
        if (in_root(chrony.reader.root, path, host) && stat(host.c_str(), &status) == 0) {
            there.push_back(path);
        }
    }
    return there;
}

// A path without a pattern must be there: chronyd cannot start otherwise.
void chrony_include(Chrony &chrony, const std::string &where, const std::string &pattern, int depth)
{
    if (!has_pattern(pattern)) {
        chrony_take(chrony, where, {pattern, depth, false});
        return;
    }
    for (const std::string &path : chrony_matches(chrony, where, pattern)) {
        chrony_take(chrony, where, {path, depth, false});
    }
}

// The files of every folder named, by file name, an earlier folder's hiding
// one of the same name in a later one.
void chrony_folders(Chrony &chrony, const std::string &where, const std::vector<std::string> &words, int depth,
                    bool sources)
{
    const char *pattern = sources ? "*.sources" : "*.conf";
    std::map<std::string, std::string> files;
    const Account account = account_of(chrony.reader, chrony.user);
    for (std::size_t word = 1; word < words.size(); ++word) {
        if (sources && !account_may(chrony.reader, account, words[word], S_IRUSR | S_IXUSR)) {
            trouble(chrony.reader, chrony.reader.root + words[word] + ": not readable by " + chrony.user +
                                       ", as whom chronyd reads its sources: it passes them over");
            continue;
        }
        for (const std::string &name : list_folder(chrony.reader, words[word], pattern)) {
            files.emplace(name, words[word] + "/" + name);
        }
    }
    for (const auto &found : files) {
        chrony_take(chrony, where, {found.second, depth, sources});
    }
}

bool whole_word_number(const std::string &word, ChronyArgument argument)
{
    char *end = nullptr;
    errno = 0;
    if (argument == ChronyArgument::real) {
        static_cast<void>(std::strtod(word.c_str(), &end));
    } else {
        static_cast<void>(std::strtol(word.c_str(), &end, argument == ChronyArgument::hex ? 16 : 10));
    }
    return !word.empty() && *end == '\0' && errno == 0;
}

// Why chronyd cannot parse a source line's options; empty when it can.
std::string chrony_bad_options(const std::vector<std::string> &words)
{
    for (std::size_t at = 2; at < words.size(); ++at) {
        const auto same = [&](const ChronyOption &option) { return keyword_is(words[at], option.name); };
        const ChronyOption *option = std::find_if(std::begin(chrony_options), std::end(chrony_options), same);
        if (option == std::end(chrony_options)) {
            return "\"" + words[at] + "\" is no option of a source";
        }
        if (option->argument == ChronyArgument::none) {
            continue;
        }
        if (++at == words.size() || !whole_word_number(words[at], option->argument)) {
            return std::string(option->name) + " without its number";
        }
    }
    return "";
}

// chronyd takes a name of printable ASCII, 255 bytes at most.
bool chrony_name(const std::string &name)
{
    const auto printable = [](char byte) { return byte > ' ' && byte < '\x7f'; };
    return name.size() <= 255 && std::all_of(name.begin(), name.end(), printable);
}

void chrony_source(Chrony &chrony, const ChronyFile &file, std::size_t line, const std::vector<std::string> &words)
{
    const std::string where = place(chrony.reader, file.path, line);
    const std::string bad = words.size() < 2 ? words[0] + " without a name" : chrony_bad_options(words);
    if (!bad.empty() && file.sources) {
        bad_line(chrony.reader, file.path, line, bad + ": chronyd passes it over");
    } else if (!bad.empty()) {
        chrony_refuse(chrony, where, bad);
    } else if (!chrony_name(words[1])) {
        bad_line(chrony.reader, file.path, line, "chronyd takes no such name: printable ASCII, 255 bytes at most");
    } else {
        std::string kind = words[0];
        std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
        add_name(chrony.names, words[1], where, kind);
    }
}

void chrony_directive(Chrony &chrony, const ChronyFile &file, std::size_t line, const std::vector<std::string> &words)
{
    const std::string where = place(chrony.reader, file.path, line);
    const std::string &keyword = words[0];
    const auto known = [&](const char *directive) { return keyword_is(keyword, directive); };
    if (std::none_of(std::begin(chrony_directives), std::end(chrony_directives), known)) {
        chrony_refuse(chrony, where, "\"" + keyword + "\" is no directive of chronyd");
    } else if (keyword_is(keyword, "server") || keyword_is(keyword, "pool") || keyword_is(keyword, "peer")) {
        chrony_source(chrony, file, line, words);
    } else if (keyword_is(keyword, "initstepslew")) {
        // Its names are resolved as chronyd starts.
        if (words.size() < 2 || !whole_word_number(words[1], ChronyArgument::real)) {
            chrony_refuse(chrony, where, "initstepslew without its threshold");
        }
        for (std::size_t at = 2; at < words.size(); ++at) {
            add_name(chrony.names, words[at], where, "initstepslew");
        }
    } else if (keyword_is(keyword, "include")) {
        if (words.size() != 2) {
            chrony_refuse(chrony, where, "include takes one file or pattern");
        } else {
            chrony_include(chrony, where, words[1], file.depth + 1);
        }
    } else if (keyword_is(keyword, "confdir")) {
        if (words.size() < 2) {
            chrony_refuse(chrony, where, "confdir without a folder");
        }
        chrony_folders(chrony, where, words, file.depth + 1, false);
    } else if (keyword_is(keyword, "sourcedir")) {
        chrony_folders(chrony, where, words, 0, true);
    } else if (keyword_is(keyword, "user") && words.size() >= 2 && !chrony.user_told) {
        chrony.user = words[1];
    }
}

// A line ends at a NUL, as chronyd reads it; a .sources file's last line
// counts only when a newline ends it.
void chrony_read(Chrony &chrony, const ChronyFile &file)
{
    if (file.sources && !account_may(chrony.reader, account_of(chrony.reader, chrony.user), file.path, S_IRUSR)) {
        trouble(chrony.reader, chrony.reader.root + file.path + ": not readable by " + chrony.user +
                                   ", as whom chronyd reads its sources: it passes it over");
        return;
    }
    std::string text;
    const Got got = read_file(chrony.reader, file.path, config_file_limit, text);
    if (got == Got::missing && !file.sources) {
        chrony_refuse(chrony, chrony.reader.root + file.path, "not there, and chronyd must read it");
    }
    if (got != Got::text) {
        return;
    }
    std::vector<std::string> lines = lines_of(text);
    if (file.sources && !text.empty() && text.back() != '\n') {
        lines.pop_back();
    }
    for (std::size_t at = 0; at < lines.size(); ++at) {
        // chronyd reads a line into a buffer that takes it, its newline and
        // a NUL; a longer one of its configuration, a comment too, stops it
        // ("String too long"). The last line, without its newline, may be
        // one byte longer.
        const bool last_unended = at + 1 == lines.size() && !text.empty() && text.back() != '\n';
        if (!file.sources && lines[at].size() >= chrony_line_limit + (last_unended ? 1 : 0)) {
            chrony_refuse(chrony, place(chrony.reader, file.path, at + 1),
                          "a line of " + std::to_string(lines[at].size()) + " bytes, longer than chronyd takes (" +
                              std::to_string(chrony_line_limit - 1) + ")");
            return;
        }
        const std::vector<std::string> words = words_of(lines[at].substr(0, lines[at].find('\0')));
        if (words.empty() || std::strchr("#!;%", words[0][0]) != nullptr) {
            continue;
        }
        if (!file.sources) {
            chrony_directive(chrony, file, at + 1, words);
        } else if (keyword_is(words[0], "server") || keyword_is(words[0], "pool") || keyword_is(words[0], "peer")) {
            chrony_source(chrony, file, at + 1, words);
        } else {
            bad_line(chrony.reader, file.path, at + 1, "not a source: chronyd passes it over");
        }
    }
}

// Debian's unit runs chronyd with $DAEMON_OPTS of /etc/default/chrony
// (its init script sources the file; sh and systemd read Debian's forms
// alike), whose -f FILE, the last, is the configuration; "" where the
// setting holds what only a running sh knows, named and counted.
const char chrony_defaults[] = "/etc/default/chrony";

std::string chrony_config(const Reader &reader, Chrony &chrony)
{
    std::string config = "/etc/chrony/chrony.conf";
    std::string text;
    if (read_file(reader, chrony_defaults, config_file_limit, text) != Got::text) {
        return config;
    }
    const ShellValue options = shell_value(text, "DAEMON_OPTS");
    if (!options.known) {
        trouble(reader, reader.root + chrony_defaults + ": DAEMON_OPTS holds what only a running sh knows ($ or `): "
                                                        "chrony's files are not read");
        return "";
    }
    // chronyd's options that take an argument, as its getopt reads them.
    const std::string with_argument = "fFlLPtu";
    const std::vector<std::string> words = words_of(options.value);
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string &word = words[at];
        if (word.size() < 2 || word[0] != '-' || with_argument.find(word[1]) == std::string::npos) {
            continue;
        }
        const std::string argument = word.size() > 2 ? word.substr(2) : at + 1 < words.size() ? words[++at]
                                                                                              : "";
        if (word[1] == 'f' && !argument.empty()) {
            config = argument;
        } else if (word[1] == 'u' && !argument.empty()) {
            chrony.user = argument;
            chrony.user_told = true;
        }
    }
    return config;
}

// chrony's names, or none, named and counted, when chronyd would not start.
void read_chrony(const Reader &reader, Names &names)
{
    Chrony chrony{reader, {}, {}, "", "_chrony", false};
    const std::string config = chrony_config(reader, chrony);
    if (config.empty()) {
        return;
    }
    chrony.queue.push_back({config, 0, false});
    for (std::size_t at = 0; at < chrony.queue.size() && chrony.refusal.empty(); ++at) {
        // A copy: reading the file adds to the queue.
        const ChronyFile file = chrony.queue[at];
        chrony_read(chrony, file);
    }
    if (!chrony.refusal.empty()) {
        trouble(reader, chrony.refusal + "; chronyd would not start, and none of its names is watched");
        return;
    }
    for (const Query &name : chrony.names) {
        add_name(names, name.host, name.origin, name.kind);
    }
}

// --- ntpsec ---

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
void read_ntpsec(const Reader &reader, Names &names)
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

// --- systemd-timesyncd ---

// Its main file, then the .conf files of these folders' timesyncd.conf.d,
// by file name, an earlier folder's hiding one of the same name in a later
// one, and a link to /dev/null masking it.
const char timesyncd_main_file[] = "/etc/systemd/timesyncd.conf";
const char *const systemd_folders[] = {"/etc/systemd", "/run/systemd", "/usr/local/lib/systemd", "/usr/lib/systemd"};
// The servers Debian builds it with, used while FallbackNTP= names none.
const char *const timesyncd_compiled_in[] = {"0.debian.pool.ntp.org", "1.debian.pool.ntp.org",
                                             "2.debian.pool.ntp.org", "3.debian.pool.ntp.org"};
// It reads its files as this user, who may not read them all.
const char timesyncd_user[] = "systemd-timesync";

// NTP= and FallbackNTP= of [Time], as systemd reads them: lines end at a
// newline, a lone CR or a NUL, a backslash at the end joins the next line,
// each setting adds its names and an empty one clears them. A line that is
// not UTF-8, a broken section header or a file it cannot read ends the
// reading there: what came before stays.
struct Timesyncd {
    const Reader &reader;
    Names ntp;
    Names fallback;
    bool fallback_set = false;
    bool stopped = false;
    Account account;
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

// The servers timesyncd asks for: the links' and NTP='s; only without any,
// the fallback ones.
void read_timesyncd(const Reader &reader, Names &names)
{
    Timesyncd timesyncd{reader, {}, {}, false, false, account_of(reader, timesyncd_user)};
    timesyncd_read(timesyncd, timesyncd_main_file);
    std::map<std::string, std::string> dropins;
    for (const char *folder : systemd_folders) {
        const std::string dropin_folder = std::string(folder) + "/timesyncd.conf.d/";
        for (const std::string &name : list_folder(reader, dropin_folder, "*.conf")) {
            dropins.emplace(name, dropin_folder);
        }
    }
    for (const auto &dropin : dropins) {
        if (!timesyncd.stopped && !masked(reader, dropin.second, dropin.first)) {
            timesyncd_read(timesyncd, dropin.second + dropin.first);
        }
    }
    Names chosen = timesyncd_links(reader);
    chosen.insert(chosen.end(), timesyncd.ntp.begin(), timesyncd.ntp.end());
    if (chosen.empty() && timesyncd.fallback_set) {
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
    // Searched, not split into lines: a status of thousands of packages is
    // read on every run.
    const std::string &text = *status;
    const std::string stanza = std::string("Package: ") + package;
    for (std::size_t at = text.find(stanza); at != std::string::npos; at = text.find(stanza, at + 1)) {
        const std::size_t end = at + stanza.size();
        if ((at > 0 && text[at - 1] != '\n') || (end < text.size() && text[end] != '\n')) {
            continue;
        }
        // Its Status line, before the next package's.
        for (std::size_t line = end + 1; line < text.size();) {
            const std::size_t line_end = std::min(text.find('\n', line), text.size());
            if (text.compare(line, 9, "Package: ") == 0) {
                break;
            }
            if (text.compare(line, 8, "Status: ") == 0) {
                return text.compare(line, line_end - line, "Status: install ok installed") == 0;
            }
            line = line_end + 1;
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

// Each installed time client and the names its files give.
std::vector<TimeClientFiles> installed_clients(const Reader &reader)
{
    std::string status;
    const bool dpkg = read_file(reader, "/var/lib/dpkg/status", dpkg_status_limit, status) == Got::text;
    std::vector<TimeClientFiles> clients;
    for (const TimeClient &client : time_clients) {
        if (installed(reader, dpkg ? &status : nullptr, client.package, client.program)) {
            clients.push_back({client.package, {}});
            client.read(reader, clients.back().names);
        }
    }
    return clients;
}

// The names the installed time clients ask about, which may be none; with
// no client, the probe's default.
Names time_client_names(const Reader &reader)
{
    Names names;
    const std::vector<TimeClientFiles> clients = installed_clients(reader);
    for (const TimeClientFiles &client : clients) {
        for (const Query &name : client.names) {
            add_name(names, name.host, name.origin, name.kind);
        }
    }
    const bool any = !clients.empty();
    if (!any) {
        names.push_back({"pool.ntp.org.", "", 0, "", ""});
    } else if (names.empty()) {
        complain("the time clients name no host to resolve, and nothing is watched");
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
                               place(reader, path, at + 1), ""});
        }
    }
    return !queries.empty();
}

} // namespace

std::vector<TimeClientFiles> time_client_files(const Options &options)
{
    long errors = 0;
    return installed_clients(Reader{options, errors, options.root, true});
}

bool watched_queries(const Options &options, const std::vector<std::string> &hosts, std::vector<Query> &queries,
                     long &errors, bool &from_time_clients)
{
    from_time_clients = false;
    std::vector<Query> given;
    given.reserve(hosts.size());
    for (const std::string &host : hosts) {
        given.push_back({host, options.service, 0, "", ""});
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
            from_time_clients = true;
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
