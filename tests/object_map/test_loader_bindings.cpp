// test_loader_bindings.cpp - the device binding loader and the lookups from
// serial to template, template to object and to service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "object_map.h"
#include "syslog_capture.h"
#include "test_loader_support.h"

namespace {

// Checks how a JSON list of devices becomes an array of serial and template id pairs, and how the
// lookups walk from serial to template id, object and service. The first group loads bindings into
// the fixture's own state and reads both the result and the captured log, since a failed load and
// a missed serial are told apart from silent outcomes by their messages. The second group loads
// templates into the global state, because the object lookup takes no state argument. Both start
// each test from an emptied state and a cleared log.
constexpr int kErr = LOG_USER | LOG_ERR;
// Captured priorities hold facility and level combined, so the expected values are ORed the same
// way.
constexpr int kWarning = LOG_USER | LOG_WARNING;

class Bindings : public LoaderTest {
protected:
    // Returns the loader's own result, so callers can check for 0. The temporary path string lives
    // until the call ends, which keeps the c_str() pointer valid.
    int load(const std::string &json)
    {
        return load_nodes_items(&st, dir.write("devices_cfg.json", json).c_str());
    }
};

// Each bad input must give -1, a zero count and a null array, and the later serial lookup must
// then report an ordinary miss on that empty state.
TEST_F(Bindings, FailedLoadStoresNothingAndLaterLookupsMiss)
{
    struct Case {
        const char *label;
        const char *content; // null: no file
        // Matched exactly against the captured record, so this number has to follow when the
        // logging call moves.
        int line;
        const char *text;    // %s: the path
        // Set when the key exists with the wrong type, which logs a warning in addition to the
        // error; an absent key gives the error alone.
        const char *key_warning;
    } cases[] = {
        {"missing file", nullptr, 441, "read file %s error", nullptr},
        {"invalid json", R"({"devices_cfg":[{"sn":"a"})", 448, "not valid json format", nullptr},
        {"missing key", R"({"devices":[{"sn":"a","template_id":"t"}]})", 455, "no data devices cfg", nullptr},
        {"not an object", R"([{"sn":"a","template_id":"t"}])", 455, "no data devices cfg", nullptr},
        {"key is an object", R"({"devices_cfg":{"sn":"a","template_id":"t"}})", 455, "no data devices cfg",
         "\"devices_cfg\" is not an array, ignored"},
        {"key is a string", R"({"devices_cfg":"a"})", 455, "no data devices cfg",
         "\"devices_cfg\" is not an array, ignored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The fixture runs SetUp once per test, so the loop repeats it to give each case an empty
        // state and log.
        SetUp();
        std::string path = c.content ? dir.write("devices.json", c.content) : dir.path() + "/absent.json";
        EXPECT_EQ(-1, load_nodes_items(&st, path.c_str()));
        EXPECT_EQ(0, st.device_count);
        EXPECT_EQ(nullptr, st.devices);

        auto errors = syslog_capture::find("load_object_cfg", c.line);
        ASSERT_EQ(1u, errors.size());
        char text[512];
        // Texts without %s simply leave the path argument unused, so one call serves all rows.
        snprintf(text, sizeof text, c.text, path.c_str());
        EXPECT_EQ(kErr, errors[0].priority);
        EXPECT_EQ(text, errors[0].text);
        auto warnings = syslog_capture::find("load_object_cfg", 460);
        if (c.key_warning) {
            ASSERT_EQ(1u, warnings.size());
            EXPECT_EQ(kWarning, warnings[0].priority);
            EXPECT_EQ(c.key_warning, warnings[0].text);
            // The warning comes first, then the failure.
            EXPECT_EQ(460, syslog_capture::records().at(0).line);
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // Counting all records rules out further messages that the searches by line would not see.
        EXPECT_EQ(c.key_warning ? 2u : 1u, syslog_capture::records().size());

        syslog_capture::clear();
        EXPECT_EQ(nullptr, object_map_find_obj_id_by_sn(&st, "a"));
        auto miss = syslog_capture::find("process_data", 276);
        ASSERT_EQ(1u, miss.size());
        EXPECT_EQ(kErr, miss[0].priority);
        EXPECT_EQ("not find the template for sn:a", miss[0].text);
        unlink(path.c_str());
    }
}

// An empty list is a success with a null array, so the return value, not the pointer, tells it
// from a failed load.
TEST_F(Bindings, EmptyListLoadsWithoutMessage)
{
    EXPECT_EQ(0, load(R"({"devices_cfg":[]})"));
    EXPECT_EQ(0, st.device_count);
    EXPECT_EQ(nullptr, st.devices);
    EXPECT_TRUE(syslog_capture::records().empty());
}

TEST_F(Bindings, SerialLookupTakesTheFirstExactMatch)
{
    ASSERT_EQ(0, load(R"({"devices_cfg":[
        {"template_id":"orphan"},
        {"sn":"dev1","template_id":"t1"},
        {"sn":"dev1","template_id":"t2"},
        {"sn":"DEV1","template_id":"t3"},
        {"sn":"dev2"},
        {"sn":"dev3","template_id":null},
        42,
        {"sn":5,"template_id":"t5"},
        {"sn":"dev6","template_id":6},
        {"sn":"","template_id":"empty"}
    ]})"));
    EXPECT_TRUE(syslog_capture::records().empty());
    // Each list element takes a slot, even the bare 42, so an index here equals the position in
    // the JSON list.
    ASSERT_EQ(10, st.device_count);
    EXPECT_EQ(nullptr, st.devices[0].sn);
    EXPECT_STREQ("orphan", st.devices[0].template_id);
    EXPECT_EQ(nullptr, st.devices[6].sn);
    EXPECT_EQ(nullptr, st.devices[6].template_id);
    // A number is not turned into text: the serial 5 becomes null while the valid "t5" beside it
    // is kept. That is why looking up "5" below misses.
    EXPECT_EQ(nullptr, st.devices[7].sn);
    EXPECT_STREQ("t5", st.devices[7].template_id);

    struct Case {
        const char *sn;
        const char *template_id; // null: no binding
        // A null result has two causes: an unknown serial is logged, while a known serial without
        // a usable template id, such as dev2, returns null silently.
        bool logs_miss;
    } cases[] = {
        {"dev1", "t1", false},   // first of two equal serials; the entry without sn is passed over
        {"DEV1", "t3", false},
        {"Dev1", nullptr, true}, // case matters
        {"dev2", nullptr, false},
        {"dev3", nullptr, false},
        {"dev6", nullptr, false},
        {"5", nullptr, true},
        {"dev", nullptr, true},  // no prefix match
        {"dev10", nullptr, true},
        {"", "empty", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sn);
        // Drops the previous row's miss so that the record count belongs to this lookup alone.
        syslog_capture::clear();
        const char *got = object_map_find_obj_id_by_sn(&st, c.sn);
        if (c.template_id)
            EXPECT_STREQ(c.template_id, got);
        else
            EXPECT_EQ(nullptr, got);
        auto recs = syslog_capture::records();
        if (c.logs_miss) {
            ASSERT_EQ(1u, recs.size());
            EXPECT_EQ("process_data", recs[0].unit);
            EXPECT_EQ(276, recs[0].line);
            EXPECT_EQ(kErr, recs[0].priority);
            EXPECT_EQ(std::string("not find the template for sn:") + c.sn, recs[0].text);
        } else {
            EXPECT_TRUE(recs.empty());
        }
    }
}

// Lookups by template id search only the first object of that id.
class TemplateLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global state outlives a single test, so it is emptied before loading as well as
        // afterwards.
        release_state(gvar);
        syslog_capture::clear();
        std::string path = dir.write("objects_cfg.json", R"({"objects_cfg":[
            {"object_id":"pump","name":"first","services_cfg":[{"identifier":"status"},{"identifier":"Speed"}]},
            {"object_id":"valve","services_cfg":[{"identifier":"status"}]},
            {"object_id":"pump","name":"second","services_cfg":[{"identifier":"speed"},{"identifier":"status"}]}
        ]})");
        // Keeps whatever the load prints out of the test output; the captured text is discarded.
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, load_objects_cfg(&gvar, path.c_str()));
        testing::internal::GetCapturedStdout();
        // Clears messages from the load, so the final check for an empty log covers the lookups
        // alone.
        syslog_capture::clear();
    }
    void TearDown() override { release_state(gvar); }

    TempDir dir;
};

