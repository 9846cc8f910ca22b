// nsswitch.conf's hosts line, as the C library reads it: "hosts:" and its
// sources in order, each perhaps followed by bracketed actions
// ("[NOTFOUND=return]", "[!UNAVAIL=return]"), "hosts" in lower case
// only. A line is a comment where
// its first word begins with "#"; a "#" later in a line is part of a
// word. The last hosts line counts, and a hosts line the library cannot
// parse leaves it no source at all. What is read of it: whether a lookup
// of a name reaches dns.

#include <strings.h>

#include <algorithm>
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
// with "!"; false for one the library refuses. Before 2.33 a "=" may have
// blanks around it.
bool take_actions(const std::string &text, Source &source, bool before_2_33)
{
    std::string actions;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::size_t next = text.find_first_not_of(" \t", at);
        const bool blank = text[at] == ' ' || text[at] == '\t';
        if (before_2_33 && blank && ((next != std::string::npos && text[next] == '=') || (!actions.empty() && actions.back() == '='))) {
            continue;
        }
        actions += text[at];
    }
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
        const bool merge = strcasecmp(action.c_str(), "merge") == 0;
        const bool ends = strcasecmp(action.c_str(), "return") == 0 || (merge && !before_2_33);
        if (status == status_count || (!ends && !merge && strcasecmp(action.c_str(), "continue") != 0)) {
            return false;
        }
        for (int each = 0; each < status_count; ++each) {
            if ((each == status) != negated) {
                source.ends[each] = ends || (merge && each == success);
            }
        }
    }
    return true;
}

// The sources of a hosts line; false for a line the library refuses.
bool parse_sources(const std::string &text, std::vector<Source> &sources, bool before_2_33)
{
    for (std::size_t at = 0; at < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[at])) != 0) {
            ++at;
        } else if (text[at] == '[') {
            const std::size_t end = text.find(']', at);
            if (end == std::string::npos || sources.empty() ||
                !take_actions(text.substr(at + 1, end - at - 1), sources.back(), before_2_33)) {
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

bool hosts_line_asks_dns(const std::string &nsswitch, bool in_hosts, bool before_2_33)
{
    bool seen = false;
    std::vector<Source> sources;
    for (std::string line : timeclient::lines_of(nsswitch)) {
        if (before_2_33) {
            line.resize(std::min(line.size(), line.find('#')));
        }
        std::size_t name = 0;
        while (name < line.size() && std::isspace(static_cast<unsigned char>(line[name])) != 0) {
            ++name;
        }
        if (name == line.size() || line[name] == '#') {
            continue;
        }
        // Before 2.33 the name ends at a blank or a colon, which the list follows.
        std::size_t name_end = name;
        while (name_end < line.size() && std::isspace(static_cast<unsigned char>(line[name_end])) == 0 && line[name_end] != ':') {
            ++name_end;
        }
        std::size_t list = name_end + 1;
        if (!before_2_33) {
            const std::size_t colon = line.find(':', name);
            const std::size_t blank = line.find_first_not_of(" \t\r\v\f", name_end);
            if (colon == std::string::npos || blank != colon) {
                continue;
            }
            list = colon + 1;
        }
        if (line.compare(name, name_end - name, "hosts") != 0 || name_end == line.size()) {
            continue;
        }
        const std::string text = line.substr(list);
        std::vector<Source> these;
        const bool parsed = parse_sources(text, these, before_2_33);
        if (before_2_33 && (!parsed || these.empty())) {
            continue; // not taken
        }
        if (!parsed) {
            return false;
        }
        seen = true;
        sources = these;
    }
    if (!seen) {
        sources = before_2_33 ? std::vector<Source>{Source{"dns"}, Source{"files"}}
                              : std::vector<Source>{Source{"files"}, Source{"dns"}};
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
