// resolver-probe-metrics: runs the installed resolver-probe for each name it
// watches and writes what the reports say as Prometheus metrics, one
// textfile for node_exporter's textfile collector. The report is the truth
// the metrics tell: this program reads it, never asks the resolver itself.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// For what(1) and strings(1), as in the probe.
extern "C" const char resolver_probe_version[];
extern "C" const char resolver_probe_version[] = "@(#)resolver-probe-metrics " RESOLVER_PROBE_VERSION;

namespace {

// Shared by --version and the build_info sample, so both print the same string.
const char *const version_text = RESOLVER_PROBE_VERSION;
// Must match the probe's headings in text and order: read_lines compares a line only with the
// entry whose index is the number of sections already found.
const char *const headings[] = {"AF_UNSPEC", "AF_INET", "AF_INET6"};
// Also the stride of the flat label table in metrics, so it has to equal the length of headings.
const std::size_t heading_count = 3;

// The defaults hold for whatever the command line leaves out; main fills this in completely before
// any query or run is built from it.
struct Options {
    std::string directory = "/var/lib/prometheus/node-exporter";
    std::string watch = "/etc/resolver-probe/watch";
    // A watch file named by the user must be readable and is not moved under root; the default one
    // may be absent.
    bool watch_named = false;
    std::string probe = "/usr/bin/resolver-probe";
    // Empty means that no reports are kept.
    std::string keep;
    std::string service = "123";
    // Put in front of absolute paths by plain joining, so the empty default leaves them as they
    // are.
    std::string root; // where the watch file, the time clients' files and dpkg's status are read
    // Seconds allowed to each run, not to the whole batch; a run's clock starts when its probe is
    // started.
    long timeout = 60;
    long jobs = 8;
    bool to_stdout = false;
};

// Both strings go to the probe as separate arguments, unchanged; only the label text made from
// them is escaped.
struct Query {
    std::string host;
    std::string service;
};

// What one section of a report held, and when its heading came.
struct Section {
    // Monotonic time at which the heading was read, good only for differences with ended.
    double started = 0;
    double ended = 0;
    long inet = 0;
    long inet6 = 0;
    long other_families = 0;
    // Kept apart from error because a conversion error sets it without leaving any text.
    bool failed = false; // an error line or a conversion error
    std::string error;   // the text after "getaddrinfo error: "
    // Set once the next heading arrives or the probe exits by itself. A section cut at the
    // deadline keeps false, so it is no success even if addresses had already come.
    bool finished = false;
};

// One probe process and all that is learned from it. run_all keeps pointers to these, so the
// vector that holds them must not grow or shrink while it works.
struct Run {
    Query query;
    // The exact first text the report should have, compared byte for byte by read_lines.
    std::string banner;
    pid_t pid = -1;
    // The controlling end of the pseudo-terminal, open from a successful start until finish closes
    // it.
    int terminal = -1;
    // On the monotonic clock, like every time it is compared with.
    double deadline = 0;
    double wall_started = 0;
    std::string report;
    // Stands at the start of the first line not yet read, so a line that arrives in pieces is
    // taken up again from its beginning.
    std::size_t parsed = 0; // bytes of report read as lines
    bool banner_seen = false;
    std::vector<Section> sections;
    bool complete = false;
    // Empty unless the run could not start or was cut; main prints it after all runs are over.
    std::string failure;
};

// Seconds as a fraction, for instance 5 s and 250000000 ns give 5.25. Setting the system's clock
// does not move this one, so deadlines and durations are measured with it.
double monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds since the epoch. This clock can be set back or forward, so it serves for the timestamp
// metric alone and not for measuring.
double wall_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Walks from lead byte to lead byte: the high bits of each give the length of its sequence, and
// the bytes after it must be continuation bytes. For "é", C3 shifted by 5 is 6, so the length is
// 2, and A9 shifted by 6 is 2, as required. Empty text passes.
bool valid_utf8(const std::string &text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        if (byte < 0x80) {
            length = 1;
        } else if ((byte >> 5) == 0x6) {
            length = 2;
        } else if ((byte >> 4) == 0xe) {
            length = 3;
        } else if ((byte >> 3) == 0x1e) {
            length = 4;
        }
        // Length is still 0 for a stray continuation byte or a lead byte of no known form. The
        // second test catches a sequence cut off by the end of the text, and keeps the loop below
        // inside the string.
        if (length == 0 || at + length > text.size()) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            if ((static_cast<unsigned char>(text[at + next]) >> 6) != 0x2) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

// A label value as the exposition format writes it.
std::string escaped(const std::string &value)
{
    // Most names need no escaping, and this spares them the copy character by character.
    if (value.find_first_of("\\\"\n") == std::string::npos) {
        return value;
    }
    std::string out;
    // One pass over the input, so a backslash just added is not escaped again: a"b becomes a\"b.
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Seconds to the microsecond, as plain digits: printf's floating point
// would cost more than the rest of a sample.
std::string number(double value)
{
    // Works in whole microseconds and expects a value of zero or more, since a negative remainder
    // would bring its own sign into the fraction. 2.000042 gives 2000042, which splits into 2 and
    // 42.
    const long long micro = std::llround(value * 1e6);
    std::string fraction = std::to_string(micro % 1000000);
    // Leading zeros restore the place value: 42 becomes 000042, and the result is 2.000042, not
    // 2.42.
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(micro / 1000000) + "." + fraction;
}

// What went wrong, on standard error; the metrics say the rest.
void complain(const std::string &text)
{
    static_cast<void>(std::fputs(("resolver-probe-metrics: " + text + "\n").c_str(), stderr));
}

// The report's complete lines so far, each read when it came.
void read_lines(Run &run, double now)
{
    if (!run.banner_seen) {
        // The banner holds the host and the service as they are, newlines
        // included: it is skipped whole, or the report is not this name's.
        if (run.report.size() < run.banner.size() && run.banner.compare(0, run.report.size(), run.report) == 0) {
            // What has come so far is only the beginning of the banner; the decision waits for
            // more bytes.
            return;
        }
        run.banner_seen = true;
        // After a match, reading starts right behind the banner, so a host that contains a newline
        // and a heading's text cannot open a section. Without a match, the bytes held at this
        // point are passed over.
        run.parsed = run.report.compare(0, run.banner.size(), run.banner) == 0 ? run.banner.size() : run.report.size();
    }
    for (;;) {
        const std::size_t end = run.report.find('\n', run.parsed);
        if (end == std::string::npos) {
            // The rest is an unfinished line; parsed stays at its start for the next call.
            return;
        }
        const std::string line = run.report.substr(run.parsed, end - run.parsed);
        run.parsed = end + 1;
        // Headings count only in their fixed order: with no section yet, only "AF_UNSPEC:" fits,
        // then "AF_INET:". After the third the size test stops the comparison before it could
        // index past the table.
        if (run.sections.size() < heading_count && line == std::string(headings[run.sections.size()]) + ":") {
            // A new heading is also the proof that the section before it was written to its end.
            // Both get the same time, so the durations join without a gap.
            if (!run.sections.empty()) {
                run.sections.back().ended = now;
                run.sections.back().finished = true;
            }
            Section section;
            section.started = now;
            run.sections.push_back(section);
            continue;
        }
        // Text ahead of the first heading belongs to no section.
        if (run.sections.empty()) {
            continue;
        }
        Section &section = run.sections.back();
        if (line.compare(0, 1, "\t") == 0) {
            ++(line.find(':') == std::string::npos ? section.inet : section.inet6);
        } else if (line.compare(0, 19, "getaddrinfo error: ") == 0) {
            section.failed = true;
            // 19 is the length of the prefix compared above; the two have to change together.
            section.error = line.substr(19);
        } else if (line.compare(0, 27, "Unrecognized address family") == 0) {
            ++section.other_families;
        } else if (line.compare(0, 18, "inet_ntop() error ") == 0) {
            // No text is kept, so the section loses its success but yields no error_info sample.
            section.failed = true;
        }
    }
}

// The probe on a pseudo-terminal in raw mode: its output is then
// line-buffered, and each byte arrives as written.
bool start(Run &run, const Options &options)
{
    // Taken before anything can fail, so a run that never started still has a timestamp to report.
    run.wall_started = wall_now();
    // O_NOCTTY keeps the terminal from becoming this process's controlling one; O_CLOEXEC keeps it
    // out of the probes started later.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        run.failure = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    // Fills the caller's buffer instead of a static one.
    if (ptsname_r(terminal, name, sizeof name) != 0) {
        run.failure = std::string("no pseudo-terminal: ") + std::strerror(errno);
        close(terminal);
        return false;
    }
    // The side the probe will write to. It is opened here, before the fork, so that its mode can
    // be set before the first byte is written.
    const int side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (side < 0 || tcgetattr(side, &mode) != 0) {
        run.failure = std::string("no pseudo-terminal: ") + std::strerror(errno);
        close(terminal);
        return false;
    }
    // Raw mode turns output processing off. Otherwise each "\n" would arrive as "\r\n", and
    // neither the banner nor a heading would compare equal.
    cfmakeraw(&mode);
    tcsetattr(side, TCSANOW, &mode);
    int exec_status[2];
    // Tells a failed exec from a good one. Both ends are close-on-exec, so a successful execv
    // closes the child's write end and the parent reads end of file; a failed one sends its errno
    // first.
    if (pipe2(exec_status, O_CLOEXEC) != 0) {
        run.failure = std::string("no pipe: ") + std::strerror(errno);
        close(side);
        close(terminal);
        return false;
    }
    // Set before the fork, so the time needed to start the probe counts against its limit.
    run.deadline = monotonic_now() + static_cast<double>(options.timeout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        // Makes the child the leader of a new session and process group whose number is its pid;
        // finish relies on this to kill the whole group.
        setsid();
        dup2(null, 0);
        // Only standard output goes to the terminal, so messages on standard error cannot mix with
        // the report. The copies made by dup2 are not close-on-exec and outlive the execv.
        dup2(side, 1);
        dup2(null, 2);
        // The arguments pass through no shell, so blanks, quotes and wildcards in a name reach the
        // probe as they are. The casts only satisfy execv's signature, which does not change the
        // strings.
        std::vector<char *> argv = {const_cast<char *>(options.probe.c_str()),
                                    const_cast<char *>(run.query.host.c_str()),
                                    const_cast<char *>(run.query.service.c_str()), nullptr};
        execv(options.probe.c_str(), argv.data());
        // The parent reads why; should even that fail, the status says it.
        const int error = errno;
        if (write(exec_status[1], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
            _exit(126);
        }
        // _exit rather than exit: the child must not flush stdio buffers or run exit handlers it
        // shares with the parent.
        _exit(127);
    }
    // The parent must give up its own copies. With this side still open the terminal would not
    // report that the probe has gone, and with the write end open the read below would never see
    // end of file.
    close(side);
    close(exec_status[1]);
    if (pid < 0) {
        run.failure = std::string("cannot start the probe: ") + std::strerror(errno);
        close(exec_status[0]);
        close(terminal);
        return false;
    }
    int error = 0;
    // Waits until the child has either become the probe, which gives 0 bytes, or failed, which
    // gives one whole int.
    const ssize_t got = read(exec_status[0], &error, sizeof error);
    close(exec_status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        run.failure = "cannot start " + options.probe + ": " + std::strerror(error);
        // The child is about to exit by itself; collecting it here leaves no zombie, as finish is
        // not called for a run that did not start.
        waitpid(pid, nullptr, 0);
        close(terminal);
        return false;
    }
    // Set only on success: from here on the process and the terminal belong to the run, and finish
    // must release both.
    run.pid = pid;
    run.terminal = terminal;
    return true;
}

// The run is over: by its own end, or cut at its deadline.
void finish(Run &run, bool cut)
{
    // Read before the kill and the wait, so the time they take is not added to the last section.
    const double now = monotonic_now();
    if (cut) {
        // The negative number addresses the process group that setsid made, which takes in
        // children the probe may have; the second call names the probe itself.
        kill(-run.pid, SIGKILL);
        kill(run.pid, SIGKILL);
    }
    int status = 0;
    waitpid(run.pid, &status, 0);
    close(run.terminal);
    run.terminal = -1;
    read_lines(run, now);
    if (!run.sections.empty()) {
        run.sections.back().ended = now;
        // No heading follows the last section, so the probe's own exit has to close it. Any exit
        // status will do here; death by a signal will not.
        run.sections.back().finished = !cut && WIFEXITED(status);
    }
    // Stricter than finished: the status must be 0 and all three headings must have appeared.
    // Lookup errors do not count against it, since the probe reports them and still exits with 0.
    run.complete = !cut && WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.sections.size() == heading_count;
    if (cut) {
        run.failure = "cut at the deadline";
    }
}

// Every run, at most options.jobs at once, each to its end or its deadline.
void run_all(std::vector<Run> &runs, const Options &options)
{
    // One thread drives everything: fill the free places, wait for output or the nearest deadline,
    // read once from each terminal that has something, and drop the runs that are over.
    std::size_t next = 0;
    std::vector<Run *> active;
    for (;;) {
        while (next < runs.size() && active.size() < static_cast<std::size_t>(options.jobs)) {
            Run &run = runs[next++];
            // A run that fails to start takes no place in active, so this same loop goes straight
            // on to the next one.
            if (run.failure.empty() && start(run, options)) {
                active.push_back(&run);
            }
        }
        if (active.empty()) {
            return;
        }
        std::vector<pollfd> watched;
        double soonest = active.front()->deadline;
        for (Run *run : active) {
            watched.push_back({run->terminal, POLLIN, 0});
            // The wait may last no longer than the earliest deadline, or a silent probe would be
            // cut late.
            soonest = run->deadline < soonest ? run->deadline : soonest;
        }
        const double wait = soonest - monotonic_now();
        // The conversion drops the fraction of a millisecond and the 1 makes up for it: 0.0004 s
        // becomes 1 ms, not 0, which would spin until the deadline. 2.5 s becomes 2501 ms. A
        // deadline already past gives 0 and does not wait.
        poll(watched.data(), watched.size(), wait > 0 ? static_cast<int>(wait * 1000) + 1 : 0);
        const double now = monotonic_now();
        std::vector<Run *> still;
        for (std::size_t at = 0; at < active.size(); ++at) {
            // watched was filled from active in the same order, so one index serves both.
            Run &run = *active[at];
            bool over = false;
            if ((watched[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                // One read a round for each terminal, and poll has announced it, so no probe with
                // much to say holds up the others. What does not fit in the buffer is announced
                // again next time.
                const ssize_t got = read(run.terminal, buffer, sizeof buffer);
                if (got > 0) {
                    run.report.append(buffer, static_cast<std::size_t>(got));
                    read_lines(run, now);
                } else if (got == 0 || errno != EINTR) {
                    over = true; // EIO: the probe has closed its side
                }
            }
            // The end is looked at before the deadline: a probe that finished in the very round
            // its time ran out counts as finished, not as cut.
            if (over) {
                finish(run, false);
            } else if (now >= run.deadline) {
                finish(run, true);
            } else {
                still.push_back(&run);
            }
        }
        active = still;
    }
}

// Called once for each metric, ahead of its samples, because the format wants the samples of one
// metric in a single group.
void family(std::string &out, const char *name, const char *help)
{
    out.append("# HELP ").append(name).append(" ").append(help);
    out.append("\n# TYPE ").append(name).append(" gauge\n");
}

// Labels come already joined and escaped, without braces. With none, the braces go too:
// "resolver_probe_watch_errors 0".
void sample(std::string &out, const char *name, const std::string &labels, const std::string &value)
{
    out.append(name);
    if (!labels.empty()) {
        out.append("{").append(labels).append("}");
    }
    out.append(" ").append(value).append("\n");
}

// These two labels identify a run in its metrics; the hint and other labels are appended behind
// them.
std::string query_labels(const Query &query)
{
    std::string labels = "query_host=\"";
    labels.append(escaped(query.host)).append("\",query_service=\"").append(escaped(query.service)).append("\"");
    return labels;
}

// Every metric, its samples together under its HELP and TYPE.
std::string metrics(const std::vector<Run> &runs, long watch_errors)
{
    // Each run's labels, escaped once.
    std::vector<std::string> labels;
    // One flat list, heading_count entries for each run: run 2 with hint 1 is at 2 * 3 + 1 = 7.
    // The loops below all index it this way.
    std::vector<std::string> section;
    for (const Run &run : runs) {
        labels.push_back(query_labels(run.query));
        for (std::size_t at = 0; at < heading_count; ++at) {
            section.push_back(labels.back() + ",hint=\"" + headings[at] + "\"");
        }
    }
    std::string out;
    // Only an estimate that saves reallocations; a longer text still fits, as the string grows.
    out.reserve(2048 + runs.size() * 2048);
    family(out, "resolver_probe_success", "1 when the section of the report has at least one address and no error.");
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const std::vector<Section> &sections = runs[run].sections;
        for (std::size_t at = 0; at < heading_count; ++at) {
            // A run that stopped early has fewer sections than headings. The missing ones are
            // written as 0, so each hint keeps its series and a failure shows as a value, not as a
            // gap.
            const bool good = at < sections.size() && sections[at].finished && !sections[at].failed &&
                              sections[at].inet + sections[at].inet6 > 0;
            sample(out, "resolver_probe_success", section[run * heading_count + at], good ? "1" : "0");
        }
    }
    family(out, "resolver_probe_addresses", "Addresses of each family in the section of the report.");
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const std::vector<Section> &sections = runs[run].sections;
        for (std::size_t at = 0; at < heading_count; ++at) {
            const bool reached = at < sections.size();
            const std::string &hint = section[run * heading_count + at];
            // A section that was not reached has no counts to read, and says 0.
            sample(out, "resolver_probe_addresses", hint + ",family=\"inet\"", std::to_string(reached ? sections[at].inet : 0));
            sample(out, "resolver_probe_addresses", hint + ",family=\"inet6\"", std::to_string(reached ? sections[at].inet6 : 0));
        }
    }
    family(out, "resolver_probe_error_info", "The resolver's error text for a section that ended in one.");
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const std::vector<Section> &sections = runs[run].sections;
        for (std::size_t at = 0; at < sections.size(); ++at) {
            // Sections without error text get no sample here, so the series exists only while the
            // error does.
            if (!sections[at].error.empty()) {
                sample(out, "resolver_probe_error_info",
                       section[run * heading_count + at] + ",error=\"" + escaped(sections[at].error) + "\"", "1");
            }
        }
    }
    family(out, "resolver_probe_duration_seconds", "Seconds from the section's heading to the next heading or the end.");
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const std::vector<Section> &sections = runs[run].sections;
        // Only sections that were reached: no time was measured for the others, and a 0 would look
        // like a very quick answer. Ended is set for each of these, by the next heading or by
        // finish.
        for (std::size_t at = 0; at < sections.size(); ++at) {
            sample(out, "resolver_probe_duration_seconds", section[run * heading_count + at],
                   number(sections[at].ended - sections[at].started));
        }
    }
    family(out, "resolver_probe_other_family_entries", "Entries of a family other than IPv4 and IPv6 in the section.");
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const std::vector<Section> &sections = runs[run].sections;
        for (std::size_t at = 0; at < sections.size(); ++at) {
            if (sections[at].other_families > 0) {
                sample(out, "resolver_probe_other_family_entries", section[run * heading_count + at],
                       std::to_string(sections[at].other_families));
            }
        }
    }
    family(out, "resolver_probe_last_run_timestamp_seconds", "When the last run for the name started, in seconds since the epoch.");
    // Unlike the sections, each run has exactly one of these, even when its probe could not be
    // started.
    for (std::size_t run = 0; run < runs.size(); ++run) {
        sample(out, "resolver_probe_last_run_timestamp_seconds", labels[run], number(runs[run].wall_started));
    }
    family(out, "resolver_probe_run_complete", "1 when the probe ran to its end, 0 when it was cut or could not start.");
    for (std::size_t run = 0; run < runs.size(); ++run) {
        sample(out, "resolver_probe_run_complete", labels[run], runs[run].complete ? "1" : "0");
    }
    family(out, "resolver_probe_watch_errors", "Lines of the watch file and names that could not be read.");
    sample(out, "resolver_probe_watch_errors", "", std::to_string(watch_errors));
    family(out, "resolver_probe_build_info", "The version of resolver-probe-metrics.");
    sample(out, "resolver_probe_build_info", std::string("version=\"") + version_text + "\"", "1");
    return out;
}

// The file whole or not at all: node_exporter never sees a part of it, and
// a run that cannot write leaves the last good file.
bool write_textfile(const std::string &directory, const std::string &text)
{
    // In the target's own folder, because rename replaces a file in one step only within a file
    // system. The name does not end in ".prom", so the collector passes it by.
    std::string temporary = directory + "/resolver_probe.prom.XXXXXX";
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        complain("cannot write in " + directory + ": " + std::strerror(errno));
        return false;
    }
    std::size_t written = 0;
    // mkstemp creates the file for its owner alone; the collector may run as another user and has
    // to read it.
    bool good = fchmod(fd, 0644) == 0;
    while (good && written < text.size()) {
        // write may take only part of the text, so the loop goes on from where it stopped.
        const ssize_t now = write(fd, text.data() + written, text.size() - written);
        good = now > 0;
        written += good ? static_cast<std::size_t>(now) : 0;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    good = good && fsync(fd) == 0;
    // Saved because close and the calls after it may change errno.
    const int error = errno;
    // close stands first so that it runs even after a failure; the other way round, the descriptor
    // would stay open.
    good = close(fd) == 0 && good;
    if (!good || rename(temporary.c_str(), (directory + "/resolver_probe.prom").c_str()) != 0) {
        complain("cannot write in " + directory + ": " + std::strerror(good ? errno : error));
        // Without this each failed run would leave another temporary file behind.
        unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here does not count as one.
    const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

// --- The names the installed time clients are configured with ---

// The lines of a file, without their newlines; false, with errno, when it
// cannot be read.
bool file_lines(const std::string &path, std::vector<std::string> &lines)
{
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    // getline allocates this buffer and enlarges it as needed; it is reused for every line and
    // freed once after the loop.
    char *line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, file)) >= 0;) {
        lines.emplace_back(line, static_cast<std::size_t>(length));
        // The last line of a file may lack its newline and is then kept whole.
        if (!lines.back().empty() && lines.back().back() == '\n') {
            lines.back().pop_back();
        }
    }
    std::free(line);
    static_cast<void>(std::fclose(file));
    return true;
}

