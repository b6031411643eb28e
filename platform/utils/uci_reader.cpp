// uci_reader.cpp - reads one option from a UCI configuration file.
//
// The file format, one statement a line:
//   package NAME                   (optional, ignored)
//   config TYPE ['NAME']           starts a section; unnamed ones are anonymous
//     option KEY 'VALUE'           sets an option of the current section
//     list KEY 'VALUE'             appends to a list option
// Words are bare, 'single-quoted' (taken literally) or "double-quoted"
// (backslash escapes); adjacent quoted parts join into one word. A '#' that
// starts a word comments out the rest of the line.
#include "utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform_support.h"
#include "thread_annotations.h"

namespace {

constexpr int kLineMalformedFile = 120;
constexpr int kLineEntryThrew = 121;
constexpr const char *kUnit = "utils";

struct Option {
    std::string key;
    std::string value;  // list items joined by one space, as `uci get` shows them
    bool is_list = false;
};

struct Section {
    std::string type;
    std::string name;  // empty for an anonymous section
    std::vector<Option> options;

    void set(const std::string &key, const std::string &value, bool list)
    {
        for (auto &o : options) {
            if (o.key != key)
                continue;
            if (list && o.is_list) {
                o.value += ' ';
                o.value += value;
            } else {
                o.value = value;
                o.is_list = list;
            }
            return;
        }
        options.push_back({key, value, list});
    }
};

// Names of packages, types, sections and options: letters, digits, '_' and
// '-'. Package names double as file names, so this also keeps a key from
// reaching outside the configuration directory.
bool valid_name(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// Splits one line into words. Returns false (with a reason) on an
// unterminated quote or a dangling backslash.
bool split_words(std::string_view line, std::vector<std::string> &words, const char *&why)
{
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        if (i >= n || line[i] == '#')
            break;
        std::string word;
        while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            char c = line[i++];
            if (c == '\'') {
                size_t end = line.find('\'', i);
                if (end == std::string_view::npos) {
                    why = "unterminated ' quote";
                    return false;
                }
                word.append(line.substr(i, end - i));
                i = end + 1;
            } else if (c == '"') {
                bool closed = false;
                while (i < n) {
                    char d = line[i++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    if (d == '\\') {
                        if (i >= n)
                            break;
                        d = line[i++];
                    }
                    word += d;
                }
                if (!closed) {
                    why = "unterminated \" quote";
                    return false;
                }
            } else if (c == '\\') {
                if (i >= n) {
                    why = "dangling backslash";
                    return false;
                }
                word += line[i++];
            } else {
                word += c;
            }
        }
        words.push_back(std::move(word));
    }
    return true;
}

// Why this thread's last read found nothing because the file is malformed.
thread_local std::string last_read_error;

// Every caller reads the same file option by option: the fault is logged
// once, not once per read, until the file parses again or has another fault.
platform::Mutex logged_mutex;
std::string logged_fault GUARDED_BY(logged_mutex);

void log_malformed(const std::string &path, int lineno, const char *why)
{
    last_read_error = "malformed uci file " + path + " line " + std::to_string(lineno) + ": " + why;
    platform::MutexLock lock(logged_mutex);
    if (logged_fault == last_read_error)
        return;
    logged_fault = last_read_error;
    platform::log_line(LOG_ERR, kUnit, kLineMalformedFile, last_read_error);
}

void note_parsed(const std::string &path)
{
    platform::MutexLock lock(logged_mutex);
    if (logged_fault.compare(0, 19 + path.size() + 1, "malformed uci file " + path + " ") == 0)
        logged_fault.clear();
}

// Parses the whole file; false (after one log line) when it is malformed.
bool parse_uci(const std::string &path, const char *text, std::vector<Section> &sections)
{
    std::string_view rest(text);
    int lineno = 0;
    Section *current = nullptr;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        lineno++;

        std::vector<std::string> w;
        const char *why = nullptr;
        if (!split_words(line, w, why)) {
            log_malformed(path, lineno, why);
            return false;
        }
        if (w.empty())
            continue;
        const std::string &kw = w[0];
        if (kw == "package") {
            if (w.size() != 2 || !valid_name(w[1]))
                why = "bad package statement";
        } else if (kw == "config") {
            if (w.size() < 2 || w.size() > 3 || !valid_name(w[1]) ||
                (w.size() == 3 && !valid_name(w[2]))) {
                why = "bad config statement";
            } else {
                current = nullptr;
                // A section named twice continues the first one.
                if (w.size() == 3)
                    for (auto &s : sections)
                        if (s.name == w[2] && s.type == w[1])
                            current = &s;
                if (!current) {
                    sections.push_back({w[1], w.size() == 3 ? w[2] : std::string(), {}});
                    current = &sections.back();
                }
            }
        } else if (kw == "option" || kw == "list") {
            if (!current)
                why = "option outside a section";
            else if (w.size() != 3 || !valid_name(w[1]))
                why = "bad option statement";
            else
                current->set(w[1], w[2], kw == "list");
        } else {
            why = "unknown statement";
        }
        if (why) {
            log_malformed(path, lineno, why);
            return false;
        }
    }
    return true;
}

