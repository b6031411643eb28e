// e2e_locale_host.cpp - a host that runs under a decimal-comma locale
// (setlocale(LC_ALL, "de_DE.UTF-8"), as a host calling setlocale(LC_ALL, "")
// with such a LANG would) and uses the library's own bus client on a real
// bus: what the library publishes stays strict JSON with '.' numbers, it
// reads the write value "2.5" as two and a half, and the host's locale is
// left as the host set it.
//
// This binary is the host itself: the library's session lives until the
// process ends, so it holds this one test.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "broker.h"
#include "bus_client.h"
#include "child_process.h"
#include "host_config.h"
#include "object_map.h"

// glibc's setlocale keeps the LOCPATH directory list it builds (in
// __argz_add_sep) with the locale it loads; the leak checker reports those
// few bytes at exit. They are glibc's, made by the test's own setlocale.
extern "C" const char *__lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

const char *kBoardSn = "GWLOC";
const char *kLocale = "de_DE.UTF-8";

const char *kTemplates = R"js({"objects_cfg":[{"object_id":"T1","services_cfg":[
  {"identifier":"env","output_data":[
    {"id":"temp","desc":"T","k":0.1,"data_type":"float","report_type":0},
    {"id":"third","desc":"T / T / 3","data_type":"double","report_type":1},
    {"id":"parsed","desc":"'2.5' * 2","data_type":"float","report_type":1},
    {"id":"text","desc":"string.format('%.2f C', T / 100)","data_type":"string","report_type":1},
    {"id":"w","desc":"W","k":3,"data_type":"float","report_type":1}]}]}]})js";

const char *kBindings = R"({"devices_cfg":[{"sn":"D1","template_id":"T1"}]})";

bool strict_json(const std::string &text)
{
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *doc = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    const bool ok = json_tokener_get_error(tok) == json_tokener_success && doc != nullptr;
    json_object_put(doc);
    json_tokener_free(tok);
    return ok;
}

// The decimal-comma locale, made with localedef in a directory of the test's
// own when the machine has none installed. False with the reason otherwise.
bool use_decimal_comma_locale(const std::string &dir, std::string *why)
{
    if (!setlocale(LC_ALL, kLocale)) {
        const std::string locales = dir + "/locales";
        mkdir(locales.c_str(), 0755);
        const std::vector<std::string> localedef = {"localedef", "-i", "de_DE", "-f", "UTF-8",
                                                    locales + "/" + kLocale};
        if (!run_command(localedef)) {
            *why = "no " + std::string(kLocale) + " locale and localedef could not make one";
            return false;
        }
        setenv("LOCPATH", locales.c_str(), 1);
        if (!setlocale(LC_ALL, kLocale)) {
            *why = "the locale localedef made does not load";
            return false;
        }
    }
    if (strcmp(localeconv()->decimal_point, ",") != 0) {
        *why = std::string(kLocale) + " has no decimal comma here";
        return false;
    }
    return true;
}

class LocaleHost : public BusBrokerTest {
protected:
    void TearDown() override
    {
        setlocale(LC_ALL, "C");
        BusBrokerTest::TearDown();
    }
};

TEST_F(LocaleHost, DecimalCommaHostStillGetsStrictJsonAndItsLocaleBack)
{
    std::string why;
    if (!write_host_config(kTemplates, kBindings, &why))
        GTEST_SKIP() << why;
    setenv("GW_BOARD_SN", kBoardSn, 1);
    if (!use_decimal_comma_locale(bus.dir(), &why))
        GTEST_SKIP() << why;
    char probe[16];
    snprintf(probe, sizeof probe, "%g", 21.5);
    ASSERT_STREQ(probe, "21,5") << "the host's own formatting uses the comma";

    BusClient sub("e2e_locale_sub", std::string("ipc/") + kBoardSn + "/#");
    ASSERT_TRUE(sub.ok());
    object_map_library_initialize(nullptr);
    ASSERT_EQ(object_mqtt_client_init(&gvar), 0);

    // The library's session subscribes in the background: send until a pass
    // comes back.
    const std::string raw =
        R"({"sn":"D1","sid":"env","tid":"T1","tags":{"T":{"val":215}}})";
    const std::string topic = std::string("ipc/") + kBoardSn + "/D1/env/property_raw_data";
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; attempt++) {
        sub.publish(topic, raw);
        seen = wait_until([&] { return !sub.lines("/D1/env/property_obj_data").empty(); }, 200);
    }
    ASSERT_TRUE(seen);
    const std::string line = sub.lines("/D1/env/property_obj_data")[0];
    const std::string payload = line.substr(line.find(' ') + 1);
    EXPECT_TRUE(strict_json(payload)) << payload;
    EXPECT_NE(payload.find(R"("t":{"temp":{"v":21.5},"third":{"v":0.333333},"parsed":{"v":5},)"
                           R"("text":{"v":"2.15 C"}})"),
              std::string::npos)
        << payload;

    // The write value "2.5" is two and a half; raw values go out with '.'.
    json_object *params = json_tokener_parse(R"({"temp":"2.5","w":1})");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(object_map_write_obj_data("D1", "env", 7, params), 1);
    json_object_put(params);
    ASSERT_TRUE(wait_until([&] { return !sub.lines("/D1/write_data").empty(); }));
    const std::string write = sub.lines("/D1/write_data")[0];
    EXPECT_EQ(write, std::string("ipc/") + kBoardSn +
                         R"(/D1/write_data {"sn":"D1","mi":7,"service":"env","param":{"T":25,"W":0.333333}})");

    // The host's locale is as the host set it, on this thread and globally.
    EXPECT_STREQ(localeconv()->decimal_point, ",");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), kLocale);
}

} // namespace