// Splits at blanks and never yields an empty word, so callers may look at a word's first
// character: "server  a iburst" gives three words, and a blank line none.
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
        // At the end of the text this is npos, from which the next search finds nothing, and the
        // loop returns.
        at = end;
    }
}

// A numeric address resolves to itself: nothing to watch.
bool numeric(const std::string &name)
{
    // Room for an IPv6 address, the larger of the two; the bytes themselves are not used.
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Keeps the order of first appearance. The comparison is exact, so a name with a final dot and the
// same name without it are two names.
void add_name(std::vector<std::string> &names, const std::string &name)
{
    if (!numeric(name) && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// The files of a folder whose names end in suffix, in name order.
std::vector<std::string> files_in(const std::string &folder, const std::string &suffix)
{
    std::vector<std::string> files;
    DIR *listing = opendir(folder.c_str());
    // A folder that is not there gives an empty list without a complaint.
    if (listing == nullptr) {
        return files;
    }
    for (;;) {
        // readdir tells its end from its failure by errno alone.
        errno = 0;
        const dirent *entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        // The strict comparison leaves out a file whose whole name is the suffix, such as ".conf".
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string file = folder;
            file += '/';
            file += name;
            files.push_back(file);
        }
    }
    if (errno != 0) {
        complain("cannot list " + folder + ": " + std::strerror(errno));
    }
    closedir(listing);
    // readdir promises no order, and read_timesyncd needs one, since its later files override
    // earlier ones.
    std::sort(files.begin(), files.end());
    return files;
}

// Callers count lines from 0 and pass one more, so the first line of a file reads "path:1".
std::string place(const std::string &path, long line_number)
{
    std::string text = path;
    text += ':';
    text += std::to_string(line_number);
    return text;
}

// chrony's and ntpsec's source lines: server, pool or peer, then the name.
// With folders, chrony's confdir and sourcedir lines are gathered there as
// (folder, the suffix of its files).
void read_sources(const std::string &path, std::vector<std::string> &names, long &errors,
                  std::vector<std::pair<std::string, std::string>> *folders)
{
    std::vector<std::string> lines;
    // The result is not looked at: a file that cannot be opened gives no lines and so no names.
    file_lines(path, lines);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::vector<std::string> words = words_of(lines[at]);
        if (words.empty() || std::string("#!;%").find(words[0][0]) != std::string::npos) {
            continue;
        }
        const std::string &keyword = words[0];
        const bool source = keyword == "server" || keyword == "pool" || keyword == "peer";
        // Callers pass null for files found in such a folder, so folders are followed one level
        // deep and cannot lead round in a circle.
        const bool folder = folders != nullptr && (keyword == "confdir" || keyword == "sourcedir");
        if (!source && !folder) {
            continue;
        }
        if (words.size() < 2) {
            complain(place(path, static_cast<long>(at + 1)) + ": " + keyword + " without a name");
            ++errors;
        } else if (source) {
            // Only the word after the keyword is the name; options behind it, such as iburst, are
            // left alone.
            add_name(names, words[1]);
        } else if (folders != nullptr) {
            // confdir may name several folders, sourcedir one.
            const std::size_t last = keyword == "confdir" ? words.size() : 2;
            // Word 0 is the keyword. "confdir /a /b" yields both folders, while "sourcedir /a /b"
            // yields /a alone.
            for (std::size_t word = 1; word < last; ++word) {
                folders->emplace_back(words[word], keyword == "confdir" ? ".conf" : ".sources");
            }
        }
    }
}

// The main file is read first and gathers the folders as it goes; their files follow, so its names
// come ahead of theirs.
void read_chrony(const std::string &root, std::vector<std::string> &names, long &errors)
{
    std::vector<std::pair<std::string, std::string>> folders;
    read_sources(root + "/etc/chrony/chrony.conf", names, errors, &folders);
    for (const auto &folder : folders) {
        for (const std::string &found : files_in(root + folder.first, folder.second)) {
            read_sources(found, names, errors, nullptr);
        }
    }
}

void read_ntpsec(const std::string &root, std::vector<std::string> &names, long &errors)
{
    read_sources(root + "/etc/ntpsec/ntp.conf", names, errors, nullptr);
}

// timesyncd's NTP= and FallbackNTP=, the main file first and then its
// drop-ins, a later setting replacing an earlier one; with neither set, the
// compiled-in defaults that the main file's comment shows.
void read_timesyncd(const std::string &root, std::vector<std::string> &names, long &errors)
{
    // The main file has to stay at the front: the search for the commented default compares each
    // path with files.front().
    std::vector<std::string> files = {root + "/etc/systemd/timesyncd.conf"};
    // Later folders win, so a setting under /etc overrides one under /run, and that one overrides
    // /usr/lib.
    for (const char *folder : {"/usr/lib/systemd/timesyncd.conf.d", "/run/systemd/timesyncd.conf.d",
                               "/etc/systemd/timesyncd.conf.d"}) {
        const std::vector<std::string> found = files_in(root + folder, ".conf");
        files.insert(files.end(), found.begin(), found.end());
    }
    std::string ntp, fallback, shown_default;
    bool set = false;
    for (const std::string &path : files) {
        std::vector<std::string> lines;
        file_lines(path, lines);
        for (std::size_t at = 0; at < lines.size(); ++at) {
            const std::string &line = lines[at];
            const std::size_t equals = line.find('=');
            const std::string key = line.substr(0, equals);
            // The commented line is taken from the main file alone; in a drop-in it is an ordinary
            // comment.
            if (key == "#FallbackNTP" && path == files.front()) {
                shown_default = line.substr(equals + 1);
            } else if (key == "NTP" || key == "FallbackNTP") {
                (key == "NTP" ? ntp : fallback) = line.substr(equals + 1);
                // An empty "NTP=" counts as a setting too and keeps the shown default from being
                // used.
                set = true;
            } else if (!line.empty() && line[0] != '#' && line[0] != ';' && line[0] != '[' &&
                       equals == std::string::npos) {
                complain(place(path, static_cast<long>(at + 1)) + ": not a setting");
                ++errors;
            }
        }
    }
    // NTP's names come before FallbackNTP's, and the blank between them keeps the last of one and
    // the first of the other apart.
    for (const std::string &name : words_of(set ? ntp.append(" ").append(fallback) : shown_default)) {
        add_name(names, name);
    }
}

// Whether a time client is installed: dpkg says so, or, without dpkg, its
// program is there. A conffile left after removal does not count.
bool installed(const std::string &root, const std::string &package, const std::string &program)
{
    std::vector<std::string> status;
    // The answer comes from dpkg's list whenever it can be read; the program file is looked for
    // only when it cannot.
    if (!file_lines(root + "/var/lib/dpkg/status", status)) {
        return access((root + program).c_str(), X_OK) == 0;
    }
    bool ours = false;
    for (const std::string &line : status) {
        if (line.compare(0, 9, "Package: ") == 0) {
            // Assigned at each Package line, so it turns false again when the next package begins
            // and another package's Status is not mistaken for this one's.
            ours = line.substr(9) == package;
        } else if (ours && line.compare(0, 8, "Status: ") == 0) {
            // The first Status line of the package decides. "deinstall ok config-files", which a
            // removed package leaves, gives false.
            return line == "Status: install ok installed";
        }
    }
    return false;
}

// Ties a client to the two ways of finding it and to the function that reads its configuration.
// Each read function takes the root, adds to the names and raises the error count.
struct TimeClient {
    const char *package;
    const char *program;
    void (*read)(const std::string &, std::vector<std::string> &, long &);
};

// The order of the rows is the order in which names are gathered, and so that of the runs.
const TimeClient time_clients[] = {
    {"chrony", "/usr/sbin/chronyd", read_chrony},
    {"ntpsec", "/usr/sbin/ntpd", read_ntpsec},
    {"systemd-timesyncd", "/lib/systemd/systemd-timesyncd", read_timesyncd},
};

// The names the installed time clients ask about, each once; with no
// client, the probe's default.
void time_client_queries(const Options &options, std::vector<Query> &queries, long &errors)
{
    std::vector<std::string> names;
    for (const TimeClient &client : time_clients) {
        if (installed(options.root, client.package, client.program)) {
            client.read(options.root, names, errors);
        }
    }
    // Also true when clients are installed but configured with numeric addresses only, as add_name
    // drops those.
    if (names.empty()) {
        names.push_back("pool.ntp.org.");
    }
    for (const std::string &name : names) {
        queries.push_back({name, options.service});
    }
}

// The watch file's HOST [SERVICE] lines; a line it cannot read is named and
// counted, and the others still count.
// A watch file that names no host leaves the names to the time clients.
bool read_watch(const Options &options, std::vector<Query> &queries, long &errors)
{
    std::vector<std::string> lines;
    if (!file_lines(options.watch, lines)) {
        // errno still holds the reason from opening the file.
        if (options.watch_named) {
            complain("cannot read " + options.watch + ": " + std::strerror(errno));
            return false;
        }
        time_client_queries(options, queries, errors);
        return true;
    }
    for (std::size_t at = 0; at < lines.size(); ++at) {
        // Cuts a comment off before splitting. Without a "#" find returns npos and the whole line
        // stays; a line that is all comment gives no words and is passed over in silence.
        const std::vector<std::string> words = words_of(lines[at].substr(0, lines[at].find('#')));
        if (words.size() > 2) {
            complain(place(options.watch, static_cast<long>(at + 1)) + ": more than HOST and SERVICE");
            ++errors;
        } else if (!words.empty()) {
            // A line with the host alone takes the service from the command line or its default.
            queries.push_back({words[0], words.size() == 2 ? words[1] : options.service});
        }
    }
    if (queries.empty()) {
        time_client_queries(options, queries, errors);
    }
    return true;
}

// Files are numbered from 1 in the order of the runs. A probe that could not start leaves an empty
// file.
void keep_reports(const std::vector<Run> &runs, const std::string &folder)
{
    for (std::size_t at = 0; at < runs.size(); ++at) {
        FILE *file = std::fopen((folder + "/" + std::to_string(at + 1) + ".txt").c_str(), "wbe");
        const bool kept = file != nullptr &&
                          std::fwrite(runs[at].report.data(), 1, runs[at].report.size(), file) == runs[at].report.size();
        // fclose comes before the test of kept, so the file is closed even after a short write. It
        // can fail itself when the last buffered bytes do not reach the disk.
        if (file == nullptr || std::fclose(file) != 0 || !kept) {
            complain("cannot keep the report in " + folder);
        }
    }
}

const char usage[] =
    "usage: resolver-probe-metrics [-d DIR] [-w FILE] [-t SECONDS] [-j JOBS] [-p PROBE]\n"
    "                              [-k DIR] [-s SERVICE] [-o] [--root DIR] [HOST...]\n";

// Accepts 1 to 86400. "5s" fails because end stops at the s, an empty text because end never
// moves, and a number too large for long because errno is set. On false, value may hold anything
// strtol returned, so callers must stop.
bool whole_number(const char *text, long &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0 && value <= 86400;
}

} // namespace

