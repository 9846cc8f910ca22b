// A probe's report, read line by line as its bytes come, and held to the
// form the probe writes: the banner of the name asked, then the headings in
// order, each followed by its own kinds of line. A line of any other form
// fails its section; a banner of another name fails the whole report.

#include <arpa/inet.h>

#include <cstring>

#include "../report_lines.h"
#include "metrics.h"

namespace {

bool starts_with(const std::string &line, const char *prefix)
{
    return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The decimal number of an "Unrecognized address family" or "inet_ntop()
// error" line, as the probe writes an int.
bool decimal(const std::string &text)
{
    const std::size_t digits = text.compare(0, 1, "-") == 0 ? 1 : 0;
    return text.size() > digits && text.size() <= digits + 10 &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The address of an address line counts only as the numeric text of a
// family the section's hint allows: both under AF_UNSPEC.
bool count_address(Section &section, std::size_t hint, const std::string &text)
{
    unsigned char address[16];
    const bool inet = hint != 2 && inet_pton(AF_INET, text.c_str(), address) == 1;
    const bool inet6 = !inet && hint != 1 && inet_pton(AF_INET6, text.c_str(), address) == 1;
    if ((!inet && !inet6) || text.find('\0') != std::string::npos) {
        return false;
    }
    ++(inet ? section.inet : section.inet6);
    if (section.first_family == nullptr) {
        section.first_family = inet ? "inet" : "inet6";
    }
    return true;
}

// The first problem is kept, its words put together only then: a report of
// a million bad lines costs no more than their reading.
void fail(Report &report, const char *why, const char *heading = nullptr)
{
    ++report.bad_lines;
    if (report.problem.empty()) {
        report.problem = why;
        report.problem += heading == nullptr ? "" : heading;
    }
    if (!report.sections.empty()) {
        report.sections.back().failed = true;
    }
}

// One line of a section: true when it is one the probe writes there.
bool section_line(Section &section, std::size_t hint, const std::string &line)
{
    if (section.closed) {
        return false;
    }
    const bool first = section.inet + section.inet6 + section.other_families == 0;
    if (starts_with(line, report_address)) {
        return count_address(section, hint, line.substr(std::strlen(report_address)));
    }
    if (starts_with(line, report_resolver_error) && first) {
        section.error = line.substr(std::strlen(report_resolver_error));
        section.failed = section.closed = true;
        return true;
    }
    if (starts_with(line, report_other_family)) {
        ++section.other_families;
        return decimal(line.substr(std::strlen(report_other_family)));
    }
    if (starts_with(line, report_conversion_error)) {
        section.failed = section.closed = true;
        return decimal(line.substr(std::strlen(report_conversion_error)));
    }
    return false;
}

void take_line(Report &report, const std::string &line, double now)
{
    const std::size_t next = report.sections.size();
    const std::size_t heading = next < report_heading_count ? std::strlen(report_headings[next]) : 0;
    if (next < report_heading_count && line.size() == heading + std::strlen(report_heading_end) &&
        line.compare(0, heading, report_headings[next]) == 0 &&
        line.compare(heading, std::string::npos, report_heading_end) == 0) {
        if (!report.sections.empty()) {
            report.sections.back().ended = now;
            report.sections.back().finished = true;
        }
        Section section;
        section.started = now;
        report.sections.push_back(section);
        return;
    }
    if (report.sections.empty()) {
        fail(report, "a line before the first heading");
    } else if (!section_line(report.sections.back(), next - 1, line)) {
        fail(report, "a line that is not a report's under ", report_headings[next - 1]);
    }
}

// The banner holds the host and the service as they are, newlines
// included: it is compared whole, however its bytes arrive.
void take_banner(Report &report)
{
    const std::size_t have = report.text.size() < report.banner.size() ? report.text.size() : report.banner.size();
    if (report.text.compare(0, have, report.banner, 0, have) != 0) {
        report.banner_read = report.banner_wrong = true;
        report.problem = "the banner is not the name's asked";
        ++report.bad_lines;
    } else if (have == report.banner.size()) {
        report.banner_read = true;
        report.line_start = report.searched = have;
    }
}

} // namespace

std::string report_banner(const Query &query)
{
    return report_banner_host + query.host + report_banner_service + query.service + "\n";
}

bool report_take(Report &report, const char *bytes, std::size_t size, double now)
{
    if (report.too_large) {
        return false;
    }
    const std::size_t room = report_limit - report.text.size();
    report.text.append(bytes, size < room ? size : room);
    if (size > room) {
        report.too_large = true;
        report.problem = "a report over " + std::to_string(report_limit) + " bytes";
    }
    if (!report.banner_read && !report.banner_wrong) {
        take_banner(report);
    }
    while (report.banner_read && !report.banner_wrong) {
        const std::size_t end = report.text.find('\n', report.searched);
        if (end == std::string::npos) {
            // The next search starts where this one ended: time linear in the report.
            report.searched = report.text.size();
            break;
        }
        take_line(report, report.text.substr(report.line_start, end - report.line_start), now);
        report.line_start = report.searched = end + 1;
    }
    return !report.too_large;
}

void report_end(Report &report, double now, bool ran_out)
{
    if (!report.banner_read && !report.banner_wrong) {
        report.banner_wrong = true;
        report.problem = "the report ends within its banner";
        ++report.bad_lines;
    }
    // A report cut for its size ends in the middle of a line as a matter of course.
    if (!report.banner_wrong && !report.too_large && report.line_start < report.text.size()) {
        fail(report, "a last line without its newline");
    }
    if (!report.sections.empty() && !report.sections.back().finished) {
        report.sections.back().ended = now;
        report.sections.back().finished = ran_out;
    }
}

bool section_resolves(const Report &report, std::size_t at, bool trusted)
{
    if (!trusted || report.banner_wrong || at >= report.sections.size()) {
        return false;
    }
    const Section &section = report.sections[at];
    return section.finished && !section.failed && section.inet + section.inet6 > 0;
}

std::vector<std::string> section_addresses(const Report &report, std::size_t at)
{
    std::vector<std::string> addresses;
    if (at >= report_heading_count) {
        return addresses;
    }
    const std::string heading = std::string(report_headings[at]) + report_heading_end + "\n";
    // After the banner, which holds the name as it is, newlines and all.
    std::size_t line = report.banner.empty() ? std::string::npos : report.text.find("\n" + heading, report.banner.size() - 1);
    if (line == std::string::npos) {
        return addresses;
    }
    const std::size_t prefix = std::strlen(report_address);
    for (line += 1 + heading.size(); line < report.text.size();) {
        const std::size_t end = report.text.find('\n', line);
        if (end == std::string::npos || report.text.compare(line, prefix, report_address) != 0) {
            break;
        }
        addresses.push_back(report.text.substr(line + prefix, end - line - prefix));
        line = end + 1;
    }
    return addresses;
}
