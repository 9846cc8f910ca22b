// The names to watch: the watch file's, or those the installed time clients
// are configured with, read from their own files as the clients read them.
// Every path is taken inside --root, symbolic links included, and only
// regular files within a bound are read: anything else is named and
// counted, never waited on.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client.h"

namespace timeclient {

// The time clients the companion knows, in the order it tells them; each
// one's room (chrony.cpp, ntpsec.cpp, timesyncd.cpp) gives its row.
const std::vector<const TimeClient *> &time_clients()
{
    static const std::vector<const TimeClient *> clients = {&chrony_client, &ntpsec_client, &timesyncd_client};
    return clients;
}

} // namespace timeclient

namespace {

using namespace timeclient;

// --- Which time clients are installed ---

// dpkg says so (status: dpkg's status file, or nullptr without one), with
// its version, or, without dpkg, the program is there, of a version not
// known. A conffile left after removal does not count.
bool installed(const Reader &reader, const std::string *status, const char *package, const char *program,
               std::string &version)
{
    version.clear();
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
        // Its Status and Version lines, before the next package's.
        bool seen = false;
        bool ok = false;
        for (std::size_t line = end + 1; line < text.size();) {
            const std::size_t line_end = std::min(text.find('\n', line), text.size());
            if (text.compare(line, 9, "Package: ") == 0) {
                break;
            }
            if (text.compare(line, 9, "Version: ") == 0) {
                version = text.substr(line + 9, line_end - line - 9);
            } else if (text.compare(line, 8, "Status: ") == 0) {
                seen = true;
                ok = text.compare(line, line_end - line, "Status: install ok installed") == 0;
            }
            line = line_end + 1;
        }
        if (seen) {
            if (!ok) {
                version.clear();
            }
            return ok;
        }
        version.clear();
    }
    return false;
}

// Each installed time client and the names its files give.
std::vector<TimeClientFiles> installed_clients(const Reader &reader)
{
    std::string status;
    const bool dpkg = read_file(reader, "/var/lib/dpkg/status", dpkg_status_limit, status) == Got::text;
    std::vector<TimeClientFiles> clients;
    for (const TimeClient *client : time_clients()) {
        std::string version;
        if (installed(reader, dpkg ? &status : nullptr, client->package, client->program, version)) {
            clients.push_back({client->package, {}});
            client->read_names(reader, version, clients.back().names);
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

std::string installed_version(const Options &options, const char *package)
{
    long errors = 0;
    const Reader reader{options, errors, "", true};
    std::string status;
    std::string version;
    if (read_file(reader, "/var/lib/dpkg/status", dpkg_status_limit, status) != Got::text ||
        !installed(reader, &status, package, "", version)) {
        return "";
    }
    return version;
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