// Returns 2 when the options are wrong or no name is left to run, 1 when the metrics cannot be
// written, and 0 otherwise. A probe that fails or is cut does not change the status; the metrics
// and standard error tell of it.
int main(int argc, char **argv)
{
    Options options;
    // Each long name maps to a letter handled below; r and V are missing from the short list, so
    // those two exist only in their long form.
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
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    for (int choice; (choice = getopt_long(argc, argv, "d:w:t:j:p:k:s:o", long_options, nullptr)) != -1;) {
        switch (choice) {
        case 'd': options.directory = optarg; break;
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
                complain("--jobs takes a whole number from 1");
                return 2;
            }
            break;
        case 'p': options.probe = optarg; break;
        case 'k': options.keep = optarg; break;
        case 's': options.service = optarg; break;
        case 'o': options.to_stdout = true; break;
        case 'r': options.root = optarg; break;
        case 'V': static_cast<void>(std::printf("resolver-probe-metrics %s\n", version_text)); return 0;
        default: static_cast<void>(std::fputs(usage, stderr)); return 2;
        }
    }
    // Done after all options are read, so --root works wherever it stands on the command line.
    if (!options.watch_named) {
        options.watch.insert(0, options.root);
    }
    std::vector<Query> queries;
    long watch_errors = 0;
    // Hosts on the command line replace the watch file, which is then not read at all. They share
    // one service, final by now wherever -s stood.
    if (optind < argc) {
        for (int at = optind; at < argc; ++at) {
            queries.push_back({argv[at], options.service});
        }
    } else if (!read_watch(options, queries, watch_errors)) {
        return 2;
    }
    std::vector<Run> runs;
    for (const Query &query : queries) {
        // The metrics are UTF-8 text, and one bad byte in a label could cost the collector the
        // whole file, so such a name is dropped and counted.
        if (!valid_utf8(query.host) || !valid_utf8(query.service)) {
            complain("a name that is not valid UTF-8 is left out");
            ++watch_errors;
            continue;
        }
        Run run;
        run.query = query;
        // Has to be what the probe prints first, down to the newline, or read_lines will not find
        // the report's start.
        run.banner = "Using hostname " + query.host + " service " + query.service + "\n";
        runs.push_back(run);
    }
    if (runs.empty()) {
        complain("no name to watch");
        return 2;
    }
    // The vector is complete at this point, as run_all's pointers into it require.
    run_all(runs, options);
    // Reported in the order of the names, not in the order in which the runs ended.
    for (const Run &run : runs) {
        if (!run.failure.empty()) {
            complain(run.query.host + " " + run.query.service + ": " + run.failure);
        }
    }
    if (!options.keep.empty()) {
        keep_reports(runs, options.keep);
    }
    const std::string text = metrics(runs, watch_errors);
    if (options.to_stdout) {
        // Output is buffered, so a full disk or closed pipe may show only at the flush; both
        // results decide the status.
        return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }
    return write_textfile(options.directory, text) ? 0 : 1;
}
