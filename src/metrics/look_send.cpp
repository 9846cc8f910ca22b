// resolv.conf as the resolver reads it, and the resolver's own queries
// sent to its own nameservers: each query once, over UDP, and over TCP to
// the same server only after a truncated answer. Nothing is followed (no
// CNAME, NS or referral), nothing is retried, and the budget is a hard
// stop. The resolver's parser (res_ninit) reads the settings and its
// builder (res_nmkquery) makes each query; the answers are read with
// ns_initparse.

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client.h"
#include "look.h"
#include "metrics.h"

namespace look {

namespace {

// A nameserver of the resolver's state, as res_send takes it: IPv6 ones
// stand in the extension, their IPv4 slot's family left 0.
bool server_address(const struct __res_state &state, int at, Nameserver &server)
{
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr_in6 *six = state._u._ext.nsaddrs[at];
    if (state.nsaddr_list[at].sin_family == 0 && six != nullptr) {
        std::memcpy(&server.socket_address, six, sizeof *six);
        server.socket_length = sizeof *six;
        inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
        const unsigned char *bytes = six->sin6_addr.s6_addr;
        server.loopback = IN6_IS_ADDR_LOOPBACK(&six->sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr) && bytes[12] == 127);
    } else if (state.nsaddr_list[at].sin_family == AF_INET) {
        const sockaddr_in &four = state.nsaddr_list[at];
        std::memcpy(&server.socket_address, &four, sizeof four);
        server.socket_length = sizeof four;
        inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
        server.loopback = (ntohl(four.sin_addr.s_addr) >> 24) == 127;
    } else {
        // A slot of neither family has no address to send to; read_settings leaves it out of the
        // servers.
        return false;
    }
    server.address = text;
    return true;
}

// A query moves only forward: from udp straight to done, or, after a truncated answer, through the
// TCP stages in this order. Any stage may end in done, and ask_all polls a query until it gets
// there.
enum class Stage { udp,
                   tcp_connecting,
                   tcp_writing,
                   tcp_reading,
                   done };

// One name and type asked of one server. The indexes lead into the look's own vectors, so those
// must keep their sizes while queries are under way. The descriptor has no destructor to close it:
// finish does that.
struct Query {
    Observations *look;
    std::size_t server;
    std::size_t name;
    Type type;
    std::string packet;
    Stage stage = Stage::udp;
    int fd = -1;
    std::string tcp; // over TCP: what is sent, then what came
    // Bytes of tcp already sent, the two length bytes included.
    std::size_t tcp_done = 0;
};

// Valid only once ask_all has sized the answers to the names.
Answer &answer_of(const Query &query)
{
    return query.look->servers[query.server].answers[query.type][query.name];
}

// Every query that was queued ends here, which keeps the answer, the stage and the descriptor in
// step. The fd is still -1 where socket() failed, and it is set back to -1 after closing so that
// it cannot be closed twice.
void finish(Query &query, Answer answer)
{
    answer_of(query) = answer;
    query.stage = Stage::done;
    if (query.fd >= 0) {
        close(query.fd);
        query.fd = -1;
    }
}

// What an error in sending or in a datagram's place says of the server.
Answer sending_error(int error)
{
    // ECONNREFUSED on a connected UDP socket is ICMP's port unreachable. The TCP callers test for
    // it before coming here, since there it means a refused connection.
    switch (error) {
    case ECONNREFUSED: return Answer::port_unreachable;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL: return Answer::no_route;
    default: return Answer::send_failed;
    }
}

// The id is the first two bytes, high byte first: 0x12 0x34 gives 0x1234. The casts keep a byte of
// 0x80 or more from being sign-extended into the other half. The message must have at least two
// bytes.
std::uint16_t id_of(const std::string &message)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(message[0]) << 8) | static_cast<unsigned char>(message[1]));
}

