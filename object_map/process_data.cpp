// process_data.cpp - raw data intake, write-back, and the binding lookups.
#include "object_map.h"
#include "load_object_cfg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "om_guard.h"
#include "om_locale.h"
#include "om_log.h"
#include "om_topic.h"
#include "om_values.h"

namespace {
constexpr const char *kUnit = "process_data";
constexpr int kLineNoTemplateForSn = 276;

bool same_text(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

const char *template_id_of(object_map_state *state, const char *sn)
{
    for (int32_t i = 0; i < state->device_count; i++) {
        const device_cfg &dev = state->devices[i];
        if (same_text(dev.sn, sn))
            return dev.template_id;
    }
    om_log(LOG_ERR, kUnit, kLineNoTemplateForSn, "not find the template for sn:%s", sn ? sn : "");
    return nullptr;
}

service_cfg *template_service(object_map_state *state, const char *template_id, const char *service_id)
{
    for (om_list *it = state->objects.next; it && it != &state->objects; it = it->next) {
        object_cfg *obj = reinterpret_cast<object_cfg *>(it);
        if (!same_text(obj->object_id, template_id))
            continue;
        // Only the first template with this id is searched.
        for (int32_t i = 0; i < obj->service_count; i++)
            if (obj->services[i] && same_text(obj->services[i]->identifier, service_id))
                return obj->services[i];
        return nullptr;
    }
    return nullptr;
}

} // namespace

extern "C" {

const char *object_map_find_obj_id_by_sn(object_map_state *state, const char *sn)
{
    return om_guarded("object_map_find_obj_id_by_sn", static_cast<const char *>(nullptr),
                      [&] { return template_id_of(state, sn); });
}

service_cfg *find_service_object(object_map_state *state, const char *template_id,
                                 const char *service_id)
{
    return om_guarded("find_service_object", static_cast<service_cfg *>(nullptr),
                      [&] { return template_service(state, template_id, service_id); });
}

} // extern "C"

namespace {
namespace data_path {

constexpr int kLineAddDataItemFailed = 67;
constexpr int kLineDataItemStillNull = 73;
constexpr int kLineServiceNotFound = 130;
constexpr int kLineAddInstanceFailed = 145;
constexpr int kLineInstanceStillNull = 152;
// Our own messages: a pass without its four inputs, a serial or service that
// cannot stand as one topic level, and a scale over a value that is no number.
constexpr int kLineIncompleteInput = 971;
constexpr int kLineNotTopicLevel = 972;
constexpr int kLineScaleNotNumber = 973;
constexpr int kLineInstanceLimit = 974;
constexpr int kLineTagLimit = 975;
constexpr int kLineTopicTooLong = 976;

// Bounds on what hostile or broken input can make the library keep: the
// instances of one template service (one per device serial) and the raw
// cells of one instance. Build settings (see object_map/CMakeLists.txt).
constexpr uint32_t kMaxInstancesPerTemplate = OBJECT_MAP_MAX_INSTANCES_PER_TEMPLATE;
constexpr uint32_t kMaxTagsPerInstance = OBJECT_MAP_MAX_TAGS_PER_INSTANCE;
static_assert(kMaxInstancesPerTemplate > 0 && kMaxTagsPerInstance > 0, "limits must allow something");

// One log line per episode of refusals: refusals less than a minute apart
// belong to one episode.
class RefusalEpisode {
public:
    bool starts_now()
    {
        const uint64_t now = uptime_stamp_ms();
        const bool starts = !active_ || now - last_ms_ > kQuietMs;
        active_ = true;
        last_ms_ = now;
        return starts;
    }

private:
    static constexpr uint64_t kQuietMs = 60 * 1000;
    bool active_ = false;
    uint64_t last_ms_ = 0;
};
RefusalEpisode instance_limit_episode, tag_limit_episode;

// Lines about bad raw data, written once per episode (om_log_episode.h).
OmLimitedLine service_not_found_line(LOG_ERR, kUnit, kLineServiceNotFound);
OmLimitedLine not_topic_level_line(LOG_ERR, kUnit, kLineNotTopicLevel);
OmLimitedLine topic_too_long_line(LOG_ERR, kUnit, kLineTopicTooLong);

// The instance_cache key: serial, a NUL byte, service identifier, used with
// its full length. No two (serial, service) pairs give the same bytes, since
// neither text can hold a NUL.
// Typical keys fit the buffer inside the record, so a pass needs no heap
// allocation for its key; a longer one goes to the heap.
class InstanceKey {
public:
    InstanceKey(const char *sn, const char *sid)
    {
        const size_t sn_len = strlen(sn), sid_len = strlen(sid);
        size_ = sn_len + 1 + sid_len;
        char *out = local_;
        if (size_ > sizeof local_) {
            heap_.resize(size_);
            out = &heap_[0];
        }
        memcpy(out, sn, sn_len);
        out[sn_len] = '\0';
        memcpy(out + sn_len + 1, sid, sid_len);
    }
    InstanceKey(const InstanceKey &) = delete;
    InstanceKey &operator=(const InstanceKey &) = delete;

