// The rules that name a failing name's cause from what the look saw. They
// are tried in order and the first that holds names it; each holds only
// where what was seen leaves no other reading, and "unknown" is left
// where none does.

#include "look.h"

namespace look {

namespace {

bool said_any(const Observations &seen, Said said)
{
    for (const Said each : seen.said) {
        if (each == said) {
            return true;
        }
    }
    return false;
}

// An answer that tells nothing of the name: the server failed it.
bool failure(Answer answer)
{
    return answer != Answer::addresses && answer != Answer::no_data && answer != Answer::nxdomain &&
           answer != Answer::not_asked;
}

Cause of_server(const char *cause, const Nameserver &server)
{
    return Cause{cause, server.address, server.loopback};
}

// The first server, which the resolver asks first and whose NXDOMAIN or
// FORMERR it takes without asking another.
const Nameserver *first(const Observations &seen)
{
    return seen.servers.empty() ? nullptr : &seen.servers.front();
}

bool first_is(const Observations &seen, Answer state)
{
    return first(seen) != nullptr && server_state(*first(seen)) == state;
}

bool every_server_fails(const Observations &seen)
{
    for (const Nameserver &server : seen.servers) {
        if (!failure(server_state(server))) {
            return false;
        }
    }
    return !seen.servers.empty();
}

// --- The rules, each true with the cause it names ---

// A service the services file has, refused all the same, is nothing the
// nameservers can tell of.
bool service_missing(const Observations &seen, Cause &cause)
{
    cause = Cause{seen.service_known ? "unknown" : "service_not_in_etc_services", "", false};
    return said_any(seen, Said::service);
}

// Without dns on the hosts line the resolver never asks a nameserver:
// what they answer tells nothing.
bool hosts_without_dns(const Observations &seen, Cause &cause)
{
    const bool holds = said_any(seen, Said::no_name) && !seen.in_hosts_file;
    cause = Cause{holds ? "nss_hosts_without_dns" : "unknown", "", false};
    return !seen.dns_asked;
}

// Without a nameserver line the resolver asks 127.0.0.1, the one server
// res_ninit gives then.
bool no_nameserver(const Observations &seen, Cause &cause)
{
    if (seen.nameserver_lines != 0 || first(seen) == nullptr || !failure(server_state(*first(seen)))) {
        return false;
    }
    cause = of_server("no_nameserver_line", *first(seen));
    return true;
}

bool beyond_three(const Observations &seen, Cause &cause)
{
    cause = Cause{"nameservers_beyond_three", "", false};
    return seen.nameserver_lines > nameserver_limit && every_server_fails(seen);
}

// The first server's state, named as the cause, of that server.
bool first_says(const Observations &seen, Answer state, const char *name, Cause &cause)
{
    if (!first_is(seen, state)) {
        return false;
    }
    cause = of_server(name, *first(seen));
    return true;
}

bool nxdomain(const Observations &seen, Cause &cause)
{
    return first_says(seen, Answer::nxdomain, "nxdomain", cause);
}

bool formerr(const Observations &seen, Cause &cause)
{
    return first_says(seen, Answer::formerr, "formerr", cause);
}

// A server that gives A records for a name and leaves its AAAA query
// unanswered: the mark of a middlebox dropping AAAA queries.
bool aaaa_dropped(const Observations &seen, Cause &cause)
{
    for (const Nameserver &server : seen.servers) {
        const std::vector<Answer> &a = server.answers[type_a];
        const std::vector<Answer> &aaaa = server.answers[type_aaaa];
        for (std::size_t name = 0; name < a.size() && name < aaaa.size(); ++name) {
            if (a[name] == Answer::addresses && aaaa[name] == Answer::silent) {
                cause = of_server("aaaa_dropped", server);
                return true;
            }
        }
    }
    return false;
}

bool slow_first(const Observations &seen, Cause &cause)
{
    if (first(seen) == nullptr || !failure(server_state(*first(seen)))) {
        return false;
    }
    for (const Nameserver &server : seen.servers) {
        if (server_state(server) == Answer::addresses) {
            cause = of_server("slow_first_nameserver", *first(seen));
            return true;
        }
    }
    return false;
}

// The first name the first server gives addresses for, in the resolver's
// order, is a search name put before the name itself (ndots).
bool search_name(const Observations &seen, Cause &cause)
{
    const Nameserver *server = first(seen);
    if (server == nullptr) {
        return false;
    }
    for (std::size_t name = 0; name < seen.names.size() && name < seen.given; ++name) {
        for (const std::vector<Answer> &answers : server->answers) {
            if (name < answers.size() && answers[name] == Answer::addresses) {
                cause = of_server("answered_as_search_name", *server);
                return true;
            }
        }
    }
    return false;
}

bool answers_now(const Observations &seen, Cause &cause)
{
    return first_says(seen, Answer::addresses, "answers_now", cause);
}

bool no_address(const Observations &seen, Cause &cause)
{
    return first_says(seen, Answer::no_data, "no_address", cause);
}

// Every server failed: the first one's failure is what the resolver met
// first, the others' are each server's state.
bool first_failure(const Observations &seen, Cause &cause)
{
    if (!every_server_fails(seen)) {
        return false;
    }
    const Answer state = server_state(*first(seen));
    if (state == Answer::other_code || state == Answer::send_failed) {
        return false;
    }
    cause = of_server(answer_name(state), *first(seen));
    return true;
}

struct Rule {
    const char *cause; // what it names, for the list of every cause
    bool (*holds)(const Observations &seen, Cause &cause);
};

// In order: the files before the servers, as the C library reads them
// before it asks; what the first server says before the others.
const Rule rules[] = {
    {"service_not_in_etc_services", service_missing},
    {"nss_hosts_without_dns", hosts_without_dns},
    {"no_nameserver_line", no_nameserver},
    {"nameservers_beyond_three", beyond_three},
    {"nxdomain", nxdomain},
    {"formerr", formerr},
    {"aaaa_dropped", aaaa_dropped},
    {"slow_first_nameserver", slow_first},
    {"answered_as_search_name", search_name},
    {"answers_now", answers_now},
    {"no_address", no_address},
    {"", first_failure}, // servfail, refused, notimp, silent, port_unreachable, no_route, tc_tcp_*
};

struct Named {
    Answer answer;
    const char *name;
};

const Named answer_names[] = {
    {Answer::not_asked, "not_asked"},
    {Answer::addresses, "addresses"},
    {Answer::no_data, "no_address"},
    {Answer::nxdomain, "nxdomain"},
    {Answer::servfail, "servfail"},
    {Answer::refused, "refused"},
    {Answer::notimp, "notimp"},
    {Answer::formerr, "formerr"},
    {Answer::other_code, "other_code"},
    {Answer::tc_tcp_refused, "tc_tcp_refused"},
    {Answer::tc_tcp_closed, "tc_tcp_closed"},
    {Answer::silent, "silent"},
    {Answer::port_unreachable, "port_unreachable"},
    {Answer::no_route, "no_route"},
    {Answer::send_failed, "send_failed"},
};

// The server failures first_failure names by their own name.
const Answer named_failures[] = {Answer::servfail, Answer::refused, Answer::notimp, Answer::tc_tcp_refused,
                                 Answer::tc_tcp_closed, Answer::silent, Answer::port_unreachable, Answer::no_route};

} // namespace

Cause cause_of(const Observations &seen)
{
    Cause cause;
    for (const Rule &rule : rules) {
        if (rule.holds(seen, cause)) {
            return cause;
        }
    }
    return Cause{"unknown", "", false};
}

const std::vector<const char *> &causes()
{
    static const std::vector<const char *> all = [] {
        std::vector<const char *> list;
        for (const Rule &rule : rules) {
            if (*rule.cause != '\0') {
                list.push_back(rule.cause);
            } else {
                for (const Answer answer : named_failures) {
                    list.push_back(answer_name(answer));
                }
            }
        }
        list.push_back("unknown");
        return list;
    }();
    return all;
}

Answer server_state(const Nameserver &server)
{
    Answer failed = Answer::not_asked;
    bool no_data = false;
    bool nxdomain = false;
    const std::size_t names = server.answers[type_a].size();
    for (std::size_t name = 0; name < names; ++name) {
        for (const std::vector<Answer> &answers : server.answers) {
            const Answer answer = name < answers.size() ? answers[name] : Answer::not_asked;
            if (answer == Answer::addresses) {
                return answer;
            }
            no_data = no_data || answer == Answer::no_data;
            nxdomain = nxdomain || answer == Answer::nxdomain;
            if (failed == Answer::not_asked && failure(answer)) {
                failed = answer;
            }
        }
    }
    return failed != Answer::not_asked ? failed : no_data ? Answer::no_data
                                              : nxdomain  ? Answer::nxdomain
                                                          : Answer::not_asked;
}

const char *answer_name(Answer answer)
{
    for (const Named &named : answer_names) {
        if (named.answer == answer) {
            return named.name;
        }
    }
    return "unknown";
}

const std::vector<Answer> &server_states()
{
    static const std::vector<Answer> all = [] {
        std::vector<Answer> list;
        for (const Named &named : answer_names) {
            list.push_back(named.answer);
        }
        return list;
    }();
    return all;
}

bool worth_a_look(const Observations &seen)
{
    for (std::size_t section = 0; section < 3; ++section) {
        const Said said = seen.said[section];
        // A family the name has no address of, while it has addresses of
        // the other, is an answer, not a fault: "No address associated"
        // from DNS, "Name or service not known" where the hosts file gives
        // the other family and DNS has no such name.
        const bool family_absent = section > 0 && seen.said[0] == Said::addresses && !seen.any_family_has[section - 1] &&
                                   (said == Said::no_data || said == Said::no_name);
        if (seen.slow[section] || (said != Said::addresses && !family_absent)) {
            return true;
        }
    }
    return false;
}

} // namespace look
