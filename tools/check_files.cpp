// check_files.cpp - findings in the template and binding files: the
// checker's own reading of the JSON, side by side with the records the
// library built from it.
#include "check.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>

namespace check {
namespace {

// JSON types a key accepts, as the library's accessors test them.
enum class Accepts { String, Integer, Number, Array };

// Tests the stored JSON type and converts nothing: the string "500" is no Integer although json-c
// could read a number from it, and 2.5 is a Number but no Integer. A JSON null matches none of the
// kinds.
bool accepted(json_object *value, Accepts kind)
{
    switch (kind) {
    case Accepts::String:
        return json_object_is_type(value, json_type_string);
    case Accepts::Integer:
        return json_object_is_type(value, json_type_int);
    case Accepts::Number:
        return json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double);
    case Accepts::Array:
        return json_object_is_type(value, json_type_array);
    }
    return false;
}

// Phrases that complete "is ..., not ..." in the wrong_type message, so they start with an article
// and end without a full stop.
const char *accepts_text(Accepts kind)
{
    switch (kind) {
    case Accepts::String:
        return "a string";
    case Accepts::Integer:
        return "an integer (a number without fraction or exponent)";
    case Accepts::Number:
        return "a number";
    case Accepts::Array:
        return "an array";
    }
    return "";
}

// `fallback` is the end of a sentence that begins with "it counts as absent,". It describes the
// library's default, so it has to follow when that default changes.
struct KeyRule {
    const char *key;
    Accepts kind;
    const char *fallback; // what the library uses instead
};

// A key present with a JSON type the library does not accept reads as
// absent: one warning per such key.
void check_key_types(json_object *entry, const KeyRule *rules, size_t n, const Where &where, Findings *findings)
{
    for (size_t i = 0; i < n; i++) {
        bool present = false;
        json_object *value = member(entry, rules[i].key, &present);
        // An absent key is normal and stays silent; only a key that is there with the wrong type
        // is reported. For "report_period":2.5 the message ends in "it counts as absent, 0 is
        // used".
        if (!present || accepted(value, rules[i].kind))
            continue;
        findings->warning("wrong_type", where,
                          format("\"%s\" is %s, not %s: it counts as absent, %s", rules[i].key,
                                 describe_json(value).c_str(), accepts_text(rules[i].kind), rules[i].fallback));
    }
}

// Takes the row count from the array itself, so a rule added to a table is checked without a
// change at the call.
template <size_t N>
void check_key_types(json_object *entry, const KeyRule (&rules)[N], const Where &where, Findings *findings)
{
    check_key_types(entry, rules, N, where, findings);
}

// "object_id" has no row, because check_template reports it as an error and skips the entry.
constexpr KeyRule kObjectKeys[] = {
    {"name", Accepts::String, "the name is \"unknown\""},
    {"services_cfg", Accepts::Array, "the object has no services"},
};
// "identifier" is only a warning here because the service still gets a default name and is checked
// further.
constexpr KeyRule kServiceKeys[] = {
    {"output_data", Accepts::Array, "the service has no outputs"},
    {"report_period", Accepts::Integer, "0 is used"},
    {"direction", Accepts::Integer, "1 (service read) is used"},
    {"name", Accepts::String, "the name is \"unknown\""},
    {"identifier", Accepts::String, "the identifier is default_service_N (N its position)"},
};
// "id" and "desc" are missing on purpose: check_output handles them first, as errors that end its
// work on the entry. Keys are compared letter by letter, "threashold" included.
constexpr KeyRule kOutputKeys[] = {
    {"name", Accepts::String, "the name is a copy of the id"},
    {"data_type", Accepts::String, "data type 10 (float) is used"},
    {"len", Accepts::Integer, "4 is used"},
    {"report_type", Accepts::Integer, "0 (periodic) is used"},
    {"threashold", Accepts::Number, "0 is used"},
    {"k", Accepts::Number, "k is 1 (and without \"b\" the point has no scale)"},
    {"b", Accepts::Number, "b is 0 (and without \"k\" the point has no scale)"},
};

std::string position(size_t i) { return format("#%zu", i); }

// Returns null for an absent key and for a value of another type alike; callers treat both as zero
// elements. The result is borrowed from `obj` and must not be released.
json_object *array_member(json_object *obj, const char *key)
{
    bool present = false;
    json_object *value = member(obj, key, &present);
    return present && json_object_is_type(value, json_type_array) ? value : nullptr;
}

// Checks the type first because json_object_get_string would turn the number 7 into "7", and a
// wrong type would pass as an id. The pointer stays valid only as long as the JSON value it came
// from.
const char *string_member(json_object *obj, const char *key)
{
    bool present = false;
    json_object *value = member(obj, key, &present);
    return present && json_object_is_type(value, json_type_string) ? json_object_get_string(value) : nullptr;
}

// Report types with a rule, and 1, the usual way of saying "object data only".
bool known_report_type(int32_t type) { return type == 0 || type == 1 || type == 2 || type == 3; }

// Only decides whether the shadowed_global message ends with the hint about using the name as a
// table. It has no say in whether there is a finding.
bool is_table_global(const std::string &name)
{
    for (const char *t : {"string", "table", "math", "os", "io", "coroutine", "debug", "package", "cjson", "lpack",
                          "base64", "syslog", "bcd", "sqlite3"})
        if (name == t)
            return true;
    return false;
}

// Needs a non-null item.desc, which check_output has tested, along with is_expression, before it
// calls this.
void check_expression(const output_item &item, const Where &where, Findings *findings)
{
    // A plain substring search, so "returned_flow * 2" matches too. That text is then taken as the
    // whole body and is no Lua statement, so the script check adds a script_load error.
    if (strstr(item.desc, "return"))
        findings->warning("return_in_desc", where,
                          "\"desc\" contains \"return\": it is taken as the whole function body, without a "
                          "\"return \" in front, so it must return its value itself");
    for (const std::string &name : shadowed_globals(item.desc))
        findings->warning("shadowed_global", where,
                          format("\"%s\" is a Lua global, but used as a value in an expression it is a variable of "
                                 "the service's script (the raw tag \"%s\" when devices send one, else 0 or what "
                                 "expressions assign), not the global, in every expression of the service%s",
                                 name.c_str(), name.c_str(),
                                 is_table_global(name) ? "; use it as a table only, as in \"math.floor(x)\"" : ""));
}

// Looks at the JSON entry first and at the library's record last. A missing id or desc ends the
// work at once, so such an entry yields one error and no follow-up warnings. `ids` is shared by
// the outputs of one service, and `item` may be null.
void check_output(json_object *entry, const output_item *item, size_t m, const Where &service_where,
                  std::set<std::string> *ids, Findings *findings)
{
    // A copy, so that the output name set here does not show up in findings about the service or
    // its other outputs.
    Where where = service_where;
    const char *id = string_member(entry, "id");
    where.output = id ? id : position(m);

    bool present = false;
    if (!json_object_is_type(entry, json_type_object)) {
        findings->error("no_id", where,
                        format("the output entry is %s, not an object: it has no \"id\" and is never updated or "
                               "published",
                               describe_json(entry).c_str()));
        return;
    }
    if (!id) {
        // `id` is null both for an absent key and for a wrong type; the second lookup tells them
        // apart for the message.
        json_object *value = member(entry, "id", &present);
        findings->error("no_id", where,
                        present ? format("\"id\" is %s, not a string: the output is never updated or published",
                                         describe_json(value).c_str())
                                : std::string("no \"id\": the output is never updated or published"));
        return;
    }
    if (!string_member(entry, "desc")) {
        json_object *value = member(entry, "desc", &present);
        findings->error("no_desc", where,
                        present ? format("\"desc\" is %s, not a string: the output is never updated",
                                         describe_json(value).c_str())
                                : std::string("no \"desc\": the output is never updated"));
        return;
    }
    // insert() reports false when the id is already in the set, so the second and each further "x"
    // gets a warning and the first none. Entries that returned above are not in the set: an "x"
    // without desc does not make a later "x" a duplicate.
    if (!ids->insert(id).second)
        findings->warning("duplicate_output", where,
                          format("output id \"%s\" appears again in this service: in published data the later "
                                 "value replaces the earlier one",
                                 id));
    check_key_types(entry, kOutputKeys, where, findings);
    // The remaining checks judge the values as the library stored them, defaults included, so they
    // need its record.
    if (!item || !item->desc)
        return;
    // has_scale keeps points without a scale out. An output with only "b" does not match either,
    // because its k defaults to 1.
    if (item->has_scale && item->k == 0.0f)
        findings->warning("zero_k", where,
                          "the scale has k 0: every raw value maps to b, and a write to this point cannot be "
                          "turned back into a raw value");
    if (!known_report_type(item->report_type))
        findings->warning("unknown_report_type", where,
                          format("report_type %d is no report rule: the output goes into object data only "
                                 "(1 says so without this warning)",
                                 item->report_type));
    // A desc that is a bare name, such as "math", is a copy of a tag and no expression, so it gets
    // no warning about globals.
    if (item->is_expression)
        check_expression(*item, where, findings);
}

// Pairs one JSON service entry with the library's record `svc`. When that is null, the checks on
// the JSON still run and the script check is left out.
void check_service(json_object *entry, const service_cfg *svc, size_t j, const Where &object_where,
                   Findings *findings)
{
    Where where = object_where;
    where.service = svc && svc->identifier ? svc->identifier : position(j);
    if (!json_object_is_type(entry, json_type_object)) {
        findings->warning("wrong_type", where,
                          format("the service entry is %s, not an object: every key takes its default",
                                 describe_json(entry).c_str()));
        return;
    }
    check_key_types(entry, kServiceKeys, where, findings);

    json_object *outputs = array_member(entry, "output_data");
    const size_t n = outputs ? json_object_array_length(outputs) : 0;
    // A new set for each service: the same output id in two services is no duplicate.
    std::set<std::string> ids;
    for (size_t m = 0; m < n; m++) {
        // Entry and record are paired by index, so this relies on the library keeping its outputs
        // in file order. The bound check gives null instead of reading past the records.
        const output_item *item = svc && m < static_cast<size_t>(svc->output_count) ? &svc->outputs[m] : nullptr;
        check_output(json_object_array_get_idx(outputs, m), item, m, where, &ids, findings);
    }
    // Runs after the outputs, so the cause, such as return_in_desc, is listed before the
    // script_load error it leads to.
    if (svc)
        check_service_script(svc, where, findings);
}

// The library appends one record per entry with a string "object_id", in
// file order; the next one is the record of such an entry.
const object_cfg *next_object(object_map_state *state, om_list **cursor, const char *object_id)
{
    // The list is circular with state->objects as its head, so reaching the head means there are
    // no more records.
    if (*cursor == &state->objects)
        return nullptr;
    // The cast relies on the list node being the first member of object_cfg.
    const object_cfg *obj = reinterpret_cast<const object_cfg *>(*cursor);
    // The cursor stays where it is on a mismatch. With entries A, B, C and no record for B, the
    // cursor waits at C's record while B is checked, and C then matches.
    if (!obj->object_id || strcmp(obj->object_id, object_id) != 0)
        return nullptr; // the library skipped it (out of memory): nothing to compare with
    *cursor = (*cursor)->next;
    return obj;
}

} // namespace

