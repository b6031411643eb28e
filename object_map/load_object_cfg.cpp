// load_object_cfg.cpp - template and binding loaders, strict JSON access,
// and the analysis of output expressions into their variable names.
#include "object_map.h"
#include "load_object_cfg.h"

#include <locale.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex.h>
#include <type_traits>

#include "om_guard.h"
#include "om_log.h"
#include "om_prelude.h"

static_assert(std::is_trivially_copyable<service_cfg>::value, "instances are byte copies");
static_assert(std::is_trivially_copyable<output_item>::value, "instances are byte copies");

namespace {

constexpr const char *kUnit = "load_object_cfg";

constexpr int kLineReadFileError = 168;
constexpr int kLineNoValidObject = 188;
constexpr int kLineNoValidId = 291;
constexpr int kLineNoValidDesc = 302;
constexpr int kLineNoValidJsonFile = 425;
constexpr int kLineReadDevicesFileError = 441;
constexpr int kLineDevicesNotValidJson = 448;
constexpr int kLineNoDevicesCfg = 455;
// Our own messages: a list key of another JSON type, and memory exhaustion.
constexpr int kLineKeyNotArray = 460;
constexpr int kLineOutOfMemory = 462;

// The one shared default display name; never copied, never freed.
const char kUnknownName[] = "unknown";

constexpr int kKeyListStep = 10;
constexpr int kExtractInitialCapacity = 10;

const char *const luaKeywords[] = {
    "and",    "break",  "do",    "else",   "elseif", "end",   "false", "for",
    "function", "if",   "in",    "local",  "nil",    "not",   "or",    "repeat",
    "return", "then",   "true",  "until",  "while",  "bnot",  "band",  "bxor",
    "bor",    "lshift", "rshift", "rol",   "bit",
};
static_assert(sizeof luaKeywords / sizeof luaKeywords[0] == 29, "29 reserved names");

struct FreeBytes {
    void operator()(void *p) const { free(p); }
};
using FileText = std::unique_ptr<char, FreeBytes>;

struct RegexFree {
    void operator()(regex_t *re) const { regfree(re); }
};

// Character classes of the POSIX locale, whatever locale the host has set.
bool ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool ascii_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The regex must see the POSIX locale's classes and ranges even when the host
// runs under another locale; the switch is per thread and undone on return.
class PosixLocaleScope {
public:
    PosixLocaleScope()
    {
        static locale_t posix = newlocale(LC_ALL_MASK, "POSIX", static_cast<locale_t>(0));
        if (posix)
            saved_ = uselocale(posix);
    }
    ~PosixLocaleScope()
    {
        if (saved_)
            uselocale(saved_);
    }
    PosixLocaleScope(const PosixLocaleScope &) = delete;
    PosixLocaleScope &operator=(const PosixLocaleScope &) = delete;

private:
    locale_t saved_ = static_cast<locale_t>(0);
};

void log_out_of_memory(const char *what)
{
    om_log(LOG_ERR, kUnit, kLineOutOfMemory, "out of memory, %s skipped", what);
    fprintf(stderr, "load_object_cfg: out of memory, %s skipped\n", what);
}

// The member under `key` when it is a JSON array. A member of another JSON
// type is treated as absent, so nothing ever indexes a non-array.
json_object *member_array(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value))
        return nullptr;
    if (!json_object_is_type(value, json_type_array)) {
        om_log(LOG_WARNING, kUnit, kLineKeyNotArray, "\"%s\" is not an array, ignored", key);
        return nullptr;
    }
    return value;
}

