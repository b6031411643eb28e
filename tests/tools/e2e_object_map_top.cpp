// e2e_object_map_top.cpp - object_map_top against a real bus broker: the
// example host maps raw data with a small template and the snapshot shows
// exactly its rows and values; the bridge's status document shows in the
// header; the live view runs in a real terminal (tmux), filters, quits and
// leaves the terminal as it found it; the limits on rows and points hold, and
// the process's resident memory stays flat when ten thousands of devices pass.
#include <cmath>
#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "broker.h"
#include "checker_run.h"
#include "child_process.h"
#include "host_config.h"

namespace {

const char *kBoardSn = "GWTOP";

// temp: a scaled copy reported on a change of 1 or more; run: reported on
// every change; mode: object data only.
const char *kTemplates = R"js({"objects_cfg":[{"object_id":"T1","services_cfg":[
  {"identifier":"env","output_data":[
    {"id":"temp","desc":"T_RAW","k":0.1,"b":-40,"data_type":"float","report_type":2},
    {"id":"run","desc":"RUN","data_type":"bool","report_type":2},
    {"id":"mode","desc":"MODE","data_type":"string","report_type":1}]}]}]})js";
const char *kBindings = R"({"devices_cfg":[{"sn":"D001","template_id":"T1"},{"sn":"D002","template_id":"T1"}]})";

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool all_digits(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "12.3": a rate with one decimal.
bool is_rate(const std::string &text)
{
    const size_t dot = text.find('.');
    return dot != std::string::npos && all_digits(text.substr(0, dot)) && text.size() == dot + 2 &&
           all_digits(text.substr(dot + 1));
}

// "0.4s": the age of the last object data within the collection time.
bool is_age(const std::string &text)
{
    return text.size() > 1 && text.back() == 's' && is_rate(text.substr(0, text.size() - 1));
}

std::string clock_text(time_t t)
{
    struct tm tm;
    char buf[32];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// A word for sh -c, quoted.
std::string quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> top_command(const std::vector<std::string> &args)
{
    std::vector<std::string> words = target_program("tools/object_map_top");
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

json_object *get(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

std::string text_of(json_object *v)
{
    return v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN) : "(absent)";
}

// A bus broker that logs subscriptions, so that a test sees when a view is
// listening; GW_BUS_* and GW_BOARD_SN point the programs at it.
class ObjectMapTop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start("log_type subscribe\n")) << "could not start mosquitto";
        setenv("GW_BUS_HOST", "127.0.0.1", 1);
        setenv("GW_BUS_PORT", std::to_string(bus.port()).c_str(), 1);
        setenv("GW_BOARD_SN", kBoardSn, 1);
    }

    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "--- bus broker log ---\n%s\n", bus.log().c_str());
        bus.stop();
    }

    std::string topic(const std::string &sn, const std::string &kind) const
    {
        return std::string("ipc/") + kBoardSn + "/" + sn + "/env/" + kind;
    }

    std::string status_topic() const { return std::string("ipc/") + getenv("GW_BOARD_SN") + "/cloud_bridge/status"; }

    void publish(const std::string &topic, const std::string &payload, bool retain = false)
    {
        std::vector<std::string> args = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(bus.port()),
                                         "-q", "1", "-t", topic};
        if (retain)
            args.push_back("-r");
        if (payload.empty())
            args.push_back("-n");
        else
            args.insert(args.end(), {"-m", payload});
        ASSERT_EQ(run_program(args, bus.dir()).status, 0) << topic << " " << payload;
    }

    // Every line of `lines` as one message on `topic`, in order.
    void publish_lines(const std::string &topic, const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        const std::string lines_path = bus.dir() + "/lines.txt";
        write_whole_file(lines_path, text);
        const std::vector<std::string> args = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(bus.port()),
                                               "-q", "1", "-t", topic, "-l"};
        ASSERT_EQ(run_program(args, bus.dir(), lines_path).status, 0) << topic;
    }

    // Views subscribe to the status topic last; the broker logs each.
    bool wait_views_listening(size_t views, int timeout_ms = 20000)
    {
        return wait_until([&] { return count_of(bus.log(), " " + status_topic()) >= views; }, timeout_ms);
    }

    // Runs a snapshot in the background; join() hands back what it printed.
    class Snapshot {
    public:
        explicit Snapshot(std::vector<std::string> cmd, std::string dir)
            : thread_([this, cmd, dir] { run_ = run_program(cmd, dir); })
        {
        }
        ProgramRun join()
        {
            thread_.join();
            return run_;
        }

    private:
        ProgramRun run_;
        std::thread thread_;
    };

    MosquittoBroker bus;
};

