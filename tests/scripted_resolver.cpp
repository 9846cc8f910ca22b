// A scripted resolver linked in place of the system's, for the report lines
// that no real resolver yields on demand.
//
// SCRIPTED_ANSWERS holds one item per hint, "AF_INET=<tokens>", the items
// separated by ';', where each token is one entry of the answer, in order:
//   192.0.2.1, 2001:db8::1   an IPv4 or IPv6 entry
//   family:17                an entry of another family
//   unconvertible:192.0.2.2  an entry whose conversion fails
//   error:EAI_NONAME         the whole query fails with that code
// An empty value is a successful, empty answer. Every call is appended to the
// file named by SCRIPTED_TRACE, so a test sees what the probe asked for.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// The probe calls ws2_32 through import pointers, which the end of this file
// points at the scripted functions instead.
#define SCRIPTED_LINKAGE static
#define SCRIPTED_API WSAAPI
#define SCRIPTED(name) scripted_##name
using ntop_size = size_t;

static const char *system_ntop(int family, const void *src, char *dst, ntop_size size)
{
    using ntop_function = PCSTR(WSAAPI *)(INT, const VOID *, PSTR, size_t);
    static auto ntop = reinterpret_cast<ntop_function>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ws2_32.dll"), "inet_ntop")));
    return ntop(family, src, dst, size);
}

// What ws2_32 reports for a buffer too small for the text.
static void fail_conversion()
{
    WSASetLastError(ERROR_INVALID_PARAMETER);
}
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#define SCRIPTED_LINKAGE extern "C"
#define SCRIPTED_API
#define SCRIPTED(name) name
using ntop_size = socklen_t;

static const char *system_ntop(int family, const void *src, char *dst, ntop_size size)
{
    using ntop_function = const char *(*)(int, const void *, char *, socklen_t);
    static auto ntop = reinterpret_cast<ntop_function>(dlsym(RTLD_NEXT, "inet_ntop"));
    return ntop(family, src, dst, size);
}

static void fail_conversion()
{
    errno = ENOSPC;
}
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct scripted_entry {
    addrinfo info;
    sockaddr_storage addr;
    bool unconvertible;
};

const int max_answers = 8;
addrinfo *open_answers[max_answers];

// Opened per line and closed again: with standard output closed the trace
// may be handed descriptor 1, and must not still hold it when the report
// is flushed at exit.
__attribute__((format(printf, 1, 2))) void trace(const char *format, ...)
{
    const char *path = std::getenv("SCRIPTED_TRACE");
    if (path == nullptr)
        return;
    std::FILE *file = std::fopen(path, "a");
    if (file == nullptr)
        return;
    va_list args;
    va_start(args, format);
    // A trace that cannot be written shows up as a mismatch in the test.
    static_cast<void>(std::vfprintf(file, format, args));
    va_end(args);
    static_cast<void>(std::fclose(file));
}

const char *family_name(int family)
{
    switch (family) {
    case AF_UNSPEC: return "AF_UNSPEC";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    default: return "other";
    }
}

int error_code(const char *name)
{
    static const struct {
        const char *name;
        int code;
    } codes[] = {
        {"EAI_NONAME", EAI_NONAME},
        {"EAI_SERVICE", EAI_SERVICE},
        {"EAI_AGAIN", EAI_AGAIN},
        {"EAI_FAIL", EAI_FAIL},
        {"EAI_FAMILY", EAI_FAMILY},
    };
    for (const auto &entry : codes)
        if (std::strcmp(entry.name, name) == 0)
            return entry.code;
    return 0;
}

// The script's item for the hint, copied out of the environment text.
bool script_for(int family, char *value, size_t size)
{
    const char *script = std::getenv("SCRIPTED_ANSWERS");
    const char *key = family_name(family);
    size_t key_length = std::strlen(key);
    for (const char *item = script; item != nullptr && *item != '\0';) {
        const char *end = std::strchr(item, ';');
        size_t length = end != nullptr ? static_cast<size_t>(end - item) : std::strlen(item);
        if (length > key_length && std::strncmp(item, key, key_length) == 0 &&
            item[key_length] == '=') {
            size_t value_length = length - key_length - 1;
            if (value_length >= size)
                return false;
            std::memcpy(value, item + key_length + 1, value_length);
            value[value_length] = '\0';
            return true;
        }
        item = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

addrinfo *new_entry(const char *token)
{
    auto *entry = static_cast<scripted_entry *>(std::calloc(1, sizeof(scripted_entry)));
    if (entry == nullptr)
        return nullptr;
    entry->info.ai_socktype = SOCK_DGRAM;
    entry->info.ai_protocol = IPPROTO_UDP;
    entry->info.ai_addr = reinterpret_cast<sockaddr *>(&entry->addr);

    const char *unconvertible = "unconvertible:";
    if (std::strncmp(token, unconvertible, std::strlen(unconvertible)) == 0) {
        entry->unconvertible = true;
        token += std::strlen(unconvertible);
    }
    auto *in4 = reinterpret_cast<sockaddr_in *>(&entry->addr);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&entry->addr);
    if (std::strncmp(token, "family:", 7) == 0) {
        entry->info.ai_family = static_cast<int>(std::strtol(token + 7, nullptr, 10));
        entry->info.ai_addrlen = sizeof(sockaddr);
    } else if (inet_pton(AF_INET, token, &in4->sin_addr) == 1) {
        entry->info.ai_family = AF_INET;
        entry->info.ai_addrlen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, token, &in6->sin6_addr) == 1) {
        entry->info.ai_family = AF_INET6;
        entry->info.ai_addrlen = sizeof(sockaddr_in6);
    } else {
        std::free(entry);
        return nullptr;
    }
    entry->addr.ss_family = static_cast<decltype(entry->addr.ss_family)>(entry->info.ai_family);
    return &entry->info;
}