// Whether a response answers the query: its id, and its question where it
// has one (a server may leave the question out of FORMERR or NOTIMP).
bool answers(const std::string &query, const unsigned char *response, std::size_t size)
{
    // The size is tested first, as the header bytes are read right after it. The 0x80 bit of byte
    // 2 is QR, set in a response and clear in a query.
    if (size < HFIXEDSZ || (response[2] & 0x80) == 0 ||
        id_of(query) != static_cast<std::uint16_t>((response[0] << 8) | response[1])) {
        return false;
    }
    ns_msg asked{};
    ns_msg told{};
    ns_rr question{};
    ns_rr echoed{};
    const auto *query_bytes = reinterpret_cast<const unsigned char *>(query.data());
    // With no question to compare, or a body that does not parse, the id alone decides; answer_in
    // then goes by the response code.
    if (ns_initparse(response, static_cast<int>(size), &told) != 0 || ns_msg_count(told, ns_s_qd) == 0) {
        return true;
    }
    return ns_initparse(query_bytes, static_cast<int>(query.size()), &asked) == 0 &&
           ns_parserr(&asked, ns_s_qd, 0, &question) == 0 && ns_parserr(&told, ns_s_qd, 0, &echoed) == 0 &&
           ns_rr_type(question) == ns_rr_type(echoed) && ns_rr_class(question) == ns_rr_class(echoed) &&
           strcasecmp(ns_rr_name(question), ns_rr_name(echoed)) == 0;
}

// Call only after answers() has held, which ensures the full header is there. The response code is
// the low four bits of byte 3.
Answer answer_in(const unsigned char *response, std::size_t size, Type type)
{
    switch (response[3] & 0x0F) {
    case ns_r_noerror: break;
    case ns_r_formerr: return Answer::formerr;
    case ns_r_servfail: return Answer::servfail;
    case ns_r_nxdomain: return Answer::nxdomain;
    case ns_r_notimpl: return Answer::notimp;
    case ns_r_refused: return Answer::refused;
    default: return Answer::other_code;
    }
    // A NOERROR message that cannot be parsed is other_code, not no_data: it does not show that
    // the name lacks records.
    ns_msg message{};
    if (ns_initparse(response, static_cast<int>(size), &message) != 0) {
        return Answer::other_code;
    }
    const ns_type wanted = type == type_a ? ns_t_a : ns_t_aaaa;
    // Records of other types are passed over: a CNAME followed by an A record gives addresses for
    // type_a, while a CNAME alone gives no_data.
    for (int at = 0; at < ns_msg_count(message, ns_s_an); ++at) {
        ns_rr record{};
        if (ns_parserr(&message, ns_s_an, at, &record) == 0 && ns_rr_type(record) == wanted) {
            return Answer::addresses;
        }
    }
    return Answer::no_data;
}