// ---- the snapshot against the example host ----------------------------------

const std::vector<std::pair<std::string, std::string>> kRawMessages = {
    {"D001", R"({"sn":"D001","sid":"env","tid":"T1","tags":{"T_RAW":{"val":650},"RUN":{"val":true},"MODE":{"val":"auto"}}})"},
    {"D002", R"({"sn":"D002","sid":"env","tid":"T1","tags":{"T_RAW":{"val":715},"RUN":{"val":true},"MODE":{"val":"a\u001b[2Jb"}}})"},
    {"D001", R"({"sn":"D001","sid":"env","tid":"T1","tags":{"T_RAW":{"val":655},"RUN":{"val":false}}})"},
    // A template the host does not know: raw data, no object data.
    {"D003", R"({"sn":"D003","sid":"env","tid":"T999","tags":{"T_RAW":{"val":1}}})"},
    {"D001", R"({"sn":"D001","sid":"env","tid":"T1","tags":{"T_RAW":{"val":700},"MODE":{"val":"manual"}}})"},
};

enum class Form { Text, Json };

class ObjectMapTopSnapshot : public ObjectMapTop, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override
    {
        ObjectMapTop::SetUp();
        std::string why;
        if (!write_host_config(kTemplates, kBindings, &why))
            GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        host_.stop();
        sub_.stop();
        if (HasFailure())
            fprintf(stderr, "--- mosquitto_sub\n%s", read_whole_file(bus.dir() + "/sub.out").c_str());
        ObjectMapTop::TearDown();
    }

    // The host and a subscriber to its object data, both listening.
    void start_host()
    {
        ASSERT_TRUE(sub_.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(bus.port()), "-v", "-t",
                                std::string("ipc/") + kBoardSn + "/+/+/property_obj_data"},
                               bus.dir() + "/sub.out"));
        ASSERT_TRUE(host_.start(target_program("host/object_map_host"), bus.dir() + "/host.out"));
        bool ready = false;
        for (int attempt = 0; attempt < 100 && !ready; attempt++) {
            publish(topic("PROBE", "property_raw_data"), R"({"sn":"PROBE","sid":"env","tid":"T1","tags":{}})");
            ready = wait_until([&] { return object_data_count() > 0; }, 200);
        }
        ASSERT_TRUE(ready) << "the host did not come up";
    }

    size_t object_data_count() { return count_of(read_whole_file(bus.dir() + "/sub.out"), "/property_obj_data "); }

    ChildProcess host_, sub_;
};

// The status document of the contract, with counters that tell one from another.
std::string status_document(time_t now)
{
    return "{\"state\":\"connected\",\"since\":" + std::to_string(now - 100) +
           ",\"tls\":true,\"broker\":\"cloud.example:8883\",\"counters\":{\"received\":7,\"forwarded\":5,"
           "\"acknowledged\":4,\"spooled\":2,\"drained\":1,\"dropped_cap\":0,\"dropped_invalid\":1},"
           "\"spool\":{\"state\":\"open\",\"rows\":2,\"bytes\":4096},\"inflight\":{\"used\":1,\"window\":100},"
           "\"last_error\":{\"text\":\"connection refused: not authorised\",\"ts\":" +
           std::to_string(now - 150) + "},\"uptime\":3700,\"version\":\"0.3.0\",\"ts\":" + std::to_string(now) + "}";
}

