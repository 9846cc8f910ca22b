// The time clients' rooms: each client's whole knowledge (its package and
// program, its files as its wrapper and daemon read them, its live
// reader) in a file of its own behind one row of this contract, and what
// the rooms share. A new client is a new room, its row in time_clients()
// (names.cpp), and its tests.

#ifndef RESOLVER_PROBE_METRICS_CLIENT_H
#define RESOLVER_PROBE_METRICS_CLIENT_H

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "metrics.h"

namespace timeclient {

// --- Reading a client's files (files.cpp) ---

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

// Names with where each was read, FILE:LINE, for naming one that is refused.
using Names = std::vector<Query>;

// A path's parts, and the path of parts below root.
std::vector<std::string> components(const std::string &path);
std::string joined(const std::string &root, const std::vector<std::string> &parts);
// The path on this machine of a path inside the root, each symbolic link
// followed inside it; false, with errno, for too many links.
bool in_root(const std::string &root, const std::string &path, std::string &host_path);

// A trouble of the files, told and counted; a file refused; a line of one.
void trouble(const Reader &reader, const std::string &text);
void refuse(const Reader &reader, const std::string &path, const std::string &why);
void bad_line(const Reader &reader, const std::string &path, std::size_t line, const std::string &why);
// A regular file within limit bytes, inside the root.
Got read_file(const Reader &reader, const std::string &path, std::size_t limit, std::string &text);
// The entries of a folder whose names match pattern, by name, hidden ones
// left out; a folder that cannot be opened leaves its errno in open_error.
std::vector<std::string> list_folder(const Reader &reader, const std::string &folder, const char *pattern,
                                     int *open_error = nullptr);

std::vector<std::string> lines_of(const std::string &text);
std::vector<std::string> words_of(const std::string &text);
std::string stripped(const std::string &text);
// A numeric address, an IPv6 one with its zone or not: nothing to watch.
bool numeric(const std::string &name);
std::string place(const Reader &reader, const std::string &path, std::size_t line);
// A name watched once, from where it was first read.
void add_name(Names &names, const std::string &name, const std::string &origin, const std::string &kind);

// A user of the root's /etc/passwd, by its ids; -1 where it has none there.
struct Account {
    long uid = -1;
    long gid = -1;
};

Account account_of(const Reader &reader, const std::string &user);
// Whether the user has the rights (of S_IRUSR, S_IWUSR, S_IXUSR) as the
// mode says; on a path inside the root, true where it is not there.
bool account_may(const Account &account, const struct stat &status, mode_t rights);
bool account_may(const Reader &reader, const Account &account, const std::string &path, mode_t rights);

// Whether a Debian version (dpkg's, "1:4.0-8+deb11u2") is of an upstream
// release at least upstream ("4.1"), numbers compared part by part; false
// for an unknown version (""), for which a room keeps what Debian 12's
// release does.
bool version_at_least(const std::string &version, const char *upstream);

// --- Asking a running client (sources.cpp) ---

int remaining_ms(double deadline);
// The same address, whatever its text: false when either is none.
bool same_address(const std::string &one, const std::string &other);
// The kind the client's files give the name, or otherwise.
std::string configured_kind(const TimeClientFiles &files, const std::string &name, const char *otherwise);
// What a command wrote on standard output, when it exited 0 by the
// deadline; else false, and why.
bool command_output(const char *const argv[], double deadline, std::string &out, std::string &why);
std::vector<std::string> split_lines(const std::string &text);

// --- A client's row ---

struct TimeClient {
    const char *package; // Debian's, whose dpkg status says it is installed
    const char *program; // its daemon: without dpkg, its being there; without it, nothing to ask
    // The names it asks the resolver for, from its files inside the root,
    // as its installed version (dpkg's, or "" unknown) reads them.
    void (*read_names)(const Reader &reader, const std::string &version, Names &names);
    // What it says of its sources, asked by the deadline; nullptr for a
    // client that cannot be asked.
    TimeClientState (*read_sources)(const TimeClientFiles &files, double deadline);
};

extern const TimeClient chrony_client;
extern const TimeClient ntpsec_client;
extern const TimeClient timesyncd_client;

// Every client's row, in the order the companion tells them.
const std::vector<const TimeClient *> &time_clients();

} // namespace timeclient

#endif