// n zero-filled records, or null when memory runs out or n of them would
// not fit in the address space (a 32-bit size_t).
template <typename T> T *calloc_array(int32_t n)
{
    if (n <= 0 || static_cast<size_t>(n) > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

// Array length as a count the records can hold (32-bit).
int32_t array_count(json_object *array)
{
    if (!array)
        return 0;
    size_t n = json_object_array_length(array);
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

// Adds a name unless it is a keyword or already listed. False only when
// memory runs out; the list then stays as it was (possibly with more nulled
// room).
bool insert_name(char ***list, int *count, const char *name)
{
    if (!name || isLuaKeyword(name))
        return true;
    for (int i = 0; i < *count; i++)
        if ((*list)[i] && strcmp((*list)[i], name) == 0)
            return true;
    if (*count % kKeyListStep == 0) {
        size_t grown = static_cast<size_t>(*count) + kKeyListStep;
        auto *bigger = static_cast<char **>(realloc(*list, grown * sizeof(char *)));
        if (!bigger)
            return false;
        for (size_t i = static_cast<size_t>(*count); i < grown; i++)
            bigger[i] = nullptr;
        *list = bigger;
    }
    char *copy = strdup(name);
    if (!copy)
        return false;
    (*list)[(*count)++] = copy;
    return true;
}

// True when a run of letters, digits and "_" that begins with a letter or
// "_" starts somewhere in the text: what the name pattern matches, with the
// start of the text counting as a word boundary.
bool has_name_start(const char *text)
{
    bool after_word = false;
    for (const char *p = text; *p; p++) {
        int c = static_cast<unsigned char>(*p);
        bool word = ascii_letter(c) || ascii_digit(c) || c == '_';
        if (word && !after_word && !ascii_digit(c))
            return true;
        after_word = word;
    }
    return false;
}

// True when the text at `after` goes on with a field or method access: one
// '.' (not the ".." of concatenation) or a ':'.
bool starts_member_access(const char *after)
{
    return (after[0] == '.' && after[1] != '.') || after[0] == ':';
}

// The end of the next name of the text from `p` on: a maximal run of
// letters, digits and "_" that begins with a letter or "_" (a run that begins
// with a digit is no name, not even its tail), as the name pattern finds
// them. Null when there is none.
const char *next_name_end(const char *p)
{
    while (*p) {
        const int c = static_cast<unsigned char>(*p);
        const bool starts_name = ascii_letter(c) || c == '_';
        if (!starts_name && !ascii_digit(c)) {
            p++;
            continue;
        }
        while (*p && (ascii_letter(static_cast<unsigned char>(*p)) ||
                      ascii_digit(static_cast<unsigned char>(*p)) || *p == '_'))
            p++;
        if (starts_name)
            return p;
    }
    return nullptr;
}

// Every identifier-like run of the expression, in order, duplicates and
// keywords included. False when memory runs out; the names found until then
// are handed back (no list at all when the pattern could not be compiled).
bool extract_names(const char *expression, char ***list, int *count)
{
    *list = nullptr;
    *count = 0;

    PosixLocaleScope posix;
    regex_t re;
    int rc = regcomp(&re, "\\b[a-zA-Z_][a-zA-Z0-9_]*\\b", REG_EXTENDED);
    if (rc == REG_ESPACE) // out of memory, not a broken pattern: the caller skips the entry
        return false;
    if (rc != 0) {
        fprintf(stderr, "Could not compile regex\n");
        exit(1);
    }
    std::unique_ptr<regex_t, RegexFree> compiled(&re);

    int capacity = kExtractInitialCapacity;
    auto *names = static_cast<char **>(malloc(capacity * sizeof(char *)));
    if (!names)
        return false;
    *list = names;
    if (!expression)
        return true;

    const char *cursor = expression;
    regmatch_t match;
    // Each search starts afresh at the end of the previous match, which it
    // treats as the beginning of the text.
    int found;
    while ((found = regexec(&re, cursor, 1, &match, 0)) == 0) {
        if (match.rm_eo <= match.rm_so) // the pattern cannot match empty; never loop
            break;
        if (*count == capacity) {
            auto *bigger = static_cast<char **>(realloc(names, 2 * capacity * sizeof(char *)));
            if (!bigger)
                return false;
            names = bigger;
            *list = names;
            capacity *= 2;
        }
        size_t len = static_cast<size_t>(match.rm_eo - match.rm_so);
        char *copy = static_cast<char *>(malloc(len + 1));
        if (!copy)
            return false;
        memcpy(copy, cursor + match.rm_so, len);
        copy[len] = '\0';
        names[(*count)++] = copy;
        cursor += match.rm_eo;
    }
    // Matching allocates too, and glibc's regexec reports a failed
    // allocation as "no match". A name start left in the rest of the text
    // means the search failed, not that the names ended.
    return found == REG_NOMATCH && !has_name_start(cursor);
}

// Prints the expression's names and merges them into the service's list.
// A state table used as a table (`math.floor`, `lpack.unpack`, `s:upper`
// style access on `string`) is left out: as a variable it would hide the
// module from every function of the service.
bool collect_expression_names(const char *desc, service_cfg *svc)
{
    char **names = nullptr;
    int n = 0;
    bool ok = extract_names(desc, &names, &n);
    if (ok && n > 0) {
        printf("Variables used in the expression: ");
        for (int i = 0; i < n; i++)
            printf("%s ", names[i]);
        printf("\n");
        // The scan meets the same names in the same order as the pattern.
        const char *end = desc;
        for (int i = 0; i < n && ok; i++) {
            end = end ? next_name_end(end) : nullptr;
            const bool table_use = end && starts_member_access(end) && om_is_state_table(names[i]);
            if (!table_use)
                ok = insert_name(&svc->op_ref_keys, &svc->op_ref_keys_cnt, names[i]);
        }
    }
    freeVariables(names, n);
    return ok;
}

// Fills one output slot. Invalid entries leave the slot (all zero, or only
// its id) and still succeed; false only when memory runs out.
bool fill_output(output_item *item, json_object *entry, service_cfg *svc)
{
    const char *id = get_json_value_string(entry, "id");
    if (!id) {
        om_log(LOG_ERR, kUnit, kLineNoValidId, "no valid id");
        return true;
    }
    if (!(item->id = strdup(id)))
        return false;

    const char *desc = get_json_value_string(entry, "desc");
    if (!desc) {
        om_log(LOG_ERR, kUnit, kLineNoValidDesc, "no valid desc");
        return true;
    }
    if (!(item->desc = strdup(desc)))
        return false;
    item->is_expression = isValidVariable(desc) ? 0 : 1;
    if (item->is_expression && !collect_expression_names(desc, svc))
        return false;

    const char *name = get_json_value_string(entry, "name");
    if (!(item->name = strdup(name ? name : id)))
        return false;

    const char *data_type = get_json_value_string(entry, "data_type");
    item->data_type = data_type ? datatype_char2enum(data_type) : OM_DATA_TYPE_FLOAT;
    item->len = 4;
    get_json_value_int(entry, "len", &item->len);
    item->report_type = 0;
    get_json_value_int(entry, "report_type", &item->report_type);
    item->threashold = 0.0;
    get_json_value_double(entry, "threashold", &item->threashold);

    double k = 1.0;
    double b = 0.0;
    bool has_k = get_json_value_double(entry, "k", &k) != 0;
    bool has_b = get_json_value_double(entry, "b", &b) != 0;
    item->k = static_cast<float>(k);
    item->b = static_cast<float>(b);
    item->has_scale = (has_k || has_b) ? 1 : 0;
    return true;
}

void free_service(service_cfg *svc)
{
    if (!svc)
        return;
    free(svc->identifier);
    if (svc->name != kUnknownName)
        free(const_cast<char *>(svc->name));
    freeVariables(svc->op_ref_keys, svc->op_ref_keys_cnt);
    for (int32_t m = 0; m < svc->output_count; m++) {
        free(svc->outputs[m].id);
        free(svc->outputs[m].name);
        free(svc->outputs[m].desc);
    }
    free(svc);
}

void free_object(object_cfg *obj)
{
    if (!obj)
        return;
    free(obj->object_id);
    if (obj->name != kUnknownName)
        free(const_cast<char *>(obj->name));
    if (obj->services)
        for (int32_t j = 0; j < obj->service_count; j++)
            free_service(obj->services[j]);
    free(obj->services);
    free(obj);
}

// Builds the block of the service entry at position j into *out (which the
// caller releases on failure). False only when memory runs out.
bool build_service(json_object *entry, int32_t j, service_cfg **out)
{
    json_object *outputs = member_array(entry, "output_data");
    int32_t n = array_count(outputs);
    const size_t max_outputs = (static_cast<size_t>(INT32_MAX) - sizeof(service_cfg)) / sizeof(output_item);
    if (static_cast<size_t>(n) > max_outputs)
        return false;
    size_t bytes = sizeof(service_cfg) + static_cast<size_t>(n) * sizeof(output_item);
    auto *svc = static_cast<service_cfg *>(calloc(1, bytes));
    if (!svc)
        return false;
    *out = svc;
    svc->size = static_cast<int32_t>(bytes);
    svc->output_count = n;

    svc->report_period = 0;
    get_json_value_int(entry, "report_period", &svc->report_period);
    svc->direction = 1;
    get_json_value_int(entry, "direction", &svc->direction);
    const char *name = get_json_value_string(entry, "name");
    if (name) {
        if (!(svc->name = strdup(name)))
            return false;
    } else {
        svc->name = kUnknownName;
    }
    const char *identifier = get_json_value_string(entry, "identifier");
    char fallback[32];
    if (!identifier) {
        snprintf(fallback, sizeof fallback, "default_service_%d", static_cast<int>(j));
        identifier = fallback;
    }
    if (!(svc->identifier = strdup(identifier)))
        return false;

    for (int32_t m = 0; m < n; m++)
        if (!fill_output(&svc->outputs[m], json_object_array_get_idx(outputs, m), svc))
            return false;

    printf("service:%s ref list: op_ref_keys_cnt:%d\n", svc->identifier, svc->op_ref_keys_cnt);
    for (int32_t i = 0; i < svc->op_ref_keys_cnt; i++)
        printf("service_cfg->op_ref_keys:%s\n", svc->op_ref_keys[i]);
    return true;
}

// Builds the object of one "objects_cfg" entry whose "object_id" is given.
// Null when memory runs out (everything built for it is released).
object_cfg *build_object(json_object *entry, const char *object_id)
{
    auto *obj = static_cast<object_cfg *>(calloc(1, sizeof(object_cfg)));
    if (!obj)
        return nullptr;
    std::unique_ptr<object_cfg, void (*)(object_cfg *)> guard(obj, free_object);

    if (!(obj->object_id = strdup(object_id)))
        return nullptr;
    const char *name = get_json_value_string(entry, "name");
    if (name) {
        if (!(obj->name = strdup(name)))
            return nullptr;
    } else {
        obj->name = kUnknownName;
    }

    json_object *services = member_array(entry, "services_cfg");
    int32_t n = array_count(services);
    obj->service_count = n;
    if (n > 0) {
        obj->services = calloc_array<service_cfg *>(n);
        if (!obj->services)
            return nullptr;
        for (int32_t j = 0; j < n; j++)
            if (!build_service(json_object_array_get_idx(services, j), j, &obj->services[j]))
                return nullptr;
    }
    return guard.release();
}

// How one configuration file's read and parse failures are logged: the
// read failure as "read file <path> error" at err, the parse failure at its
// own level as its text, followed by the path where the text asks for it.
struct FileMessages {
    int read_line;
    int parse_level;
    int parse_line;
    const char *parse_text;
    bool parse_names_path;
};

// The parsed root of the file at `path`, or null (logged) when the file
// cannot be read or is no strictly valid JSON.
JsonPtr read_json_file(const char *path, const FileMessages &messages)
{
    FileText text(read_file_data(path));
    if (!text) {
        om_log(LOG_ERR, kUnit, messages.read_line, "read file %s error", path);
        return nullptr;
    }
    JsonPtr root(json_parse_strict(text.get()));
    if (!root)
        om_log(messages.parse_level, kUnit, messages.parse_line, "%s%s", messages.parse_text,
               messages.parse_names_path ? path : "");
    return root;
}

void append_object(object_map_state *state, object_cfg *obj)
{
    om_list *head = &state->objects;
    if (!head->next || !head->prev) // a zero-filled head is an empty list
        head->next = head->prev = head;
    obj->link.prev = head->prev;
    obj->link.next = head;
    head->prev->next = &obj->link;
    head->prev = &obj->link;
    state->object_count++;
}

} // namespace

const char *get_json_value_string(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

int get_json_value_int(json_object *obj, const char *key, int32_t *out)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_int))
        return 0;
    *out = json_object_get_int(value); // saturates at the 32-bit limits
    return 1;
}