TEST_P(ObjectMapTopSnapshot, ShowsExactlyTheHostsRowsValuesAndTheBridgeStatus)
{
    start_host();
    const time_t now = time(nullptr);
    const std::string status = status_document(now);
    publish(status_topic(), status, true);

    const size_t probes = object_data_count();
    std::vector<std::string> args = {"--wait", "6"};
    if (GetParam() == Form::Json)
        args.push_back("--json");
    else
        args.push_back("--once");
    Snapshot snapshot(top_command(args), bus.dir());
    ASSERT_TRUE(wait_views_listening(1));
    for (const auto &m : kRawMessages)
        publish(topic(m.first, "property_raw_data"), m.second);
    // Four of the five messages come back as object data (D003's template is unknown).
    EXPECT_TRUE(wait_until([&] { return object_data_count() >= probes + 4; }, 10000));
    const ProgramRun run = snapshot.join();
    ASSERT_EQ(run.status, 0) << run.err;

    if (GetParam() == Form::Text) {
        const std::vector<std::string> lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 8u) << run.out;
        const std::string title = "object_map_top: gateway GWTOP, bus 127.0.0.1:" + std::to_string(bus.port()) +
                                  " connected, rows 3 shown, 3 kept (limit 200, 64 points each), sort serial, collected ";
        ASSERT_EQ(lines[0].compare(0, title.size(), title), 0) << lines[0];
        const double collected = std::stod(lines[0].substr(title.size()));
        EXPECT_GE(collected, 6.0) << lines[0];
        EXPECT_LT(collected, 8.0) << lines[0];
        EXPECT_EQ(lines[1], "cloud: connected since " + clock_text(now - 100) +
                                ", tls on, broker cloud.example:8883, bridge 0.3.0 up 1h01m");
        EXPECT_EQ(lines[2], "spool: open, 2 rows, 4.0 KiB | in flight 1/100 | received 7 forwarded 5 acknowledged 4 "
                            "spooled 2 drained 1 dropped_cap 0 dropped_invalid 1");
        EXPECT_EQ(lines[3], "last error: " + clock_text(now - 150) + " connection refused: not authorised");
        EXPECT_EQ(lines[4], "SERIAL  SERVICE   AGE  RAW/S  OBJ/S  REP/S  POINTS (* reported, + changed in the last pass)");
        // Columns before the points: age (none for D003, which has no object
        // data) and the three rates; then the points exactly. The last pass of
        // D001 reported and changed temp (700 -> 30, a change of 4.5), changed
        // mode and left run alone; D002's only pass reported its first values, and the
        // escape character of its mode is not passed to the terminal.
        const std::vector<std::vector<std::string>> rows = {
            {"D001", "env", "temp*+=30", "run=false", "mode+=\"manual\""},
            {"D002", "env", "temp*=31.5", "run*=true", "mode=\"a?[2Jb\""},
            {"D003", "env"},
        };
        for (size_t i = 0; i < rows.size(); i++) {
            const std::vector<std::string> cells = words(lines[5 + i]);
            ASSERT_GE(cells.size(), 6u) << lines[5 + i];
            EXPECT_TRUE(rows[i].size() > 2 ? is_age(cells[2]) : cells[2] == "-") << lines[5 + i];
            for (size_t k = 3; k < 6; k++)
                EXPECT_TRUE(is_rate(cells[k])) << lines[5 + i];
            std::vector<std::string> names_and_points(cells.begin(), cells.begin() + 2);
            names_and_points.insert(names_and_points.end(), cells.begin() + 6, cells.end());
            EXPECT_EQ(names_and_points, rows[i]) << lines[5 + i];
        }
        // Serial and service stand in columns of their own.
        EXPECT_EQ(lines[7].find("D003    env         -"), 0u) << lines[7];
        return;
    }

    JsonPtr doc(json_tokener_parse(run.out.c_str()));
    ASSERT_TRUE(doc) << run.out;
    JsonPtr sent(json_tokener_parse(status.c_str()));
    EXPECT_EQ(text_of(get(doc.get(), "cloud")), text_of(sent.get()));
    json_object *rows = get(doc.get(), "rows");
    ASSERT_TRUE(json_object_is_type(rows, json_type_array)) << run.out;
    ASSERT_EQ(static_cast<size_t>(json_object_array_length(rows)), 3u) << run.out;
    const double collected_ms = static_cast<double>(json_object_get_int64(get(doc.get(), "collected_ms")));
    struct Expected {
        const char *sn;
        int raw, objects, reports;
        const char *points;
    };
    const Expected expected[] = {
        {"D001", 3, 3, 3,
         R"({"temp":{"v":30,"changed":true,"reported":true},"run":{"v":false,"changed":false,"reported":false},)"
         R"("mode":{"v":"manual","changed":true,"reported":false}})"},
        {"D002", 1, 1, 1,
         R"({"temp":{"v":31.5,"changed":false,"reported":true},"run":{"v":true,"changed":false,"reported":true},)"
         R"("mode":{"v":"a\u001b[2Jb","changed":false,"reported":false}})"},
        {"D003", 1, 0, 0, "{}"},
    };
    for (size_t i = 0; i < 3; i++) {
        json_object *row = json_object_array_get_idx(rows, static_cast<int>(i));
        SCOPED_TRACE(text_of(row));
        EXPECT_STREQ(json_object_get_string(get(row, "sn")), expected[i].sn);
        EXPECT_STREQ(json_object_get_string(get(row, "service")), "env");
        EXPECT_EQ(json_object_get_int(get(row, "raw")), expected[i].raw);
        EXPECT_EQ(json_object_get_int(get(row, "objects")), expected[i].objects);
        EXPECT_EQ(json_object_get_int(get(row, "reports")), expected[i].reports);
        // Rates over the whole collection (shorter than the 10 s window), to two decimals.
        EXPECT_NEAR(json_object_get_double(get(row, "raw_per_s")), expected[i].raw * 1000.0 / collected_ms, 0.006);
        EXPECT_NEAR(json_object_get_double(get(row, "reports_per_s")), expected[i].reports * 1000.0 / collected_ms,
                    0.006);
        JsonPtr points(json_tokener_parse(expected[i].points));
        EXPECT_EQ(text_of(get(row, "points")), text_of(points.get()));
        json_object *age = get(row, "age_ms");
        if (expected[i].objects == 0) {
            EXPECT_EQ(age, nullptr);
        } else {
            EXPECT_GE(json_object_get_int64(age), 0);
            EXPECT_LE(json_object_get_int64(age), static_cast<int64_t>(collected_ms));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothForms, ObjectMapTopSnapshot, ::testing::Values(Form::Text, Form::Json),
                         [](const ::testing::TestParamInfo<Form> &info) {
                             return info.param == Form::Text ? "Text" : "Json";
                         });

// ---- the header from the bridge's status document -----------------------------

TEST_F(ObjectMapTop, HeaderShowsWhatTheStatusDocumentSays)
{
    const time_t now = time(nullptr);
    const std::string gw = kBoardSn;
    struct Case {
        const char *what;
        std::string document;  // empty: no retained document
        std::vector<std::string> lines;
    };
    const std::string counters =
        "\"counters\":{\"received\":3,\"forwarded\":3,\"acknowledged\":3,\"spooled\":0,\"drained\":0,"
        "\"dropped_cap\":0,\"dropped_invalid\":0},\"spool\":{\"state\":\"closed\",\"rows\":0,\"bytes\":0},"
        "\"inflight\":{\"used\":0,\"window\":100},";
    const std::string counters_line = "spool: closed, 0 rows, 0 B | in flight 0/100 | received 3 forwarded 3 "
                                      "acknowledged 3 spooled 0 drained 0 dropped_cap 0 dropped_invalid 0";
    const std::vector<Case> cases = {
        {"none", "", {"cloud: no status document on ipc/GWTOP/cloud_bridge/status (is cloud_bridge running?)"}},
        {"the final document of a bridge stopped two hours ago",
         "{\"state\":\"stopped\",\"since\":" + std::to_string(now - 7200) + ",\"tls\":false,\"broker\":\"127.0.0.1:1884\"," +
             counters + "\"last_error\":null,\"uptime\":59,\"version\":\"0.3.0\",\"ts\":" + std::to_string(now - 7200) + "}",
         {"cloud: stopped since " + clock_text(now - 7200) +
              ", tls off, broker 127.0.0.1:1884, bridge 0.3.0 up 59s, status 2h00m old",
          counters_line}},
        {"an error text with terminal controls",
         "{\"state\":\"disconnected\",\"since\":" + std::to_string(now) + ",\"tls\":false,\"broker\":\"h:1\"," + counters +
             "\"last_error\":{\"text\":\"\\u001b]0;owned\\u0007 \\u00e9t\\u00e9 \\u009b2J\",\"ts\":" +
             std::to_string(now) + "},\"uptime\":5,\"version\":\"0.3.0\",\"ts\":" + std::to_string(now) + "}",
         {"cloud: disconnected since " + clock_text(now) + ", tls off, broker h:1, bridge 0.3.0 up 5s", counters_line,
          "last error: " + clock_text(now) + " ?]0;owned? \xc3\xa9t\xc3\xa9 ??2J"}},
        {"members of the wrong type", "{\"state\":1,\"since\":\"x\",\"tls\":0,\"counters\":[]}",
         {"cloud: ? since ?, tls ?, broker ?, bridge ? up ?",
          "spool: ?, ? rows, ? | in flight ?/? | received ? forwarded ? acknowledged ? spooled ? drained ? "
          "dropped_cap ? dropped_invalid ?"}},
        {"not JSON", "{\"state\":", {"cloud: the status document is not readable JSON"}},
        // json-c 0.12 alone would take it as 1.2.
        {"a malformed number", "{\"state\":\"connected\",\"uptime\":1.2.3}",
         {"cloud: the status document is not readable JSON"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An empty retained message clears the one before.
        publish(status_topic(), c.document, true);
        const ProgramRun run = run_program(top_command({"--once", "--wait", "1"}), bus.dir());
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines = lines_of(run.out);
        ASSERT_GE(lines.size(), c.lines.size() + 2) << run.out;
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.lines.size()), c.lines) << run.out;
        EXPECT_EQ(lines[1 + c.lines.size()].find("SERIAL"), 0u) << run.out;
    }
}

// ---- what it refuses ----------------------------------------------------------

TEST_F(ObjectMapTop, RefusesBadArgumentsAndSaysWhenThereIsNoBus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"--wait", "soon"}, 2, "--wait takes seconds"},
        {{"--once", "--wait"}, 2, "missing value: --wait"},
        {{"--sort", "size"}, 2, "--sort takes"},
        {{"--max-devices", "0"}, 2, "--max-devices takes"},
        {{"--max-points", "-3"}, 2, "--max-points takes"},
        {{"--verbose"}, 2, "unknown option"},
        // The test's standard input is /dev/null: no terminal for the live view.
        {{}, 2, "the live view needs a terminal"},
    };
    for (const Case &c : cases) {
        const ProgramRun run = run_program(top_command(c.args), bus.dir());
        EXPECT_EQ(run.status, c.status) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }

    const ProgramRun version = run_program(top_command({"--version"}), bus.dir());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "object_map_top " GW_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");

    // A snapshot of a bus that is not there fails instead of printing an empty table.
    setenv("GW_BUS_PORT", std::to_string(free_loopback_port()).c_str(), 1);
    const ProgramRun run = run_program(top_command({"--once"}), bus.dir());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no connection to the bus at 127.0.0.1:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// A gateway serial long enough that the subscription filters pass 127
