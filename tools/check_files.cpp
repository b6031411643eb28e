// check_files.cpp - findings in the template and binding files: the
// checker's own reading of the JSON, side by side with the records the
// library built from it.
#include "check.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace check {
namespace {

// JSON types a key accepts, as the library's accessors test them.
enum class Accepts { String, Integer, Number, Array };

// Tests the stored JSON type without any conversion, so a value that looks right can still fail:
// 4.0 is a double and no Integer, and the string "4" is no Number. A JSON null is a null pointer
// in json-c and fits none of the four kinds.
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
    // Reached only by a value outside the enumeration. The switch has no default, which lets a
    // compiler warn when a new kind lacks its case here.
    return false;
}

// Gives the words that follow "not" in the wrong_type message. A new kind needs a case here as
// well as in accepted(), or the message has a gap where the expected type belongs.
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

// One row of a table for check_key_types. The fallback is set into the message as it stands, after
// "it counts as absent, ", so it has to read as the end of that sentence.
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
        // An absent key passes in silence here. Where absence is itself a finding, as for "sn",
        // the caller has to test for it separately.
        if (!present || accepted(value, rules[i].kind))
            continue;
        findings->warning("wrong_type", where,
                          format("\"%s\" is %s, not %s: it counts as absent, %s", rules[i].key,
                                 describe_json(value).c_str(), accepts_text(rules[i].kind), rules[i].fallback));
    }
}

// Takes the row count from the table's type, so a table can grow or shrink without a count to keep
// in step at the calls. It differs from the overload above in its number of parameters, so the
// inner call reaches that one and does not recurse.
template <size_t N>
void check_key_types(json_object *entry, const KeyRule (&rules)[N], const Where &where, Findings *findings)
{
    check_key_types(entry, rules, N, where, findings);
}

// "object_id" is left out on purpose: check_template reports a missing or mistyped one as an error
// and skips the entry before this table is used.
constexpr KeyRule kObjectKeys[] = {
    {"name", Accepts::String, "the name is \"unknown\""},
    {"services_cfg", Accepts::Array, "the object has no services"},
};
constexpr KeyRule kServiceKeys[] = {
    {"output_data", Accepts::Array, "the service has no outputs"},
    {"report_period", Accepts::Integer, "0 is used"},
    {"direction", Accepts::Integer, "1 (service read) is used"},
    {"name", Accepts::String, "the name is \"unknown\""},
    {"identifier", Accepts::String, "the identifier is default_service_N (N its position)"},
};
// "id" and "desc" have no row, since check_output reports them as errors and returns before it
// applies this table. Each fallback describes what the library does, so it has to change along
// with the library's defaults.
constexpr KeyRule kOutputKeys[] = {
    {"name", Accepts::String, "the name is a copy of the id"},
    {"data_type", Accepts::String, "data type 10 (float) is used"},
    {"len", Accepts::Integer, "4 is used"},
    {"report_type", Accepts::Integer, "0 (periodic) is used"},
    {"threashold", Accepts::Number, "0 is used"},
    {"k", Accepts::Number, "k is 1 (and without \"b\" the point has no scale)"},
    {"b", Accepts::Number, "b is 0 (and without \"k\" the point has no scale)"},
};

