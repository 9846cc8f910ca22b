// The metrics in Prometheus' text exposition format, and the textfile that
// node_exporter reads, written whole or not at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "../report_lines.h"
#include "metrics.h"

namespace {

// Turns the results of the probe's runs, the companion's own settings and the time clients' states
// into one text of Prometheus gauges, and writes that text to a file or to standard output.
// metrics_text walks the families table: for each row it writes the header, then calls the row's
// one function, once per run, once for the companion, or once for all the clients. Those functions
// add their lines through sample() to one shared Exposition, whose name and label pointers
// metrics_text sets beforehand. textfile_period reads one of these samples back from an earlier
// file, so its name and number form bind writer and reader alike.
const char *const version_text = RESOLVER_PROBE_VERSION;

// The length of the UTF-8 sequence at text[at], or 0 where it is not one:
// no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_length(const std::string &text, std::size_t at)
{
    // Past the end this gives 0, which is below every lower bound used here, so a sequence cut off
    // by the end of the text fails the range checks. The cast keeps bytes from 0x80 up from
    // turning negative where char is signed.
    const auto byte = [&](std::size_t offset) {
        return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0U;
    };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    // NUL passes here as a sequence of one byte, so label_text and repaired test for it before
    // they call.
    if (lead < 0x80) {
        // Lead bytes 0xc0 and 0xc1 fall through to the 0 at the end, since they could only start
        // an overlong form of an ASCII character.
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Only the second byte has a range that depends on the lead. After 0xe0 it starts at 0xa0,
        // as less would fit in two bytes; after 0xed it ends at 0x9f, as ed a0 80 would be the
        // surrogate U+D800.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // The same for four bytes: after 0xf0 less than 0x90 would be overlong, and after 0xf4
        // more than 0x8f would pass U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    // The second byte has been checked against its own range, so the loop starts at the third; for
    // a sequence of two bytes it does not run.
    for (std::size_t next = 2; next < length; ++next) {
        if (byte(next) < 0x80 || byte(next) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// A text from the probe as a label value: each byte that is not part of
// valid UTF-8, and NUL, becomes U+FFFD.
std::string repaired(const std::string &text)
{
    // The common case is a text with nothing to repair, which is returned as it is.
    if (label_text(text)) {
        return text;
    }
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = text[at] == '\0' ? 0 : utf8_length(text, at);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so that a good character right after a broken sequence is
            // kept: e2 82 41 becomes U+FFFD twice, then "A".
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

// A label value as the exposition format writes it.
std::string escaped(const std::string &value)
{
    // Backslash, double quote and line feed are the three characters that the format wants escaped
    // within a label value; a text without them needs no rebuilding.
    if (value.find_first_of("\\\"\n") == std::string::npos) {
        return value;
    }
    std::string out;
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
std::string seconds(double value)
{
    // Rounding comes before the split, so a carry reaches the whole seconds: 0.9999996 gives
    // 1000000 and is written 1.000000. The value must be zero or more, as a negative remainder
    // would bring its sign into the padding below.
    const long long micro = std::llround(value * 1e6);
    std::string fraction = std::to_string(micro % 1000000);
    // Zeros in front keep the place of the digits: 2.05 gives a remainder of 50000, padded to
    // 050000, and so 2.050000 and not 2.50000.
    fraction.insert(0, 6 - fraction.size(), '0');
    return std::to_string(micro / 1000000) + "." + fraction;
}

// What the samples of one metric are written with: its name, and the
// labels of the run at hand, escaped once for all its samples.
struct Exposition {
    std::string out;
    // Must be set before the first sample(), which appends it without a test for null.
    const char *name = nullptr;
    const std::string *run_labels = nullptr;  // of the run at hand, and
    // Points at report_heading_count strings that stand right after the run's own in the array of
    // metrics_text. Only the functions of a run may use these two pointers: during the other
    // families they are not set anew.
    const std::string *hint_labels = nullptr; // of each of its sections
};

// One sample: the labels, then any more of them, and the value.
void sample(Exposition &e, const std::string &labels, const std::string &more, const std::string &value)
{
    e.out.append(e.name);
    // With empty labels the braces are left out and "more" is dropped with them, so a metric whose
    // labels are all its own must pass them as "labels". Where "more" is used it starts with a
    // comma, as it follows labels already there.
    if (!labels.empty()) {
        e.out.append("{").append(labels).append(more).append("}");
    }
    e.out.append(" ").append(value).append("\n");
}

// The labels for the section at this index. A report may hold more sections than there are known
// headings, and an index past them falls back to the first heading's labels instead of reading
// beyond the array.
const std::string &hint_labels(const Exposition &e, std::size_t at)
{
    return e.hint_labels[at < report_heading_count ? at : 0];
}

const char *end_name(RunEnd end)
{
    switch (end) {
    case RunEnd::exited: return "exited";
    case RunEnd::signal: return "signal";
    case RunEnd::deadline: return "deadline";
    case RunEnd::too_large: return "report_too_large";
    // Leaves the switch for the return below, which also gives a text for a value that is none of
    // the enumerators.
    case RunEnd::not_started: break;
    }
    return "not_started";
}

// --- The samples of each metric for one run ---

void success(Exposition &e, const Run &run)
{
    // Runs over the known headings and not over the sections found, so a run that was cut short
    // still gives a sample for each hint.
    for (std::size_t at = 0; at < report_heading_count; ++at) {
        sample(e, hint_labels(e, at), "", section_resolves(run.report, at, run_trusted(run)) ? "1" : "0");
    }
}

void addresses(Exposition &e, const Run &run)
{
    const std::vector<Section> &sections = run.report.sections;
    for (std::size_t at = 0; at < report_heading_count; ++at) {
        // A heading the report never came to counts as 0 addresses, and its index must not be used
        // on the shorter vector: with one section, indexes from 1 up give 0 for both families.
        const bool reached = at < sections.size();
        sample(e, hint_labels(e, at), ",family=\"inet\"", std::to_string(reached ? sections[at].inet : 0));
        sample(e, hint_labels(e, at), ",family=\"inet6\"", std::to_string(reached ? sections[at].inet6 : 0));
    }
}

void error_info(Exposition &e, const Run &run)
{
    const std::vector<Section> &sections = run.report.sections;
    for (std::size_t at = 0; at < sections.size(); ++at) {
        // A section without an error gives no sample at all, so the series is there only while the
        // error is.
        if (!sections[at].error.empty()) {
            sample(e, hint_labels(e, at), ",error=\"" + escaped(repaired(sections[at].error)) + "\"", "1");
        }
    }
}

void duration(Exposition &e, const Run &run)
{
    const std::vector<Section> &sections = run.report.sections;
    for (std::size_t at = 0; at < sections.size(); ++at) {
        sample(e, hint_labels(e, at), "", seconds(sections[at].ended - sections[at].started));
    }
}

void other_families(Exposition &e, const Run &run)
{
    const std::vector<Section> &sections = run.report.sections;
    for (std::size_t at = 0; at < sections.size(); ++at) {
        // Only a count above zero is written; no sample means that no such entry was seen.
        if (sections[at].other_families > 0) {
            sample(e, hint_labels(e, at), "", std::to_string(sections[at].other_families));
        }
    }
}

void last_run(Exposition &e, const Run &run)
{
    sample(e, *e.run_labels, "", seconds(run.wall_started));
}

void complete(Exposition &e, const Run &run)
{
    sample(e, *e.run_labels, "", run_complete(run) ? "1" : "0");
}

void end_info(Exposition &e, const Run &run)
{
    // The code is a number only for a run that exited or died of a signal. An exit with status 2
    // gives end="exited",code="2", and one stopped at its deadline gives end="deadline",code="".
    const bool coded = run.end == RunEnd::exited || run.end == RunEnd::signal;
    sample(e, *e.run_labels, std::string(",end=\"") + end_name(run.end) + "\",code=\"" + (coded ? std::to_string(run.code) : "") + "\"",
           "1");
}

void report_errors(Exposition &e, const Run &run)
{
    sample(e, *e.run_labels, "", std::to_string(run.report.bad_lines));
}

void first_family(Exposition &e, const Run &run)
{
    const std::vector<Section> &sections = run.report.sections;
    // The order of the two tests matters: sections[0] is read only after section_resolves has
    // accepted index 0, as a run may have left no section at all.
    if (section_resolves(run.report, 0, run_trusted(run)) && sections[0].first_family != nullptr) {
        sample(e, *e.run_labels, std::string(",family=\"") + sections[0].first_family + "\"", "1");
    }
}

// --- The samples of the companion's own ---

void watch_errors(Exposition &e, const Companion &companion)
{
    sample(e, "", "", std::to_string(companion.watch_errors));
}

void timeout(Exposition &e, const Companion &companion)
{
    sample(e, "", "", std::to_string(companion.timeout));
}

void period(Exposition &e, const Companion &companion)
{
    // Zero stands for a period that is not known and gives no sample, which textfile_period in
    // turn reads as 0. The value is written as plain digits because that reader takes nothing
    // else.
    if (companion.period > 0) {
        sample(e, "", "", std::to_string(companion.period));
    }
}

void interval(Exposition &e, const Companion &companion)
{
    // Negative means that there was no earlier textfile; 0 is a real interval and is written.
    if (companion.interval >= 0) {
        sample(e, "", "", seconds(companion.interval));
    }
}

void build_info(Exposition &e, const Companion & /*companion*/)
{
    // The version goes in as the labels and not as "more", since sample() drops "more" when the
    // labels are empty.
    sample(e, std::string("version=\"") + version_text + "\"", "", "1");
}

// --- The samples of the time clients' sources ---

std::string client_label(const TimeClientState &state)
{
    return std::string("client=\"") + state.client + "\"";
}

// Client, name and address together identify a source in each metric that uses these labels. Name
// and address may hold any bytes, so they are repaired first and then escaped.
std::string source_labels(const TimeClientState &state, const TimeSource &source)
{
    return client_label(state) + ",name=\"" + escaped(repaired(source.name)) + "\",address=\"" +
           escaped(repaired(source.address)) + "\"";
}

// The sources shown: those with an address, each (name, address) once, at
// most time_source_limit of each client with its unresolved names.
bool shown(const TimeClientState &state, std::size_t at)
{
    const TimeSource &source = state.sources[at];
    std::size_t before = 0;
    for (std::size_t other = 0; other < at; ++other) {
        const TimeSource &earlier = state.sources[other];
        // A second sample with the same name and labels would make the exposition invalid, so only
        // the first source of each pair is shown.
        if (!earlier.address.empty() && earlier.name == source.name && earlier.address == source.address) {
            return false;
        }
        // Sources without an address do not use up the limit, but a repeated pair does, as this
        // counts it like any other source with an address.
        before += earlier.address.empty() ? 0U : 1U;
    }
    return !source.address.empty() && before < time_source_limit;
}

// Writes a sample for each shown source, with the text that value gives for it; an empty text
// means no sample. Value may return a string literal or a std::string, as both turn into the text
// below.
template <typename Value>
void each_source(Exposition &e, const std::vector<TimeClientState> &states, Value value)
{
    for (const TimeClientState &state : states) {
        for (std::size_t at = 0; at < state.sources.size(); ++at) {
            // value is called only for a source that is shown, so the functions passed in need not
            // look at the limit or at repeats.
            const std::string text = shown(state, at) ? value(state.sources[at]) : "";
            if (!text.empty()) {
                sample(e, source_labels(state, state.sources[at]), "", text);
            }
        }
    }
}

// The look below getaddrinfo, for a name that was looked at.
const char *kind_of(const std::string &nameserver, bool loopback)
{
    // No nameserver gives an empty kind, so that the label does not claim "remote" where none is
    // named.
    return nameserver.empty() ? "" : loopback ? "loopback"
                                              : "remote";
}

void cause_info(Exposition &e, const Run &run)
{
    const Looked &looked = run.looked;
    // Without a finished look there is nothing to name, and the run has no sample here or in
    // look_duration.
    if (looked.done) {
        sample(e, *e.run_labels, std::string(",cause=\"") + looked.cause + "\",nameserver=\"" + looked.nameserver + "\",nameserver_kind=\"" + kind_of(looked.nameserver, looked.loopback) + "\"",
               "1");
    }
}

void nameserver_state(Exposition &e, const Run &run)
{
    for (const NameserverState &server : run.looked.nameservers) {
        sample(e, *e.run_labels, ",nameserver=\"" + server.address + "\",nameserver_kind=\"" + kind_of(server.address, server.loopback) + "\",state=\"" + server.state + "\"",
               "1");
    }
}

void look_duration(Exposition &e, const Run &run)
{
    if (run.looked.done) {
        sample(e, *e.run_labels, "", seconds(run.looked.seconds));
    }
}

void client_up(Exposition &e, const std::vector<TimeClientState> &states)
{
    for (const TimeClientState &state : states) {
        sample(e, client_label(state), "", state.up ? "1" : "0");
    }
}

void source_info(Exposition &e, const std::vector<TimeClientState> &states)
{
    for (const TimeClientState &state : states) {
        for (std::size_t at = 0; at < state.sources.size(); ++at) {
            if (shown(state, at)) {
                sample(e, source_labels(state, state.sources[at]), ",kind=\"" + state.sources[at].kind + "\"", "1");
            }
        }
    }
}

void source_reachable(Exposition &e, const std::vector<TimeClientState> &states)
{
    each_source(e, states, [](const TimeSource &source) { return source.reachable ? "1" : "0"; });
}

void source_selected(Exposition &e, const std::vector<TimeClientState> &states)
{
    each_source(e, states, [](const TimeSource &source) { return source.selected ? "1" : "0"; });
}

void source_last_response(Exposition &e, const std::vector<TimeClientState> &states)
{
    each_source(e, states, [](const TimeSource &source) {
        // A negative time means that no response is known; the empty string makes each_source
        // leave the sample out, where 0 would read as the epoch.
        return source.last_response < 0 ? std::string() : seconds(source.last_response);
    });
}

void source_resolves(Exposition &e, const std::vector<TimeClientState> &states)
{
    each_source(e, states, [](const TimeSource &source) {
        // Negative stands for not known and gives no sample, which keeps it apart from 0, the
        // answer that the address is not among those of the name.
        return source.resolves < 0 ? std::string() : std::to_string(source.resolves);
    });
}

// Each name the client holds without an address, with how many such
// sources, those whose name gives another source's address (shared) or
// not; at most time_source_limit names of a client.
void sources_without_address(Exposition &e, const std::vector<TimeClientState> &states, bool shared)
{
    for (const TimeClientState &state : states) {
        std::vector<const TimeSource *> names;
        std::vector<long> counts;
        for (const TimeSource &source : state.sources) {
            // Compares just what becomes the labels of the sample, so sources that would give the
            // same series are counted in one: three alike give one sample of value 3.
            const auto same = [&](const TimeSource *other) {
                return other->name == source.name && other->kind == source.kind && other->shared == source.shared;
            };
            const auto known = std::find_if(names.begin(), names.end(), same);
            // Passes over sources with an address, and those of the other metric: a filled
            // "shared" belongs to source_shared, an empty one to source_unresolved.
            if (!source.address.empty() || source.shared.empty() == shared) {
                continue;
            } else if (known != names.end()) {
                // names and counts run in parallel, so the position found in one is the index in
                // the other.
                ++counts[static_cast<std::size_t>(known - names.begin())];
            } else if (names.size() < time_source_limit) {
                // Once the limit is reached, new names are dropped, while names already held go on
                // being counted above. The pointers stay good because states is not changed during
                // the call.
                names.push_back(&source);
                counts.push_back(1);
            }
        }
        for (std::size_t at = 0; at < names.size(); ++at) {
            const std::string address = shared ? ",address=\"" + escaped(repaired(names[at]->shared)) + "\"" : "";
            sample(e, client_label(state) + ",name=\"" + escaped(repaired(names[at]->name)) + "\",kind=\"" + names[at]->kind + "\"" + address,
                   "", std::to_string(counts[at]));
        }
    }
}

void source_unresolved(Exposition &e, const std::vector<TimeClientState> &states)
{
    sources_without_address(e, states, false);
}

void source_shared(Exposition &e, const std::vector<TimeClientState> &states)
{
    sources_without_address(e, states, true);
}

void sources_left_out(Exposition &e, const std::vector<TimeClientState> &states)
{
    for (const TimeClientState &state : states) {
        std::size_t with_address = 0;
        for (std::size_t at = 0; at < state.sources.size(); ++at) {
            // Counts as shown() does, repeated pairs included.
            with_address += state.sources[at].address.empty() ? 0U : 1U;
        }
        // The test comes first because the subtraction is unsigned and would wrap to a huge number
        // below the limit. A client with none left out still gets a sample of 0.
        const std::size_t left = with_address > time_source_limit ? with_address - time_source_limit : 0;
        sample(e, client_label(state), "", std::to_string(left));
    }
}

// A gauge's name, and its HELP and TYPE lines put together once, by the
// compiler: every run writes them all.
#define GAUGE(name, help) name, "# HELP " name " " help "\n# TYPE " name " gauge\n"

// One metric of the output. Each row sets exactly one of the three functions: metrics_text tries
// of_run, then of_companion, and calls of_clients without a test when both are null.
struct Family {
    const char *name;
    const char *header;                        // its HELP and TYPE lines
    void (*of_run)(Exposition &, const Run &); // the samples of each run, or
    void (*of_companion)(Exposition &, const Companion &);
    void (*of_clients)(Exposition &, const std::vector<TimeClientState> &);
};

// The order of the rows is the order of the output. GAUGE fills the first two members from
// literals that the compiler joins, so a help text must be a literal too, on one line.
const Family families[] = {
    {GAUGE("resolver_probe_success", "1 when the section of the report has at least one address and no error."), success, nullptr, nullptr},
    {GAUGE("resolver_probe_addresses", "Addresses of each family in the section of the report."), addresses, nullptr, nullptr},
    {GAUGE("resolver_probe_error_info", "The resolver's error text for a section that ended in one."), error_info, nullptr, nullptr},
    {GAUGE("resolver_probe_duration_seconds", "Seconds from the section's heading to the next heading or the end."), duration, nullptr, nullptr},
    {GAUGE("resolver_probe_other_family_entries", "Entries of a family other than IPv4 and IPv6 in the section."),
     other_families, nullptr, nullptr},
    {GAUGE("resolver_probe_last_run_timestamp_seconds", "When the last run for the name started, in seconds since the epoch."),
     last_run, nullptr, nullptr},
    {GAUGE("resolver_probe_run_complete", "1 when the probe ran to its end, 0 when it was cut or could not start."), complete, nullptr, nullptr},
    {GAUGE("resolver_probe_run_end_info", "How the probe's run ended, with its exit status or signal."), end_info, nullptr, nullptr},
    {GAUGE("resolver_probe_report_errors", "Lines of the report unlike the probe's, and a banner of another name."),
     report_errors, nullptr, nullptr},
    {GAUGE("resolver_probe_first_family_info", "The family of the first address of the AF_UNSPEC section, the one tried first."),
     first_family, nullptr, nullptr},
    {GAUGE("resolver_probe_cause_info", "The cause the look below getaddrinfo names for a name whose report failed or was slow, and the nameserver it is of."),
     cause_info, nullptr, nullptr},
    {GAUGE("resolver_probe_nameserver_state_info", "What each nameserver the resolver asks answered the look at the name."),
     nameserver_state, nullptr, nullptr},
    {GAUGE("resolver_probe_look_duration_seconds", "Seconds the look below getaddrinfo took, for a name it looked at."),
     look_duration, nullptr, nullptr},
    {GAUGE("resolver_probe_time_client_up", "1 when the installed time client answered the companion's questions on its sources."),
     nullptr, nullptr, client_up},
    {GAUGE("resolver_probe_time_source_info", "A source of the time client with the address it uses, as the client tells it."),
     nullptr, nullptr, source_info},
    {GAUGE("resolver_probe_time_source_reachable", "1 when the source answered one of the client's last eight polls or more."),
     nullptr, nullptr, source_reachable},
    {GAUGE("resolver_probe_time_source_selected", "1 for the source the time client's clock follows."), nullptr, nullptr,
     source_selected},
    {GAUGE("resolver_probe_time_source_last_response_timestamp_seconds", "When the source last answered the time client, in seconds since the epoch."), nullptr, nullptr, source_last_response},
    {GAUGE("resolver_probe_time_source_address_resolves", "1 when the resolver's answer for the source's name with no family hint holds the address in use, else 0."),
     nullptr, nullptr, source_resolves},
    {GAUGE("resolver_probe_time_source_unresolved", "Sources the time client holds for the name with no address: never resolved."),
     nullptr, nullptr, source_unresolved},
    {GAUGE("resolver_probe_time_source_shared", "Sources the time client holds for the name with no address, as the address the name gives is another source's."),
     nullptr, nullptr, source_shared},
    {GAUGE("resolver_probe_time_sources_left_out", "Sources of the time client with an address beyond the companion's bound."),
     nullptr, nullptr, sources_left_out},
    {GAUGE("resolver_probe_watch_errors", "Lines of the watch file, time clients' files and names that could not be read."),
     nullptr, watch_errors, nullptr},
    {GAUGE("resolver_probe_timeout_seconds", "The deadline of each run."), nullptr, timeout, nullptr},
    {GAUGE("resolver_probe_period_seconds", "How often the companion is run, as its timer or cron line says (--period), or the textfile it replaced said."),
     nullptr, period, nullptr},
    {GAUGE("resolver_probe_interval_seconds", "Seconds since the previous textfile was written, when there was one."), nullptr,
     interval, nullptr},
    {GAUGE("resolver_probe_build_info", "The version of resolver-probe-metrics."), nullptr, build_info, nullptr},
};
#undef GAUGE

} // namespace

// True for the empty text, false for one with a NUL. repaired() goes by the same rule, so its
// result always passes here.
bool label_text(const std::string &text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = text[at] == '\0' ? 0 : utf8_length(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string metrics_text(const std::vector<Run> &runs, const Companion &companion,
                         const std::vector<TimeClientState> &states)
{
    // Each run's labels, and each of its sections', escaped once for all their samples.
    std::vector<std::string> labels(runs.size() * (1 + report_heading_count));
    for (std::size_t at = 0; at < runs.size(); ++at) {
        std::string *run = &labels[at * (1 + report_heading_count)];
        run[0] = "query_host=\"" + escaped(runs[at].query.host) + "\",query_service=\"" +
                 escaped(runs[at].query.service) + "\"";
        for (std::size_t hint = 0; hint < report_heading_count; ++hint) {
            run[1 + hint] = run[0] + ",hint=\"" + report_headings[hint] + "\"";
        }
    }
    Exposition e;
    // Only a guess at the size to save reallocations; a longer text still grows as needed.
    e.out.reserve(8192 + runs.size() * 2048);
    // Families are the outer loop and runs the inner one, because the format wants all samples of
    // a metric together below its HELP and TYPE lines. With no runs, the headers are written all
    // the same.
    for (const Family &family : families) {
        e.name = family.name;
        e.out.append(family.header);
        if (family.of_run != nullptr) {
            for (std::size_t at = 0; at < runs.size(); ++at) {
                e.run_labels = &labels[at * (1 + report_heading_count)];
                e.hint_labels = e.run_labels + 1;
                family.of_run(e, runs[at]);
            }
        } else if (family.of_companion != nullptr) {
            family.of_companion(e, companion);
        } else {
            family.of_clients(e, states);
        }
    }
    return e.out;
}

void complain(const std::string &text)
{
    const std::string line = "resolver-probe-metrics: " + text + "\n";
    // The line goes out in one call, and the result is dropped because standard error is itself
    // the place where failures are told.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

bool write_textfile(const std::string &directory, const std::string &text)
{
    // The temporary name does not end in .prom: node_exporter reads hidden
    // .prom files too.
    std::string temporary = directory + "/resolver_probe.prom.XXXXXX";
    // mkstemp replaces the X's in the string itself, so temporary then holds the real name for the
    // rename and unlink below. The file is in the target's own folder, as rename cannot cross file
    // systems.
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        complain("cannot write in " + directory + ": " + std::strerror(errno));
        return false;
    }
    std::size_t written = 0;
    // mkstemp makes the file readable by its owner alone, while node_exporter may run as another
    // user.
    bool good = fchmod(fd, 0644) == 0;
    while (good && written < text.size()) {
        const ssize_t now = write(fd, text.data() + written, text.size() - written);
        // An interrupted write took nothing and is tried again from the same place; a short write
        // goes on after the bytes taken.
        good = now > 0 || (now < 0 && errno == EINTR);
        written += now > 0 ? static_cast<std::size_t>(now) : 0;
    }
    // The data must be on the disk before the rename, or a crash could leave the final name on a
    // file that is empty or cut.
    good = good && fsync(fd) == 0;
    // Kept now because close and the calls after it may change errno before the complaint is made.
    const int error = errno;
    // close stands first in the expression so that the descriptor is released after a failed write
    // too.
    good = close(fd) == 0 && good;
    // A signal that stops the companion now leaves the last good file, and no other.
    if (stop_signal() != 0) {
        unlink(temporary.c_str());
        return false;
    }
    // rename swaps the file in one step, so a reader sees either the old text or the new one. It
    // runs only when all before it went well, hence the choice below: errno is then rename's own,
    // else the saved one is told.
    if (!good || rename(temporary.c_str(), (directory + "/resolver_probe.prom").c_str()) != 0) {
        complain("cannot write in " + directory + ": " + std::strerror(good ? errno : error));
        unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. A failure here is not
    // reported, as the new file is already in place.
    const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

bool write_stdout(const std::string &text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = write(STDOUT_FILENO, text.data() + written, text.size() - written);
        // An interrupted write is tried again only while no stop signal has come; with one, it is
        // told as a failure and ends the writing.
        if (now < 0 && errno == EINTR && stop_signal() == 0) {
            continue;
        }
        if (now <= 0) {
            complain(std::string("cannot write the metrics on standard output: ") +
                     (now < 0 ? std::strerror(errno) : "nothing taken"));
            return false;
        }
        written += static_cast<std::size_t>(now);
    }
    return true;
}

// The period that an earlier textfile holds, or 0 when there is no file, no such sample, or a
// value outside 1 to 86400.
long textfile_period(const std::string &directory)
{
    // The textfile of many names is a few megabytes; one larger is not ours.
    constexpr std::size_t limit = 64 << 20;
    const int fd = open((directory + "/resolver_probe.prom").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return 0;
    }
    std::string text;
    struct stat status {};
    // The size is checked before the string is resized to it, so an oversized file costs no
    // memory; the text then stays empty and the result is 0.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) <= limit) {
        text.resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t now = read(fd, &text[got], text.size() - got);
            if (now <= 0 && !(now < 0 && errno == EINTR)) {
                break;
            }
            got += now > 0 ? static_cast<std::size_t>(now) : 0;
        }
        // Cuts off the zero bytes that resize put in when the read ended early.
        text.resize(got);
    }
    close(fd);
    // The line feed in front ties the match to the start of a line: in the HELP and TYPE lines the
    // same name follows a space.
    static const std::string sample = "\nresolver_probe_period_seconds ";
    const std::size_t at = text.find(sample);
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t digits = at + sample.size();
    const std::size_t end = text.find('\n', digits);
    // The number must be one to five digits, right up to the line feed. "300" is taken, while
    // "300.5", an empty value or a last line without its line feed give 0. Five digits are enough
    // for 86400 and cannot overflow a long.
    if (end == std::string::npos || end == digits || end - digits > 5 ||
        text.find_first_not_of("0123456789", digits) != end) {
        return 0;
    }
    const long period = std::strtol(text.c_str() + digits, nullptr, 10);
    return period >= 1 && period <= 86400 ? period : 0;
}