// characters: they are not cut, so its rows still come.
TEST_F(ObjectMapTop, ReadsTheBusOfAGatewayWithALongSerial)
{
    const std::string gw(110, 'G');
    setenv("GW_BOARD_SN", gw.c_str(), 1);
    Snapshot snapshot(top_command({"--json", "--wait", "1.5"}), bus.dir());
    ASSERT_TRUE(wait_views_listening(1));
    publish("ipc/" + gw + "/D1/env/property_report_data", R"({"ts":1,"id":"env","sn":"D1","t":{"x":{"v":1}}})");
    const ProgramRun run = snapshot.join();
    ASSERT_EQ(run.status, 0) << run.err;
    JsonPtr doc(json_tokener_parse(run.out.c_str()));
    ASSERT_TRUE(doc) << run.out;
    EXPECT_EQ(text_of(get(doc.get(), "gateway")), "\"" + gw + "\"");
    json_object *rows = get(doc.get(), "rows");
    ASSERT_EQ(static_cast<size_t>(json_object_array_length(rows)), 1u) << run.out;
    EXPECT_EQ(json_object_get_int(get(json_object_array_get_idx(rows, 0), "reports")), 1) << run.out;
}

// ---- the limits ---------------------------------------------------------------

std::string object_data(const std::string &sn, const std::vector<std::string> &points)
{
    std::string t;
    for (const std::string &p : points)
        t += (t.empty() ? "" : ",") + ("\"" + p + "\":{\"v\":\"value of " + p + " on " + sn + "\"}");
    return "{\"ts\":1,\"id\":\"env\",\"sn\":\"" + sn + "\",\"t\":{" + t + "}}";
}