int get_json_value_double(json_object *obj, const char *key, double *out)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value))
        return 0;
    if (!json_object_is_type(value, json_type_double) && !json_object_is_type(value, json_type_int))
        return 0;
    *out = json_object_get_double(value);
    return 1;
}

namespace {

int load_templates(object_map_state *state, const char *path)
{
    const FileMessages messages{kLineReadFileError, LOG_WARNING, kLineNoValidJsonFile,
                                "no valid json format in file:", true};
    JsonPtr root = read_json_file(path, messages);
    if (!root)
        return -1;

    json_object *objects = member_array(root.get(), "objects_cfg");
    int32_t n = array_count(objects);
    for (int32_t i = 0; i < n; i++) {
        json_object *entry = json_object_array_get_idx(objects, i);
        const char *object_id = get_json_value_string(entry, "object_id");
        if (!object_id) {
            om_log(LOG_WARNING, kUnit, kLineNoValidObject, "no valid object skip it");
            continue;
        }
        object_cfg *obj = build_object(entry, object_id);
        if (!obj) {
            char what[160];
            snprintf(what, sizeof what, "object %s", object_id);
            log_out_of_memory(what);
            continue;
        }
        append_object(state, obj);
    }
    return 0;
}

int load_bindings(object_map_state *state, const char *path)
{
    const FileMessages messages{kLineReadDevicesFileError, LOG_ERR, kLineDevicesNotValidJson,
                                "not valid json format", false};
    JsonPtr root = read_json_file(path, messages);
    if (!root)
        return -1;
    // A "devices_cfg" of another JSON type is warned about and then fails
    // like a missing one.
    json_object *devices = member_array(root.get(), "devices_cfg");
    if (!devices) {
        om_log(LOG_ERR, kUnit, kLineNoDevicesCfg, "no data devices cfg");
        return -1;
    }

    int32_t n = array_count(devices);
    if (n == 0)
        return 0;
    auto *entries = calloc_array<device_cfg>(n);
    if (!entries) {
        log_out_of_memory("devices_cfg");
        return -1;
    }
    for (int32_t i = 0; i < n; i++) {
        json_object *entry = json_object_array_get_idx(devices, i);
        device_cfg &dev = entries[i];
        const char *sn = get_json_value_string(entry, "sn");
        const char *template_id = get_json_value_string(entry, "template_id");
        bool ok = (!sn || (dev.sn = strdup(sn))) && (!template_id || (dev.template_id = strdup(template_id)));
        if (!ok) {
            // A half-copied binding would map its serial to no template
            // without a word; leave the entry inert instead.
            free(dev.sn);
            free(dev.template_id);
            dev.sn = dev.template_id = nullptr;
            char what[160];
            snprintf(what, sizeof what, "device %s", sn ? sn : "(no sn)");
            log_out_of_memory(what);
        }
    }
    state->devices = entries;
    state->device_count = n;
    return 0;
}

int is_valid_variable(const char *text)
{
    if (!text)
        return 0;
    const char *begin = text;
    while (*begin && ascii_space(static_cast<unsigned char>(*begin)))
        begin++;
    const char *end = begin + strlen(begin);
    while (end > begin && ascii_space(static_cast<unsigned char>(end[-1])))
        end--;
    if (begin == end)
        return 0;
    int first = static_cast<unsigned char>(*begin);
    if (!ascii_letter(first) && first != '_')
        return 0;
    for (const char *p = begin + 1; p < end; p++) {
        int c = static_cast<unsigned char>(*p);
        if (!ascii_letter(c) && !ascii_digit(c) && c != '_')
            return 0;
    }
    return 1;
}

} // namespace

