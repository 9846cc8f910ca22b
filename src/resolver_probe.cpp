// resolver-probe: shows what the system's name resolver answers for one host
// and one service, asked once with each address-family hint.

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600 // inet_ntop first appears in Vista's ws2_32
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// Host and service reach the resolver as typed: the MinGW start-up code
// must not expand '*' and '?' into file names, whatever its build default.
extern "C" int _dowildcard;
int _dowildcard = 0;

static void start_socket_library()
{
    WSADATA wsa_data;
    WSAStartup(MAKEWORD(2, 2), &wsa_data);
}

static int last_error()
{
    return WSAGetLastError();
}

// The system's message for the code in the user's language, taken as the
// narrow text the message table holds, on one line. A code without a message
// leaves the buffer as it was, so it is emptied first: an earlier query's
// text must not stand in for this one's.
static const char *error_text(int code)
{
    static char buffer[1024];
    buffer[0] = '\0';
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_MAX_WIDTH_MASK,
                   nullptr, static_cast<DWORD>(code), LANG_USER_DEFAULT, buffer,
                   sizeof buffer, nullptr);
    return buffer;
}
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

// Nothing to start; a reader that goes away must cost the report its
// remaining output, not the process its life.
static void start_socket_library()
{
    // It fails only for a signal that does not exist.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}

static int last_error()
{
    return errno;
}

static const char *error_text(int code)
{
    return gai_strerror(code);
}
#endif

// C's stdio rather than iostreams: with the C++ runtime linked in, its
// streams and locales were all but 15 kB of the binary's half a megabyte,
// which the fleet run sends to every host.
#include <cstdio>
#include <cstring>

#include "report_lines.h"

// The version, in the form that what(1) and strings(1) find in the binary;
// the probe itself never prints it. The link keeps it (see CMakeLists.txt).
extern "C" const char resolver_probe_version[];
extern "C" const char resolver_probe_version[] = "@(#)resolver-probe " RESOLVER_PROBE_VERSION;

struct family_entry {
    const char *label;
    int family;
};

static const family_entry family_table[] = {
    {report_headings[0], AF_UNSPEC},
    {report_headings[1], AF_INET},
    {report_headings[2], AF_INET6},
};

static void lookup_family(const char *host, const char *service, int family,
                          const char *label)
{
    std::printf("%s%s\n", label, report_heading_end);

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    addrinfo *answer = nullptr;
    int result = getaddrinfo(host, service, &hints, &answer);
    if (result != 0) {
        const char *text = error_text(result);
        std::printf("%s%s\n", report_resolver_error, text);
        return;
    }

    for (addrinfo *list = answer; list != nullptr; list = list->ai_next) {
        const void *addr;
        if (list->ai_family == AF_INET) {
            addr = &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
        } else if (list->ai_family == AF_INET6) {
            addr = &reinterpret_cast<const sockaddr_in6 *>(list->ai_addr)->sin6_addr;
        } else {
            std::printf("%s%d\n", report_other_family, list->ai_family);
            continue;
        }

        char addr_text[86];
        if (inet_ntop(list->ai_family, addr, addr_text, sizeof addr_text) == nullptr) {
            int code = last_error();
            std::printf("%s%d\n", report_conversion_error, code);
            break;
        }
        std::printf("%s%s\n", report_address, addr_text);
    }
    freeaddrinfo(answer);
}

int main(int argc, char **argv)
{
    start_socket_library();

    const char *host = argc > 1 ? argv[1] : "pool.ntp.org.";
    const char *service = argc > 2 ? argv[2] : "ntp";
    std::printf("%s%s%s%s\n", report_banner_host, host, report_banner_service, service);

    for (unsigned index = 0; index < sizeof family_table / sizeof family_table[0]; index++)
        lookup_family(host, service, family_table[index].family, family_table[index].label);
    return 0;
}
