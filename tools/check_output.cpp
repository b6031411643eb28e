// check_output.cpp - the checker's printed forms: what the library made of
// the files, the findings as text lines or one JSON document, and the JSON
// helpers the checks share.
#include "check.h"

#include "../object_map/om_report_rules.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check {

// Walks the whole list on each call instead of keeping totals, so a count taken after further
// findings were added includes them. The exit status and both printed forms rest on it.
int Findings::count(Severity s) const
{
    int n = 0;
    for (const Finding &f : list_)
        n += f.severity == s ? 1 : 0;
    return n;
}

// Works in two passes: the first vsnprintf measures the text, the second writes it into a string
// of exactly that length, so a long message is not cut.
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The measuring call uses up ap, so the writing call needs a copy of its own, taken before
    // that first use.
    va_copy(again, ap);
    const int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    // vsnprintf returns a negative length on an encoding error; that gives an empty string, as an
    // empty result does.
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    // The size passed counts the closing NUL, which lands on the string's own terminator. For "250
    // ms", len is 6 and the size is 7; passing 6 would lose the "s".
    if (len > 0)
        vsnprintf(&text[0], text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// Names the kind of a value and, for scalars other than null, its text too. Null, arrays and
// objects return from the switch, so their contents are not printed.
std::string describe_json(json_object *value)
{
    // Long values are cut: the message only has to show which one it is.
    constexpr size_t kMaxShown = 40;
    const char *kind;
    // json-c represents a JSON null as a null pointer and reports json_type_null for it, so value
    // may be null here.
    switch (json_object_get_type(value)) {
    case json_type_null:
        return "null";
    case json_type_boolean:
        kind = "a boolean";
        break;
    case json_type_double:
        kind = "a double";
        break;
    case json_type_int:
        kind = "an integer";
        break;
    case json_type_string:
        kind = "a string";
        break;
    case json_type_array:
        return "an array";
    case json_type_object:
        return "an object";
    default:
        return "a value";
    }
    std::string shown = jsonc_to_string_noslashescape(value, JSON_C_TO_STRING_PLAIN);
    // The quotes of a string count towards the limit. A string of 50 plain letters serialises to
    // 52 bytes and shows as the opening quote, 39 letters and the dots, with no closing quote.
    if (shown.size() > kMaxShown)
        shown = shown.substr(0, kMaxShown) + "...";
    return std::string(kind) + " " + shown;
}

// json-c hands back a null pointer both for a missing key and for a key whose value is null;
// *present tells the two apart. The value still belongs to obj, so the caller must not release it.
json_object *member(json_object *obj, const char *key, bool *present)
{
    json_object *value = nullptr;
    *present = json_object_object_get_ex(obj, key, &value) != 0;
    return value;
}

// Called after a read has already failed: it tries the file again step by step and reports the
// first step that goes wrong. The answer thus describes the file as it is now.
std::string unreadable_reason(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    struct stat st {};
    std::string reason;
    char byte;
    // Opening a directory read-only succeeds, so it has to be recognised here, before the trial
    // read. An empty file reads 0 bytes, which is no error, and gets the last reason.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        reason = "it is a directory";
    else if (read(fd, &byte, 1) < 0)
        reason = strerror(errno);
    else
        reason = "it could not be read whole (out of memory?)";
    // The reason is already copied into a string, so a change of errno by close cannot alter it.
    close(fd);
    return reason;
}

namespace {

// What a json-c parse error means, in an author's words; `at` is where the
// parse stopped and `shown` the character there.
std::string plain_json_error(json_tokener_error error, const std::string &shown)
{
    // Only some messages use `shown`; the others describe a fault that one character would not
    // explain.
    switch (error) {
    case json_tokener_continue:
        return "the text ends before the JSON value is complete (an empty file, or a missing closing } or ])";
    case json_tokener_error_depth:
        return "the values are nested too deeply";
    case json_tokener_error_parse_eof:
        return "the text ends too early";
    case json_tokener_error_parse_unexpected:
        return "unexpected character " + shown +
               " (a trailing comma, a missing comma, or text after the end of the JSON value?)";
    case json_tokener_error_parse_null:
    case json_tokener_error_parse_boolean:
        return "a bare word where a JSON value belongs: only true, false and null go without quotes, a text "
               "needs double quotes";
    case json_tokener_error_parse_number:
        return "a malformed number";
    case json_tokener_error_parse_array:
        return "expected , or ] between array elements, found " + shown;
    case json_tokener_error_parse_object_key_name:
        return "expected a key in double quotes, found " + shown + " (a trailing comma before }?)";
    case json_tokener_error_parse_object_key_sep:
        return "expected : after the key, found " + shown;
    case json_tokener_error_parse_object_value_sep:
        return "expected , or } after a member's value, found " + shown;
    case json_tokener_error_parse_string:
        return "a text that is not closed, or holds a bad escape or a control character";
    case json_tokener_error_parse_comment:
        return "a comment, which strict JSON does not allow";
    // A code without a case of its own still reaches the author in detail, because parse_strict
    // appends json-c's own description.
    default:
        return "not valid JSON";
    }
}

} // namespace

// A null result comes with *error set, also for the valid text null, which json-c turns into a
// null root. On success *error is left as it was, so callers must test the result and not the
// message.
JsonPtr parse_strict(const std::string &text, std::string *error)
{
    // Up to the first NUL byte, as the library reads the text.
    const size_t len = strlen(text.c_str());
    const OmStrictParse parse = om_parse_strict(text.c_str(), len);
    JsonPtr root(parse.root);
    if (parse.no_memory) {
        *error = "out of memory";
    } else if (!parse.ok) {
        // Kept within len, so that the scans below stay inside the text. If the parse stopped at
        // the "x" of "trux", the loop below steps back over three letters to the "t".
        size_t at = parse.at < len ? parse.at : len;
        // A bare word is shown from its first letter, where the author typed it.
        if (parse.error == json_tokener_error_parse_null || parse.error == json_tokener_error_parse_boolean)
            while (at > 0 && isalpha(static_cast<unsigned char>(text[at - 1])))
                at--;
        int line = 1, column = 1;
        for (size_t i = 0; i < at; i++) {
            if (text[i] == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
        }
        // With nothing but blanks the search gives npos, which is above any len. If a NUL follows
        // the blanks, the search stops at it, which is position len, so that counts as empty too.
        const bool empty = text.find_first_not_of(" \t\n\r") >= len;
        // The character functions need a value in the unsigned char range; a plain char can be
        // negative for bytes from 0x80 up.
        const unsigned char c = at < len ? static_cast<unsigned char>(text[at]) : 0;
        // Only a visible character is quoted as itself. A space or a tab would be hard to spot in
        // the message, so they appear as 0x20 and 0x09.
        const std::string shown = at >= len ? std::string("the end of the text")
                                  : isgraph(c) ? format("'%c'", c)
                                               : format("a byte 0x%02X", c);
        *error = format("invalid JSON at line %d, column %d (byte %zu): %s [json-c: %s]", line, column, at,
                        empty ? "the text is empty, there is no JSON value"
                              : plain_json_error(parse.error, shown).c_str(),
                        json_tokener_error_desc(parse.error));
    } else if (!root) {
        *error = "the JSON text is null, not an object";
    }
    return root;
}

// ---- what the library made of the files -------------------------------------------

namespace {

const char *data_type_name(int32_t code)
{
    // The code is the index, so the order matters and the bound of 12 below must follow any change
    // in the table's 13 entries.
    static const char *const kNames[] = {"unknown name", "bool",   "int8",  "uint8", "int16",
                                         "uint16",       "int32",  "uint32", "int64", "uint64",
                                         "float",        "double", "string"};
    return code >= 0 && code <= 12 ? kNames[code] : "?";
}

const char *data_type_class(int32_t code)
{
    if (code == OM_DATA_TYPE_BOOL)
        return "boolean";
    if (code == OM_DATA_TYPE_FLOAT || code == OM_DATA_TYPE_DOUBLE)
        return "floating";
    // Every code not tested above ends here, unknown ones included.
    return "integer";
}

std::string report_rule(const output_item &item, int32_t period)
{
    // The period belongs to the service and matters to type 0 alone; types 2 and 3 read the
    // output's own threashold.
    switch (item.report_type) {
    case 0:
        // Once the period is no longer than the early allowance, the allowance covers all of it,
        // so each update is due.
        return period > kOmPeriodAllowanceMs
                   ? format("periodic, every %d ms (%d ms early allowed)", period,
                            static_cast<int>(kOmPeriodAllowanceMs))
                   : format("periodic, every update (report_period %d ms or less)",
                            static_cast<int>(kOmPeriodAllowanceMs));
    case 2:
        // Tested first, so a dead band set on a boolean is not shown. For other types a dead band
        // of 2.5 prints as "3 or more" (floor 2, plus 1); 2 also gives 3, and 0 gives 1.
        if (item.data_type == OM_DATA_TYPE_BOOL)
            return "on change";
        // Only the whole part of a change counts: it must reach the next
        // whole number above the dead band.
        return item.threashold < 0 ? std::string("on every update (a negative dead band)")
                                   : format("on change by %g or more (dead band %g; only whole units of a change "
                                            "count)",
                                            std::floor(item.threashold) + 1, item.threashold);
    case 3:
        return format("on crossing %g", item.threashold);
    default:
        return format("none, object data only (report_type %d)", item.report_type);
    }
}

void print_output(FILE *out, const service_cfg &svc, int32_t m)
{
    const output_item &item = svc.outputs[m];
    // The id is tested before desc because the next message prints it; without an id the index m
    // is all that identifies the output.
    if (!item.id) {
        fprintf(out, "    output #%d: inert, no \"id\"\n", m);
        return;
    }
    if (!item.desc) {
        fprintf(out, "    output %s: inert, no \"desc\"\n", item.id);
        return;
    }
    std::string source = item.is_expression ? format("expression \"%s\"", item.desc)
                                            : format("copy of raw tag \"%s\"", item.desc);
    const double b = static_cast<double>(item.b);
    // The sign is printed apart from the size, so an offset of -3 reads "- 3" and not "+ -3".
    std::string scale = item.has_scale ? format(", scale %g*x %c %g", static_cast<double>(item.k),
                                                std::signbit(b) ? '-' : '+', std::fabs(b))
                                       : std::string();
    fprintf(out, "    output %s: %s%s, data_type %d %s (%s class), report: %s\n", item.id, source.c_str(),
            scale.c_str(), item.data_type, data_type_name(item.data_type), data_type_class(item.data_type),
            report_rule(item, svc.report_period).c_str());
}

void print_script(FILE *out, const char *script)
{
    // Numbered from 1, as Lua counts, so that a line named in a Lua message can be found in this
    // listing.
    int line = 1;
    const char *p = script;
    while (*p) {
        const char *nl = strchr(p, '\n');
        const size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
        fprintf(out, "      %3d| %.*s\n", line++, static_cast<int>(len), p);
        // Steps over the line feed only if there was one; otherwise p would pass the closing NUL.
        // Empty lines keep their number, and a final line feed adds no extra line.
        p += len + (nl ? 1 : 0);
    }
}

void print_service(FILE *out, const service_cfg &svc, bool scripts)
{
    fprintf(out, "  service %s (name \"%s\"): report_period %d ms, direction %d%s\n", svc.identifier,
            svc.name ? svc.name : "", svc.report_period, svc.direction,
            svc.direction == 0 ? " (service call)" : svc.direction == 1 ? " (service read)" : " (neither call nor read)");
    // The separator goes in front of each key but the first, giving "a, b". An empty result means
    // no variables and prints as "none".
    std::string vars;
    for (int32_t i = 0; i < svc.op_ref_keys_cnt; i++)
        vars += (i ? ", " : "") + std::string(svc.op_ref_keys[i]);
    fprintf(out, "    variables: %s\n", vars.empty() ? "none" : vars.c_str());
    if (!svc.script)
        fprintf(out, "    script: none (no expression)\n");
    else if (!svc.luast)
        fprintf(out, "    script: %zu bytes, no Lua state: its expressions are never computed\n", strlen(svc.script));
    else
        fprintf(out, "    script: %zu bytes, Lua state ready%s\n", strlen(svc.script),
                svc.upvalue_index ? "" : ", no variable binding");
    if (scripts && svc.script)
        print_script(out, svc.script);
    for (int32_t m = 0; m < svc.output_count; m++)
        print_output(out, svc, m);
}

} // namespace

void print_summary(FILE *out, object_map_state *state, const Files &files, bool scripts, bool with_bindings)
{
    fprintf(out, "template %s: %d object%s\n", files.template_path.c_str(), state->object_count,
            state->object_count == 1 ? "" : "s");
    // The list is a ring with state->objects as its head, which holds no object. The walk ends on
    // returning to the head, and an empty list, whose head points to itself, ends at once.
    for (om_list *node = state->objects.next; node != &state->objects; node = node->next) {
        // The node's address is taken as the object's address, so the link must stay the first
        // member of object_cfg.
        const object_cfg *obj = reinterpret_cast<const object_cfg *>(node);
        fprintf(out, "object %s (name \"%s\"): %d service%s\n", obj->object_id, obj->name ? obj->name : "",
                obj->service_count, obj->service_count == 1 ? "" : "s");
        for (int32_t j = 0; j < obj->service_count; j++)
            if (obj->services && obj->services[j])
                print_service(out, *obj->services[j], scripts);
    }
    // The caller sets this when a binding file was named, not when it loaded, so a file that
    // failed still gets its heading.
    if (!with_bindings)
        return;
    fprintf(out, "bindings %s: %d device%s\n", files.bindings_path.c_str(), state->device_count,
            state->device_count == 1 ? "" : "s");
    for (int32_t i = 0; i < state->device_count; i++) {
        const device_cfg &dev = state->devices[i];
        fprintf(out, "  device %s -> template %s\n", dev.sn ? dev.sn : "(no sn)",
                dev.template_id ? dev.template_id : "(none)");
    }
}

// ---- findings -------------------------------------------------------------------

namespace {

const char *severity_text(Severity s)
{
    return s == Severity::Error ? "error" : s == Severity::Warning ? "warning" : "info";
}

std::string where_text(const Where &w)
{
    std::string text = w.file;
    std::string parts;
    auto add = [&parts](const char *label, const std::string &value) {
        if (!value.empty())
            parts += (parts.empty() ? "" : ", ") + std::string(label) + " " + value;
    };
    if (w.line > 0)
        parts += format("line %d", w.line);
    add("device", w.device);
    add("object", w.object);
    add("service", w.service);
    add("output", w.output);
    return parts.empty() ? text : text + ": " + parts;
}

} // namespace

void print_findings_text(FILE *out, const Findings &findings)
{
    const int errors = findings.count(Severity::Error), warnings = findings.count(Severity::Warning);
    const int infos = findings.count(Severity::Info);
    fprintf(out, "findings: %d error%s, %d warning%s%s\n", errors, errors == 1 ? "" : "s", warnings,
            warnings == 1 ? "" : "s", infos ? format(" (and %d for information)", infos).c_str() : "");
    // Findings appear in the order they were recorded, not grouped by severity.
    for (const Finding &f : findings.list())
        fprintf(out, "%s: %s: %s [%s]\n", severity_text(f.severity),
                where_text(f.where).c_str(), f.message.c_str(), f.code.c_str());
}

// Adding a value to a json-c object or array hands over its ownership, so releasing doc at the end
// frees the whole tree.
void print_findings_json(FILE *out, const Findings &findings, const Files &files)
{
    JsonPtr doc(json_object_new_object());
    json_object_object_add(doc.get(), "template", json_object_new_string(files.template_path.c_str()));
    // The key is present even without a binding file, then with a JSON null, so readers can rely
    // on finding it.
    json_object_object_add(doc.get(), "bindings", files.bindings_path.empty()
                                                      ? nullptr
                                                      : json_object_new_string(files.bindings_path.c_str()));
    json_object_object_add(doc.get(), "errors", json_object_new_int(findings.count(Severity::Error)));
    json_object_object_add(doc.get(), "warnings", json_object_new_int(findings.count(Severity::Warning)));
    json_object_object_add(doc.get(), "infos", json_object_new_int(findings.count(Severity::Info)));
    // Held by a bare pointer until it is added to doc after the loop; an early return put in
    // between would leak it.
    json_object *list = json_object_new_array();
    for (const Finding &f : findings.list()) {
        json_object *item = json_object_new_object();
        // Empty details are left out instead of written as "", so a reader must treat these keys
        // as optional.
        auto add = [item](const char *key, const std::string &value) {
            if (!value.empty())
                json_object_object_add(item, key, json_object_new_string(value.c_str()));
        };
        add("severity", severity_text(f.severity));
        add("code", f.code);
        add("file", f.where.file);
        if (f.where.line > 0)
            json_object_object_add(item, "line", json_object_new_int(f.where.line));
        add("device", f.where.device);
        add("object", f.where.object);
        add("service", f.where.service);
        add("output", f.where.output);
        add("message", f.message);
        // The array owns item from here on.
        json_object_array_add(list, item);
    }
    json_object_object_add(doc.get(), "findings", list);
    fprintf(out, "%s\n", jsonc_to_string_noslashescape(doc.get(), JSON_C_TO_STRING_PRETTY).c_str());
}

} // namespace check
