// The look's rules without any network: each row is what the report said,
// what the files hold and what each nameserver answered, and the cause
// that must come out. Then the same rules over seeded generated
// observations, where what every cause promises must hold; and the files'
// readers on tables of their own.
//
// Usage: look_test
//        look_test --files NSSWITCH HOSTS SERVICES HOST SERVICE GLIBC
// The second prints what the readers make of the three files (paths) for
// HOST and SERVICE, "dns=D hosts=H service=S", each 0 or 1, as glibc of
// version GLIBC ("2.36") reads them, for a check against the C library's
// own reading of the same files.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../src/metrics/client.h"
#include "../src/metrics/look.h"
#include "../src/metrics/metrics.h"

// Checks the rules that turn observations of a failed lookup into a named cause, and the readers
// of nsswitch.conf, hosts and services, against fixed tables and seeded random input. Short texts
// in a row become Observations through observed, look::cause_of or look::worth_a_look judges them,
// and expect compares the verdict with the row's. The checks share only the failure count, so
// their order does not matter; main turns that count into the exit status. With --files, main runs
// none of the checks and prints what the readers make of real files. This function has external
// linkage, unlike the helpers below, so code linked into the test can call it.
void complain(const std::string &text)
{
    // Kept off standard output, which carries the test's results and the one line that --files
    // prints.
    std::fprintf(stderr, "%s\n", text.c_str());
}

