// The look one level below getaddrinfo, for a name whose report failed or
// was slow: what the resolver's own files say, and what each nameserver
// the resolver uses answers to the very queries the resolver would send.
// Observations in, a cause out:
//
//   look.cpp        the rules: observations to a cause, a table
//   look_send.cpp   resolv.conf as the resolver reads it, the names it
//                   would ask, and the queries sent within a hard budget
//   nsswitch.cpp, hosts.cpp, services.cpp
//                   the files as the C library reads them
//
// The look never calls the resolver, NSS or getaddrinfo: the probe alone
// asks those, and a static program must not load NSS modules.

#ifndef RESOLVER_PROBE_METRICS_LOOK_H
#define RESOLVER_PROBE_METRICS_LOOK_H

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace look {

// A section slower than this is looked at: resolv.conf's smallest
// "timeout:" is one second, so an answer that came only after a
// nameserver failed to answer took at least this long.
constexpr double slow_section_seconds = 1.0;
// The longest the look may take, whatever resolv.conf's timeout says.
constexpr double budget_seconds = 2.0;
// The resolver asks the first three nameservers, and at most six search
// domains.
constexpr std::size_t nameserver_limit = 3;
constexpr std::size_t search_limit = 6;

// How one query fared with one nameserver.
enum class Answer {
    not_asked,
    addresses, // an answer with records of the type asked
    no_data,   // NOERROR without one
    nxdomain,  // the name does not exist
    servfail,
    refused,
    notimp,
    formerr,
    other_code,       // any other response code
    tc_tcp_refused,   // truncated over UDP, and TCP to the same server refused
    tc_tcp_closed,    // truncated over UDP, and TCP closed before an answer
    silent,           // no answer within the budget
    port_unreachable, // ICMP port unreachable: nothing listens there
    no_route,         // the query could not be sent: no route to the server
    send_failed,      // any other error sending it
};

// The query types asked, in the resolver's order.
enum Type { type_a,
            type_aaaa,
            type_count };

// One nameserver, and its answers to each name asked (in the resolver's
// order) for each type.
struct Nameserver {
    std::string address; // numeric, as the metrics name it
    bool loopback = false;
    sockaddr_storage socket_address{}; // with its port, as resolv.conf gives it
    socklen_t socket_length = 0;
    std::vector<Answer> answers[type_count];
};

// What the report said, section by section (AF_UNSPEC, AF_INET, AF_INET6).
enum class Said { addresses,
                  no_name, // "Name or service not known"
                  again,   // "Temporary failure in name resolution"
                  no_data, // "No address associated with hostname"
                  service, // "Servname not supported for ai_socktype"
                  other,   // any other error text
                  cut };   // no answer before the run ended

struct Observations {
    Said said[3] = {Said::addresses, Said::addresses, Said::addresses};
    bool slow[3] = {false, false, false};
    // Whether the AF_UNSPEC section has addresses of each family: IPv4, IPv6.
    bool any_family_has[2] = {false, false};
    // The files.
    bool dns_asked = true;            // nsswitch.conf's hosts line reaches dns for the name
    bool in_hosts_file = false;       // /etc/hosts has the name
    bool service_known = true;        // numeric, or in /etc/services for UDP
    std::size_t nameserver_lines = 1; // resolv.conf's, including those beyond the third
    // The names asked, in order; which of them is the name as given.
    std::vector<std::string> names;
    std::size_t given = 0;
    std::vector<Nameserver> servers;
};

// A cause, and the nameserver it is of (none: an empty address).
struct Cause {
    const char *cause = "";
    std::string nameserver;
    bool loopback = false;
};

// One cause from the fixed set, for any observations.
Cause cause_of(const Observations &seen);
// The fixed set, in the order the rules try them ("unknown" last).
const std::vector<const char *> &causes();

// A nameserver's state over every query: the first answer with addresses,
// else the first failure, else no_data or nxdomain.
Answer server_state(const Nameserver &server);
const char *answer_name(Answer answer);
// Every state server_state may give, as answer_name names them.
const std::vector<Answer> &server_states();

// Whether a report whose sections said this is worth a look.
bool worth_a_look(const Observations &seen);

// --- The files (nsswitch.cpp, hosts.cpp, services.cpp) ---

// Whether the hosts line of an nsswitch.conf text reaches dns for a name
// the hosts file has (in_hosts) or not, as the host's C library reads it:
// before glibc 2.33 (before_2_33) or since.
bool hosts_line_asks_dns(const std::string &nsswitch, bool in_hosts, bool before_2_33);
// Whether a hosts file text gives the name, in any case.
bool hosts_file_has(const std::string &hosts, const std::string &name);
// Whether service is a port number, or a name or alias of a services file
// text for UDP.
bool service_is_known(const std::string &services, const std::string &service);

// --- The queries (look_send.cpp) ---

// The resolver's settings that the look follows.
struct Settings {
    std::vector<Nameserver> servers; // at most nameserver_limit, no answers yet
    std::vector<std::string> search;
    unsigned ndots = 1;
    double timeout = 5;
};

// resolv.conf as the resolver itself reads it (res_ninit); false where it
// cannot.
bool read_settings(Settings &settings);
// The nameserver lines of a resolv.conf text, those beyond the third too.
std::size_t nameserver_lines(const std::string &resolv_conf);
// The names the resolver asks for host, in its order; which is host itself.
std::vector<std::string> names_to_ask(const std::string &host, const Settings &settings, std::size_t &given);
// Each look's names to each of its servers for A and AAAA, every query at
// once, one attempt each, UDP then TCP to the same server after a
// truncated answer, until each is answered or budget seconds have passed:
// the answers go in each server's answers. False where no query could be
// made.
bool ask_all(std::vector<Observations *> &looks, double budget);

} // namespace look

#endif
