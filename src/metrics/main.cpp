// resolver-probe-metrics: runs the installed resolver-probe for each name it
// watches and writes what the reports say as Prometheus metrics, one
// textfile for node_exporter's textfile collector. The report is the truth
// the metrics tell: this program reads it, never asks the resolver itself.
// Only where a report failed or was slow does it look below the resolver,
// at its files and nameservers, to name the cause (cause.cpp).

#include <getopt.h>
#include <sys/stat.h>

#include <ctime>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../report_lines.h"
#include "metrics.h"

// For what(1) and strings(1), as in the probe.
extern "C" const char resolver_probe_version[];
extern "C" const char resolver_probe_version[] = "@(#)resolver-probe-metrics " RESOLVER_PROBE_VERSION;

namespace {

// Every option; resolver-probe-metrics(1) describes each.
const char usage[] =
    "usage: resolver-probe-metrics [-d DIR] [-w FILE] [-t SECONDS] [-j JOBS] [-p PROBE]\n"
    "                              [-k DIR] [-s SERVICE] [-o] [--root DIR] [--period SECONDS]\n"
    "                              [HOST...]\n"
    "       resolver-probe-metrics -o --report FILE [-s SERVICE] HOST\n"
    "       resolver-probe-metrics --version\n";

bool whole_number(const char *text, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0 && value <= 86400;
}

// A folder named by an option must be one when the options are read, so
// that a check of them (--version after them) refuses what a run would
// fail on only at its end.
bool is_folder(const char *option, const std::string &path)
{
    struct stat status {};
    const int error = stat(path.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0
                                                                                         : ENOTDIR;
    if (error != 0) {
        complain(std::string(option) + " " + path + ": " + std::strerror(error));
    }
    return error == 0;
}

// 0 when the options are good, else the exit status.
int parse_options(int argc, char **argv, Options &options)
{
    const option long_options[] = {
        {"directory", required_argument, nullptr, 'd'},
        {"watch", required_argument, nullptr, 'w'},
        {"timeout", required_argument, nullptr, 't'},
        {"jobs", required_argument, nullptr, 'j'},
        {"probe", required_argument, nullptr, 'p'},
        {"keep-reports", required_argument, nullptr, 'k'},
        {"service", required_argument, nullptr, 's'},
        {"stdout", no_argument, nullptr, 'o'},
        {"root", required_argument, nullptr, 'r'},
        {"period", required_argument, nullptr, 'P'},
        {"report", required_argument, nullptr, 'R'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    for (int choice; (choice = getopt_long(argc, argv, "d:w:t:j:p:k:s:o", long_options, nullptr)) != -1;) {
        switch (choice) {
        case 'd':
            options.directory = optarg;
            if (!is_folder("--directory", options.directory)) {
                return 2;
            }
            break;
        case 'w':
            options.watch = optarg;
            options.watch_named = true;
            break;
        case 't':
            if (!whole_number(optarg, options.timeout)) {
                complain("--timeout takes whole seconds from 1 to 86400");
                return 2;
            }
            break;
        case 'j':
            if (!whole_number(optarg, options.jobs)) {
                complain("--jobs takes a whole number from 1 to 86400");
                return 2;
            }
            break;
        case 'p': options.probe = optarg; break;
        case 'k':
            options.keep = optarg;
            if (!is_folder("--keep-reports", options.keep)) {
                return 2;
            }
            break;
        case 's':
            options.service = optarg;
            if (!label_text(options.service)) {
                complain("--service is not valid UTF-8");
                return 2;
            }
            break;
        case 'o': options.to_stdout = true; break;
        case 'r':
            options.root = optarg;
            if (!is_folder("--root", options.root)) {
                return 2;
            }
            break;
        case 'P':
            if (!whole_number(optarg, options.period)) {
                complain("--period takes whole seconds from 1 to 86400");
                return 2;
            }
            break;
        case 'R': options.report = optarg; break;
        case 'V': options.show_version = true; break;
        default: static_cast<void>(std::fputs(usage, stderr)); return 2;
        }
    }
    if (!options.report.empty() && (optind + 1 != argc || !options.to_stdout)) {
        complain("--report takes the one name its report is of, and -o");
        return 2;
    }
    return 0;
}

// The report a probe wrote already, in place of a run of it: as a run
// that ended well, with no times (the file has none).
bool read_report(const std::string &path, Run &run)
{
    FILE *file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        complain("cannot read the report " + path + ": " + std::strerror(errno));
        return false;
    }
    char bytes[65536];
    std::size_t got = 0;
    bool fits = true;
    while (fits && (got = std::fread(bytes, 1, sizeof bytes, file)) > 0) {
        fits = report_take(run.report, bytes, got, 0);
    }
    const bool read = std::ferror(file) == 0;
    static_cast<void>(std::fclose(file));
    if (!read) {
        complain("cannot read the report " + path);
        return false;
    }
    report_end(run.report, 0, true);
    run.end = fits ? RunEnd::exited : RunEnd::too_large;
    run.wall_started = wall_now();
    return true;
}

// Each report as N.txt, N the name's place among the names given.
void keep_reports(const std::vector<Run> &runs, const std::string &folder)
{
    for (const Run &run : runs) {
        const std::string path = folder + "/" + std::to_string(run.query.place) + ".txt";
        FILE *file = std::fopen(path.c_str(), "wbe");
        const std::string &text = run.report.text;
        const bool kept = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (file == nullptr || std::fclose(file) != 0 || !kept) {
            complain("cannot keep the report in " + path);
        }
    }
}

// Seconds since the last textfile in directory was written, or -1 when
// there is none: how often the companion runs, whatever runs it.
double since_last_textfile(const std::string &directory)
{
    struct stat status {};
    timespec now{};
    if (stat((directory + "/resolver_probe.prom").c_str(), &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    const double elapsed = static_cast<double>(now.tv_sec - status.st_mtim.tv_sec) +
                           static_cast<double>(now.tv_nsec - status.st_mtim.tv_nsec) / 1e9;
    return elapsed >= 0 ? elapsed : -1;
}

// How long each time client is given to tell its sources: a few seconds,
// as each answers in milliseconds, and never more than a run's deadline.
double time_client_bound(const Options &options)
{
    return options.timeout < 3 ? static_cast<double>(options.timeout) : 3.0;
}

// Ends as the signal that stopped the companion would have ended it.
int stopped()
{
    static_cast<void>(std::signal(stop_signal(), SIG_DFL));
    static_cast<void>(std::raise(stop_signal()));
    return 128 + stop_signal();
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const int bad = parse_options(argc, argv, options);
    if (bad != 0) {
        return bad;
    }
    if (options.show_version) {
        static_cast<void>(std::printf("resolver-probe-metrics %s\n", RESOLVER_PROBE_VERSION));
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!runner_setup()) {
        return 1;
    }
    Companion companion;
    companion.timeout = options.timeout;
    companion.period = options.period;
    if (!options.to_stdout) {
        companion.interval = since_last_textfile(options.directory);
        if (companion.period == 0) {
            companion.period = textfile_period(options.directory);
        }
    }
    std::vector<Query> queries;
    bool from_time_clients = false;
    if (!watched_queries(options, std::vector<std::string>(argv + optind, argv + argc), queries,
                         companion.watch_errors, from_time_clients)) {
        return 2;
    }
    // Time clients of numeric addresses only need nothing resolved: still a run, and its metrics.
    if (queries.empty() && !from_time_clients) {
        complain("no name to watch");
        return 2;
    }
    std::vector<Run> runs(queries.size());
    for (std::size_t at = 0; at < queries.size(); ++at) {
        runs[at].query = queries[at];
        runs[at].report.banner = report_banner(queries[at]);
        runs[at].report.sections.reserve(report_heading_count);
    }
    if (!options.report.empty()) {
        if (!read_report(options.report, runs[0])) {
            return 1;
        }
    } else if (!run_all(runs, options)) {
        return stopped();
    }
    // A probe that could not start is named once, not once per name.
    std::string unstarted;
    std::size_t same = 0;
    for (const Run &run : runs) {
        const std::string trouble = run_trouble(run);
        if (run.end == RunEnd::not_started && trouble == unstarted) {
            ++same;
        } else if (!trouble.empty()) {
            complain(run.query.host + " " + run.query.service + ": " + trouble);
            unstarted = run.end == RunEnd::not_started ? trouble : "";
        }
    }
    if (same > 0) {
        complain("and " + std::to_string(same) + (same == 1 ? " more name" : " more names") + " not probed, for the same reason");
    }
    if (!options.keep.empty()) {
        keep_reports(runs, options.keep);
    }
    look_at_failures(runs, options);
    if (stop_signal() != 0) {
        return stopped();
    }
    // The clients' own view, after the resolver's: both as they are now.
    // Names given on the command line are a look at those names alone.
    std::vector<TimeClientState> states;
    if (optind == argc) {
        states = time_client_states(options, time_client_bound(options));
    }
    judge_sources(states, runs);
    if (stop_signal() != 0) {
        return stopped();
    }
    const std::string text = metrics_text(runs, companion, states);
    const bool written = options.to_stdout ? write_stdout(text) : write_textfile(options.directory, text);
    if (stop_signal() != 0) {
        return stopped();
    }
    return written ? 0 : 1;
}