std::string serial(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "D%03d", i);
    return buf;
}

TEST_F(ObjectMapTop, ForgetsTheRowsAndPointsSeenLongestAgo)
{
    Snapshot snapshot(top_command({"--json", "--wait", "4", "--max-devices", "50", "--max-points", "4"}), bus.dir());
    ASSERT_TRUE(wait_views_listening(1));
    const std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
    std::vector<std::string> messages;
    for (int i = 0; i < 50; i++)
        messages.push_back(object_data(serial(i), six));
    // D000 comes again before the limit is passed: then D001 is the oldest.
    messages.push_back(object_data(serial(0), six));
    for (int i = 50; i < 80; i++)
        messages.push_back(object_data(serial(i), six));
    // P's second pass brings two new points: the two of its first pass that
    // were kept first make room.
    messages.push_back(object_data("P", six));
    messages.push_back(object_data("P", {"e", "f"}));
    publish_lines(topic("X", "property_obj_data"), messages);
    const ProgramRun run = snapshot.join();
    ASSERT_EQ(run.status, 0) << run.err;

    JsonPtr doc(json_tokener_parse(run.out.c_str()));
    ASSERT_TRUE(doc) << run.out;
    std::vector<std::string> kept, expected = {serial(0)};
    for (int i = 32; i < 80; i++)
        expected.push_back(serial(i));
    expected.push_back("P");
    json_object *rows = get(doc.get(), "rows");
    ASSERT_TRUE(rows);
    std::string d000_points, p_points;
    for (size_t i = 0; i < static_cast<size_t>(json_object_array_length(rows)); i++) {
        json_object *row = json_object_array_get_idx(rows, static_cast<int>(i));
        kept.push_back(json_object_get_string(get(row, "sn")));
        std::string ids;
        json_object_object_foreach(get(row, "points"), id, value)
        {
            (void)value;
            ids += id;
        }
        if (kept.back() == "D000")
            d000_points = ids;
        if (kept.back() == "P")
            p_points = ids;
    }
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(d000_points, "abcd");
    EXPECT_EQ(p_points, "cdef");
    EXPECT_EQ(text_of(get(doc.get(), "forgotten")), R"({"devices":31,"points":166})");
}

