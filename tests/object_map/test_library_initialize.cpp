// test_library_initialize.cpp - initialisation from the configuration
// directory: what the files there describe replaces whatever was loaded.
#include "host_config.h"
#include "test_data_path_fixture.h"

using namespace dp;

namespace {

const char *kTemplates = R"({"objects_cfg":[{"object_id":"T100","services_cfg":[
  {"identifier":"env","output_data":[{"id":"temp","desc":"T_RAW","k":0.1,"data_type":"float"}]}]}]})";
const char *kBindings = R"({"devices_cfg":[{"sn":"D001","template_id":"T100"},{"sn":"D002","template_id":"T100"}]})";

// The state is rebuilt from the files: the one template and two bindings
// they hold, nothing of what was loaded before, empty caches, the gateway
// serial, and the handle given, which every publication then uses.
TEST_F(DataPath, InitialisationStartsOverWithTheGivenHandle)
{
    // A build for a gateway reads /app/config: the test does not write there.
    std::string why;
    if (!write_host_config(kTemplates, kBindings, &why))
        GTEST_SKIP() << why;
    load(R"({"objects_cfg":[{"object_id":"OLD","services_cfg":[{"identifier":"env","output_data":[
      {"id":"x","desc":"X"}]}]}]})");
    ASSERT_EQ(pass(R"({"X":{"val":1}})", "D009", "env", "OLD"), 0);
    ASSERT_NE(gvar.instance_cache, nullptr);

    keep_reachable();
    object_map_library_initialize(reinterpret_cast<ipc_session *>(&ipc_token));
    EXPECT_EQ(gvar.magic, OBJECT_MAP_MAGIC);
    EXPECT_EQ(gvar.ipc, reinterpret_cast<ipc_session *>(&ipc_token));
    EXPECT_STREQ(gvar.board_sn, get_board_sn());
    EXPECT_EQ(gvar.instance_cache, nullptr);
    EXPECT_EQ(gvar.write_cache, nullptr);

    ASSERT_EQ(gvar.object_count, 1);
    ASSERT_EQ(gvar.objects.next, gvar.objects.prev);
    EXPECT_STREQ(reinterpret_cast<object_cfg *>(gvar.objects.next)->object_id, "T100");
    EXPECT_EQ(object_map_find_obj_by_id("OLD"), nullptr);
    ASSERT_EQ(gvar.device_count, 2);
    EXPECT_STREQ(object_map_find_obj_id_by_sn(&gvar, "D002"), "T100");

    published.clear();
    const std::string board = gvar.board_sn ? gvar.board_sn : "";
    const time_t from = time(nullptr);
    ASSERT_EQ(object_map_library_update_value("D001", "T100", "env", parse(R"({"T_RAW":{"val":215}})").get()), 0);
    const time_t to = time(nullptr);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].topic, "ipc/" + board + "/D001/env/property_obj_data");
    EXPECT_EQ(with_ts_checked(published[1].payload, from, to),
              R"({"ts":TS,"id":"env","sn":"D001","t":{"temp":{"v":21.5}}})");

    keep_reachable();
    object_map_library_initialize(nullptr);
    EXPECT_EQ(gvar.ipc, nullptr);
    EXPECT_EQ(gvar.object_count, 1);
}

} // namespace
