// The look at each name whose report failed or was slow: what the report
// said, what the resolver's files hold and what its nameservers answer
// gathered as the look's observations, and the cause named from them.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "../report_lines.h"
#include "client.h"
#include "look.h"
#include "metrics.h"

namespace {

// The files the resolver reads, each within this.
constexpr std::size_t file_limit = 1 << 20;
// Queries in one round of sending: well within the descriptors a process
// is given (1,024), one each.
constexpr std::size_t round_limit = 256;

struct ErrorText {
    const char *text;
    look::Said said;
};

// The C library's words for the errors the rules read.
const ErrorText error_texts[] = {
    {"Name or service not known", look::Said::no_name},
    {"Temporary failure in name resolution", look::Said::again},
    {"No address associated with hostname", look::Said::no_data},
    {"Servname not supported for ai_socktype", look::Said::service},
};

look::Said said_by(const Report &report, std::size_t at)
{
    if (at >= report.sections.size() || !report.sections[at].finished) {
        return look::Said::cut;
    }
    const Section &section = report.sections[at];
    // A heading with nothing under it: the answer never came.
    if (!section.failed) {
        return section.inet + section.inet6 + section.other_families > 0 ? look::Said::addresses : look::Said::cut;
    }
    for (const ErrorText &known : error_texts) {
        if (section.error == known.text) {
            return known.said;
        }
    }
    return look::Said::other;
}

// What the report says, section by section; false for a run whose report
// tells nothing of the resolver (it could not start, or is another name's).
bool report_seen(const Run &run, look::Observations &seen)
{
    if (run.end == RunEnd::not_started || run.end == RunEnd::too_large || run.report.banner_wrong ||
        !run.report.banner_read) {
        return false;
    }
    if (!run.report.sections.empty()) {
        seen.any_family_has[0] = run.report.sections[0].inet > 0;
        seen.any_family_has[1] = run.report.sections[0].inet6 > 0;
    }
    for (std::size_t at = 0; at < report_heading_count; ++at) {
        seen.said[at] = said_by(run.report, at);
        seen.slow[at] = at < run.report.sections.size() && run.report.sections[at].finished &&
                        run.report.sections[at].ended - run.report.sections[at].started >= look::slow_section_seconds;
    }
    return true;
}

// The resolver's files, read once for every name looked at.
struct Files {
    std::string nsswitch;
    std::string hosts;
    std::string services;
    std::string resolv_conf;
    bool nsswitch_before_2_33 = false; // the C library reads nsswitch.conf as glibc 2.31 did
};

Files files_read(const Options &options)
{
    long errors = 0;
    // The system's own files, as the probe's resolver reads them, whatever --root says.
    const timeclient::Reader reader{options, errors, "", true};
    Files files;
    timeclient::read_file(reader, "/etc/nsswitch.conf", file_limit, files.nsswitch);
    // The C library that reads it is the system's, not the one linked in here.
    const std::string libc = installed_version(options, "libc6");
    files.nsswitch_before_2_33 = !libc.empty() && !timeclient::version_at_least(libc, "2.33");
    timeclient::read_file(reader, "/etc/hosts", file_limit, files.hosts);
    timeclient::read_file(reader, "/etc/services", file_limit, files.services);
    timeclient::read_file(reader, "/etc/resolv.conf", file_limit, files.resolv_conf);
    return files;
}

std::size_t queries_of(const look::Observations &seen)
{
    return seen.names.size() * seen.servers.size() * look::type_count;
}

void take(Looked &looked, const look::Observations &seen, double seconds)
{
    const look::Cause cause = look::cause_of(seen);
    looked.done = true;
    looked.cause = cause.cause;
    looked.nameserver = cause.nameserver;
    looked.loopback = cause.loopback;
    looked.seconds = seconds;
    for (const look::Nameserver &server : seen.servers) {
        looked.nameservers.push_back(NameserverState{server.address, server.loopback, look::answer_name(look::server_state(server))});
    }
}

} // namespace

void look_at_failures(std::vector<Run> &runs, const Options &options)
{
    std::vector<look::Observations> looks(runs.size());
    std::vector<std::size_t> of_run;
    for (std::size_t at = 0; at < runs.size(); ++at) {
        if (report_seen(runs[at], looks[at]) && look::worth_a_look(looks[at])) {
            of_run.push_back(at);
        }
    }
    if (of_run.empty()) {
        return;
    }
    const double started = monotonic_now();
    const Files files = files_read(options);
    look::Settings settings;
    const bool configured = look::read_settings(settings);
    // A look never outlasts a run's deadline, nor two seconds, nor one
    // nameserver's timeout: the resolver gives up on a server by then.
    const double budget = std::min({look::budget_seconds, settings.timeout > 0 ? settings.timeout : look::budget_seconds,
                                    static_cast<double>(options.timeout)});
    for (const std::size_t at : of_run) {
        look::Observations &seen = looks[at];
        const Query &query = runs[at].query;
        seen.in_hosts_file = look::hosts_file_has(files.hosts, query.host);
        seen.dns_asked = look::hosts_line_asks_dns(files.nsswitch, seen.in_hosts_file, files.nsswitch_before_2_33);
        seen.service_known = look::service_is_known(files.services, query.service);
        seen.nameserver_lines = look::nameserver_lines(files.resolv_conf);
        // No query where the resolver would send none: for a numeric
        // address, for a hosts line that never reaches dns, or for a
        // service refused before the name is looked up.
        const bool service_refused = std::find(std::begin(seen.said), std::end(seen.said), look::Said::service) != std::end(seen.said);
        if (configured && seen.dns_asked && !service_refused && !timeclient::numeric(query.host)) {
            seen.names = look::names_to_ask(query.host, settings, seen.given);
            seen.servers = settings.servers;
        }
    }
    // Rounds of at most round_limit queries, every round within the budget
    // and all of them within the deadline.
    std::size_t next = 0;
    while (next < of_run.size()) {
        const double round_started = monotonic_now();
        const double left = started + static_cast<double>(options.timeout) - round_started;
        if (left <= 0) {
            break;
        }
        std::vector<look::Observations *> round;
        std::size_t queries = 0;
        const std::size_t first = next;
        while (next < of_run.size() && (round.empty() || queries + queries_of(looks[of_run[next]]) <= round_limit)) {
            queries += queries_of(looks[of_run[next]]);
            round.push_back(&looks[of_run[next]]);
            ++next;
        }
        if (!look::ask_all(round, std::min(budget, left))) {
            for (look::Observations *seen : round) {
                seen->servers.clear();
            }
        }
        const double seconds = monotonic_now() - round_started;
        for (std::size_t at = first; at < next; ++at) {
            take(runs[of_run[at]].looked, looks[of_run[at]], seconds);
        }
    }
}
