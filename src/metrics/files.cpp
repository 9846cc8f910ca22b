// What the time clients' rooms share in reading their files: paths inside
// the root, symbolic links included; only regular files within a bound
// read, anything else named and counted, never waited on; folders listed
// as the clients list them; lines and words; and files as a client's own
// user may read them.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client.h"

namespace timeclient {

// --- Paths inside the root ---

// How many symbolic links one path may go through, as the kernel allows.
constexpr int link_limit = 40;

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

std::string joined(const std::string &root, const std::vector<std::string> &parts)
{
    std::string path = root;
    for (const std::string &part : parts) {
        path += '/';
        path += part;
    }
    return parts.empty() ? path + "/" : path;
}

// The path on this machine of a path inside the root: each symbolic link
// on the way is followed inside the root, an absolute one from the root's
// top, and ".." stops at the top. A relative path starts at the top too,
// as the time clients run in /. False, with errno, for too many links.
bool in_root(const std::string &root, const std::string &path, std::string &host_path)
{
    if (root.empty()) {
        host_path = path;
        return true;
    }
    std::vector<std::string> done;
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end());
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!done.empty()) {
                done.pop_back();
            }
            continue;
        }
        done.push_back(part);
        char target[4096];
        const ssize_t length = readlink(joined(root, done).c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) {
            continue; // not a link, or not there: taken as it is
        }
        if (++links > link_limit) {
            errno = ELOOP;
            return false;
        }
        done.pop_back();
        const std::string link(target, static_cast<std::size_t>(length));
        if (link[0] == '/') {
            done.clear();
        }
        std::vector<std::string> more = components(link);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    host_path = joined(root, done);
    return true;
}

// A trouble of the files, told and counted.
void trouble(const Reader &reader, const std::string &text)
{
    if (!reader.quiet) {
        complain(text);
    }
    ++reader.errors;
}

void refuse(const Reader &reader, const std::string &path, const std::string &why)
{
    trouble(reader, "cannot read " + reader.root + path + ": " + why);
}

void bad_line(const Reader &reader, const std::string &path, std::size_t line, const std::string &why)
{
    trouble(reader, reader.root + path + ":" + std::to_string(line) + ": " + why);
}

