// The lines of a report: what resolver-probe writes and what
// resolver-probe-metrics reads back. Each line ends in "\n", which the
// probe writes on its own.
#ifndef RESOLVER_PROBE_REPORT_LINES_H
#define RESOLVER_PROBE_REPORT_LINES_H

// "Using hostname HOST service SERVICE"
inline constexpr char report_banner_host[] = "Using hostname ";
inline constexpr char report_banner_service[] = " service ";

// A section's heading is the name of its family hint and ":", in this order.
inline constexpr const char *report_headings[] = {"AF_UNSPEC", "AF_INET", "AF_INET6"};
inline constexpr unsigned report_heading_count = sizeof report_headings / sizeof report_headings[0];
inline constexpr char report_heading_end[] = ":";

// The lines of a section: each begins with its prefix.
inline constexpr char report_address[] = "\t";
inline constexpr char report_resolver_error[] = "getaddrinfo error: ";
inline constexpr char report_other_family[] = "Unrecognized address family";
inline constexpr char report_conversion_error[] = "inet_ntop() error ";

#endif
