// The services file, as the C library reads it for getaddrinfo's service:
// a name, its port and protocol ("123/udp"), its aliases, "#" to the
// line's end a comment. A service of digits alone is a port and needs no
// line.

#include <cctype>

#include "client.h"
#include "look.h"

namespace look {

namespace {

bool digits(const std::string &text)
{
    for (const char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return !text.empty();
}

} // namespace

bool service_is_known(const std::string &services, const std::string &service)
{
    // Digits are a port, whatever their value: the library takes 99999 too.
    if (digits(service)) {
        return true;
    }
    for (const std::string &line : timeclient::lines_of(services)) {
        const std::vector<std::string> words = timeclient::words_of(line.substr(0, line.find('#')));
        const std::size_t slash = words.size() < 2 ? std::string::npos : words[1].find('/');
        if (slash == std::string::npos || words[1].compare(slash + 1, std::string::npos, "udp") != 0 ||
            !digits(words[1].substr(0, slash))) {
            continue;
        }
        for (std::size_t word = 0; word < words.size(); ++word) {
            if (word != 1 && words[word] == service) {
                return true;
            }
        }
    }
    return false;
}

} // namespace look