    const char *data() const { return heap_.empty() ? local_ : heap_.data(); }
    size_t size() const { return size_; }

private:
    char local_[96];
    std::string heap_;
    size_t size_ = 0;
};

template <class T> T *find_in(hash_intptr *map, const char *key, size_t keylen)
{
    void *slot = nullptr; // a miss leaves it empty
    hash_intptr_findptr(map, key, static_cast<int>(keylen), &slot);
    return static_cast<T *>(slot);
}

service_cfg *find_instance(const object_map_state *state, const InstanceKey &key)
{
    instance_holder *holder = find_in<instance_holder>(state->instance_cache, key.data(), key.size());
    return holder ? holder->instance : nullptr;
}

// The number of instances made from one template service, kept in
// instance_cache itself under a key that no (serial, service) pair can give:
// two NUL bytes, then the template's address. Instance keys hold one NUL.
struct TemplateCount {
    uint32_t instances;
};

TemplateCount *template_count(object_map_state *state, const service_cfg *tmpl)
{
    char key[2 + sizeof tmpl] = {'\0', '\0'};
    memcpy(key + 2, &tmpl, sizeof tmpl);
    if (auto *count = find_in<TemplateCount>(state->instance_cache, key, sizeof key))
        return count;
    auto *count = static_cast<TemplateCount *>(calloc(1, sizeof(TemplateCount)));
    if (!count || hash_intptr_addptr(&state->instance_cache, key, static_cast<int>(sizeof key), count) < 0) {
        free(count);
        return nullptr;
    }
    return find_in<TemplateCount>(state->instance_cache, key, sizeof key);
}

// A byte copy of the template block, registered under `key`. The copy shares
// the template's texts, script, Lua state and upvalue index.
service_cfg *create_instance(object_map_state *state, const InstanceKey &key, const char *sn,
                             const char *tid, const char *sid)
{
    const service_cfg *tmpl = find_service_object(state, tid, sid);
    if (!tmpl) {
        service_not_found_line.log("not find the service");
        return nullptr;
    }
    TemplateCount *count = template_count(state, tmpl);
    if (!count) {
        om_log(LOG_ERR, kUnit, kLineAddInstanceFailed, "failed to add data cache");
        return nullptr;
    }
    if (count->instances >= kMaxInstancesPerTemplate) {
        if (instance_limit_episode.starts_now())
            om_log(LOG_ERR, kUnit, kLineInstanceLimit,
                   "template %s service %s has %u devices, the limit: messages of new devices such as %s "
                   "are dropped",
                   tid, sid, static_cast<unsigned>(count->instances), sn);
        return nullptr;
    }
    auto *copy = static_cast<service_cfg *>(calloc(1, static_cast<size_t>(tmpl->size)));
    auto *holder = static_cast<instance_holder *>(calloc(1, sizeof(instance_holder)));
    if (copy)
        memcpy(copy, tmpl, static_cast<size_t>(tmpl->size));
    if (!copy || !holder ||
        hash_intptr_addptr(&state->instance_cache, key.data(), static_cast<int>(key.size()), holder) < 0) {
        free(copy);
        free(holder);
        om_log(LOG_ERR, kUnit, kLineAddInstanceFailed, "failed to add data cache");
        return nullptr;
    }
    holder->instance = copy;
    count->instances++;
    service_cfg *instance = find_instance(state, key);
    if (!instance)
        om_log(LOG_ERR, kUnit, kLineInstanceStillNull, "kv array not right, still NULL after insert");
    return instance;
}

data_item *find_cell(const service_cfg *instance, const char *tag)
{
    return find_in<data_item>(instance->data_items, tag, strlen(tag));
}

void release_string(data_item *cell)
{
    if (cell->type == OM_TYPE_STRING) {
        free(cell->v.s);
        cell->v.s = nullptr;
    }
}

// Stores a tag's "val" in its cell and marks the cell fresh. Null, object and
// array values record only their type.
void store_value(data_item *cell, json_object *val)
{
    release_string(cell);
    cell->fresh = 1;
    cell->type = json_object_get_type(val);
    switch (cell->type) {
    case OM_TYPE_BOOLEAN:
        cell->v.i = 0;
        cell->v.b = json_object_get_boolean(val) ? 1 : 0;
        break;
    case OM_TYPE_DOUBLE:
        cell->v.d = json_object_get_double(val);
        break;
    case OM_TYPE_INT:
        cell->v.i = json_object_get_int64(val);
        break;
    case OM_TYPE_STRING:
        cell->v.s = strdup(json_object_get_string(val));
        if (!cell->v.s)
            cell->type = OM_TYPE_NULL; // no copy, no usable value
        break;
    default:
        break;
    }
}

// Whether some output of the service reads the tag: a copying output's tag,
// or a variable of its expressions. No other tag can ever change an output.
bool tag_is_used(const service_cfg *instance, const char *name)
{
    for (int32_t i = 0; i < instance->output_count; i++) {
        const output_item &item = instance->outputs[i];
        if (!item.is_expression && same_text(item.desc, name))
            return true;
    }
    for (int32_t i = 0; i < instance->op_ref_keys_cnt; i++)
        if (same_text(instance->op_ref_keys[i], name))
            return true;
    return false;
}

// The instance's raw cells, counted up to the limit: only tags that some
// output uses get one, so this is reached only by a template that uses more
// tags than the limit.
uint32_t stored_cells(const service_cfg *instance)
{
    uint32_t n = 0;
    for (int32_t i = 0; i < instance->output_count; i++) {
        const output_item &item = instance->outputs[i];
        if (!item.is_expression && item.desc && find_cell(instance, item.desc))
            n++;
    }
    for (int32_t i = 0; i < instance->op_ref_keys_cnt; i++) {
        const char *name = instance->op_ref_keys[i];
        if (!find_cell(instance, name))
            continue;
        bool counted = false; // also the tag of a copying output
        for (int32_t m = 0; m < instance->output_count && !counted; m++)
            counted = !instance->outputs[m].is_expression && same_text(instance->outputs[m].desc, name);
        n += counted ? 0 : 1;
    }
    return n;
}

enum class Intake { Taken, OverLimit };

// The cells a pass marked fresh, so that their marks are cleared without
// looking each tag up again. A message with more fresh tags than fit here
// has its marks cleared by name instead.
struct FreshCells {
    static constexpr size_t kCapacity = 64;
    data_item *cells[kCapacity];
    size_t count = 0;
    bool overflowed = false;

