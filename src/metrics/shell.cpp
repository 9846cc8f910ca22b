// The assignments of a shell fragment, as sh reads them: the
// /etc/default files that a time client's wrapper sources with ".".

#include <cctype>

#include "metrics.h"

namespace {

struct Word {
    std::string text;
    bool quoted = false;    // a quote or an escape came in it
    bool expansion = false; // a $ or ` that only a running sh can expand
    std::size_t equals = 0; // 1 + where an unquoted "=" ends a leading name; 0: none
};

bool name_char(char c, bool first)
{
    return c == '_' || std::isalpha(static_cast<unsigned char>(c)) != 0 ||
           (!first && std::isdigit(static_cast<unsigned char>(c)) != 0);
}

// Where the command substitution or parameter expansion that begins at
// text[at] (` or $( or ${) ends, nested and quoted ones within it passed
// over: sh reads it whole, spaces and all, as a part of the word.
std::size_t expansion_end(const std::string &text, std::size_t at)
{
    if (text[at] == '`') {
        for (std::size_t end = at + 1; end < text.size(); ++end) {
            if (text[end] == '\\') {
                ++end;
            } else if (text[end] == '`') {
                return end;
            }
        }
        return text.size() - 1;
    }
    const char open = text[at + 1];
    const char close = open == '(' ? ')' : '}';
    int depth = 0;
    for (std::size_t end = at + 1; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '\\') {
            ++end;
        } else if (c == '\'') {
            const std::size_t quote = text.find('\'', end + 1);
            end = quote == std::string::npos ? text.size() - 1 : quote;
        } else if (c == open) {
            ++depth;
        } else if (c == close && --depth == 0) {
            return end;
        }
    }
    return text.size() - 1;
}

// A command substitution or ${...} at text[at], taken whole into the
// word, at moved to its end; false where none begins there.
bool substitution(const std::string &text, std::size_t &at, Word &word)
{
    if (text[at] != '`' && !(text[at] == '$' && at + 1 < text.size() && (text[at + 1] == '(' || text[at + 1] == '{'))) {
        return false;
    }
    const std::size_t end = expansion_end(text, at);
    word.text.append(text, at, end - at + 1);
    word.expansion = true;
    at = end;
    return true;
}

// A $ that begins an expansion: a name, a special parameter, ${, $(.
bool expands(const std::string &text, std::size_t at)
{
    if (at + 1 >= text.size()) {
        return false;
    }
    const char next = text[at + 1];
    return next == '{' || next == '(' || name_char(next, true) || std::isdigit(static_cast<unsigned char>(next)) != 0 ||
           std::string("@*#?-$!").find(next) != std::string::npos;
}

void assign(const std::vector<Word> &command, const std::string &name, ShellValue &value)
{
    std::size_t first = 0;
    if (!command.empty() && !command[0].quoted && command[0].equals == 0 && command[0].text == "export") {
        first = 1;
    } else {
        // NAME=VALUE before a command sets it for that command alone.
        for (const Word &word : command) {
            if (word.equals == 0) {
                return;
            }
        }
    }
    for (std::size_t at = first; at < command.size(); ++at) {
        const Word &word = command[at];
        if (word.equals != 0 && word.text.compare(0, word.equals - 1, name) == 0 && word.equals - 1 == name.size()) {
            value.assigned = true;
            value.known = !word.expansion;
            value.value = word.text.substr(word.equals);
        }
    }
}

} // namespace

ShellValue shell_value(const std::string &text, const std::string &name)
{
    ShellValue value;
    std::vector<Word> command;
    Word word;
    bool in_word = false;
    const auto end_word = [&]() {
        if (in_word) {
            command.push_back(word);
        }
        word = Word();
        in_word = false;
    };
    const auto end_command = [&]() {
        end_word();
        assign(command, name, value);
        command.clear();
    };
    // A leading name followed by an unquoted "=" makes the word an assignment.
    const auto plain = [&](char c) {
        if (c == '=' && word.equals == 0 && !word.quoted && !word.text.empty() && name_char(word.text[0], true)) {
            bool is_name = true;
            for (const char n : word.text) {
                is_name = is_name && name_char(n, false);
            }
            word.equals = is_name ? word.text.size() + 1 : 0;
        }
        word.text += c;
        in_word = true;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\\') {
            if (at + 1 < text.size() && text[at + 1] == '\n') {
                ++at; // a line continued
                continue;
            }
            if (at + 1 < text.size()) {
                word.text += text[++at];
            }
            word.quoted = in_word = true;
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', at + 1);
            const std::size_t stop = close == std::string::npos ? text.size() : close;
            word.text.append(text, at + 1, stop - at - 1);
            word.quoted = in_word = true;
            at = stop;
        } else if (c == '"') {
            word.quoted = in_word = true;
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\' && at + 1 < text.size() && std::string("$`\"\\\n").find(text[at + 1]) != std::string::npos) {
                    if (text[++at] != '\n') {
                        word.text += text[at];
                    }
                    continue;
                }
                if (substitution(text, at, word)) {
                    continue;
                }
                word.expansion = word.expansion || (text[at] == '$' && expands(text, at));
                word.text += text[at];
            }
        } else if (c == '#' && !in_word) {
            while (at + 1 < text.size() && text[at + 1] != '\n') {
                ++at;
            }
        } else if (c == '\n' || c == ';') {
            end_command();
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else if (substitution(text, at, word)) {
            in_word = true;
        } else {
            word.expansion = word.expansion || (c == '$' && expands(text, at));
            plain(c);
        }
    }
    end_command();
    return value;
}