// ---- the live view in a terminal ------------------------------------------------

// A tmux server of the test's own, with one session "top".
class Tmux {
public:
    explicit Tmux(const std::string &dir) : socket_(dir + "/tmux.sock"), dir_(dir) {}
    ~Tmux() { run({"kill-server"}); }

    ProgramRun run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"tmux", "-S", socket_});
        return run_program(args, dir_);
    }

    bool start(const std::string &shell_command, int columns = 200)
    {
        return run({"new-session", "-d", "-x", std::to_string(columns), "-y", "30", "-s", "top", shell_command})
                   .status == 0;
    }

    std::string screen() { return run({"capture-pane", "-p", "-t", "top"}).out; }
    std::string display(const std::string &format) { return run({"display-message", "-p", "-t", "top", format}).out; }
    void keys(const std::vector<std::string> &keys)
    {
        std::vector<std::string> args = {"send-keys", "-t", "top"};
        args.insert(args.end(), keys.begin(), keys.end());
        EXPECT_EQ(run(args).status, 0);
    }
    bool wait_screen(const std::string &text, int timeout_ms = 20000)
    {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, timeout_ms);
    }

private:
    std::string socket_, dir_;
};

// The command line of the view for a shell, with the bus settings spelled out.
std::string view_command(const std::vector<std::string> &args)
{
    std::string cmd = "env GW_BUS_HOST=127.0.0.1 GW_BUS_PORT=" + std::string(getenv("GW_BUS_PORT")) +
                      " GW_BOARD_SN=" + kBoardSn;
    for (const std::string &w : top_command(args))
        cmd += " " + quoted(w);
    return cmd;
}