// Walks the file's array and the library's object list side by side, so `state` must have been
// loaded from the same file as `root`. Findings come out in file order: the object, its keys, then
// each service with its outputs and script. Where the library has no record, the JSON is still
// checked.
void check_template(json_object *root, object_map_state *state, const std::string &file, Findings *findings)
{
    Where where{file, "", "", "", "", 0};
    bool present = false;
    json_object *objects = member(root, "objects_cfg", &present);
    if (!present) {
        findings->warning("no_objects", where, "no \"objects_cfg\": no template is loaded");
        return;
    }
    if (!json_object_is_type(objects, json_type_array)) {
        findings->warning("wrong_type", where,
                          format("\"objects_cfg\" is %s, not an array: no template is loaded",
                                 describe_json(objects).c_str()));
        return;
    }

    // Declared outside the loop because it keeps its place in the library's list from one entry to
    // the next.
    om_list *cursor = state->objects.next;
    std::map<std::string, size_t> first_seen;
    const size_t n = json_object_array_length(objects);
    for (size_t i = 0; i < n; i++) {
        json_object *entry = json_object_array_get_idx(objects, i);
        const char *object_id = string_member(entry, "object_id");
        Where object_where = where;
        object_where.object = object_id ? object_id : position(i);
        // Must leave the loop body before next_object is called, because an entry without a string
        // id has no record to take from the list.
        if (!object_id) {
            json_object *value = member(entry, "object_id", &present);
            findings->error("no_object_id", object_where,
                            !json_object_is_type(entry, json_type_object)
                                ? format("the object entry is %s, not an object: it is skipped", describe_json(entry).c_str())
                            : present ? format("\"object_id\" is %s, not a string: the object is skipped",
                                               describe_json(value).c_str())
                                      : std::string("no \"object_id\": the object is skipped"));
            continue;
        }
        // Called once for each entry with an id, duplicates included, since these have records of
        // their own. Skipping a duplicate would leave the cursor behind, and later objects would
        // be checked without their records.
        const object_cfg *obj = next_object(state, &cursor, object_id);
        // emplace keeps the value already there, so with T at 0, 1 and 2 both warnings name
        // objects_cfg[0].
        auto seen = first_seen.emplace(object_id, i);
        if (!seen.second)
            findings->warning("duplicate_object", object_where,
                              format("object id \"%s\" appears again (first at objects_cfg[%zu]): only the first "
                                     "one is ever used",
                                     object_id, seen.first->second));
        check_key_types(entry, kObjectKeys, object_where, findings);

        json_object *services = array_member(entry, "services_cfg");
        const size_t count = services ? json_object_array_length(services) : 0;
        for (size_t j = 0; j < count; j++) {
            // Null when the object has no record, no services or fewer than the file lists;
            // check_service then works from the JSON alone.
            const service_cfg *svc =
                obj && obj->services && j < static_cast<size_t>(obj->service_count) ? obj->services[j] : nullptr;
            check_service(json_object_array_get_idx(services, j), svc, j, object_where, findings);
        }
    }
}