// Folds case for comparison only; messages show the original spelling. The cast to unsigned char
// is needed because tolower is undefined for negative values, which bytes of 0x80 and above give
// where char is signed.
std::string lower(const char *text)
{
    std::string s(text);
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string position(size_t i) { return format("#%zu", i); }

// Returns null both for an absent key and for one that holds no array, so callers can treat either
// as an empty list. The mistyped case is reported through the key tables.
json_object *array_member(json_object *obj, const char *key)
{
    bool present = false;
    json_object *value = member(obj, key, &present);
    return present && json_object_is_type(value, json_type_array) ? value : nullptr;
}

// The type test comes first because json_object_get_string would turn other types into text, for
// example the number 500 into "500". The returned text belongs to the JSON object and lasts only
// as long as that does. An empty string is returned as such, not as null.
const char *string_member(json_object *obj, const char *key)
{
    bool present = false;
    json_object *value = member(obj, key, &present);
    return present && json_object_is_type(value, json_type_string) ? json_object_get_string(value) : nullptr;
}

// Report types with a rule, and 1, the usual way of saying "object data only".
bool known_report_type(int32_t type) { return type == 0 || type == 1 || type == 2 || type == 3; }

// Tells apart the globals that hold a table of functions from plain ones such as print. It only
// decides whether the shadowed_global message ends with the hint to use the name as a table.
bool is_table_global(const std::string &name)
{
    for (const char *t : {"string", "table", "math", "os", "io", "coroutine", "debug", "package", "cjson", "lpack",
                          "base64", "syslog", "bcd", "sqlite3"})
        if (name == t)
            return true;
    return false;
}

// Expression outputs: the id names the Lua function lxf_<id>, so it must be
// a Lua name; Lua reads no name with bytes of 0x80 or above; and a desc that
// contains "return" is the whole function body.
void check_expression(const output_item &item, const Where &where, Findings *findings)
{
    // The 4 is the length of "lxf_": an id of 123 characters makes a name of 127 and passes, one
    // of 124 makes 128 and fails. An empty id fails too. A leading digit is fine, because the
    // prefix comes before it: "2a" gives lxf_2a.
    const size_t id_len = strlen(item.id);
    bool id_ok = id_len > 0 && id_len + 4 <= 127;
    for (size_t i = 0; i < id_len; i++)
        id_ok = id_ok && (isalnum(static_cast<unsigned char>(item.id[i])) || item.id[i] == '_');
    // check_service searches for the code "id_not_lua_name", and for "non_ascii_name" below, to
    // learn which outputs already have an explanation for a script that does not load. Renaming
    // either code here means renaming it there.
    if (!id_ok)
        findings->error("id_not_lua_name", where,
                        format("the id of an expression output names its Lua function lxf_<id>, so it may hold "
                               "only letters, digits and \"_\" (and lxf_<id> at most 127 characters): \"%s\" "
                               "makes the service's script fail to load, and none of its expressions is computed",
                               item.id));
    const size_t at = non_ascii_outside_strings(item.desc);
    if (at != std::string::npos)
        findings->error("non_ascii_name", where,
                        format("\"desc\" has a byte of 0x%02X at offset %zu outside a string: tag names are ASCII "
                               "letters, digits and \"_\" only, so the desc is read as an expression, which Lua "
                               "cannot load, and none of the service's expressions is computed (a text such as "
                               "'\u00b0C' is fine inside quotes)",
                               static_cast<unsigned char>(item.desc[at]), at));
    // strstr finds the letters anywhere, also inside a name. For "T_return + 1" the body does not
    // always return and has no such keyword, so the second text is used; "if T > 0 then return 1
    // end" has the keyword but can fall through, so it gets the first.
    if (strstr(item.desc, "return") && !body_always_returns(item.desc)) {
        const bool keyword = has_return_statement(item.desc);
        findings->warning("return_in_desc", where,
                          keyword ? std::string("\"desc\" contains \"return\", so it is the whole function body "
                                                "(no \"return \" is put in front), and it can end without "
                                                "returning a value: then the output keeps its value; end every "
                                                "path with a return, e.g. an else branch")
                                  : std::string("\"desc\" contains the letters \"return\" (inside a name or a "
                                                "string), so no \"return \" is put in front, and the bare "
                                                "expression is no Lua statement; rename the tag or write "
                                                "\"return <expression>\""));
    }
    for (const std::string &name : or_defaults(item.desc))
        findings->warning("or_default", where,
                          format("\"%s = %s or ...\" never takes its first value: a name that expressions assign "
                                 "starts at 0, not nil, and 0 counts as true in Lua; write \"if %s == 0 then %s = "
                                 "... end\"",
                                 name.c_str(), name.c_str(), name.c_str(), name.c_str()));
    // Both lists come from one reading of the expression, and each entry becomes a warning of its
    // own, so one desc can give several findings with the same code.
    const LnumRisks lnum = lnum_risks(item.desc);
    for (const std::string &conversion : lnum.integer_conversions)
        findings->warning("lnum_integer_format", where,
                          format("the format's \"%s\" wants an integer: the gateway's Lua (OpenWrt's, LNUM) refuses "
                                 "a value with a fraction or beyond 32 bits there and the expression fails (the output "
                                 "keeps its value), where stock Lua cuts it; use \"%%.0f\" for any whole number, or "
                                 "math.floor(x) for one within 32 bits",
                                 conversion.c_str()));
    for (const std::string &constant : lnum.constants_near_limit)
        findings->warning("lnum_integer_limit", where,
                          format("the constant %s is a 32-bit integer on the gateway's Lua (OpenWrt's, LNUM): with "
                                 "another integer beside it (a constant, a string, #s) a result past 2^31 - 1 "
                                 "can wrap around to a negative number there; make it floating (%s.0, or + 0.0 "
                                 "for a hexadecimal one) to compute in floating point on both",
                                 constant.c_str(), constant.c_str()));
    for (const std::string &name : shadowed_globals(item.desc))
        findings->warning("shadowed_global", where,
                          format("\"%s\" is a Lua global, but used as a value in an expression it is a variable of "
                                 "the service's script (the raw tag \"%s\" when devices send one, else 0 or what "
                                 "expressions assign), not the global, in every expression of the service%s",
                                 name.c_str(), name.c_str(),
                                 is_table_global(name) ? "; use it as a table only, as in \"math.floor(x)\"" : ""));
}

// Lists the characters itself instead of calling isspace, whose answer depends on the locale. The
// set is the same as the one service_tags trims, and the two have to stay equal, so that what is
// trimmed there is also reported as copy_blanks.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The code datatype_char2enum gives "string" (the public header names no constant for it).
constexpr int32_t kDataTypeString = 12;

// Used in message text only; the decision whether a name is known comes from the code in the
// library's record.
const char *const kDataTypeNames = "bool, int8, uint8, int16, uint16, int32, uint32, int64, uint64, float, double, string";

// data_type names the library does not know, "string" (integer class), and
// dead bands below a whole unit.
void check_value_rules(json_object *entry, const output_item &item, const Where &where, Findings *findings)
{
    // Both sources are needed. The JSON shows that a name was written as a string, the record
    // shows that it came out as code 0. An absent or mistyped data_type leaves this pointer null
    // and is not reported here.
    const char *data_type = string_member(entry, "data_type");
    if (data_type && item.data_type == 0)
        findings->warning("unknown_data_type", where,
                          format("data_type \"%s\" is no known name (names are exact and lower case: %s): it "
                                 "gives code 0, of the integer class, so numbers are published cut to whole "
                                 "numbers (1.23 as 1)",
                                 data_type, kDataTypeNames));
    // The scale decides the severity. With one, the result is a number each time and loses its
    // fraction, hence a warning; without one, texts pass unchanged, so it is information and does
    // not fail a run.
    if (item.data_type == kDataTypeString) {
        if (item.has_scale)
            findings->warning("string_integer_class", where,
                              "data_type \"string\" is of the integer class, and a scaled value is always a "
                              "number: it is published cut to a whole number; use \"float\" or \"double\"");
        else
            findings->info("string_integer_class", where,
                           "data_type \"string\" is of the integer class: texts are published as texts, but a "
                           "number that arrives or results is published cut to a whole number");
    }
    // A dead band of 2.5 has the floor 2, and a change of 2.9 counts as 2, so the message says it
    // fires like 2, on changes of 3 or more. For 0.5 it says 1 or more. A negative band such as
    // -0.5 has the floor -1, and the message gives 0 as the smallest change. Boolean outputs are
    // left out.
    const double th = item.threashold;
    if (item.report_type == 2 && item.data_type != OM_DATA_TYPE_BOOL && std::floor(th) != th)
        findings->warning("fractional_dead_band", where,
                          format("dead band %g: the change rule counts only the whole part of a change (2.0 to 2.9 "
                                 "is a change of 0), so this fires like %g, on changes of %g or more; to report "
                                 "smaller changes, scale the value to a finer unit (\"k\":100 for hundredths) and "
                                 "give the dead band in that unit",
                                 th, std::floor(th), th < 0 ? 0.0 : std::floor(th) + 1));
}

// Checks one output from both sides: entry is the file's JSON, item the library's record at the
// same position, or null when there is none. The checks that need only the JSON come first, so
// they still report without a record. The set ids is shared by the outputs of one service.
void check_output(json_object *entry, const output_item *item, size_t m, const Where &service_where,
                  std::set<std::string> *ids, Findings *findings)
{
    // A copy, so that the output name set here does not reach the findings of the next output or
    // of the service.
    Where where = service_where;
    const char *id = string_member(entry, "id");
    where.output = id ? id : position(m);

    bool present = false;
    // Tested before the id, because a value that is no object has no members and would otherwise
    // be reported as an object that merely lacks its "id".
    if (!json_object_is_type(entry, json_type_object)) {
        findings->error("no_id", where,
                        format("the output entry is %s, not an object: it has no \"id\" and is never updated or "
                               "published",
                               describe_json(entry).c_str()));
        return;
    }
    if (!id) {
        json_object *value = member(entry, "id", &present);
        findings->error("no_id", where,
                        present ? format("\"id\" is %s, not a string: the output is never updated or published",
                                         describe_json(value).c_str())
                                : std::string("no \"id\": the output is never updated or published"));
        return;
    }
    // An output without a usable desc ends here, before its id is recorded. If two entries share
    // an id and the first has no desc, the first gets no_desc and the second is not called a
    // duplicate.
    if (!string_member(entry, "desc")) {
        json_object *value = member(entry, "desc", &present);
        findings->error("no_desc", where,
                        present ? format("\"desc\" is %s, not a string: the output is never updated",
                                         describe_json(value).c_str())
                                : std::string("no \"desc\": the output is never updated"));
        return;
    }
    // A repeated id is reported but the entry is still checked in full, since both outputs exist
    // in the service and may have faults of their own.
    if (!ids->insert(id).second)
        findings->warning("duplicate_output", where,
                          format("output id \"%s\" appears again in this service: in published data the later "
                                 "value replaces the earlier one",
                                 id));
    check_key_types(entry, kOutputKeys, where, findings);
    // What follows reads the library's values, after its defaults and conversions, so it needs a
    // record with a desc.
    if (!item || !item->desc)
        return;
    // A missing or mistyped k counts as 1, so a 0 here comes from a number in the file. Writing
    // back has to undo value = k * raw + b, which would divide by k.
    if (item->has_scale && item->k == 0.0f)
        findings->warning("zero_k", where,
                          "the scale has k 0: every raw value maps to b, and a write to this point cannot be "
                          "turned back into a raw value");
    if (!known_report_type(item->report_type))
        findings->warning("unknown_report_type", where,
                          format("report_type %d is no report rule: the output goes into object data only "
                                 "(1 says so without this warning)",
                                 item->report_type));
    check_value_rules(entry, *item, where, findings);
    if (item->is_expression) {
        check_expression(*item, where, findings);
    } else if (is_blank(item->desc[0]) || is_blank(item->desc[strlen(item->desc) - 1])) {
        findings->warning("copy_blanks", where,
                          format("the copy's tag \"%s\" has blanks around it: the library looks the tag up with "
                                 "its blanks, so a device's tag without them never updates the output; remove them",
                                 item->desc));
    }
}

// The tag names a service's outputs use, each with the first output that
// uses it: copies' tags and the names its expressions read, without the
// names they assign (their state) and Lua's globals.
std::vector<std::pair<std::string, std::string>> service_tags(const service_cfg &svc)
{
    // The assigned names are collected over all outputs before any tag is listed, because an
    // expression can read a name that a later output assigns. With "n + 1" first and "n = T1"
    // second, n is left out and T1 is the only tag.
    std::set<std::string> assigned;
    for (int32_t m = 0; m < svc.output_count; m++)
        if (svc.outputs[m].desc && svc.outputs[m].is_expression)
            for (const std::string &name : tag_names(svc.outputs[m].desc).assigned)
                assigned.insert(name);
    // A vector keeps the order of the outputs, which a set alone would lose. check_similar_tags
    // relies on that order to name the later of two tags as the suspect and the earlier one as its
    // model.
    std::vector<std::pair<std::string, std::string>> tags; // (tag, output id)
    std::set<std::string> listed;
    // Only the first use of a tag is kept, so a tag read by ten outputs leads to one finding,
    // placed at the first of them.
    auto add = [&](const std::string &tag, const char *output) {
        if (listed.insert(tag).second)
            tags.emplace_back(tag, output);
    };
    for (int32_t m = 0; m < svc.output_count; m++) {
        const output_item &item = svc.outputs[m];
        if (!item.id || !item.desc)
            continue;
        // A copy takes its value from the raw message, so its tag is listed even if some
        // expression assigns the same name or Lua has a global called so. Those two filters apply
        // to expressions only.
        if (!item.is_expression) {
            // The tag as meant; blanks around it have a finding of their own.
            std::string tag = item.desc;
            // " T1 " becomes "T1 " here and "T1" on the next line. For a text of blanks only, the
            // search finds nothing and returns npos, which erases everything; the next line then
            // computes npos + 1, which is 0, and erases from the start of an empty string.
            tag.erase(0, tag.find_first_not_of(" \t\n\v\f\r"));
            tag.erase(tag.find_last_not_of(" \t\n\v\f\r") + 1);
            add(tag, item.id);
            continue;
        }
        for (const std::string &name : tag_names(item.desc).read)
            if (!assigned.count(name) && !is_lua_global(name))
                add(name, item.id);
    }
    return tags;
}

// Names that differ only in case, or by two neighbouring letters swapped
// (T_RET and T_RTE), are most likely one tag misspelt.
bool look_alike(const std::string &a, const std::string &b)
{
    // Equal names are refused here, and the loop below depends on it: two different strings of one
    // length must differ at some index, so it stops before the end.
    if (a.size() != b.size() || a == b)
        return false;
    if (lower(a.c_str()) == lower(b.c_str()))
        return true;
    // Finds the first difference and asks whether the two letters there are exchanged and the rest
    // is equal. For T_RET and T_RTE that is index 3, with E and T against T and E and nothing
    // after them. The test i + 1 < size has to stay first, as it keeps a[i + 1] and compare at i +
    // 2 within the string.
    size_t i = 0;
    while (a[i] == b[i])
        i++;
    // Letters only: D12 and D21 are two registers.
    return i + 1 < a.size() && isalpha(static_cast<unsigned char>(a[i])) &&
           isalpha(static_cast<unsigned char>(a[i + 1])) && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.compare(i + 2, std::string::npos, b, i + 2) == 0;
}

// Compares each pair of the service's tags once, as j stays below i. Three spellings that differ
// only in case therefore give three findings. Tags of different services are not compared.
void check_similar_tags(const service_cfg &svc, const Where &service_where, Findings *findings)
{
    const auto tags = service_tags(svc);
    for (size_t i = 0; i < tags.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (look_alike(tags[j].first, tags[i].first)) {
                Where where = service_where;
                where.output = tags[i].second;
                findings->warning("similar_tags", where,
                                  format("tag \"%s\" looks like \"%s\" (output %s): names differ only in case or "
                                         "by two swapped letters, and raw tags match exactly, so one of them is "
                                         "likely misspelt and never receives a value; run the checker with --raw "
                                         "and the devices' messages to see which tags they send",
                                         tags[i].first.c_str(), tags[j].first.c_str(), tags[j].second.c_str()));
            }
}

// Checks one service entry against svc, the library's record of it, or null when there is none.
// The outputs go first, because the script check at the end needs to know what they reported.
void check_service(json_object *entry, const service_cfg *svc, size_t j, const Where &object_where,
                   Findings *findings)
{
    Where where = object_where;
    where.service = svc && svc->identifier ? svc->identifier : position(j);
    // The place is already named by the library's identifier, if there is a record, so the finding
    // shows the default name that the service runs under. Nothing further can be read from an
    // entry that is no object.
    if (!json_object_is_type(entry, json_type_object)) {
        findings->warning("wrong_type", where,
                          format("the service entry is %s, not an object: every key takes its default",
                                 describe_json(entry).c_str()));
        return;
    }
    check_key_types(entry, kServiceKeys, where, findings);

    json_object *outputs = array_member(entry, "output_data");
    const size_t n = outputs ? json_object_array_length(outputs) : 0;
    // Created anew for each service: the same output id in two services is no duplicate.
    std::set<std::string> ids;
    for (size_t m = 0; m < n; m++) {
        // Entry and record are matched by position alone. The comparison with output_count gives
        // null instead of reading past the library's array when that holds fewer outputs than the
        // file.
        const output_item *item = svc && m < static_cast<size_t>(svc->output_count) ? &svc->outputs[m] : nullptr;
        check_output(json_object_array_get_idx(outputs, m), item, m, where, &ids, findings);
    }
    if (!svc)
        return;
    check_similar_tags(*svc, where, findings);
    // Collects the outputs whose errors already explain a failing script, by searching the
    // findings made so far. This works only after the loop above has run for this service. Entries
    // are matched by object and service as well, since the list also holds findings of other
    // services.
    std::set<std::string> explained;
    for (const Finding &f : findings->list())
        if ((f.code == "id_not_lua_name" || f.code == "non_ascii_name") && f.where.object == where.object &&
            f.where.service == where.service)
            explained.insert(f.where.output);
    check_service_script(svc, where, explained, findings);
}

// The library appends one record per entry with a string "object_id", in
// file order; the next one is the record of such an entry.
const object_cfg *next_object(object_map_state *state, om_list **cursor, const char *object_id)
{
    // The list is circular and its head, state->objects, is no record, so reaching the head means
    // that no records are left.
    if (*cursor == &state->objects)
        return nullptr;
    // The cast is valid only while the om_list node is the first member of object_cfg, so that
    // both have the same address.
    const object_cfg *obj = reinterpret_cast<const object_cfg *>(*cursor);
    // On a mismatch the cursor stays where it is. If the file has A, B and C and the library kept
    // A and C, asking for B finds C and returns null, and asking for C then matches.
    if (!obj->object_id || strcmp(obj->object_id, object_id) != 0)
        return nullptr; // the library skipped it (out of memory): nothing to compare with
    *cursor = (*cursor)->next;
    return obj;
}

} // namespace

// Walks the file's objects and the library's list in step. An object without a record is still
// checked as far as its JSON allows, with null records handed down to its services and outputs.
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

    // Moved on by next_object alone, once for each matched record.
    om_list *cursor = state->objects.next;
    std::map<std::string, size_t> first_seen;
    const size_t n = json_object_array_length(objects);
    for (size_t i = 0; i < n; i++) {
        json_object *entry = json_object_array_get_idx(objects, i);
        const char *object_id = string_member(entry, "object_id");
        Where object_where = where;
        object_where.object = object_id ? object_id : position(i);
        // Such an entry has no record in the library's list, so it is left before next_object is
        // called and the cursor keeps its place.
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
        // Has to run for repeated ids too, since they have records of their own; skipping one
        // would leave the cursor behind and lose the records of the objects that follow.
        const object_cfg *obj = next_object(state, &cursor, object_id);
        // emplace does not replace an existing entry, so the stored position remains that of the
        // first use: with one id at positions 0, 3 and 5, both later ones are reported as first at
        // 0.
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
            // Null unless the library has the object, its services array and this index;
            // check_service then works from the JSON alone.
            const service_cfg *svc =
                obj && obj->services && j < static_cast<size_t>(obj->service_count) ? obj->services[j] : nullptr;
            check_service(json_object_array_get_idx(services, j), svc, j, object_where, findings);
        }
    }
}