// The pid of the first child of `pid`, 0 when it has none.
pid_t child_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    f >> child;
    return child;
}

enum class Ending { KeyQ, CtrlC, Sigterm };

class ObjectMapTopLiveView : public ObjectMapTop, public ::testing::WithParamInterface<Ending> {};

TEST_P(ObjectMapTopLiveView, ShowsRowsFiltersAndLeavesTheTerminalAsItWas)
{
    Tmux tmux(bus.dir());
    const std::string dir = bus.dir();
    // The shell records the terminal's settings before and after the view and then stays.
    ASSERT_TRUE(tmux.start("stty -g > " + quoted(dir + "/before") + "; " + view_command({}) + "; echo $? > " +
                           quoted(dir + "/status") + "; stty -g > " + quoted(dir + "/after") + "; exec sleep 600"));
    ASSERT_TRUE(wait_views_listening(1));
    publish(topic("D001", "property_obj_data"), R"({"ts":1,"id":"env","sn":"D001","t":{"temp":{"v":21.5},"run":{"v":true}}})");
    publish(topic("D002", "property_report_data"), R"({"ts":1,"id":"env","sn":"D002","t":{"temp":{"v":7}}})");
    publish(topic("D002", "property_obj_data"), R"({"ts":1,"id":"env","sn":"D002","t":{"temp":{"v":7},"run":{"v":false}}})");
    ASSERT_TRUE(tmux.wait_screen("temp*=7")) << tmux.screen();
    std::string screen = tmux.screen();
    EXPECT_NE(screen.find("temp=21.5  run=true"), std::string::npos) << screen;
    EXPECT_NE(screen.find("temp*=7  run=false"), std::string::npos) << screen;
    EXPECT_NE(screen.find("cloud: no status document"), std::string::npos) << screen;
    EXPECT_EQ(tmux.display("#{alternate_on}"), "1\n");

    tmux.keys({"/", "d", "0", "0", "2", "Enter"});
    ASSERT_TRUE(tmux.wait_screen("filter \"d002\"")) << tmux.screen();
    screen = tmux.screen();
    EXPECT_EQ(screen.find("D001"), std::string::npos) << screen;
    EXPECT_NE(screen.find("D002    env"), std::string::npos) << screen;

    switch (GetParam()) {
    case Ending::KeyQ:
        tmux.keys({"q"});
        break;
    case Ending::CtrlC:
        tmux.keys({"C-c"});
        break;
    case Ending::Sigterm: {
        const pid_t shell = static_cast<pid_t>(std::stol(tmux.display("#{pane_pid}")));
        const pid_t view = child_of(shell);
        ASSERT_GT(view, 0);
        kill(view, SIGTERM);
        break;
    }
    }
    ASSERT_TRUE(wait_until([&] { return !read_whole_file(dir + "/after").empty(); }, 20000)) << tmux.screen();
    EXPECT_EQ(read_whole_file(dir + "/status"), "0\n");
    EXPECT_EQ(read_whole_file(dir + "/after"), read_whole_file(dir + "/before"));
    EXPECT_EQ(tmux.display("#{alternate_on}"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, ObjectMapTopLiveView, ::testing::Values(Ending::KeyQ, Ending::CtrlC, Ending::Sigterm),
                         [](const ::testing::TestParamInfo<Ending> &info) {
                             return info.param == Ending::KeyQ ? "KeyQ" : info.param == Ending::CtrlC ? "CtrlC" : "Sigterm";
                         });

// In a terminal narrower than the column heading, the heading wraps (the
// legend of the marks stays whole) and a point both reported and changed
// shows both marks.
TEST_F(ObjectMapTop, NarrowTerminalWrapsTheHeadingAndShowsBothMarks)
{
    Tmux tmux(bus.dir());
    ASSERT_TRUE(tmux.start(view_command({}) + "; exec sleep 600", 60));
    ASSERT_TRUE(wait_views_listening(1));
    publish(topic("D001", "property_obj_data"), R"({"ts":1,"id":"env","sn":"D001","t":{"temp":{"v":21.5}}})");
    ASSERT_TRUE(tmux.wait_screen("temp=21.5")) << tmux.screen();
    publish(topic("D001", "property_report_data"), R"({"ts":2,"id":"env","sn":"D001","t":{"temp":{"v":25}}})");
    publish(topic("D001", "property_obj_data"), R"({"ts":2,"id":"env","sn":"D001","t":{"temp":{"v":25}}})");
    ASSERT_TRUE(tmux.wait_screen("temp*+=25")) << tmux.screen();
    // The heading's text, put together from its lines, is whole.
    std::string joined;
    for (const std::string &line : lines_of(tmux.screen())) {
        // Without the blanks that end it, and the indent of a continued line.
        std::string trimmed = line.substr(0, line.find_last_not_of(' ') + 1);
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        if (!joined.empty() && joined.find("POINTS") != std::string::npos &&
            joined.find("last pass)") == std::string::npos)
            joined += " " + trimmed;
        else if (trimmed.rfind("SERIAL", 0) == 0)
            joined = trimmed;
    }
    EXPECT_NE(joined.find("POINTS (* reported, + changed in the last pass)"), std::string::npos) << tmux.screen();
    for (const std::string &line : lines_of(tmux.screen()))
        EXPECT_LE(line.size(), 60u) << line;
}

// Resident memory of a process, from /proc, in KiB.
long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(ObjectMapTop, ResidentMemoryStaysFlatWhileManyDevicesPass)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "under AddressSanitizer the resident memory is its allocator's (shadow, quarantine, "
                    "caches), not the view's; the native and mipsel builds measure it";
#endif
    Tmux tmux(bus.dir());
    ASSERT_TRUE(tmux.start("exec " + view_command({"--max-devices", "50"})));
    ASSERT_TRUE(wait_views_listening(1));
    const pid_t view = static_cast<pid_t>(std::stol(tmux.display("#{pane_pid}")));
    const std::vector<std::string> points = {"temperature", "pressure", "running", "mode"};

    // Rows are forgotten from the 51st device on; the title counts them.
    const auto feed = [&](int from, int to) {
        std::vector<std::string> messages;
        for (int i = from; i < to; i++)
            messages.push_back(object_data("DEVICE" + std::to_string(i), points));
        publish_lines(topic("X", "property_obj_data"), messages);
    };
    // The first devices warm the process up (its allocator's arenas, and
    // under qemu the translated code); from then on nothing may grow.
    feed(0, 2000);
    ASSERT_TRUE(tmux.wait_screen("forgotten 1950 rows", 60000)) << tmux.screen();
    feed(2000, 12000);
    ASSERT_TRUE(tmux.wait_screen("forgotten 11950 rows", 120000)) << tmux.screen();
    const long before = rss_kib(view);
    feed(12000, 32000);
    ASSERT_TRUE(tmux.wait_screen("forgotten 31950 rows", 120000)) << tmux.screen();
    const long after = rss_kib(view);
    ASSERT_GT(before, 0);
    // Kept, 20000 more rows of four points would take tens of MiB (some 3 KiB
    // each in the native build). Under qemu the resident memory is qemu's
    // too, and its translation cache grows once in a while by 2 MiB, at a
    // moment of its own.
    const long allowed = std::string(GW_TARGET_RUNNER).empty() ? 1024 : 3072;
    EXPECT_LT(after - before, allowed) << "RSS " << before << " KiB -> " << after << " KiB";
    EXPECT_NE(tmux.screen().find("rows 50 shown, 50 kept"), std::string::npos) << tmux.screen();
    tmux.keys({"q"});
}

} // namespace