    void note(data_item *cell)
    {
        if (count < kCapacity)
            cells[count++] = cell;
        else
            overflowed = true;
    }
};

// The "val" member of a tag object into *val (null for a JSON null); false
// when there is none. The tag objects of a message hold one or a few
// members, so comparing their names costs less than hashing "val" for a
// lookup; json-c keeps one entry per name, so the match is the value a
// lookup would find.
bool tag_value(json_object *tag, json_object **val)
{
    if (!json_object_is_type(tag, json_type_object))
        return false;
    json_object_object_foreach(tag, key, member)
    {
        if (key[0] == 'v' && strcmp(key, "val") == 0) {
            *val = member;
            return true;
        }
    }
    return false;
}

// Takes every used tag of the message into the instance's cells. A failure
// to make a cell ends the walk; what was stored so far stays. A new tag past
// the per-instance limit refuses the whole message.
Intake take_tags(service_cfg *instance, const char *sn, json_object *tags, FreshCells *fresh)
{
    json_object_object_foreach(tags, name, tag)
    {
        data_item *cell = find_cell(instance, name);
        if (!cell && !tag_is_used(instance, name))
            continue;
        if (!cell && stored_cells(instance) >= kMaxTagsPerInstance) {
            if (tag_limit_episode.starts_now())
                om_log(LOG_ERR, kUnit, kLineTagLimit,
                       "device %s service %s keeps %u tags, the limit: its messages with new tags such as %s "
                       "are dropped",
                       sn, instance->identifier, static_cast<unsigned>(kMaxTagsPerInstance), name);
            return Intake::OverLimit;
        }
        if (!cell) {
            auto *fresh_cell = static_cast<data_item *>(calloc(1, sizeof(data_item)));
            if (!fresh_cell ||
                hash_intptr_addptr(&instance->data_items, name, static_cast<int>(strlen(name)),
                                   fresh_cell) < 0) {
                free(fresh_cell);
                om_log(LOG_ERR, kUnit, kLineAddDataItemFailed, "failed to add data item");
                return Intake::Taken;
            }
            cell = find_cell(instance, name);
            if (!cell) {
                om_log(LOG_ERR, kUnit, kLineDataItemStillNull, "still NULL after insert");
                return Intake::Taken;
            }
        }
        json_object *val = nullptr;
        if (tag_value(tag, &val)) {
            store_value(cell, val);
            fresh->note(cell);
        }
    }
    return Intake::Taken;
}

void clear_fresh_marks(service_cfg *instance, json_object *tags, const FreshCells &fresh)
{
    for (size_t i = 0; i < fresh.count; i++)
        fresh.cells[i]->fresh = 0;
    if (!fresh.overflowed)
        return;
    json_object_object_foreach(tags, name, tag)
    {
        (void)tag;
        if (data_item *cell = find_cell(instance, name))
            cell->fresh = 0;
    }
}

// k·x + b over the raw cell, written back into the cell as floating or
// integer by the output's data type. False, and the cell untouched, when the
// cell holds no number.
bool scale_cell(const output_item &item, data_item *cell)
{
    double scaled;
    if (cell->type == OM_TYPE_DOUBLE && std::isnan(cell->v.d)) {
        return false; // NaN is no value to scale
    } else if (cell->type == OM_TYPE_DOUBLE) {
        scaled = static_cast<double>(item.k) * cell->v.d + static_cast<double>(item.b);
    } else if (cell->type == OM_TYPE_INT) {
        // Single precision, as the device side computes it. Each step is done
        // in double and rounded to float: exact for float operands, and no
        // fused multiply-add can change the result.
        const float x = static_cast<float>(cell->v.i);
        const float product = static_cast<float>(static_cast<double>(x) * item.k);
        scaled = static_cast<float>(static_cast<double>(product) + item.b);
    } else {
        return false;
    }
    if (om_is_floating_type(item.data_type)) {
        cell->type = OM_TYPE_DOUBLE;
        cell->v.d = scaled;
    } else {
        cell->type = OM_TYPE_INT;
        cell->v.i = om_truncate_to_int64(scaled);
    }
    return true;
}

// The output's current value moves to prev_value and the raw cell becomes
// the current value, with its own copy of a string (the cell keeps its own).
void shift_in(output_item *item, const data_item &cell)
{
    om_shift_value(item, cell);
    if (cell.type == OM_TYPE_STRING) {
        item->value.v.s = strdup(cell.v.s);
        if (!item->value.v.s)
            item->value.type = OM_TYPE_NULL;
    }
}

void update_outputs(object_map_state *state, service_cfg *instance)
{
    for (int32_t i = 0; i < instance->output_count; i++) {
        output_item *item = &instance->outputs[i];
        if (!item->desc)
            continue;
        if (item->is_expression) {
            script_lua_upvalue_exec(state, instance, item);
            continue;
        }
        data_item *cell = find_cell(instance, item->desc);
        if (!cell || !cell->fresh)
            continue;
        if (item->has_scale && !scale_cell(*item, cell)) {
            om_log(LOG_ERR, kUnit, kLineScaleNotNumber,
                   "output %s not updated: raw value of %s is no number to scale", item->id,
                   item->desc);
            continue;
        }
        shift_in(item, *cell);
    }
}

bool inputs_usable(object_map_state *state, const char *sn, const char *tid, const char *sid,
                   json_object *tags)
{
    OmMissingList missing;
    missing.note(!state, "state");
    missing.note(!sn, "sn");
    missing.note(!tid, "tid");
    missing.note(!sid, "sid");
    missing.note(!json_object_is_type(tags, json_type_object), "tags object");
    if (!missing.empty()) {
        om_log(LOG_ERR, kUnit, kLineIncompleteInput, "raw data pass without %s", missing.text().c_str());
        return false;
    }
    if (!om_topic_level_usable(sn) || !om_topic_level_usable(sid)) {
        not_topic_level_line.log("sn %s or service %s holds '/', '+' or '#', not usable in a topic", sn, sid);
        return false;
    }
    // Refused before anything is kept: its publications could not go out.
    if (!om_topic_fits(kOmPublicationTopicSize, state->board_sn, sn, sid, kOmLongestPublicationKind)) {
        topic_too_long_line.log("sn %s with service %s makes a topic longer than %d bytes, not published", sn,
                                sid, kOmPublicationTopicSize - 1);
        return false;
    }
    return true;
}

int process(object_map_state *state, const char *sn, const char *tid, const char *sid,
            json_object *tags)
{
    om_log_limited_tick();
    if (!inputs_usable(state, sn, tid, sid, tags))
        return -1;
    const InstanceKey key(sn, sid);
    service_cfg *instance = find_instance(state, key);
    if (!instance)
        instance = create_instance(state, key, sn, tid, sid);
    if (!instance)
        return -1;

    FreshCells fresh;
    if (take_tags(instance, sn, tags, &fresh) == Intake::OverLimit) {
        clear_fresh_marks(instance, tags, fresh);
        return -1;
    }
    // Expressions see this message's raw values, before any scaling.
    if (instance->luast && instance->upvalue_index)
        lua_upvalues_update(state, instance);
    update_outputs(state, instance);
    clear_fresh_marks(instance, tags, fresh);
    return report_object_data(state, instance, sn);
}

} // namespace data_path
} // namespace

extern "C" {

int process_object_data(object_map_state *state, const char *sn, const char *tid, const char *sid,
                        json_object *tags)
{
    return om_guarded("process_object_data", -1, [&] {
        CLocaleScope c_locale;
        return data_path::process(state, sn, tid, sid, tags);
    });
}

} // extern "C"

namespace {
namespace write_path {

constexpr int kLineParamsNotObject = 298;
constexpr int kLineNoTemplate = 304;
constexpr int kLineNoService = 310;
constexpr int kLineNoKey = 326;
constexpr int kLineCacheAddFailed = 332;
constexpr int kLineCacheStillNull = 339;
constexpr int kLineNoRawValue = 345;
// Our own messages: a serial or service that cannot stand as one topic
// level, a topic too long for its buffer, a publish the bus refused.
constexpr int kLineNotTopicLevel = 346;
constexpr int kLineTopicTooLong = 347;
constexpr int kLinePublishFailed = 348;

// The write_cache key of a point: serial, service and point id joined by NUL
// bytes and passed with its full length, so two points can never share an
// entry (none of the three texts can hold a NUL).
std::string cache_key(const char *sn, const char *service, const char *id)
{
    std::string key(sn);
    key.push_back('\0');
    key.append(service);
    key.push_back('\0');
    key.append(id);
    return key;
}

output_item *cached_point(const hash_intptr *cache, const std::string &key)
{
    void *slot = nullptr;
    hash_intptr_findptr(const_cast<hash_intptr *>(cache), key.data(), static_cast<int>(key.size()),
                        &slot);
    return static_cast<output_item *>(slot);
}

// The template output that a write of point `id` reaches: from write_cache,
// else found through the device's binding and remembered there.
output_item *resolve_point(object_map_state *state, const char *sn, const char *service,
                           const char *id)
{
    const std::string key = cache_key(sn, service, id);
    if (output_item *point = cached_point(state->write_cache, key))
        return point;

    const char *template_id = object_map_find_obj_id_by_sn(state, sn);
    if (!template_id) {
        om_log(LOG_ERR, kUnit, kLineNoTemplate, "no template for sn:%s", sn);
        return nullptr;
    }
    service_cfg *svc = find_service_object(state, template_id, service);
    if (!svc) {
        om_log(LOG_ERR, kUnit, kLineNoService, "not find the service");
        return nullptr;
    }
    output_item *found = nullptr;
    for (int32_t i = 0; i < svc->output_count && !found; i++) {
        output_item &item = svc->outputs[i];
        if (item.desc && same_text(item.id, id))
            found = &item;
    }
    if (!found) {
        om_log(LOG_ERR, kUnit, kLineNoKey, "not find the key:%s", id);
        return nullptr;
    }
    if (hash_intptr_addptr(&state->write_cache, key.data(), static_cast<int>(key.size()), found) < 0) {
        om_log(LOG_ERR, kUnit, kLineCacheAddFailed, "failed to add data cache");
        return nullptr;
    }
    output_item *point = cached_point(state->write_cache, key);
    if (!point)
        om_log(LOG_ERR, kUnit, kLineCacheStillNull, "kv array not right, still NULL after insert");
    return point;
}

// The number a scaled point is written with: a JSON number, a boolean as 0
// or 1, or a string that is wholly one finite number. Anything else has no
// number, and must not reach the device as 0.
bool written_number(json_object *value, double *out)
{
    switch (json_object_get_type(value)) {
    case json_type_boolean:
        *out = json_object_get_boolean(value) ? 1.0 : 0.0;
        return true;
    case json_type_int:
        *out = json_object_get_double(value);
        return true;
    case json_type_double:
        *out = json_object_get_double(value);
        return std::isfinite(*out);
    case json_type_string: {
        const char *text = json_object_get_string(value);
        char *end = nullptr;
        const double d = strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(d))
            return false;
        *out = d;
        return true;
    }
    default:
        return false;
    }
}

// The written value brought back to raw units, (value - b) / k with the
// single-precision factors widened, as a number whose text is its "%g" form.
// Null (and logged) when there is no such finite number.
json_object *scaled_raw_value(const output_item &point, json_object *value)
{
    double written = 0;
    if (!written_number(value, &written)) {
        om_log(LOG_ERR, kUnit, kLineNoRawValue, "the value written to %s is not a number", point.id);
        return nullptr;
    }
    if (point.k == 0.0f) {
        om_log(LOG_ERR, kUnit, kLineNoRawValue, "the point %s has k 0, no raw value", point.id);
        return nullptr;
    }
    const double raw = (written - static_cast<double>(point.b)) / static_cast<double>(point.k);
    if (!std::isfinite(raw)) {
        om_log(LOG_ERR, kUnit, kLineNoRawValue, "the value written to %s is out of range", point.id);
        return nullptr;
    }
    char text[32];
    snprintf(text, sizeof text, "%g", raw);
    return json_object_new_double_s(raw, text);
}

bool finite_or_no_number(json_object *value)
{
    return !json_object_is_type(value, json_type_double) || std::isfinite(json_object_get_double(value));
}

// Adds `value` (one reference, taken over) under `name`; on failure the
// reference is released.
bool put_member(json_object *set, const char *name, json_object *value)
{
    if (jsonc_object_add(set, name, value) == 0)
        return true;
    json_object_put(value);
    return false;
}

// Translates every written point into its raw tag; false when any point
// fails, which aborts the whole write.
bool translate_params(object_map_state *state, const char *sn, const char *service,
                      json_object *params, json_object *raw_set)
{
    json_object_iterator it = json_object_iter_begin(params);
    const json_object_iterator end = json_object_iter_end(params);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        const char *id = json_object_iter_peek_name(&it);
        json_object *value = json_object_iter_peek_value(&it);
        const output_item *point = resolve_point(state, sn, service, id);
        if (!point)
            return false;
        if (point->is_expression)
            continue; // computed points cannot be written
        // The caller keeps its value: the raw set holds a reference of its own.
        if (!point->has_scale && !finite_or_no_number(value)) {
            // "NaN" or "Infinity" in the message would make it invalid JSON.
            om_log(LOG_ERR, kUnit, kLineNoRawValue, "the value written to %s is not a finite number", point->id);
            return false;
        }
        json_object *raw = point->has_scale ? scaled_raw_value(*point, value) : json_object_get(value);
        if (point->has_scale && !raw)
            return false;
        if (!put_member(raw_set, point->desc, raw))
            return false;
    }
    return true;
}

int write_params(object_map_state *state, const char *sn, const char *service, int mi,
                 json_object *params)
{
    if (!json_object_is_type(params, json_type_object)) {
        om_log(LOG_ERR, kUnit, kLineParamsNotObject, "params is not a json object");
        return -1;
    }
    const std::string unusable = om_unusable_levels(sn, service);
    if (!unusable.empty()) {
        om_log(LOG_ERR, kUnit, kLineNotTopicLevel, "write: %s holds '/', '+' or '#', not usable in a topic",
               unusable.c_str());
        return -1;
    }
    char topic[kOmRequestTopicSize];
    if (!om_topic_join(topic, sizeof topic, {state->board_sn, sn, "write_data"})) {
        om_log(LOG_ERR, kUnit, kLineTopicTooLong,
               "write: sn %s with service %s makes a topic longer than %d bytes, not sent", sn, service,
               kOmRequestTopicSize - 1);
        return -1;
    }
    JsonPtr raw_set(json_object_new_object());
    if (!raw_set || !translate_params(state, sn, service, params, raw_set.get()))
        return -1;
    if (json_object_object_length(raw_set.get()) == 0)
        return 1; // nothing to send

    JsonPtr msg(json_object_new_object());
    if (!msg)
        return -1;
    json_object_object_add(msg.get(), "sn", json_object_new_string(sn));
    json_object_object_add(msg.get(), "mi", json_object_new_int(mi));
    json_object_object_add(msg.get(), "service", json_object_new_string(service));
    if (jsonc_object_add(msg.get(), "param", raw_set.get()) != 0)
        return -1;
    raw_set.release(); // now owned by msg

    const char *payload = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_NOZERO);
    if (!payload)
        return -1;
    if (ipc_session_publish(state->ipc, topic, payload, static_cast<int>(strlen(payload))) < 0) {
        om_log(LOG_ERR, kUnit, kLinePublishFailed, "write: the bus did not take the message on %s", topic);
        return -1;
    }
    return 1;
}

} // namespace write_path
} // namespace

extern "C" {

int process_write_object_data(object_map_state *state, const char *sn, const char *service, int mi,
                              json_object *params)
{
    return om_guarded("process_write_object_data", -1, [&] {
        CLocaleScope c_locale;
        return write_path::write_params(state, sn ? sn : "", service ? service : "", mi, params);
    });
}

} // extern "C"