extern "C" {

int load_objects_cfg(object_map_state *state, const char *path)
{
    return om_guarded("load_objects_cfg", -1, [&] { return load_templates(state, path); });
}

int load_nodes_items(object_map_state *state, const char *path)
{
    return om_guarded("load_nodes_items", -1, [&] { return load_bindings(state, path); });
}

int isValidVariable(const char *text)
{
    return om_guarded("isValidVariable", 0, [&] { return is_valid_variable(text); });
}

int isValidVariableChar(int ch)
{
    return om_guarded("isValidVariableChar", 0, [&] { return (ascii_letter(ch) || ch == '_') ? 1 : 0; });
}

int isLuaKeyword(const char *text)
{
    return om_guarded("isLuaKeyword", 0, [&] {
        if (!text)
            return 0;
        for (const char *keyword : luaKeywords)
            if (strcmp(text, keyword) == 0)
                return 1;
        return 0;
    });
}

void extractVariables(const char *expression, char ***list, int *count)
{
    // Out of memory: what was found so far is handed back.
    om_guarded_void("extractVariables", [&] { (void)extract_names(expression, list, count); });
}

void freeVariables(char **list, int count)
{
    om_guarded_void("freeVariables", [&] {
        if (!list)
            return;
        for (int i = 0; i < count; i++)
            free(list[i]);
        free(list);
    });
}

void insertString(char ***list, int *count, const char *name)
{
    // Out of memory: the name is not added and the list stays usable.
    om_guarded_void("insertString", [&] { (void)insert_name(list, count, name); });
}

} // extern "C"
