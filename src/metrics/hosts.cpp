// The hosts file, as the C library reads it: an address, then the
// canonical name and its aliases, "#" to the line's end a comment; a line
// whose address is not one is passed over. Names are compared whole, in
// any case: "pool.test." (the root's dot) is not "pool.test".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include "client.h"
#include "look.h"

namespace look {

namespace {

bool an_address(const std::string &text)
{
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

} // namespace

bool hosts_file_has(const std::string &hosts, const std::string &name)
{
    if (name.empty()) {
        return false;
    }
    for (const std::string &line : timeclient::lines_of(hosts)) {
        const std::vector<std::string> words = timeclient::words_of(line.substr(0, line.find('#')));
        if (words.size() < 2 || !an_address(words[0])) {
            continue;
        }
        for (std::size_t word = 1; word < words.size(); ++word) {
            if (strcasecmp(words[word].c_str(), name.c_str()) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace look