void free_entries(addrinfo *list)
{
    while (list != nullptr) {
        addrinfo *next = list->ai_next;
        std::free(list);
        list = next;
    }
}

bool is_unconvertible(const void *src)
{
    for (addrinfo *answer : open_answers)
        for (addrinfo *entry = answer; entry != nullptr; entry = entry->ai_next) {
            auto *scripted = reinterpret_cast<scripted_entry *>(entry);
            const auto *bytes = reinterpret_cast<const char *>(&scripted->addr);
            const auto *at = static_cast<const char *>(src);
            if (at >= bytes && at < bytes + sizeof scripted->addr)
                return scripted->unconvertible;
        }
    return false;
}

} // namespace

SCRIPTED_LINKAGE int SCRIPTED_API SCRIPTED(getaddrinfo)(const char *host, const char *service,
                                                        const addrinfo *hints, addrinfo **result)
{
    trace("getaddrinfo host=%u:%.40s service=%u:%.40s family=%s socktype=%d protocol=%d "
          "flags=%d addrlen=%u addr=%s canonname=%s next=%s\n",
          static_cast<unsigned>(std::strlen(host)), host,
          static_cast<unsigned>(std::strlen(service)), service, family_name(hints->ai_family),
          hints->ai_socktype, hints->ai_protocol, hints->ai_flags,
          static_cast<unsigned>(hints->ai_addrlen), hints->ai_addr != nullptr ? "set" : "null",
          hints->ai_canonname != nullptr ? "set" : "null",
          hints->ai_next != nullptr ? "set" : "null");

    char script[4096];
    if (!script_for(hints->ai_family, script, sizeof script)) {
        trace("no script for %s\n", family_name(hints->ai_family));
        return EAI_FAIL;
    }

    addrinfo *head = nullptr;
    addrinfo **tail = &head;
    for (char *token = std::strtok(script, " "); token != nullptr;
         token = std::strtok(nullptr, " ")) {
        if (std::strncmp(token, "error:", 6) == 0) {
            free_entries(head);
            return error_code(token + 6);
        }
        addrinfo *entry = new_entry(token);
        if (entry == nullptr) {
            trace("bad script token %s\n", token);
            free_entries(head);
            return EAI_FAIL;
        }
        *tail = entry;
        tail = &entry->ai_next;
    }

    for (addrinfo *&slot : open_answers)
        if (slot == nullptr) {
            slot = head;
            break;
        }
    *result = head;
    return 0;
}

SCRIPTED_LINKAGE void SCRIPTED_API SCRIPTED(freeaddrinfo)(addrinfo *list)
{
    bool known = list == nullptr;
    for (addrinfo *&slot : open_answers)
        if (slot != nullptr && slot == list) {
            slot = nullptr;
            known = true;
        }
    trace(known ? "freeaddrinfo\n" : "freeaddrinfo of an unknown list\n");
    free_entries(list);
}

SCRIPTED_LINKAGE const char *SCRIPTED_API SCRIPTED(inet_ntop)(int family, const void *src,
                                                              char *dst, ntop_size size)
{
    char seen[INET6_ADDRSTRLEN] = "?";
    if (family == AF_INET || family == AF_INET6)
        system_ntop(family, src, seen, sizeof seen);
    trace("inet_ntop family=%s addr=%s size=%u\n", family_name(family), seen,
          static_cast<unsigned>(size));

    if (is_unconvertible(src)) {
        fail_conversion();
        return nullptr;
    }
    return system_ntop(family, src, dst, size);
}

#ifdef _WIN32
extern "C" {
decltype(&scripted_getaddrinfo) __imp_getaddrinfo = scripted_getaddrinfo;
decltype(&scripted_freeaddrinfo) __imp_freeaddrinfo = scripted_freeaddrinfo;
decltype(&scripted_inet_ntop) __imp_inet_ntop = scripted_inet_ntop;
}
#endif
