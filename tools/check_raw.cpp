// check_raw.cpp - raw data replay: each payload line goes through the
// library's data path on the checker's state, and every publication the
// library makes is printed instead of sent.
#include "check.h"

#include "../object_map/om_values.h"

#include <fstream>

namespace {

FILE *publications = nullptr;

} // namespace

// The library publishes through this function; the checker's own definition
// (exported from the program) takes the place of the bus library's, so
// nothing is sent. The line has the form mosquitto_sub -v prints.
extern "C" __attribute__((visibility("default"))) int ipc_session_publish(ipc_session *, const char *topic,
                                                                          const char *payload, int len)
{
    if (!publications || !topic || !payload || len < 0)
        return -1;
    fprintf(publications, "%s %.*s\n", topic, len, payload);
    fflush(publications);
    return 0;
}

namespace check {
namespace {

const char *string_member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

bool blank(const std::string &line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The members a pass needs, as the hosts take them from a raw-data message.
std::string missing_members(json_object *root)
{
    OmMissingList missing;
    json_object *tags = nullptr;
    missing.note(!string_member(root, "sn"), "a string \"sn\"");
    missing.note(!string_member(root, "sid"), "a string \"sid\"");
    missing.note(!string_member(root, "tid"), "a string \"tid\"");
    missing.note(!json_object_object_get_ex(root, "tags", &tags) || !json_object_is_type(tags, json_type_object),
                 "an object \"tags\"");
    return missing.text();
}

} // namespace

void replay_raw(object_map_state *state, const std::string &raw_path, FILE *out, SentByService *sent,
                Findings *findings)
{
    Where where{raw_path, "", "", "", "", 0};
    std::ifstream in(raw_path);
    if (!in) {
        findings->error("unreadable", where, "the raw data file cannot be read (" + unreadable_reason(raw_path) + ")");
        return;
    }
    publications = out;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        if (blank(line))
            continue;
        where.line = number;
        std::string error;
        JsonPtr root = parse_strict(line, &error);
        if (!root || !json_object_is_type(root.get(), json_type_object)) {
            findings->error("raw_invalid", where, root ? "the payload is no JSON object" : error);
            continue;
        }
        const std::string missing = missing_members(root.get());
        if (!missing.empty()) {
            findings->error("raw_invalid", where, "the payload lacks " + missing + ": the library drops it");
            continue;
        }
        json_object *tags = nullptr;
        json_object_object_get_ex(root.get(), "tags", &tags);
        const char *sn = string_member(root.get(), "sn");
        const char *sid = string_member(root.get(), "sid");
        const char *tid = string_member(root.get(), "tid");
        where.device = sn;
        SentTags &seen = (*sent)[{tid, sid}];
        seen.devices.insert(sn);
        json_object_object_foreach(tags, tag, value) {
            (void)value;
            seen.tags.insert(tag);
        }
        if (process_object_data(state, sn, tid, sid, tags) != 0)
            findings->error("raw_dropped", where,
                            format("the library published nothing for it: no service \"%s\" in template \"%s\", "
                                   "or a serial or service unusable as a topic level (see the system log)",
                                   sid, tid));
        where.device.clear();
    }
    publications = nullptr;
}

} // namespace check
