// check.h - what the template checker's parts share: findings, the checker's
// output streams and small JSON helpers.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "../object_map/om_json_parse.h"

#include "object_map.h"

namespace check {

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Information is shown but never fails a run, --strict included.
enum class Severity { Info, Warning, Error };

// Where a finding is: the file and, as far as known, the object id, service
// identifier, output id, device serial or raw-data line. An entry without an
// id is named by its position, "#N", counted from 0 as in the file's array.
struct Where {
    std::string file;
    std::string object;
    std::string service;
    std::string output;
    std::string device;
    int line = 0;
};

struct Finding {
    Severity severity;
    std::string code; // stable name for tooling, e.g. "no_desc"
    Where where;
    std::string message;
};

class Findings {
public:
    void error(const char *code, const Where &where, std::string message)
    {
        list_.push_back({Severity::Error, code, where, std::move(message)});
    }
    void warning(const char *code, const Where &where, std::string message)
    {
        list_.push_back({Severity::Warning, code, where, std::move(message)});
    }
    void info(const char *code, const Where &where, std::string message)
    {
        list_.push_back({Severity::Info, code, where, std::move(message)});
    }
    const std::vector<Finding> &list() const { return list_; }
    int count(Severity s) const;

private:
    std::vector<Finding> list_;
};

// The checker's own output. The library writes debug lines on the process's
// standard output and error, which the checker sends to /dev/null; these
// streams are the original ones.
struct Streams {
    FILE *out = stdout;
    FILE *err = stderr;
};

// printf into a std::string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "a double 2.5", "a string \"500\"", "an array": a JSON value for a message.
std::string describe_json(json_object *value);

// The member `key` of `obj`, present or not (a value that is no object has
// no members, as for the library's accessors).
json_object *member(json_object *obj, const char *key, bool *present);

// Why a file the library could not read is unreadable, in the system's
// words ("No such file or directory").
std::string unreadable_reason(const std::string &path);

// Strict parse as the library does it. On failure: json-c's error text with
// the byte offset, line and column where parsing stopped.
JsonPtr parse_strict(const std::string &text, std::string *error);

// ---- the checks --------------------------------------------------------------

struct Files {
    std::string template_path;
    std::string bindings_path; // empty: no bindings given
};

// Template checks over the checker's own parse of the file and what the
// library loaded from it into `state`.
void check_template(json_object *root, object_map_state *state, const std::string &file,
                    Findings *findings);
// Binding checks; `templates_loaded` enables the check of template ids.
void check_bindings(json_object *root, object_map_state *state, const std::string &file,
                    bool templates_loaded, Findings *findings);
// Script checks of one service: whether its generated script loads, the
// upvalue limit, and whether the library gave it a Lua state.
// Outputs in `explained` already have a finding that says why their
// function cannot load.
void check_service_script(const service_cfg *svc, const Where &where, const std::set<std::string> &explained,
                          Findings *findings);
// Whether the name is a global of a service's state (standard libraries and prelude).
bool is_lua_global(const std::string &name);
// Names of an expression that are Lua globals and therefore read raw tags.
std::vector<std::string> shadowed_globals(const char *expression);

// ---- reading an expression as Lua does (check_lua_text.cpp) -----------------

// Whether a function body always ends in a return with a value: its last
// statement is one, or an if with an else whose branches all do.
bool body_always_returns(const char *body);
// Whether the text has the keyword return (not only the letters in a name or a string).
bool has_return_statement(const char *body);
// Offset of the first byte of 0x80 or above outside strings and comments
// (where Lua expects a name or a symbol), or std::string::npos.
size_t non_ascii_outside_strings(const char *expression);

// Where an expression is likely to give another result on the gateway's Lua
// (OpenWrt's, with the LNUM patch: whole numbers that fit are 32-bit
// integers) than on stock Lua 5.1.
struct LnumRisks {
    // Integer conversions (%d, %x, ...) of a format string: LNUM refuses a
    // fraction or a value beyond 32 bits for them, the expression fails.
    std::vector<std::string> integer_conversions;
    // Whole-number constants from 2^30 up to 2^31 - 1 added to, taken from
    // or multiplied with another integer beside them (a constant, a string,
    // #x): LNUM computes that in 32-bit integers, and past 2^31 - 1 an
    // optimised build wraps it.
    std::vector<std::string> constants_near_limit;
};
LnumRisks lnum_risks(const char *expression);

// The names of an expression outside strings and comments, without keywords,
// field names and state tables used as tables: those it reads and those it
// assigns (n = ..., local n), which are state rather than raw tags.
struct TagNames {
    std::set<std::string> read;
    std::set<std::string> assigned;
};
TagNames tag_names(const char *expression);
// Names the expression gives a first value with "x = x or ...".
std::vector<std::string> or_defaults(const char *expression);

// What the library made of the files, object by object.
void print_summary(FILE *out, object_map_state *state, const Files &files, bool scripts,
                   bool with_bindings);
void print_findings_text(FILE *out, const Findings &findings);
void print_findings_json(FILE *out, const Findings &findings, const Files &files);

// What the raw-data replay brought for one template service ("tid", "sid"):
// the tag names of every message and the devices that sent them.
struct SentTags {
    std::set<std::string> tags;
    std::set<std::string> devices;
};
using SentByService = std::map<std::pair<std::string, std::string>, SentTags>;

// Runs every payload line of `raw_path` through the library's data path on
// `state`; each publication is printed on `out` as "TOPIC PAYLOAD".
void replay_raw(object_map_state *state, const std::string &raw_path, FILE *out, SentByService *sent,
                Findings *findings);
// After a replay: copied tags and expression variables of a service that
// devices sent messages to, which none of those messages carried.
void check_tags_sent(object_map_state *state, const SentByService &sent, const std::string &file,
                     Findings *findings);

} // namespace check