namespace {

// Searches the library's list and not the JSON, so a template that was in the file but not loaded
// counts as unknown. The comparison is exact, case included, and an empty list gives false.
bool object_id_loaded(object_map_state *state, const char *id)
{
    for (om_list *node = state->objects.next; node != &state->objects; node = node->next) {
        const object_cfg *obj = reinterpret_cast<const object_cfg *>(node);
        if (obj->object_id && strcmp(obj->object_id, id) == 0)
            return true;
    }
    return false;
}

std::string lower(const char *text)
{
    std::string s(text);
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast to unsigned char. The folding works byte by byte.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// These are warnings because the entry is still loaded as a binding, only without the part that
// has the wrong type.
constexpr KeyRule kDeviceKeys[] = {
    {"sn", Accepts::String, "the binding has no serial and never matches"},
    {"template_id", Accepts::String, "the device has no template"},
};

} // namespace

// Checks each binding's template id against the loaded objects, then its serial against the
// bindings before it. Pass templates_loaded as false when the template file did not load, or each
// template id would be reported as unknown on top of the real cause.
void check_bindings(json_object *root, object_map_state *state, const std::string &file, bool templates_loaded,
                    Findings *findings)
{
    Where where{file, "", "", "", "", 0};
    bool present = false;
    json_object *devices = member(root, "devices_cfg", &present);
    // An absent and a mistyped "devices_cfg" share one error, whereas check_template only warns
    // when "objects_cfg" is absent.
    if (!present || !json_object_is_type(devices, json_type_array)) {
        findings->error("no_devices", where,
                        present ? format("\"devices_cfg\" is %s, not an array: no binding is loaded",
                                         describe_json(devices).c_str())
                                : std::string("no \"devices_cfg\": no binding is loaded"));
        return;
    }

    std::map<std::string, size_t> exact;        // serial -> first position
    std::map<std::string, std::string> folded;  // lower-case serial -> first spelling
    const size_t n = json_object_array_length(devices);
    for (size_t i = 0; i < n; i++) {
        json_object *entry = json_object_array_get_idx(devices, i);
        const char *sn = string_member(entry, "sn");
        Where device_where = where;
        device_where.device = sn ? sn : position(i);
        if (!json_object_is_type(entry, json_type_object)) {
            findings->warning("wrong_type", device_where,
                              format("the device entry is %s, not an object: a binding without serial and template",
                                     describe_json(entry).c_str()));
            continue;
        }
        check_key_types(entry, kDeviceKeys, device_where, findings);

        const char *template_id = string_member(entry, "template_id");
        if (template_id && templates_loaded && !object_id_loaded(state, template_id)) {
            // The template id goes into a copy, so the serial findings below keep an empty object
            // field.
            Where w = device_where;
            w.object = template_id;
            findings->error("unknown_template", w,
                            format("template id \"%s\" is no object of the template file: writes and service "
                                   "calls for this device fail",
                                   template_id));
        }
        // Comes after the template check, so a binding without a serial still has its template id
        // checked.
        if (!sn)
            continue;
        auto first = exact.emplace(sn, i);
        if (!first.second) {
            findings->warning("duplicate_serial", device_where,
                              format("serial \"%s\" is bound again (first at devices_cfg[%zu]): only the first "
                                     "binding is used",
                                     sn, first.first->second));
            // Without this, a repeated "D1" would also find its own lower-case form "d1" in
            // `folded` and be reported as differing in case from itself.
            continue;
        }
        // With "pump1" then "PUMP1", both are new in `exact`, but the second folds to the key
        // "pump1" that is already taken, so the warning goes to "PUMP1" and names "pump1". A third
        // spelling is also compared with the first one.
        auto spelled = folded.emplace(lower(sn), sn);
        if (!spelled.second)
            findings->warning("serial_case", device_where,
                              format("serial \"%s\" differs from \"%s\" only in case: serials match exactly, so "
                                     "these are two different devices",
                                     sn, spelled.first->second.c_str()));
    }
}

} // namespace check