void start_udp(Query &query)
{
    const Nameserver &server = query.look->servers[query.server];
    query.fd = socket(server.socket_address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (query.fd < 0) {
        finish(query, Answer::send_failed);
        return;
    }
    // Connected, so that the kernel hands back ICMP's port unreachable.
    if (connect(query.fd, reinterpret_cast<const sockaddr *>(&server.socket_address), server.socket_length) != 0 ||
        send(query.fd, query.packet.data(), query.packet.size(), MSG_NOSIGNAL) < 0) {
        // errno is read as the argument, before finish calls close, which could change it.
        finish(query, sending_error(errno));
    }
}

void start_tcp(Query &query)
{
    const Nameserver &server = query.look->servers[query.server];
    // The UDP socket has done its work and its descriptor's place is taken by the TCP one. If
    // socket() fails, fd becomes -1 and finish closes nothing.
    close(query.fd);
    query.fd = socket(server.socket_address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (query.fd < 0) {
        finish(query, Answer::send_failed);
        return;
    }
    query.stage = Stage::tcp_connecting;
    // DNS over TCP puts a two-byte length, high byte first, before the message: a packet of 300
    // bytes is preceded by 0x01 0x2C.
    query.tcp = std::string(1, static_cast<char>(query.packet.size() >> 8)) +
                static_cast<char>(query.packet.size() & 0xFF) + query.packet;
    query.tcp_done = 0;
    // A non-blocking connect may succeed at once, and then writing can start; EINPROGRESS leaves
    // the stage at tcp_connecting for poll to report the outcome.
    if (connect(query.fd, reinterpret_cast<const sockaddr *>(&server.socket_address), server.socket_length) == 0) {
        query.stage = Stage::tcp_writing;
    } else if (errno != EINPROGRESS) {
        finish(query, errno == ECONNREFUSED ? Answer::tc_tcp_refused : sending_error(errno));
    }
}

void take_udp(Query &query)
{
    // Large enough for any UDP datagram, so recv never cuts one short.
    unsigned char response[65536];
    const ssize_t got = recv(query.fd, response, sizeof response, 0);
    if (got < 0) {
        // These three errors say nothing of the server, so the query goes on waiting. Others, such
        // as a port unreachable handed back by the kernel, end it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            finish(query, sending_error(errno));
        }
        return;
    }
    const auto size = static_cast<std::size_t>(got);
    if (!answers(query.packet, response, size)) {
        return; // not ours: the answer may still come
    }
    // The 0x02 bit of byte 2 is TC, truncated: a byte of 0x83 has QR, TC and RD set. It is tested
    // before the response code, so a truncated answer is not itself judged.
    if ((response[2] & 0x02) != 0) {
        start_tcp(query);
        return;
    }
    finish(query, answer_in(response, size, query.type));
}

// Called once for each poll event. A finished connect goes on to its first write in the same call;
// the other stages do one send or recv and return to the poll loop.
void step_tcp(Query &query)
{
    if (query.stage == Stage::tcp_connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        // Poll reports a socket when the connect has ended, well or badly; SO_ERROR tells which.
        if (getsockopt(query.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            finish(query, error == ECONNREFUSED ? Answer::tc_tcp_refused : sending_error(error));
            return;
        }
        query.stage = Stage::tcp_writing;
    }
    if (query.stage == Stage::tcp_writing) {
        // A send may take only part of the message, so each one resumes at tcp_done.
        const ssize_t sent = send(query.fd, query.tcp.data() + query.tcp_done, query.tcp.size() - query.tcp_done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                finish(query, Answer::tc_tcp_closed);
            }
            return;
        }
        query.tcp_done += static_cast<std::size_t>(sent);
        if (query.tcp_done == query.tcp.size()) {
            query.stage = Stage::tcp_reading;
            // The same string now gathers the reply, so it must start empty or the query's bytes
            // would be read as the reply's length.
            query.tcp.clear();
        }
        return;
    }
    char bytes[4096];
    const ssize_t got = recv(query.fd, bytes, sizeof bytes, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // Zero bytes is the server's orderly close; other errors count the same, as no whole reply has
    // come.
    if (got <= 0) {
        finish(query, Answer::tc_tcp_closed);
        return;
    }
    query.tcp.append(bytes, static_cast<std::size_t>(got));
    if (query.tcp.size() < 2) {
        return;
    }
    // The reply has the same length prefix: 0x01 0x2C means 300 bytes, so parsing waits until 302
    // have been gathered, over as many calls as it takes.
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(query.tcp[0])) << 8) |
                               static_cast<unsigned char>(query.tcp[1]);
    if (query.tcp.size() < 2 + length) {
        return;
    }
    const auto *response = reinterpret_cast<const unsigned char *>(query.tcp.data() + 2);
    // Unlike over UDP, a message that does not match ends the query, as other_code.
    finish(query, answers(query.packet, response, length) ? answer_in(response, length, query.type) : Answer::other_code);
}

// The end of a connect shows as writability. Poll reports errors and hang-ups unasked, which is
// why ask_all steps on any nonzero revents.
short events_of(const Query &query)
{
    return query.stage == Stage::tcp_connecting || query.stage == Stage::tcp_writing ? POLLOUT : POLLIN;
}

} // namespace

// Servers and search names are appended, so settings should come in empty. On failure it is left
// untouched.
bool read_settings(Settings &settings)
{
    struct __res_state state {};
    if (res_ninit(&state) != 0) {
        res_nclose(&state);
        return false;
    }
    for (int at = 0; at < state.nscount && static_cast<std::size_t>(at) < nameserver_limit; ++at) {
        Nameserver server;
        if (server_address(state, at, server)) {
            settings.servers.push_back(server);
        }
    }
    // dnsrch ends with a null pointer and its names lie in the state's own storage, so they are
    // copied before res_nclose.
    for (std::size_t at = 0; at < search_limit && state.dnsrch[at] != nullptr; ++at) {
        settings.search.emplace_back(state.dnsrch[at]);
    }
    settings.ndots = state.ndots;
    settings.timeout = state.retrans;
    res_nclose(&state);
    return true;
}

