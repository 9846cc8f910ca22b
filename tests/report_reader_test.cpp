// The companion's report reader on its own, without a pseudo-terminal: each
// case is a report (every file of reports/, and bytes written here) and
// what the reader must make of it, one line per section. Every report is also fed in
// pieces of every size from 1 byte and at seeded random cuts: what the
// reader makes of it must not depend on how the bytes arrive.
//
// Usage: report_reader_test REPORTS-FOLDER
//        report_reader_test --cases REPORTS-FOLDER
//        report_reader_test --read HOST SERVICE RAN-OUT   (the report on standard input)
// The other two are for the collection's reader, which must agree with
// this one: --cases prints each case and this reader's verdict, a line
// each (NAME, BYTES, HOST, SERVICE in hex, RAN-OUT 0 or 1, the verdict);
// --read prints the verdict on one report. HOST and SERVICE are in hex.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../src/metrics/metrics.h"
#include "../src/report_lines.h"

namespace {

using namespace std::string_literals;

// Runs the report reader over a table of reports and compares its verdict, written as one line of
// text, with the line each row expects. A row supplies the report, the host and service its banner
// must name, and how the run ended. The main loop turns each row into bytes, chooses ways to cut
// them, and for each way feeds a new Report its banner, the pieces in order and then the end,
// before summarising it. The two other modes use the same path with the report in one piece, so
// their verdicts are comparable with the table's.
struct Case {
    const char *name;  // a file of reports/ when there are no bytes
    // A std::string rather than a C string because one row holds a NUL in mid-line, and its s
    // suffix keeps the bytes after it. Left empty, it sends report_bytes to the file called name.
    std::string bytes; // the report

