// nsswitch.conf's hosts line, as the C library reads it: "hosts:" and
// its sources, each perhaps followed by a bracketed action, "#" to the
// line's end a comment.

#include <strings.h>

#include <cctype>

#include "client.h"
#include "look.h"

namespace look {

namespace {

// The sources of a database's line: its words outside brackets.
bool names_source(const std::string &sources, const char *wanted)
{
    std::size_t at = 0;
    bool found = false;
    while (at < sources.size()) {
        const unsigned char c = static_cast<unsigned char>(sources[at]);
        if (std::isspace(c) != 0) {
            ++at;
        } else if (c == '[') {
            const std::size_t end = sources.find(']', at);
            at = end == std::string::npos ? sources.size() : end + 1;
        } else {
            std::size_t end = at;
            while (end < sources.size() && std::isspace(static_cast<unsigned char>(sources[end])) == 0 &&
                   sources[end] != '[') {
                ++end;
            }
            found = found || sources.compare(at, end - at, wanted) == 0;
            at = end;
        }
    }
    return found;
}

} // namespace

bool hosts_line_has_dns(const std::string &nsswitch)
{
    for (std::string line : timeclient::lines_of(nsswitch)) {
        line = line.substr(0, line.find('#'));
        std::size_t name = 0;
        while (name < line.size() && std::isspace(static_cast<unsigned char>(line[name])) != 0) {
            ++name;
        }
        const std::size_t colon = line.find(':', name);
        if (colon == std::string::npos) {
            continue;
        }
        std::size_t name_end = colon;
        while (name_end > name && std::isspace(static_cast<unsigned char>(line[name_end - 1])) != 0) {
            --name_end;
        }
        if (name_end - name != 5 || strncasecmp(line.c_str() + name, "hosts", 5) != 0) {
            continue;
        }
        const std::string sources = line.substr(colon + 1);
        // A line with no source is not taken: the default stands.
        if (sources.find_first_not_of(" \t\r\v\f") == std::string::npos) {
            return true;
        }
        return names_source(sources, "dns");
    }
    // The default: "dns [!UNAVAIL=return] files".
    return true;
}

} // namespace look