// "@type[N]" (N may be negative: -1 is the last section of that type).
const Section *find_by_type_index(const std::vector<Section> &sections, std::string_view ref)
{
    size_t open = ref.find('[');
    if (open == std::string_view::npos || ref.back() != ']')
        return nullptr;
    std::string type(ref.substr(1, open - 1));
    std::string num(ref.substr(open + 1, ref.size() - open - 2));
    if (!valid_name(type) || num.empty())
        return nullptr;
    char *end = nullptr;
    long index = strtol(num.c_str(), &end, 10);
    if (*end != '\0')
        return nullptr;
    std::vector<const Section *> of_type;
    for (const auto &s : sections)
        if (s.type == type)
            of_type.push_back(&s);
    long count = static_cast<long>(of_type.size());
    if (index < 0)
        index += count;
    if (index < 0 || index >= count)
        return nullptr;
    return of_type[static_cast<size_t>(index)];
}

const Section *find_section(const std::vector<Section> &sections, std::string_view ref)
{
    if (!ref.empty() && ref[0] == '@')
        return find_by_type_index(sections, ref);
    if (!valid_name(ref))
        return nullptr;
    for (const auto &s : sections)
        if (s.name == ref)
            return &s;
    return nullptr;
}

std::string uci_dir()
{
    const char *dir = getenv("GW_UCI_DIR");
    return dir && *dir ? dir : "/etc/config";
}

// The option's value as a malloc'd copy, or null.
char *read_option(const char *key)
{
    if (!key)
        return nullptr;
    std::string_view k(key);
    size_t dot1 = k.find('.');
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : k.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || k.find('.', dot2 + 1) != std::string_view::npos)
        return nullptr;
    std::string_view package = k.substr(0, dot1);
    std::string_view section = k.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string_view option = k.substr(dot2 + 1);
    if (!valid_name(package) || !valid_name(option) || section.empty())
        return nullptr;

    std::string path = uci_dir() + "/" + std::string(package);
    std::unique_ptr<char, decltype(&free)> text(read_file_data(path.c_str()), &free);
    if (!text)
        return nullptr;
    std::vector<Section> sections;
    if (!parse_uci(path, text.get(), sections))
        return nullptr;
    note_parsed(path);
    const Section *s = find_section(sections, section);
    if (!s)
        return nullptr;
    for (const auto &o : s->options)
        if (o.key == option)
            return strdup(o.value.c_str());
    return nullptr;
}

}  // namespace

GW_EXPORT char *uci_read_config_string(const char *key)
{
    last_read_error.clear();
    return platform::guarded(kUnit, kLineEntryThrew, "uci_read_config_string",
                             static_cast<char *>(nullptr), [&] { return read_option(key); });
}

GW_EXPORT int uci_last_read_error(char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    const size_t n = std::min(last_read_error.size(), static_cast<size_t>(size - 1));
    memcpy(buf, last_read_error.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}