TEST_F(TemplateLookup, ServiceIsSearchedInTheFirstObjectOfTheIdOnly)
{
    object_cfg *first = object_map_find_obj_by_id("pump");
    // The table below reads first->services while it is being built, so a null must stop the test
    // here.
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("first", first->name);

    struct Case {
        const char *template_id;
        const char *service_id;
        // Compared by address: all three objects have a "status" service, and a match by name
        // could come from the wrong "pump".
        service_cfg *want;
    } cases[] = {
        {"pump", "status", first->services[0]},
        {"pump", "Speed", first->services[1]},
        {"pump", "speed", nullptr},   // only in the second "pump"
        {"valve", "status", object_map_find_obj_by_id("valve")->services[0]},
        {"valve", "Speed", nullptr},
        {"Pump", "status", nullptr},
        {"pumps", "status", nullptr},
        {"", "status", nullptr},
        {nullptr, "status", nullptr}, // a serial bound without template id
        {"pump", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // A std::string cannot be built from a null pointer, so null ids are replaced by a label.
        SCOPED_TRACE(std::string(c.template_id ? c.template_id : "(null)") + "/" +
                     (c.service_id ? c.service_id : "(null)"));
        EXPECT_EQ(c.want, find_service_object(&gvar, c.template_id, c.service_id));
    }
    EXPECT_EQ(nullptr, object_map_find_obj_by_id("Pump"));
    EXPECT_EQ(nullptr, object_map_find_obj_by_id("nothing"));
    EXPECT_EQ(nullptr, object_map_find_obj_by_id(nullptr));
    // Unlike the serial lookup, misses by template or service id leave no log record.
    EXPECT_TRUE(syslog_capture::records().empty());
}

} // namespace
