// chrony: the names chronyd asks the resolver for, from its files as
// Debian's unit and chronyd itself read them, and its sources as chronyc
// tells them over the command port (UDP 323), which answers monitoring
// commands to anyone on the host: once for the addresses (-n), once for
// the names as configured (-N).

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "client.h"

namespace timeclient {
namespace {

// --- Its files ---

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
    // chrony 4.0 (Debian 11's) takes a .sources file's last line without
    // its newline; 4.3 (12's) and later pass it over, as the manual says.
    bool takes_unended_line;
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

// Whether chronyd's user, as whom it reads its sourcedir folders, has the
// rights on path (a folder's: read and search); named and counted when not.
bool chrony_user_may(const Chrony &chrony, const std::string &path, mode_t rights)
{
    if (account_may(chrony.reader, account_of(chrony.reader, chrony.user), path, rights)) {
        return true;
    }
    trouble(chrony.reader, chrony.reader.root + path + ": not readable by " + chrony.user +
                               ", as whom chronyd reads its sources: it passes " +
                               ((rights & S_IXUSR) != 0 ? "them" : "it") + " over");
    return false;
}

// The files of every folder named, by file name, an earlier folder's hiding
// one of the same name in a later one.
void chrony_folders(Chrony &chrony, const std::string &where, const std::vector<std::string> &words, int depth,
                    bool sources)
{
    const char *pattern = sources ? "*.sources" : "*.conf";
    std::map<std::string, std::string> files;
    for (std::size_t word = 1; word < words.size(); ++word) {
        if (sources && !chrony_user_may(chrony, words[word], S_IRUSR | S_IXUSR)) {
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
    if (file.sources && !chrony_user_may(chrony, file.path, S_IRUSR)) {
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
    if (file.sources && !text.empty() && text.back() != '\n' && !chrony.takes_unended_line) {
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
void read_chrony(const Reader &reader, const std::string &version, Names &names)
{
    Chrony chrony{reader, {}, {}, "", "_chrony", false, !version.empty() && !version_at_least(version, "4.1")};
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

// --- Its sources, as the running client tells them ---

const char chronyc_path[] = "/usr/bin/chronyc";
// Its command port only: the Unix socket is for _chrony and root with
// every capability, which the companion's service does not have.
const char chronyc_hosts[] = "127.0.0.1,::1";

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

TimeClientState chrony_state(const TimeClientFiles &files, double deadline)
{
    TimeClientState state;
    state.client = "chrony";
    const char *const ask_numeric[] = {chronyc_path, "-c", "-n", "-h", chronyc_hosts, "sources", "-a", nullptr};
    const char *const ask_named[] = {chronyc_path, "-c", "-N", "-h", chronyc_hosts, "sources", "-a", nullptr};
    std::string addresses;
    std::string names;
    std::string why;
    if (!command_output(ask_numeric, deadline, addresses, why) || !command_output(ask_named, deadline, names, why)) {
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

} // namespace

extern const TimeClient chrony_client = {"chrony", "/usr/sbin/chronyd", read_chrony, chrony_state};

} // namespace timeclient
