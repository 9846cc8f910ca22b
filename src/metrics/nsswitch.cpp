// nsswitch.conf's hosts line, as the C library reads it: "hosts:" and its
// sources in order, each perhaps followed by bracketed actions
// ("[NOTFOUND=return]", "[!UNAVAIL=return]"), "hosts" in lower case
// only. A line is a comment where
// its first word begins with "#"; a "#" later in a line is part of a
// word. The last hosts line counts, and a hosts line the library cannot
// parse leaves it no source at all. What is read of it: whether a lookup
// of a name reaches dns.

#include <strings.h>

#include <cctype>

#include "client.h"
#include "look.h"

namespace look {

namespace {

// A source's lookup status.
enum Status { success,
              notfound,
              unavail,
              tryagain,
              status_count };

const char *const status_names[status_count] = {"SUCCESS", "NOTFOUND", "UNAVAIL", "TRYAGAIN"};

struct Source {
    std::string name;
    bool ends[status_count] = {true, false, false, false}; // the default actions
};

// The actions of one bracket, "STATUS=ACTION ...", each perhaps negated
// with "!"; false for one the library refuses.
bool take_actions(const std::string &actions, Source &source)
{
    for (const std::string &item : timeclient::words_of(actions)) {
        const bool negated = item[0] == '!';
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        const std::string name = item.substr(negated ? 1 : 0, equals - (negated ? 1 : 0));
        const std::string action = item.substr(equals + 1);
        int status = 0;
        while (status < status_count && strcasecmp(name.c_str(), status_names[status]) != 0) {
            ++status;
        }
        const bool ends = strcasecmp(action.c_str(), "return") == 0 || strcasecmp(action.c_str(), "merge") == 0;
        if (status == status_count || (!ends && strcasecmp(action.c_str(), "continue") != 0)) {
            return false;
        }
        for (int each = 0; each < status_count; ++each) {
            if ((each == status) != negated) {
                source.ends[each] = ends;
            }
        }
    }
    return true;
}

// The sources of a hosts line; false for a line the library refuses.
bool parse_sources(const std::string &text, std::vector<Source> &sources)
{
    for (std::size_t at = 0; at < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[at])) != 0) {
            ++at;
        } else if (text[at] == '[') {
            const std::size_t end = text.find(']', at);
            if (end == std::string::npos || sources.empty() || !take_actions(text.substr(at + 1, end - at - 1), sources.back())) {
                return false;
            }
            at = end + 1;
        } else {
            std::size_t end = at;
            while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end])) == 0 && text[end] != '[') {
                ++end;
            }
            sources.push_back(Source{text.substr(at, end - at)});
            at = end;
        }
    }
    return true;
}

} // namespace

bool hosts_line_asks_dns(const std::string &nsswitch, bool in_hosts)
{
    bool seen = false;
    std::vector<Source> sources;
    for (const std::string &line : timeclient::lines_of(nsswitch)) {
        std::size_t name = 0;
        while (name < line.size() && std::isspace(static_cast<unsigned char>(line[name])) != 0) {
            ++name;
        }
        const std::size_t colon = line.find(':', name);
        if (name == line.size() || line[name] == '#' || colon == std::string::npos) {
            continue;
        }
        std::size_t name_end = colon;
        while (name_end > name && std::isspace(static_cast<unsigned char>(line[name_end - 1])) != 0) {
            --name_end;
        }
        if (line.compare(name, name_end - name, "hosts") != 0) {
            continue;
        }
        std::vector<Source> these;
        if (!parse_sources(line.substr(colon + 1), these)) {
            return false;
        }
        seen = true;
        sources = these;
    }
    // Without a hosts line: "files dns".
    if (!seen) {
        sources = {Source{"files"}, Source{"dns"}};
    }
    // files ends the lookup as its status says: SUCCESS for a name it has,
    // NOTFOUND otherwise; any other source is taken as one that cannot
    // answer for the name (UNAVAIL), as a module that is not installed, or
    // not for such names, does.
    for (const Source &source : sources) {
        if (source.name == "dns") {
            return true;
        }
        const Status status = source.name == "files" ? (in_hosts ? success : notfound) : unavail;
        if (source.ends[status]) {
            return false;
        }
    }
    return false;
}

} // namespace look