    // Host and service are the ones asked for, not the ones the report claims. The banner is built
    // from them, so rows whose report names others expect "banner wrong".
    const char *host;
    const char *service;
    // Handed to report_end. With false, the section still open at the end is expected to come out
    // as unfinished.
    bool ran_out; // the probe ended by itself
    // Compared as a whole string with what summary returns, so spacing, order and the closing
    // count of bad lines all matter.
    const char *expected;
};

// What the reader made of a report, as the expected column writes it: per
// section its heading, the addresses of each family, and what else it held.
std::string summary(const Report &report)
{
    std::ostringstream out;
    if (report.banner_wrong) {
        out << "banner wrong; ";
    }
    // Section number at is printed under heading number at, so sections must be stored in heading
    // order. Only sections the report reached are there: a report with a wrong banner gives no
    // section at all, just "banner wrong; 1 bad".
    for (std::size_t at = 0; at < report.sections.size(); ++at) {
        const Section &section = report.sections[at];
        out << report_headings[at] << " " << section.inet << "/" << section.inet6;
        // Printed only when there are some, so most rows need no "+0". An answer of two IPv4
        // entries and one of another family reads "2/0 +1".
        if (section.other_families > 0) {
            out << " +" << section.other_families;
        }
        // The error text wins over the failed mark: a section with both shows only the error. An
        // expected "failed" therefore means a failure with no error text kept.
        if (!section.error.empty()) {
            out << " error \"" << section.error << "\"";
        } else if (section.failed) {
            out << " failed";
        }
        // Independent of the outcome above, so a section with addresses can be unfinished too, as
        // in "AF_UNSPEC 1/0 unfinished".
        if (!section.finished) {
            out << " unfinished";
        }
        // How the run ended is the runner's to judge: here every run counts.
        out << (section_resolves(report, at, true) ? " resolves" : "") << "; ";
    }
    out << report.bad_lines << " bad";
    return out.str();
}

// Each row follows the field order of Case. To trace one, take "a fake heading": AF_INET6 straight
// after AF_UNSPEC skips AF_INET, so that line counts as bad and opens no section. The IPv6 address
// below it is still counted under AF_UNSPEC, which gives "1/1 failed; 1 bad". A change to the
// wording in summary has to be made in these strings as well.
const Case cases[] = {
    // The probe's own reports.
    {"dns-dual-stack.txt", "", "dual.test", "ntp", true,
     "AF_UNSPEC 1/1 resolves; AF_INET 1/0 resolves; AF_INET6 0/1 resolves; 0 bad"},
    {"dns-ipv4-only.txt", "", "v4.test", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/0 error \"No address associated with hostname\"; 0 bad"},
    {"dns-many-addresses.txt", "", "many.test", "ntp", true,
     "AF_UNSPEC 120/0 resolves; AF_INET 120/0 resolves; AF_INET6 0/0 error \"No address associated with hostname\"; 0 bad"},
    {"local-scoped-literal.txt", "", "fe80::1%lo", "ntp", true,
     "AF_UNSPEC 0/1 resolves; AF_INET 0/0 error \"Address family for hostname not supported\"; "
     "AF_INET6 0/1 resolves; 0 bad"},
    {"scripted-all-fail.txt", "", "any.example", "nosuchservice", true,
     "AF_UNSPEC 0/0 error \"Temporary failure in name resolution\"; "
     "AF_INET 0/0 error \"Servname not supported for ai_socktype\"; AF_INET6 0/0 error \"Name or service not known\"; "
     "0 bad"},
    {"scripted-conversion-failure.txt", "", "broken.example", "ntp", true,
     "AF_UNSPEC 1/0 failed; AF_INET 1/0 failed; AF_INET6 0/1 resolves; 0 bad"},
    {"scripted-empty-answer.txt", "", "empty.example", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 0/0; AF_INET6 0/1 resolves; 0 bad"},
    {"scripted-empty-host.txt", "", "", "ntp", true,
     "AF_UNSPEC 0/0 error \"Name or service not known\"; AF_INET 0/0 error \"Name or service not known\"; "
     "AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"scripted-other-family.txt", "", "odd.example", "123", true,
     "AF_UNSPEC 2/0 +1 resolves; AF_INET 2/0 resolves; AF_INET6 0/0 error \"ai_family not supported\"; 0 bad"},
    {"dns-formerr.txt", "", "dual.test", "ntp", true,
     "AF_UNSPEC 0/0 error \"Name or service not known\"; AF_INET 0/0 error \"Name or service not known\"; AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"dns-missing.txt", "", "missing.test", "ntp", true,
     "AF_UNSPEC 0/0 error \"Name or service not known\"; AF_INET 0/0 error \"Name or service not known\"; AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"dns-numeric-service.txt", "", "dual.test", "123", true,
     "AF_UNSPEC 1/1 resolves; AF_INET 1/0 resolves; AF_INET6 0/1 resolves; 0 bad"},
    {"dns-refused.txt", "", "outside.example", "ntp", true,
     "AF_UNSPEC 0/0 error \"Temporary failure in name resolution\"; AF_INET 0/0 error \"Temporary failure in name resolution\"; AF_INET6 0/0 error \"Temporary failure in name resolution\"; 0 bad"},
    {"dns-server-gone.txt", "", "dual.test", "ntp", true,
     "AF_UNSPEC 1/1 resolves; AF_INET 0/0 error \"Temporary failure in name resolution\"; AF_INET6 0/0 error \"Temporary failure in name resolution\"; 0 bad"},
    {"dns-tcp-closed.txt", "", "dual.test", "ntp", true,
     "AF_UNSPEC 0/0 error \"Temporary failure in name resolution\"; AF_INET 0/0 error \"Name or service not known\"; AF_INET6 0/0 error \"Temporary failure in name resolution\"; 0 bad"},
    {"dns-temporary-failure.txt", "", "dual.test", "ntp", true,
     "AF_UNSPEC 0/0 error \"Temporary failure in name resolution\"; AF_INET 0/0 error \"Temporary failure in name resolution\"; AF_INET6 0/0 error \"Temporary failure in name resolution\"; 0 bad"},
    {"local-defaults.txt", "", "pool.ntp.org.", "ntp", true,
     "AF_UNSPEC 1/1 resolves; AF_INET 1/0 resolves; AF_INET6 0/1 resolves; 0 bad"},
    {"local-hosts-file.txt", "", "files.test", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"local-ipv4-literal.txt", "", "127.0.0.1", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/0 error \"Address family for hostname not supported\"; 0 bad"},
    {"local-ipv6-literal.txt", "", "::1", "123", true,
     "AF_UNSPEC 0/1 resolves; AF_INET 0/0 error \"Address family for hostname not supported\"; AF_INET6 0/1 resolves; 0 bad"},
    {"local-localhost.txt", "", "localhost", "ntp", true,
     "AF_UNSPEC 1/1 resolves; AF_INET 2/0 resolves; AF_INET6 0/1 resolves; 0 bad"},
    {"scripted-defaults.txt", "", "pool.ntp.org.", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/1 resolves; 0 bad"},
    {"scripted-extra-arguments.txt", "", "first.example", "domain", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"scripted-ipv6-fails.txt", "", "v4only.example", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"scripted-mixed.txt", "", "dual.example", "ntp", true,
     "AF_UNSPEC 2/2 resolves; AF_INET 2/0 resolves; AF_INET6 0/2 resolves; 0 bad"},
    {"scripted-one-argument.txt", "", "only.example", "ntp", true,
     "AF_UNSPEC 1/0 resolves; AF_INET 1/0 resolves; AF_INET6 0/0 error \"Name or service not known\"; 0 bad"},
    {"windows-localhost.txt", "", "localhost", "ntp", true,
     "AF_UNSPEC 1/1 resolves; AF_INET 1/0 resolves; AF_INET6 0/1 resolves; 0 bad"},
    {"dns-ipv6-only.txt", "", "v6.test", "ntp", true,
     "AF_UNSPEC 0/1 resolves; AF_INET 0/0 error \"No address associated with hostname\"; AF_INET6 0/1 resolves; 0 bad"},
    // A report of another name, or another service, whole or cut short.
    {"another name", "Using hostname other.example service 123\nAF_UNSPEC:\n\t192.0.2.1\n", "dual.test", "123", true,
     "banner wrong; 1 bad"},
    {"another service", "Using hostname dual.test service 1\nAF_UNSPEC:\n\t192.0.2.1\n", "dual.test", "123", true,
     "banner wrong; 1 bad"},
    {"a banner cut short", "Using hostname dual.te", "dual.test", "123", true, "banner wrong; 1 bad"},
    {"a name with a newline", "Using hostname two\nAF_UNSPEC:\nlines service 123\nAF_UNSPEC:\n\t192.0.2.1\n",
     "two\nAF_UNSPEC:\nlines", "123", false, "AF_UNSPEC 1/0 unfinished; 0 bad"},
    // Lines that are no report's.
    {"a fake heading", "Using hostname h service s\nAF_UNSPEC:\n\t192.0.2.1\nAF_INET6:\n\t2001:db8::1\n", "h", "s",
     true, "AF_UNSPEC 1/1 failed; 1 bad"},
    {"a heading twice", "Using hostname h service s\nAF_UNSPEC:\nAF_UNSPEC:\n\t192.0.2.1\nAF_INET:\nAF_INET6:\n", "h",
     "s", true, "AF_UNSPEC 1/0 failed; AF_INET 0/0; AF_INET6 0/0; 1 bad"},
    {"not addresses", "Using hostname h service s\nAF_UNSPEC:\n\tnot-an-address\n\t:\nAF_INET:\n\t2001:db8::1\n"
                      "AF_INET6:\n\t192.0.2.1\n",
     "h", "s", true, "AF_UNSPEC 0/0 failed; AF_INET 0/0 failed; AF_INET6 0/0 failed; 4 bad"},
    {"a line before the first heading", "Using hostname h service s\n\t192.0.2.1\nAF_UNSPEC:\n\t192.0.2.1\n", "h",
     "s", false, "AF_UNSPEC 1/0 unfinished; 1 bad"},
    {"lines after an error", "Using hostname h service s\nAF_UNSPEC:\ngetaddrinfo error: x\n\t192.0.2.1\n", "h",
     "s", true, "AF_UNSPEC 0/0 error \"x\"; 1 bad"},
    {"an error after addresses", "Using hostname h service s\nAF_UNSPEC:\n\t192.0.2.1\ngetaddrinfo error: x\n", "h",
     "s", true, "AF_UNSPEC 1/0 failed; 1 bad"},
    {"odd numbers", "Using hostname h service s\nAF_UNSPEC:\nUnrecognized address family\ninet_ntop() error x\n",
     "h", "s", true, "AF_UNSPEC 0/0 +1 failed; 2 bad"},
    {"a last line without its newline", "Using hostname h service s\nAF_UNSPEC:\n\t192.0.2.1", "h", "s", true,
     "AF_UNSPEC 0/0 failed; 1 bad"},
    {"CR LF", "Using hostname h service s\nAF_UNSPEC:\r\n\t192.0.2.1\r\n", "h", "s", true, "2 bad"},
    {"an address with a NUL", "Using hostname h service s\nAF_UNSPEC:\n\t192.0.2.1\0junk\n"s, "h", "s", true,
     "AF_UNSPEC 0/0 failed; 1 bad"},
    {"a probe that did not end by itself", "Using hostname h service s\nAF_UNSPEC:\n\t192.0.2.1\nAF_INET:\n", "h",
     "s", false, "AF_UNSPEC 1/0 resolves; AF_INET 0/0 unfinished; 0 bad"},
};

// Rows with bytes of their own never touch the folder. For the others, a file that cannot be
// opened reads as an empty report, which does not match the sections those rows expect.
std::string report_bytes(const Case &c, const std::string &folder)
{
    if (!c.bytes.empty()) {
        return c.bytes;
    }
    // Binary mode keeps line ends as they are stored. Text mode on Windows would turn CR LF into
    // LF, and the reader treats the two differently, as the CR LF row shows.
    std::ifstream file(folder + "/" + c.name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Cuts are offsets into bytes, not lengths. They must not decrease or pass the end, since cut - at
// is unsigned and would wrap. Ten bytes with cuts 4 and 8 arrive as pieces of 4, 4 and 2, and no
// cuts at all means one piece.
std::string read_in_pieces(const Case &c, const std::string &bytes, const std::vector<std::size_t> &cuts)
{
    Report report;
    // Set before any byte is taken, because the report is checked against it from its start. The
    // banner may span lines, as in the row whose host contains newlines.
    report.banner = report_banner({c.host, c.service, 1, "", ""});
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        report_take(report, bytes.data() + at, cut - at, 0);
        at = cut;
    }
    // The rest after the last cut. With no cuts this is the whole report, and for an empty report
    // it is a single call with length 0.
    report_take(report, bytes.data() + at, bytes.size() - at, 0);
    // Must follow the last piece: only now is it known that no more bytes will come, so that a
    // last line without its newline can be counted as bad and an open section judged by ran_out.
    report_end(report, 0, c.ran_out);
    return summary(report);
}

// Two lower-case digits per byte keep spaces, newlines and NULs out of the --cases lines, whose
// fields are split by spaces. Empty input gives an empty field, so the row with the empty host
// prints two spaces in a row there.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        // Plain char may be signed. Byte 0xC3 would then be -61 and index before the table; as
        // unsigned it is 195, which gives digit 12, "c", and digit 3.
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 15];
    }
    return text;
}

// The inverse of hex. "6e7470" is read as 6e, 74, 70 and gives "ntp". A pair such as "zz" makes
// std::stoi throw.
std::string unhex(const std::string &text)
{
    std::string bytes;
    // Testing at + 1 rather than size() - 1 keeps an empty string from wrapping round to a huge
    // bound. It also leaves out a single digit at the end.
    for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// Prints what this reader made of the report, not the expected column, so the other reader is
// compared with real behaviour even where a row fails.
int print_cases(const std::string &folder)
{
    for (const Case &c : cases) {
        const std::string bytes = report_bytes(c, folder);
        // The verdict comes last because it is the one field left as plain text with spaces in it.
        // The strings behind the c_str() pointers live until the printf call is over.
        std::printf("%s %s %s %s %d %s\n", hex(c.name).c_str(), hex(bytes).c_str(), hex(c.host).c_str(),
                    hex(c.service).c_str(), c.ran_out ? 1 : 0, read_in_pieces(c, bytes, {}).c_str());
    }
    return 0;
}

int read_one(const std::string &host, const std::string &service, bool ran_out)
{
    const std::string bytes{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    // The Case borrows the text of host and service, which outlive it here. Its name and expected
    // fields are fillers that read_in_pieces does not look at.
    const Case c{"standard input", bytes, host.c_str(), service.c_str(), ran_out, ""};
    std::printf("%s\n", read_in_pieces(c, bytes, {}).c_str());
    return 0;
}

} // namespace

// Exit status is 0 when every row passed, 1 when one failed and 2 for a wrong command line.
int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--cases") {
        return print_cases(argv[2]);
    }
    // Only the exact text "1" means the probe ended by itself; anything else counts as false.
    if (argc == 5 && std::string(argv[1]) == "--read") {
        return read_one(unhex(argv[2]), unhex(argv[3]), std::string(argv[4]) == "1");
    }
    if (argc != 2) {
        std::fputs("usage: report_reader_test REPORTS-FOLDER\n", stderr);
        return 2;
    }
    // The fixed seed makes a failing set of cuts come back on the next run. One generator serves
    // all rows in turn, so adding a row or changing a report's length also shifts the cuts of the
    // rows after it.
    std::mt19937 random(20261224);
    int passed = 0;
    int failed = 0;
    for (const Case &c : cases) {
        const std::string bytes = report_bytes(c, argv[1]);
        // Starts with one empty list of cuts, the whole report in one piece. With 16 fixed sizes
        // and 50 random sets, a report that is not empty is read 67 times.
        std::vector<std::vector<std::size_t>> ways = {{}};
        for (std::size_t size = 1; size <= 16; ++size) {
            std::vector<std::size_t> cuts;
            // Cuts stay below the length, so the last piece is never empty. For 10 bytes, size 4
            // gives cuts 4 and 8, while size 16 gives none and repeats the single piece.
            for (std::size_t cut = size; cut < bytes.size(); cut += size) {
                cuts.push_back(cut);
            }
            ways.push_back(cuts);
        }
        // The check for an empty report guards the remainder below, which would otherwise divide
        // by zero.
        for (int trial = 0; trial < 50 && !bytes.empty(); ++trial) {
            std::vector<std::size_t> cuts;
            // The first cut may be 0, which also tries an empty first piece. Later cuts lie 1 to
            // 40 bytes further on, so they strictly increase as read_in_pieces needs.
            for (std::size_t cut = random() % bytes.size(); cut < bytes.size(); cut += 1 + random() % 40) {
                cuts.push_back(cut);
            }
            ways.push_back(cuts);
        }
        std::string wrong;
        for (const auto &cuts : ways) {
            const std::string got = read_in_pieces(c, bytes, cuts);
            // Only the first mismatch is kept. The whole report is tried first, then sizes 1 to
            // 16, so a message about one piece points at the reading itself and a larger count at
            // the handling of cuts.
            if (got != c.expected && wrong.empty()) {
                wrong = got + " (in " + std::to_string(cuts.size() + 1) + " pieces)";
            }
        }
        std::printf("%s %s\n", wrong.empty() ? "ok    " : "FAILED", c.name);
        if (!wrong.empty()) {
            std::printf("       expected: %s\n       got:      %s\n", c.expected, wrong.c_str());
        }
        // The conditional yields the counter itself, not a copy, so the increment lands on passed
        // or failed. A row counts once however many of its ways went wrong.
        ++(wrong.empty() ? passed : failed);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
