// resolver-probe-metrics: what its parts give each other.
//
//   main.cpp        options, and the run from the names to the textfile
//   names.cpp       the names to watch: the watch file, or the installed
//                   time clients' (their one list)
//   chrony.cpp, ntpsec.cpp, timesyncd.cpp
//                   each time client's room: its files and its sources,
//                   behind its row of client.h
//   files.cpp       what the rooms share in reading files, every path
//                   read inside --root
//   runner.cpp      the probes on pseudo-terminals, each to its deadline
//   report.cpp      a report read strictly, as its bytes arrive
//   sources.cpp     what the running time clients say of their sources
//   cause.cpp       a failed or slow name looked at one level below
//                   getaddrinfo, its cause named (look.h: the look's parts)
//   exposition.cpp  the metrics, and the textfile written whole
//   shell.cpp       a shell fragment's assignments, as sh reads them
#ifndef RESOLVER_PROBE_METRICS_H
#define RESOLVER_PROBE_METRICS_H

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

struct Options {
    std::string directory = "/var/lib/prometheus/node-exporter";
    std::string watch = "/etc/resolver-probe/watch";
    bool watch_named = false;
    std::string probe = "/usr/bin/resolver-probe";
    std::string keep;
    std::string service = "123";
    std::string root;   // where the watch file, the time clients' files and dpkg's status are read
    std::string report; // a report the probe wrote already, read in place of a run, for the one name given
    long timeout = 60;
    long jobs = 8;
    long period = 0; // how often this runs, as its timer or cron line says; 0: not told
    bool to_stdout = false;
    bool show_version = false;
};

// One name to watch, its place among the names given (from 1), and where
// it was read (FILE:LINE; empty for a name on the command line).
struct Query {
    std::string host;
    std::string service;
    std::size_t place = 0;
    std::string origin;
    std::string kind; // of a time client's name: its directive ("server", "pool", "peer", ...)
};

// --- names.cpp ---

// The largest file of the watch or of a time client that is read, and the
// largest dpkg status.
constexpr std::size_t config_file_limit = 1 << 20;
constexpr std::size_t dpkg_status_limit = 64 << 20;

// Every name to watch, each once: the hosts given, or else the watch
// file's, or else the time clients'. Lines and files that cannot be read
// are named on standard error and counted in errors; false when a watch
// file named with -w cannot be read. from_time_clients: the names are the
// time clients', who may name none.
bool watched_queries(const Options &options, const std::vector<std::string> &hosts, std::vector<Query> &queries,
                     long &errors, bool &from_time_clients);

// An installed time client, and the names its files give.
struct TimeClientFiles {
    const char *client; // its package: "chrony", "ntpsec", "systemd-timesyncd"
    std::vector<Query> names;
};

// The installed time clients, their files read as watched_queries reads
// them but without a word on standard error.
std::vector<TimeClientFiles> time_client_files(const Options &options);

// The version of a package dpkg says is installed on this system
// (whatever --root says), or "" where it is not or there is no dpkg.
std::string installed_version(const Options &options, const char *package);

// --- shell.cpp ---

// What sh makes of NAME once it has read text, a fragment of assignments
// as /etc/default files hold them (a wrapper sources them with "."): the
// last that sets it, quotes and escapes taken as sh takes them, comments
// and other commands passed over.
struct ShellValue {
    bool assigned = false;
    bool known = true; // false: it holds an expansion ($, `), which only a running sh knows
    std::string value;
};
ShellValue shell_value(const std::string &text, const std::string &name);

// --- report.cpp ---

// A report larger than this cuts its run: no real one comes near it.
constexpr std::size_t report_limit = 1 << 20;

// What one section of a report held, and when its heading came.
struct Section {
    double started = 0;
    double ended = 0;
    long inet = 0;
    long inet6 = 0;
    long other_families = 0;
    bool failed = false;                // an error line, a conversion error, or a line no report has
    bool closed = false;                // a line that may only end the section has come
    std::string error;                  // the text after "getaddrinfo error: "
    const char *first_family = nullptr; // "inet" or "inet6": of the first address
    bool finished = false;              // the next heading, or the probe's own end, came
};

struct Report {
    std::string banner;         // the one the name asked must give
    std::string text;           // every byte so far, at most report_limit
    std::size_t line_start = 0; // where the line being read begins
    std::size_t searched = 0;   // up to here no newline after line_start
    bool banner_read = false;
    bool banner_wrong = false;
    bool too_large = false;
    long bad_lines = 0;
    std::string problem; // the first thing that was not as a report has it
    std::vector<Section> sections;
};