namespace {

// Compares the ids exactly, case included, and passes over records that have none. The search is
// linear and runs again for each binding that names a template.
bool object_id_loaded(object_map_state *state, const char *id)
{
    for (om_list *node = state->objects.next; node != &state->objects; node = node->next) {
        const object_cfg *obj = reinterpret_cast<const object_cfg *>(node);
        if (obj->object_id && strcmp(obj->object_id, id) == 0)
            return true;
    }
    return false;
}

constexpr KeyRule kDeviceKeys[] = {
    {"sn", Accepts::String, "the binding has no serial and never matches"},
    {"template_id", Accepts::String, "the device has no template"},
};

} // namespace

void check_bindings(json_object *root, object_map_state *state, const std::string &file, bool templates_loaded,
                    Findings *findings)
{
    Where where{file, "", "", "", "", 0};
    bool present = false;
    json_object *devices = member(root, "devices_cfg", &present);
    // A missing key counts as an error here, while a template file without "objects_cfg" gets only
    // a warning. The order of the two tests matters: the type is looked at only when the key is
    // present.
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
        // check_key_types has already reported an "sn" of the wrong type and is silent about a
        // missing one, so testing only for presence here gives one finding for either case, not
        // two.
        member(entry, "sn", &present);
        if (!present)
            findings->warning("no_sn", device_where,
                              "the binding has no \"sn\": it never matches a device, so writes and service calls "
                              "find no template through it");

        const char *template_id = string_member(entry, "template_id");
        // Tested before the serial, so a binding without one still has its template id checked. If
        // no templates were loaded, there would be nothing to find and the ids would all look
        // unknown, hence the flag.
        if (template_id && templates_loaded && !object_id_loaded(state, template_id)) {
            // A separate copy, because the serial findings below use device_where and should not
            // carry the template id as their object.
            Where w = device_where;
            w.object = template_id;
            findings->error("unknown_template", w,
                            format("template id \"%s\" is no object of the template file: writes and service "
                                   "calls for this device fail",
                                   template_id));
        }
        // A binding without a usable serial has had its finding by now and cannot be compared with
        // others.
        if (!sn)
            continue;
        auto first = exact.emplace(sn, i);
        if (!first.second) {
            findings->warning("duplicate_serial", device_where,
                              format("serial \"%s\" is bound again (first at devices_cfg[%zu]): only the first "
                                     "binding is used",
                                     sn, first.first->second));
            // An exact repeat is left out of the case check. For "ab1", "AB1" and "AB1" again, the
            // second gets serial_case and the third only duplicate_serial.
            continue;
        }
        // The first spelling stays in the map, so with "ab1", "AB1" and "Ab1" both later serials
        // are compared with "ab1" and not with each other.
        auto spelled = folded.emplace(lower(sn), sn);
        if (!spelled.second)
            findings->warning("serial_case", device_where,
                              format("serial \"%s\" differs from \"%s\" only in case: serials match exactly, so "
                                     "these are two different devices",
                                     sn, spelled.first->second.c_str()));
    }
}

} // namespace check