std::size_t nameserver_lines(const std::string &resolv_conf)
{
    std::size_t lines = 0;
    for (std::size_t at = 0; at < resolv_conf.size();) {
        std::size_t end = resolv_conf.find('\n', at);
        end = end == std::string::npos ? resolv_conf.size() : end;
        // The keyword's ten letters must open the line and a blank or tab must follow:
        // "nameservers x" and an indented "nameserver" count for nothing. The test of end keeps
        // the eleventh character within this line.
        lines += resolv_conf.compare(at, 10, "nameserver") == 0 && end > at + 10 &&
                 (resolv_conf[at + 10] == ' ' || resolv_conf[at + 10] == '\t');
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> names_to_ask(const std::string &host, const Settings &settings, std::size_t &given)
{
    std::vector<std::string> names;
    // A final dot marks the name as complete, so no search domain is tried.
    if (!host.empty() && host.back() == '.') {
        given = 0;
        return {host};
    }
    std::size_t dots = 0;
    for (const char c : host) {
        dots += c == '.';
    }
    // With as many dots as ndots or more the name goes first, as it is;
    // else after every search name.
    if (dots >= settings.ndots) {
        names.push_back(host);
    }
    for (const std::string &domain : settings.search) {
        names.push_back(host);
        names.back().append(".").append(domain);
    }
    if (dots < settings.ndots) {
        names.push_back(host);
    }
    // With ndots 1 and two search domains, "db" has no dots and comes last, at index 2;
    // "db.example" has one and comes first, at 0. The search_name rule takes the names below this
    // index as search names.
    given = dots >= settings.ndots ? 0 : names.size() - 1;
    return names;
}

bool ask_all(std::vector<Observations *> &looks, double budget)
{
    // Taken before the queries are built, so that building counts against the budget.
    const double deadline = monotonic_now() + budget;
    struct __res_state state {};
    if (res_ninit(&state) != 0) {
        res_nclose(&state);
        return false;
    }
    std::vector<Query> queries;
    for (Observations *look : looks) {
        for (std::size_t server = 0; server < look->servers.size(); ++server) {
            for (std::vector<Answer> &answers : look->servers[server].answers) {
                // Sizes each list to the names, which answer_of relies on, and clears answers of
                // an earlier run.
                answers.assign(look->names.size(), Answer::not_asked);
            }
            for (std::size_t name = 0; name < look->names.size(); ++name) {
                for (const Type type : {type_a, type_aaaa}) {
                    unsigned char packet[NS_PACKETSZ];
                    const int size = res_nmkquery(&state, ns_o_query, look->names[name].c_str(), ns_c_in,
                                                  type == type_a ? ns_t_a : ns_t_aaaa, nullptr, 0, nullptr,
                                                  packet, sizeof packet);
                    Query query{look, server, name, type, std::string(), Stage::udp, -1, std::string(), 0};
                    // A name that cannot be made into a query, such as one with a label over 63
                    // bytes, gets its answer here and is not queued; the rest go on.
                    if (size < 0) {
                        answer_of(query) = Answer::send_failed;
                        continue;
                    }
                    query.packet.assign(reinterpret_cast<const char *>(packet), static_cast<std::size_t>(size));
                    queries.push_back(std::move(query));
                }
            }
        }
    }
    res_nclose(&state);
    // Sending starts only once the vector is complete: the pointers in of, below, need its
    // elements to stay in place.
    for (Query &query : queries) {
        start_udp(query);
    }
    // The two lists run in step: of[at] is the query whose descriptor is waiting[at]. Both are
    // rebuilt each round, since queries finish and change descriptors.
    std::vector<pollfd> waiting;
    std::vector<Query *> of;
    for (;;) {
        waiting.clear();
        of.clear();
        for (Query &query : queries) {
            if (query.stage != Stage::done) {
                waiting.push_back(pollfd{query.fd, events_of(query), 0});
                of.push_back(&query);
            }
        }
        const int left_ms = timeclient::remaining_ms(deadline);
        if (waiting.empty() || left_ms == 0) {
            break;
        }
        const int ready = poll(waiting.data(), waiting.size(), left_ms);
        // An interrupted poll goes round again with the time left worked out anew; any other
        // failure ends the wait.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t at = 0; ready > 0 && at < waiting.size(); ++at) {
            if (waiting[at].revents == 0) {
                continue;
            }
            Query &query = *of[at];
            if (query.stage == Stage::udp) {
                take_udp(query);
            } else {
                step_tcp(query);
            }
        }
    }
    // The budget is spent: what has not answered is silent.
    for (Query &query : queries) {
        // This closes the descriptors still open, after a failed poll as well as at the deadline.
        if (query.stage != Stage::done) {
            finish(query, Answer::silent);
        }
    }
    // True even if every query failed: the answers tell that.
    return true;
}

} // namespace look