namespace {

using look::Answer;
using look::Observations;
using look::Said;

// Raised in expect alone and read by main once every check has run.
int failures = 0;

// A failed expectation is counted and printed but does not stop the run, so one run lists all the
// mismatches. Callers build both strings before the call, even when good is true, so what they put
// in otherwise must be valid to evaluate in the passing case too.
void expect(bool good, const std::string &what, const std::string &otherwise)
{
    if (!good) {
        ++failures;
        std::printf("FAILED %s\n       %s\n", what.c_str(), otherwise.c_str());
    }
}

// Splits at any run of white space, so padding in a row yields no empty words, and an empty text
// yields an empty vector.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The reverse of look::answer_name, found by trying each state's name in turn. A misspelt answer
// in a row ends the whole run here instead of quietly testing some other answer.
Answer answer_named(const std::string &name)
{
    for (const Answer answer : look::server_states()) {
        if (name == look::answer_name(answer)) {
            return answer;
        }
    }
    std::fprintf(stderr, "no answer named %s\n", name.c_str());
    // Status 2 tells a broken table apart from failed checks, which end with 1.
    std::exit(2);
}

// Used in two ways: observed looks a section's word up by name, and check_generated draws entries
// by index. Adding or moving an entry therefore also changes which observations the fixed seed
// produces.
const struct {
    const char *name;
    Said said;
} said_names[] = {
    {"addresses", Said::addresses},
    {"no_name", Said::no_name},
    {"again", Said::again},
    {"no_data", Said::no_data},
    {"service", Said::service},
    {"other", Said::other},
    {"cut", Said::cut},
};

// A row's observations: said is each section's word (AF_UNSPEC, AF_INET,
// AF_INET6), "+slow" after one that took a second or more; files are
// flags (no-dns, in-hosts, service-unknown, lines=N, given=N); each server
// is its address, then per name asked its A and AAAA answers, "A,AAAA".
Observations observed(const char *said, const char *files, const std::vector<const char *> &servers)
{
    // What a row leaves out keeps the default of Observations, so the flags only have to name
    // departures from it. A section word that said_names does not hold likewise leaves that
    // section's default.
    Observations seen;
    const std::vector<std::string> sections = words(said);
    for (std::size_t at = 0; at < 3 && at < sections.size(); ++at) {
        // "addresses+slow" is cut at index 9 to "addresses"; without a "+", find gives npos and
        // substr takes the whole word.
        const std::string word = sections[at].substr(0, sections[at].find('+'));
        seen.slow[at] = sections[at].find("+slow") != std::string::npos;
        for (const auto &named : said_names) {
            if (word == named.name) {
                seen.said[at] = named.said;
            }
        }
    }
    for (const std::string &flag : words(files)) {
        // Each flag is folded into the value so far: once "no-dns" has cleared dns_asked, no later
        // word sets it again, and the order of flags does not matter.
        seen.dns_asked = seen.dns_asked && flag != "no-dns";
        seen.in_hosts_file = seen.in_hosts_file || flag == "in-hosts";
        seen.service_known = seen.service_known && flag != "service-unknown";
        // "lines=4" passes the six-character prefix test and leaves "4" for stoul, which throws
        // when no digits follow the "=".
        if (flag.compare(0, 6, "lines=") == 0) {
            seen.nameserver_lines = std::stoul(flag.substr(6));
        }
        if (flag.compare(0, 6, "given=") == 0) {
            seen.given = std::stoul(flag.substr(6));
        }
    }
    for (const char *text : servers) {
        const std::vector<std::string> parts = words(text);
        look::Nameserver server;
        // The first word is the address, so a server's text must hold at least that one word.
        server.address = parts[0];
        server.loopback = server.address.compare(0, 4, "127.") == 0;
        for (std::size_t name = 1; name < parts.size(); ++name) {
            // "addresses,silent" is split at index 9 into the A answer "addresses" and the AAAA
            // answer "silent". Both lists grow by one per name, so the same index in each belongs
            // to the same name. Without a comma, npos + 1 wraps to 0 and both lists get the whole
            // word.
            const std::size_t comma = parts[name].find(',');
            server.answers[look::type_a].push_back(answer_named(parts[name].substr(0, comma)));
            server.answers[look::type_aaaa].push_back(answer_named(parts[name].substr(comma + 1)));
        }
        seen.names.resize(parts.size() - 1, "name");
        seen.servers.push_back(server);
    }
    return seen;
}

// One case for cause_of. The fault only labels a failure message; an empty nameserver means that
// the cause must blame none. The servers stand in the order in which the resolver asks them, which
// matters because several causes go by the first one.
struct Row {
    const char *fault;
    const char *said;
    const char *files;
    std::vector<const char *> servers;
    const char *cause;
    const char *nameserver;
};

const char *const all_again = "again again again";

const Row rows[] = {
    // fault, what getaddrinfo said, files, servers -> cause, its nameserver
    {"service missing from /etc/services", "service service service", "service-unknown", {"10.0.0.1 addresses,addresses"}, "service_not_in_etc_services", ""},
    {"service refused though the file has it", "service service service", "", {"10.0.0.1 addresses,addresses"}, "unknown", ""},
    {"hosts line without dns", "no_name no_name no_name", "no-dns", {"10.0.0.1 addresses,addresses"}, "nss_hosts_without_dns", ""},
    {"hosts line without dns, the name in /etc/hosts", "no_name no_name no_name", "no-dns in-hosts", {"10.0.0.1 addresses,addresses"}, "unknown", ""},
    {"no nameserver line, 127.0.0.1 refuses", all_again, "lines=0", {"127.0.0.1 refused,refused"}, "no_nameserver_line", "127.0.0.1"},
    {"no nameserver line, 127.0.0.1 answers now", all_again, "lines=0", {"127.0.0.1 addresses,addresses"}, "answers_now", "127.0.0.1"},
    {"four nameservers, the three asked fail", all_again, "lines=4", {"127.0.0.3 port_unreachable,port_unreachable", "127.0.0.4 silent,silent", "127.0.0.5 refused,refused"}, "nameservers_beyond_three", ""},
    {"four nameservers, the second answers", "addresses+slow addresses+slow addresses+slow", "lines=4", {"10.0.0.1 silent,silent", "10.0.0.2 addresses,addresses", "10.0.0.3 silent,silent"}, "slow_first_nameserver", "10.0.0.1"},
    {"the name does not exist", "no_name no_name no_name", "", {"10.0.0.1 nxdomain,nxdomain"}, "nxdomain", "10.0.0.1"},
    {"NXDOMAIN first, taken without asking the second", "no_name no_name no_name", "lines=2", {"10.0.0.1 nxdomain,nxdomain", "10.0.0.2 addresses,addresses"}, "nxdomain", "10.0.0.1"},
    {"FORMERR first, taken without asking the second", "no_name no_name no_name", "lines=2", {"10.0.0.1 formerr,formerr", "10.0.0.2 addresses,addresses"}, "formerr", "10.0.0.1"},
    {"AAAA dropped", "addresses+slow addresses again+slow", "", {"10.0.0.1 addresses,silent"}, "aaaa_dropped", "10.0.0.1"},
    {"AAAA dropped on the second server", "addresses+slow addresses again+slow", "lines=2", {"10.0.0.1 port_unreachable,port_unreachable", "10.0.0.2 addresses,silent"}, "aaaa_dropped", "10.0.0.2"},
    {"silent first, a second server fine", "addresses+slow addresses+slow addresses+slow", "lines=2", {"10.0.0.1 silent,silent", "10.0.0.2 addresses,addresses"}, "slow_first_nameserver", "10.0.0.1"},
    {"ndots: a search name answers before the name", "addresses+slow addresses addresses", "given=1", {"10.0.0.1 addresses,no_address addresses,addresses"}, "answered_as_search_name", "10.0.0.1"},
    {"a search name that does not exist, then the name", "addresses+slow addresses addresses", "given=1", {"10.0.0.1 nxdomain,nxdomain addresses,addresses"}, "answers_now", "10.0.0.1"},
    {"a failure that healed", all_again, "", {"127.0.0.53 addresses,addresses"}, "answers_now", "127.0.0.53"},
    {"a name with no address at all", "no_data no_data no_data", "", {"10.0.0.1 no_address,no_address"}, "no_address", "10.0.0.1"},
    {"SERVFAIL", all_again, "", {"127.0.0.53 servfail,servfail"}, "servfail", "127.0.0.53"},
    {"REFUSED first, the second silent", all_again, "lines=2", {"10.0.0.1 refused,refused", "10.0.0.2 silent,silent"}, "refused", "10.0.0.1"},
    {"NOTIMP", all_again, "", {"10.0.0.1 notimp,notimp"}, "notimp", "10.0.0.1"},
    {"silent, the run cut", "cut cut cut", "", {"10.0.0.1 silent,silent"}, "silent", "10.0.0.1"},
    {"nothing listens", all_again, "", {"127.0.0.3 port_unreachable,port_unreachable"}, "port_unreachable", "127.0.0.3"},
    {"no route", all_again, "", {"192.0.2.53 no_route,no_route"}, "no_route", "192.0.2.53"},
    {"truncated, TCP refused", all_again, "", {"10.0.0.1 tc_tcp_refused,tc_tcp_refused"}, "tc_tcp_refused", "10.0.0.1"},
    {"truncated, TCP closed", all_again, "", {"10.0.0.1 tc_tcp_closed,tc_tcp_closed"}, "tc_tcp_closed", "10.0.0.1"},
    {"a search name silent, the name NXDOMAIN", all_again, "given=1", {"10.0.0.1 silent,silent nxdomain,nxdomain"}, "silent", "10.0.0.1"},
    {"an answer code the rules do not know", all_again, "", {"10.0.0.1 other_code,other_code"}, "unknown", ""},
    {"no nameserver asked (a numeric host)", all_again, "", {}, "unknown", ""},
};

// Both the cause and the server it blames must match, so a right cause pinned on the wrong server
// fails as well.
void check_rows()
{
    for (const Row &row : rows) {
        const look::Cause cause = look::cause_of(observed(row.said, row.files, row.servers));
        // The std::string makes this a comparison of characters; row.cause is a bare pointer.
        expect(std::string(cause.cause) == row.cause && cause.nameserver == row.nameserver,
               std::string(row.fault) + ": " + row.cause, std::string("named ") + cause.cause + " of \"" + cause.nameserver + "\"");
    }
}

// Every cause has a row that names it.
void check_rows_cover_causes()
{
    // The list comes from look itself, so a cause added there fails here until a row expects it.
    for (const char *cause : look::causes()) {
        bool named = false;
        for (const Row &row : rows) {
            named = named || std::strcmp(row.cause, cause) == 0;
        }
        expect(named, std::string("a row names ") + cause, "none does");
    }
}

// Over generated observations: the cause is one of the set, of one of
// the servers or of none, and what a server's cause promises holds.
void check_generated()
{
    // With a fixed seed, the same build draws the same observations on each run, so a round number
    // in a failure message can be found again. Each draw moves the generator on: adding, removing
    // or reordering a call of pick changes everything drawn after it.
    std::mt19937 random(46);
    const std::vector<Answer> &states = look::server_states();
    // Gives an index from 0 to count - 1, so pick(4) == 0 holds about one time in four. The count
    // must be at least 1, as 0 - 1 would wrap to the largest size.
    const auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    long bad = 0;
    // Five broken rounds end the loop, since one faulty rule could otherwise print thousands of
    // failures.
    for (int round = 0; round < 20000 && bad < 5; ++round) {
        Observations seen;
        for (std::size_t at = 0; at < 3; ++at) {
            seen.said[at] = said_names[pick(std::size(said_names))].said;
            seen.slow[at] = pick(4) == 0;
        }
        // The conditions that settle a case early come up in about one round of eight each, which
        // leaves most rounds to reach the rules on the servers' answers.
        seen.dns_asked = pick(8) != 0;
        seen.in_hosts_file = pick(8) == 0;
        seen.service_known = pick(8) != 0;
        // Drawn from 0 to 5 without regard to the number of servers below, so the rules also meet
        // pairs that no row lists.
        seen.nameserver_lines = pick(6);
        seen.names.resize(1 + pick(7), "name");
        // Drawn below the number of names, so given is a valid index into them, and with a single
        // name it is 0.
        seen.given = pick(seen.names.size());
        // The + 1 lets the count reach nameserver_limit itself; 0 is drawn as well, for a resolver
        // that asked nobody.
        const std::size_t servers = pick(look::nameserver_limit + 1);
        for (std::size_t at = 0; at < servers; ++at) {
            look::Nameserver server;
            server.address = "10.0.0." + std::to_string(at + 1);
            // Drawn apart from the address, so the comparison with cause.loopback below shows
            // whether the flag was carried over from the right server, not worked out from the
            // address.
            server.loopback = pick(2) == 0;
            for (std::vector<Answer> &answers : server.answers) {
                for (std::size_t name = 0; name < seen.names.size(); ++name) {
                    // The index runs from 1 to the last, so the first entry of server_states is
                    // not drawn.
                    answers.push_back(states[1 + pick(states.size() - 1)]);
                }
            }
            seen.servers.push_back(server);
        }
        const look::Cause cause = look::cause_of(seen);
        const std::string name = cause.cause;
        bool in_set = false;
        for (const char *each : look::causes()) {
            in_set = in_set || name == each;
        }
        // Stays null when no server has the cause's address, as with an empty one. The addresses
        // of a round differ in their last number, so at most one matches, and the pointer holds
        // because seen.servers no longer changes.
        const look::Nameserver *of = nullptr;
        for (const look::Nameserver &server : seen.servers) {
            of = server.address == cause.nameserver ? &server : of;
        }
        std::string broken;
        // The chain keeps the first promise found broken. In its second test the null check comes
        // before of is read, and a cause that blames no server skips that test.
        if (!in_set) {
            broken = "not of the set";
        } else if (!cause.nameserver.empty() && (of == nullptr || of->loopback != cause.loopback)) {
            broken = "of a nameserver not asked";
        } else if (name == "answers_now" && look::server_state(seen.servers.front()) != Answer::addresses) {
            broken = "answers now, while the first server does not answer";
        } else if (!seen.dns_asked && !cause.nameserver.empty()) {
            broken = "a nameserver named where the resolver asks none";
        }
        // These causes are spelled like the answers they stand for, so at most one turn of the
        // loop gets past the name check. FORMERR is left out on purpose of the rules: as a row
        // above shows, it is named even when the second server answers.
        for (const Answer failure : {Answer::servfail, Answer::refused, Answer::notimp, Answer::silent, Answer::port_unreachable,
                                     Answer::no_route, Answer::tc_tcp_refused, Answer::tc_tcp_closed}) {
            if (name != look::answer_name(failure)) {
                continue;
            }
            for (const look::Nameserver &server : seen.servers) {
                const Answer state = look::server_state(server);
                // Having no data or no such name counts as answering too. With the first server
                // refusing and the second saying NXDOMAIN, "refused" would break the promise; with
                // the second silent it would not.
                if (state == Answer::addresses || state == Answer::no_data || state == Answer::nxdomain) {
                    broken = "a server's failure named while another answers";
                }
            }
            if (look::server_state(seen.servers.front()) != failure) {
                broken = "a failure named that is not the first server's";
            }
        }
        if (!broken.empty()) {
            ++bad;
            // Reports the round and counts it; the expect after the loop then adds one more
            // failure for the run as a whole.
            expect(false, "generated observations, round " + std::to_string(round), name + ": " + broken);
        }
    }
    expect(bad == 0, "20000 generated observations", std::to_string(bad) + " broke a promise");
}

// The families decide between cases whose sections said the same: after "addresses addresses
// no_name", "4" is no reason to look, as there was no IPv6 address to lose, while "46" is one.
void check_worth_a_look()
{
    // what each section said, the AF_UNSPEC section's families ("4", "6",
    // "46"), whether it is worth a look
    const struct {
        const char *said;
        const char *families;
        bool worth;
    } cases[] = {
        {"addresses addresses addresses", "46", false},
        {"addresses addresses no_data", "4", false}, // a name of IPv4 addresses only
        {"addresses no_data addresses", "6", false},
        {"addresses addresses no_name", "4", false}, // IPv4 from the hosts file, no such name in DNS
        {"addresses addresses no_name", "46", true}, // IPv6 addresses, and none of them
        {"addresses addresses again", "4", true},    // AAAA dropped
        {"no_data no_data no_data", "", true},
        {"addresses+slow addresses addresses", "46", true},
        {"cut cut cut", "", true},
        {"service service service", "", true},
    };
    for (const auto &each : cases) {
        Observations seen = observed(each.said, "", {});
        // Index 0 stands for IPv4 and 1 for IPv6; an empty text sets both to false.
        seen.any_family_has[0] = std::strchr(each.families, '4') != nullptr;
        seen.any_family_has[1] = std::strchr(each.families, '6') != nullptr;
        expect(look::worth_a_look(seen) == each.worth, std::string("worth a look: ") + each.said + " (" + each.families + ")",
               each.worth ? "not looked at" : "looked at");
    }
}

// The readers take the files' text, not paths, so nothing on the machine running the test affects
// the result.
void check_files()
{
    // Each measured with the C library of Debian 12 (2.36) and 11 (2.31).
    const struct {
        const char *text;
        // Stands in for the outcome of the "files" service. With "files [SUCCESS=continue] dns"
        // and a name the hosts file has, the lookup goes on and DNS is asked; without the action,
        // success ends it before dns.
        bool in_hosts;
        bool dns;     // glibc 2.33 on
        bool dns_old; // before
    } nsswitch[] = {
        {"hosts: files dns\n", false, true, true},
        {"hosts: files dns\n", true, false, false}, // files answers first
        {"hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n", false, true, true},
        {"hosts: files [NOTFOUND=return] dns\n", false, false, false},
        {"hosts: files [SUCCESS=continue] dns\n", true, true, true},
        {"hosts: files [!SUCCESS=return] dns\n", false, false, false},
        {"hosts: files [!NOTFOUND=return] dns\n", true, false, false},
        {"hosts: files [notfound=RETURN] dns\n", false, false, false},
        {"hosts: files [NOTFOUND = return] dns\n", false, false, false},
        {"hosts: files\n", false, false, false},
        {"hosts: files resolve [!UNAVAIL=return]\n", false, false, false},
        {"hosts: nosuch [UNAVAIL=return] dns\n", false, false, false},
        {"hosts: files [NOTFOUND=merge] dns\n", false, false, true},
        {"hosts: files [NOTFOUND=merge] dns\n", true, false, false},
        {"hosts: files [NOTFOUND=return dns] mymachines\n", false, false, true}, // a line the library refuses
        {"hosts: files [nosuch=return] dns\n", false, false, true},
        {"hosts: dns [x\nhosts: files\n", false, false, false},
        {"hosts: files # dns\n", false, true, false}, // "#" later in a line: a word, or a comment
        {"hosts: files dns#x\n", false, false, true},
        {"  # hosts: dns\nhosts: files\n", false, false, false},
        {"hosts: dns\nhosts: files\n", false, false, false}, // the last line counts
        {"hosts: files\nhosts: dns\n", false, true, true},
        {"passwd: files\n", false, true, true}, // no hosts line: the default
        {"passwd: files\n", true, false, true},
        {"Hosts: dns\n", true, false, true}, // not a hosts line
        {"hosts:\n", false, false, true},
        {"", false, true, true},
    };
    for (const auto &each : nsswitch) {
        // Each line is read under both sets of rules, as they part on malformed actions, on "#"
        // later in a line and on the default. Without a hosts line, a name in the hosts file is
        // still asked of DNS before 2.33, but not from then on.
        for (const bool old : {false, true}) {
            expect(look::hosts_line_asks_dns(each.text, each.in_hosts, old) == (old ? each.dns_old : each.dns),
                   std::string("nsswitch.conf") + (old ? " before 2.33: " : ": ") + each.text +
                       (each.in_hosts ? " (a name it has)" : ""),
                   "misread");
        }
    }
    // Names match in any letter case and aliases count, so "POOL" is found. A final dot in the
    // query prevents a match, a line whose first field is no address is passed over, and what
    // follows "#" is not a name.
    const char *const hosts = "127.0.0.1 localhost\n192.0.2.1 Pool.Example.Test pool # comment\n"
                              "not-an-address skipped.test\n::1 ip6-localhost\n#192.0.2.2 commented.test\n";
    const struct {
        const char *name;
        bool there;
    } names[] = {
        {"pool.example.test", true},
        {"POOL", true},
        {"pool.example.test.", false},
        {"skipped.test", false},
        {"pool.#", false},
        {"ip6-localhost", true},
        {"commented.test", false},
        {"comment", false},
    };
    for (const auto &each : names) {
        expect(look::hosts_file_has(hosts, each.name) == each.there, std::string("/etc/hosts: ") + each.name, "misread");
    }
    // Only UDP entries count, so "time" and "nts" are unknown, and names are case-sensitive, so
    // "NTP" is too. A number needs no entry, and even 99999, beyond the highest port, is accepted
    // as known.
    const char *const services = "ntp\t\t123/udp\t\t# Network Time Protocol\ntime 37/tcp timserver\nnts 4460/tcp\n"
                                 "sntp 123/udp simple-ntp\n";
    const struct {
        const char *service;
        bool known;
    } known[] = {
        {"123", true},
        {"65535", true},
        {"99999", true},
        {"ntp", true},
        {"simple-ntp", true},
        {"time", false},
        {"nts", false},
        {"NTP", false},
        {"udp", false},
    };
    for (const auto &each : known) {
        expect(look::service_is_known(services, each.service) == each.known, std::string("/etc/services: ") + each.service,
               "misread");
    }
}

// Reads the bytes as they are, white space included. A file that cannot be opened gives an empty
// text, which the readers then treat like an empty file.
std::string file_text(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char **argv)
{
    // Needs exactly the six values after --files; with any other number of arguments the checks
    // run instead.
    if (argc == 8 && std::strcmp(argv[1], "--files") == 0) {
        // Worked out first because the reading of the hosts line depends on it: a name found by
        // "files" normally keeps DNS from being asked.
        const bool in_hosts = look::hosts_file_has(file_text(argv[3]), argv[5]);
        // "2.36" selects the newer rules and "2.31" the older ones.
        const bool old = !timeclient::version_at_least(argv[7], "2.33");
        std::printf("dns=%d hosts=%d service=%d\n", look::hosts_line_asks_dns(file_text(argv[2]), in_hosts, old) ? 1 : 0,
                    in_hosts ? 1 : 0,
                    look::service_is_known(file_text(argv[4]), argv[6]) ? 1 : 0);
        // The status says nothing about the values; whoever compares them with the C library's
        // reading has to read the line.
        return 0;
    }
    check_rows();
    check_rows_cover_causes();
    check_generated();
    check_worth_a_look();
    check_files();
    // The first format has no conversion, so printf ignores the count passed to it.
    std::printf(failures == 0 ? "all passed\n" : "%d failed\n", failures);
    // The count itself is not returned, since a POSIX exit status keeps only eight bits and 256
    // failures would look like success.
    return failures == 0 ? 0 : 1;
}
