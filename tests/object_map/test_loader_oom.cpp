// test_loader_oom.cpp - the loaders when memory runs out: every allocation
// of a load is made to fail in turn (one per forked run); the load must not
// crash, must report what it dropped, and must keep the rest intact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "object_map.h"
#include "syslog_capture.h"
#include "test_loader_support.h"

#include "alloc_failures.h"

#if OM_INJECT_ALLOC_FAILURES
// json-c's parser does not survive a failed allocation itself (0.16 crashes
// in json_object_object_add_ex), so no failure is injected while it runs.
extern "C" json_object *json_tokener_parse_ex(json_tokener *tok, const char *str, int len)
{
    using Fn = json_object *(*)(json_tokener *, const char *, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "json_tokener_parse_ex"));
    long paused = countdown;
    countdown = 0;
    json_object *root = real(tok, str, len);
    countdown = paused;
    return root;
}
#endif

namespace {

// Child exit codes. The fixtures log nothing before the failing allocation,
// so the test's own syslog stand-in never meets a failing allocation.
constexpr int kComplete = 0;     // everything loaded as without failure
constexpr int kSkipped = 2;      // entries dropped, each reported; the rest intact
constexpr int kRefused = 3;      // the load failed as a whole with its message
constexpr int kBroken = 9;       // anything else

std::string text_or_null(const char *s) { return s ? std::string("'") + s + "'" : "null"; }

// Everything the loader stores for an object, as text, to compare runs.
std::string describe(const object_cfg *obj)
{
    std::string d = text_or_null(obj->object_id) + " " + text_or_null(obj->name) + " " +
                    std::to_string(obj->service_count) + "\n";
    for (int32_t j = 0; j < obj->service_count; j++) {
        const service_cfg *svc = obj->services ? obj->services[j] : nullptr;
        if (!svc)
            return d + "missing service\n";
        d += " " + text_or_null(svc->identifier) + " " + text_or_null(svc->name) + " " +
             std::to_string(svc->size) + " " + std::to_string(svc->output_count) + " keys:";
        for (int32_t i = 0; i < svc->op_ref_keys_cnt; i++)
            d += " " + text_or_null(svc->op_ref_keys[i]);
        d += "\n";
        for (int32_t m = 0; m < svc->output_count; m++) {
            const output_item &o = svc->outputs[m];
            d += "  " + text_or_null(o.id) + " " + text_or_null(o.name) + " " + text_or_null(o.desc) + " " +
                 std::to_string(o.is_expression) + " " + std::to_string(o.k) + " " + std::to_string(o.has_scale) +
                 "\n";
        }
    }
    return d;
}

std::vector<std::string> describe_all(const object_map_state &st)
{
    std::vector<std::string> out;
    for (om_list *it = st.objects.next; it != &st.objects; it = it->next)
        out.push_back(describe(reinterpret_cast<const object_cfg *>(it)));
    return out;
}

std::string describe_devices(const object_map_state &st)
{
    std::string d;
    for (int32_t i = 0; i < st.device_count; i++)
        d += text_or_null(st.devices[i].sn) + "=" + text_or_null(st.devices[i].template_id) + "\n";
    return d;
}

bool logged(int line, int level)
{
    for (const LogRecord &r : syslog_capture::find("load_object_cfg", line))
        if (r.priority == (LOG_USER | level))
            return true;
    return false;
}

// One run: fail the k-th allocation of the template load.
int objects_run(const std::string &path, const std::vector<std::string> &reference, long k)
{
    quiet_stdio();
    object_map_state st;
    reset_state(st);
    syslog_capture::clear();

    countdown = k;
    int r = load_objects_cfg(&st, path.c_str());
    bool fired = countdown == 0;
    countdown = 0;

    if (!fired)
        return kNoFailure;
    if (r == -1)
        return (logged(168, LOG_ERR) || logged(425, LOG_WARNING)) && st.object_count == 0 ? kRefused : kBroken;
    std::vector<std::string> got = describe_all(st);
    if (static_cast<int32_t>(got.size()) != st.object_count)
        return kBroken;
    // What was loaded is the reference in order, minus reported skips.
    size_t at = 0;
    for (const std::string &g : got) {
        while (at < reference.size() && reference[at] != g)
            at++;
        if (at == reference.size())
            return kBroken;
        at++;
    }
    if (got.size() == reference.size())
        return kComplete;
    return logged(462, LOG_ERR) ? kSkipped : kBroken;
}

int devices_run(const std::string &path, const std::string &reference, long k)
{
    quiet_stdio();
    object_map_state st;
    reset_state(st);
    syslog_capture::clear();

    countdown = k;
    int r = load_nodes_items(&st, path.c_str());
    bool fired = countdown == 0;
    countdown = 0;

    if (!fired)
        return kNoFailure;
    if (r == -1)
        return (logged(441, LOG_ERR) || logged(448, LOG_ERR) || logged(462, LOG_ERR)) && st.device_count == 0
                   ? kRefused
                   : kBroken;
    std::string got = describe_devices(st);
    if (got == reference)
        return kComplete;
    // A dropped binding is left with neither serial nor template, and reported.
    if (!logged(462, LOG_ERR) || st.device_count != 3)
        return kBroken;
    for (int32_t i = 0; i < st.device_count; i++) {
        const device_cfg &dev = st.devices[i];
        if (dev.sn || dev.template_id) {
            std::string one = text_or_null(dev.sn) + "=" + text_or_null(dev.template_id) + "\n";
            if (reference.find(one) == std::string::npos)
                return kBroken;
        }
    }
    return kSkipped;
}

template <typename Run>
std::map<int, int> run_each_failure(Run run)
{
    std::map<int, int> outcomes;
    for_each_failed_allocation(run, [&](long k, int code) {
        EXPECT_NE(kBroken, code) << "allocation " << k;
        EXPECT_NE(1, code) << "allocation " << k << " ended the process";
        outcomes[code]++;
    }, 1, 20000);
    printf("failed allocations: %d complete, %d with entries skipped, %d refused\n", outcomes[kComplete],
           outcomes[kSkipped], outcomes[kRefused]);
    return outcomes;
}

class LoaderOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!OM_INJECT_ALLOC_FAILURES)
            GTEST_SKIP() << "allocation failures cannot be injected under AddressSanitizer";
    }
    void TearDown() override { release_state(ref); }

    TempDir dir;
    object_map_state ref{};
};