Got read_file(const Reader &reader, const std::string &path, std::size_t limit, std::string &text)
{
    std::string host;
    struct stat status {};
    if (!in_root(reader.root, path, host) || stat(host.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Got::missing;
        }
        refuse(reader, path, std::strerror(errno));
        return Got::refused;
    }
    if (!S_ISREG(status.st_mode)) {
        refuse(reader, path, S_ISDIR(status.st_mode) ? "a folder, not a file" : "not a regular file");
        return Got::refused;
    }
    // Not blocking: a FIFO put in the file's place since stat is refused below, not waited on.
    const int no_link = reader.root.empty() ? 0 : O_NOFOLLOW;
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | no_link);
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(reader, path, fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) {
            close(fd);
        }
        return Got::refused;
    }
    text.clear();
    char buffer[65536];
    ssize_t got = 0;
    while (text.size() <= limit && (got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        text.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    const int error = errno;
    close(fd);
    if (got < 0) {
        refuse(reader, path, std::strerror(error));
        return Got::refused;
    }
    if (text.size() > limit) {
        refuse(reader, path, "larger than " + std::to_string(limit) + " bytes");
        return Got::refused;
    }
    return Got::text;
}

// The entries of a folder whose names match pattern, by name; hidden ones
// left out, as the time clients leave them out. A folder that cannot be
// opened leaves its errno in open_error, when asked for.
std::vector<std::string> list_folder(const Reader &reader, const std::string &folder, const char *pattern,
                                     int *open_error)
{
    std::vector<std::string> names;
    std::string host;
    DIR *listing = in_root(reader.root, folder, host) ? opendir(host.c_str()) : nullptr;
    if (listing == nullptr) {
        if (open_error != nullptr) {
            *open_error = errno;
        }
        if (errno != ENOENT) {
            refuse(reader, folder, std::strerror(errno));
        }
        return names;
    }
    for (;;) {
        // readdir tells its end from its failure by errno alone.
        errno = 0;
        const dirent *entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] != '.' && fnmatch(pattern, entry->d_name, FNM_PERIOD) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    if (errno != 0) {
        refuse(reader, folder, std::strerror(errno));
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t\r\v\f", at);
        if (at == std::string::npos) {
            return words;
        }
        const std::size_t end = text.find_first_of(" \t\r\v\f", at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
}

std::string stripped(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A numeric address resolves to itself: nothing to watch. An IPv6 one may
// carry its zone (fe80::1%eth0).
bool numeric(const std::string &name)
{
    unsigned char address[16];
    const std::string without_zone = name.substr(0, name.find('%'));
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, without_zone.c_str(), address) == 1;
}

std::string place(const Reader &reader, const std::string &path, std::size_t line)
{
    return reader.root + path + ":" + std::to_string(line);
}

// A name is watched once, from where it was first read; a name that
// initstepslew gives and a source line too is that source, in whichever
// order the two lines stand.
void add_name(Names &names, const std::string &name, const std::string &origin, const std::string &kind)
{
    if (numeric(name)) {
        return;
    }
    const auto same = [&](const Query &known) { return known.host == name; };
    const auto known = std::find_if(names.begin(), names.end(), same);
    if (known == names.end()) {
        names.push_back({name, "", 0, origin, kind});
    } else if (known->kind == "initstepslew") {
        known->kind = kind;
    }
}

// --- Files as a time client's own user may read them ---

Account account_of(const Reader &reader, const std::string &user)
{
    Account account;
    std::string text;
    if (read_file(reader, "/etc/passwd", config_file_limit, text) != Got::text) {
        return account;
    }
    const std::string prefix = user + ":";
    for (const std::string &line : lines_of(text)) {
        if (line.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // NAME:PASSWORD:UID:GID:..., the ids whole numbers or not taken.
        const std::size_t password_end = line.find(':', prefix.size());
        if (password_end == std::string::npos) {
            return account;
        }
        const char *uid = line.c_str() + password_end + 1;
        char *uid_end = nullptr;
        char *gid_end = nullptr;
        const long uid_value = std::strtol(uid, &uid_end, 10);
        const long gid_value = *uid_end == ':' ? std::strtol(uid_end + 1, &gid_end, 10) : -1;
        if (uid_end != uid && gid_end != nullptr && gid_end != uid_end + 1 && *gid_end == ':') {
            account.uid = uid_value;
            account.gid = gid_value;
        }
        return account;
    }
    return account;
}

// Whether the user has the rights (of S_IRUSR, S_IWUSR, S_IXUSR) on the
// file, as its mode says; root has them all.
bool account_may(const Account &account, const struct stat &status, mode_t rights)
{
    if (account.uid == 0) {
        return true;
    }
    const mode_t granted = static_cast<long>(status.st_uid) == account.uid   ? status.st_mode & S_IRWXU
                           : static_cast<long>(status.st_gid) == account.gid ? (status.st_mode & S_IRWXG) << 3
                                                                             : (status.st_mode & S_IRWXO) << 6;
    return (granted & rights) == rights;
}

// The rights of the user on the path inside the root; true where it is
// not there, which its reading tells.
bool account_may(const Reader &reader, const Account &account, const std::string &path, mode_t rights)
{
    std::string host;
    struct stat status {};
    return !in_root(reader.root, path, host) || stat(host.c_str(), &status) != 0 || account_may(account, status, rights);
}

bool version_at_least(const std::string &version, const char *upstream)
{
    const std::size_t colon = version.find(':');
    const std::string own = version.substr(colon == std::string::npos ? 0 : colon + 1);
    const char *mine = own.c_str();
    const char *theirs = upstream;
    if (own.empty() || std::isdigit(static_cast<unsigned char>(*mine)) == 0) {
        return false;
    }
    for (;;) {
        char *mine_end = nullptr;
        char *theirs_end = nullptr;
        const unsigned long my_part = std::strtoul(mine, &mine_end, 10);
        const unsigned long their_part = std::strtoul(theirs, &theirs_end, 10);
        if (my_part != their_part) {
            return my_part > their_part;
        }
        if (*theirs_end != '.') {
            return true;
        }
        if (*mine_end != '.') {
            return false; // 4 against 4.1
        }
        mine = mine_end + 1;
        theirs = theirs_end + 1;
    }
}

} // namespace timeclient
