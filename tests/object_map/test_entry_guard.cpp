// test_entry_guard.cpp - a C++ exception inside the library never leaves
// one of its C entry points: the entry returns its failure value, says so
// once in the log with its name, and the next call works as usual.
#include <cstdlib>
#include <new>

// The replacement operator new below allocates with malloc, so free is its
// match; GCC cannot see that where it inlines a new/delete pair (gtest's
// test factory), and warns there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "test_data_path_fixture.h"

using namespace dp;

namespace {

// While set, the next operator new of the process fails with
// std::bad_alloc (and clears it): a C++ allocation of the library throws,
// json-c's malloc goes on working, and so does the test's log capture.
bool fail_next_operator_new = false;

} // namespace

void *operator new(size_t size)
{
    if (fail_next_operator_new) {
        fail_next_operator_new = false;
        throw std::bad_alloc();
    }
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

const char *kTemplates = R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
  {"identifier":"env","output_data":[{"id":"temp","desc":"T_RAW","k":0.1,"data_type":"float"}]}]}]})";


TEST_F(DataPath, AnExceptionInsideAnEntryPointIsItsFailureLoggedOnceWithItsName)
{
    load(kTemplates);
    // In each call the first C++ allocation is a std::string of the library,
    // too long for the string's own buffer: the list of what a message
    // lacks, or the cache key of a written point.
    struct Case {
        const char *entry;
        int failed; // the entry's failure value
        int (*call)();
    } cases[] = {
        {"mqtt_handle_recv_msg", 1,
         [] {
             char payload[] = R"({"tags":{}})"; // no "sn", "sid", "tid": the lack is listed
             ipc_message msg{};
             msg.payload = payload;
             msg.payload_len = static_cast<int32_t>(sizeof payload - 1);
             fail_next_operator_new = true;
             return mqtt_handle_recv_msg(&gvar, &msg);
         }},
        {"process_object_data", -1,
         [] {
             fail_next_operator_new = true;
             return process_object_data(&gvar, nullptr, nullptr, nullptr, nullptr);
         }},
        {"process_write_object_data", -1,
         [] {
             JsonPtr params = parse(R"({"a_point_that_has_a_long_id":1})");
             fail_next_operator_new = true;
             return process_write_object_data(&gvar, "D001", "env", 1, params.get());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        syslog_capture::clear();
        const int rc = c.call();
        EXPECT_FALSE(fail_next_operator_new) << "no allocation was made";
        fail_next_operator_new = false;
        EXPECT_EQ(rc, c.failed);
        const std::vector<LogRecord> logged = syslog_capture::records();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].priority, LOG_USER | LOG_ERR);
        EXPECT_EQ(logged[0].unit, "om_guard");
        EXPECT_EQ(logged[0].line, 20);
        EXPECT_EQ(logged[0].text, std::string(c.entry) + " stopped by std::bad_alloc, its work left undone");
    }

    // Nothing was left behind that stops the next message.
    published.clear();
    ASSERT_EQ(pass(R"({"T_RAW":{"val":215}})"), 0);
    ASSERT_EQ(payloads("property_obj_data").size(), 1u);
    EXPECT_EQ(members(payloads("property_obj_data")[0]), R"({"temp":{"v":21.5}})");
}

} // namespace