namespace check {

// Goes by the library's records alone, so it can run without the file's JSON; sent has to be
// filled by a replay beforehand. The tags come from service_tags, so names that expressions assign
// and Lua globals are not expected in messages.
void check_tags_sent(object_map_state *state, const SentByService &sent, const std::string &file, Findings *findings)
{
    for (om_list *node = state->objects.next; node != &state->objects; node = node->next) {
        const object_cfg *obj = reinterpret_cast<const object_cfg *>(node);
        for (int32_t j = 0; j < obj->service_count; j++) {
            const service_cfg *svc = obj->services ? obj->services[j] : nullptr;
            if (!svc || !svc->identifier)
                continue;
            const auto seen = sent.find({obj->object_id, svc->identifier});
            if (seen == sent.end())
                continue; // no message for this service: nothing to compare with
            // Joined once per service, as its findings all name the same devices. They come from a
            // set, so the order is sorted and the text is the same from run to run.
            std::string devices;
            for (const std::string &sn : seen->second.devices)
                devices += (devices.empty() ? "" : ", ") + sn;
            // The tags of copies arrive here trimmed. A copy whose tag has blanks around it is
            // therefore not called unsent when devices send the name without them; copy_blanks
            // reports that case.
            for (const auto &tag : service_tags(*svc)) {
                if (seen->second.tags.count(tag.first))
                    continue;
                // The values follow the member order of Where. The device stays empty because the
                // finding concerns all devices that sent to the service, which the message lists,
                // and the output is the first one that uses the tag.
                Where where{file, obj->object_id, svc->identifier, tag.second, "", 0};
                findings->warning("unsent_tag", where,
                                  format("no message of the replay carries tag \"%s\" (devices %s sent to this "
                                         "service): a copy of it is never updated, and an expression reads nil "
                                         "for it (0 before the first message); is it misspelt?",
                                         tag.first.c_str(), devices.c_str()));
            }
        }
    }
}

} // namespace check