TEST_F(LoaderOutOfMemory, TemplateLoadDropsOnlyTheObjectItCouldNotBuild)
{
    std::string path = dir.write("objects_cfg.json", R"J({"objects_cfg":[
        {"object_id":"a","name":"A","services_cfg":[
          {"identifier":"s","name":"S","output_data":[
            {"id":"x","desc":"t * 2 + u","k":2},{"id":"y","desc":"t"}]},
          {"output_data":[{"id":"w","desc":"n0+n1+n2+n3+n4+n5+n6+n7+n8+n9+n10+n11"}]}]},
        {"object_id":"b"},
        {"object_id":"c","services_cfg":[{"identifier":"r","output_data":[{"id":"q","desc":"math.abs(p)"}]}]}
    ]})J");
    reset_state(ref);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, load_objects_cfg(&ref, path.c_str()));
    testing::internal::GetCapturedStdout();
    std::vector<std::string> reference = describe_all(ref);
    ASSERT_EQ(3u, reference.size());

    auto outcomes = run_each_failure([&](long k) { return objects_run(path, reference, k); });
    EXPECT_GT(outcomes[kSkipped], 0) << "no allocation of the loader itself was made to fail";
    EXPECT_GT(outcomes[kRefused], 0) << "no allocation of reading or parsing was made to fail";
}

TEST_F(LoaderOutOfMemory, BindingLoadLeavesAnUnbuiltBindingInert)
{
    std::string path = dir.write("devices_cfg.json", R"({"devices_cfg":[
        {"sn":"d1","template_id":"a"},{"sn":"d2","template_id":"b"},{"sn":"d3"}]})");
    reset_state(ref);
    ASSERT_EQ(0, load_nodes_items(&ref, path.c_str()));
    std::string reference = describe_devices(ref);
    ASSERT_EQ("'d1'='a'\n'd2'='b'\n'd3'=null\n", reference);

    auto outcomes = run_each_failure([&](long k) { return devices_run(path, reference, k); });
    EXPECT_GT(outcomes[kSkipped], 0);
    EXPECT_GT(outcomes[kRefused], 0);
}

} // namespace