std::string report_banner(const Query &query);
// Takes the bytes that came at now; false once the report is over its limit.
bool report_take(Report &report, const char *bytes, std::size_t size, double now);
// The report is over: the probe ended at now, by itself (ran_out) or not.
void report_end(Report &report, double now, bool ran_out);
bool section_resolves(const Report &report, std::size_t at, bool trusted);
// The addresses of a section, as the probe wrote them.
std::vector<std::string> section_addresses(const Report &report, std::size_t at);

// --- runner.cpp ---

enum class RunEnd { not_started,
                    exited,
                    signal,
                    deadline,
                    too_large };

// What the look below getaddrinfo found for a run's name.
struct NameserverState {
    std::string address;
    bool loopback = false;
    const char *state = ""; // what it answered, as the metrics name it
};

struct Looked {
    bool done = false;
    const char *cause = "";
    std::string nameserver; // the one the cause is of; empty: none
    bool loopback = false;
    std::vector<NameserverState> nameservers;
    double seconds = 0;
};

struct Run {
    Query query;
    Report report;
    pid_t pid = -1;
    int terminal = -1;
    double deadline = 0;
    double wall_started = 0;
    RunEnd end = RunEnd::not_started;
    int code = 0;        // the exit status, or the signal
    std::string failure; // why it could not start
    bool over = false;
    Looked looked;
};

// Whether the report of a run that ended so can be believed.
bool run_trusted(const Run &run);
bool run_complete(const Run &run);
// How the run ended, for standard error; empty when it ended well.
std::string run_trouble(const Run &run);

// Seconds on the clock deadlines are kept by, and since the epoch.
double monotonic_now();
double wall_now();

// Makes this process the reaper of every probe's descendants, and catches
// the signals that stop it.
bool runner_setup();
// Every run, at most options.jobs at once, each to its end or its
// deadline; then every descendant of theirs is ended. False when a signal
// stopped it.
bool run_all(std::vector<Run> &runs, const Options &options);
// The signal that stopped the companion, or 0.
int stop_signal();

// --- cause.cpp ---

// Looks one level below getaddrinfo at each name whose report has a
// failed or slow section, all at once, within a hard budget and
// options.timeout: what the resolver's files hold and what each of its
// nameservers answers. A name whose report is well costs nothing: no file
// read, no query.
void look_at_failures(std::vector<Run> &runs, const Options &options);

// --- sources.cpp ---

// One source of a time client, as the client itself tells it.
struct TimeSource {
    std::string name;          // as it was configured; a pool's member has its pool's
    std::string kind;          // "server", "pool" or "peer"
    std::string address;       // in use; empty while the name has none
    bool reachable = false;    // answered at least one of the last eight polls
    bool selected = false;     // the one the clock follows
    double last_response = -1; // when it last answered, seconds since the epoch; -1: never
    int resolves = -1;         // its address among the resolver's answers for its name: 1, 0, or -1 not known
    std::string shared;        // without an address: the one the name gives, which another source uses
};

struct TimeClientState {
    const char *client = nullptr; // its package's name
    bool up = false;              // it answered
    std::vector<TimeSource> sources;
    long left_out = 0; // sources beyond time_source_limit
};

// A client's sources beyond this are counted, not shown: a pool of many
// members must not flood the textfile.
constexpr std::size_t time_source_limit = 64;

// Each installed client that can be asked, asked over loopback within
// bound seconds, without --root only: the running clients are this
// system's. What cannot be asked is said on standard error.
std::vector<TimeClientState> time_client_states(const Options &options, double bound);
// Marks each source whose name was probed with whether the resolver still
// gives its address.
void judge_sources(std::vector<TimeClientState> &states, const std::vector<Run> &runs);

// --- exposition.cpp ---

// What the companion says of its own run.
struct Companion {
    long watch_errors = 0;
    long timeout = 0;
    long period = 0;
    double interval = -1; // seconds since the previous textfile was written; -1: none
};

std::string metrics_text(const std::vector<Run> &runs, const Companion &companion,
                         const std::vector<TimeClientState> &states);
// Valid UTF-8 with no NUL: what a label value may be.
bool label_text(const std::string &text);
// The file whole or not at all; false, said on standard error, when it
// could not be written.
bool write_textfile(const std::string &directory, const std::string &text);
bool write_stdout(const std::string &text);
// The period the textfile in directory tells (resolver_probe_period_seconds),
// or 0 where there is none: what a run that is not told one keeps, so that
// a run by hand tells what the timer's last run was told.
long textfile_period(const std::string &directory);

// What went wrong, on standard error.
void complain(const std::string &text);

#endif
