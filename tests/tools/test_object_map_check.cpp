// test_object_map_check.cpp - the template checker on small bad templates and
// bindings: each mistake yields exactly its finding, Lua's own message for a
// script that does not load, the exit status rules, and the reference's
// example passing clean.
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "checker_run.h"

namespace {

// What a finding must look like, its message text aside. An empty string stands for a member the
// finding leaves out, since member_text() returns the same for an absent one. An entry without a
// usable id is expected by its position, so the first one is #0.
struct Expected {
    const char *severity;
    const char *code;
    const char *object;
    const char *service;
    const char *output;
    const char *device;
};

// A finding as read back from the checker. It owns its strings, because the JSON document they
// come from is released before the list is returned. findings_of() fills it by position, so the
// order of the fields here must match the order there.
struct Got {
    std::string severity, code, object, service, output, device, message;
    int line = 0;
};

// Copies the text out, as json-c keeps ownership of the string it returns. An absent member gives
// an empty string, and a value that is not a string comes back as its JSON text.
std::string member_text(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? json_object_get_string(v) : "";
}

// The findings of the checker's --json document.
std::vector<Got> findings_of(const std::string &json_text)
{
    std::vector<Got> got;
    // Text that doesn't parse gives a null pointer. That is recorded as a failure with the text
    // itself, and the function goes on to return an empty list.
    json_object *doc = json_tokener_parse(json_text.c_str());
    EXPECT_NE(doc, nullptr) << json_text;
    json_object *list = nullptr;
    if (doc && json_object_object_get_ex(doc, "findings", &list)) {
        // The cast keeps the comparison unsigned whether json-c declares the length as int or as
        // size_t.
        for (size_t i = 0; i < static_cast<size_t>(json_object_array_length(list)); i++) {
            // The element is borrowed from the list, so it is not released on its own; releasing
            // the document frees it.
            json_object *f = json_object_array_get_idx(list, i);
            json_object *line = nullptr;
            got.push_back({member_text(f, "severity"), member_text(f, "code"), member_text(f, "object"),
                           member_text(f, "service"), member_text(f, "output"), member_text(f, "device"),
                           member_text(f, "message"),
                           json_object_object_get_ex(f, "line", &line) ? json_object_get_int(line) : 0});
        }
    }
    // Releases the whole tree, which is possible here because each member was copied into a Got.
    // json-c accepts a null pointer, so the failed parse needs no branch.
    json_object_put(doc);
    return got;
}

std::string describe(const std::vector<Got> &got)
{
    // Gives one line per finding for the failure messages, for example "error no_id [T/S/#0/] ..."
    // with an empty last place when no device is concerned. An empty list gets a text of its own,
    // so that a failure doesn't print nothing.
    std::string text;
    for (const Got &g : got)
        text += g.severity + " " + g.code + " [" + g.object + "/" + g.service + "/" + g.output + "/" + g.device +
                "] " + g.message + "\n";
    return text.empty() ? "(no findings)\n" : text;
}

// One object T with one service S holding the given output entries.
std::string template_with_outputs(const std::string &outputs)
{
    // The entries are pasted in as raw JSON, separated by commas, so a double quote or backslash
    // inside a desc must already be escaped by the caller. The tail closes the output list, the
    // service, the service list, the object, the object list and the document, in that order.
    return R"({"objects_cfg":[{"object_id":"T","services_cfg":[{"identifier":"S","output_data":[)" + outputs +
           "]}]}]}";
}

// A template that draws no finding by itself, so whatever the checker reports in the binding cases
// comes from the bindings.
const char *kOneObject = R"({"objects_cfg":[{"object_id":"T","services_cfg":[]}]})";

// An expression over 61 distinct tags.
std::string sum_of_61_tags()
{
    std::string expr;
    // Gives "v0 + v1 + ... + v60". The names have to differ, because a name used twice in a
    // function still takes up one upvalue and the limit would not be reached.
    for (int i = 0; i < 61; i++)
        expr += (i ? " + v" : "v") + std::to_string(i);
    return expr;
}

// Each test works in a temporary directory of its own. check() writes the files and runs the
// checker with the flags it is given; findings() builds on it, asks for --json and also verifies
// the exit status, so the tables that use it need no status column.
class TemplateChecker : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gw-check-XXXXXX";
        // The call fills in the X characters in place, which is why the template is a local array
        // and is copied to dir_ only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // Contents are removed before the directory that holds them, as remove() fails on a
        // directory that is not empty, and symbolic links are removed and not followed.
        nftw(dir_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
             FTW_DEPTH | FTW_PHYS);
    }

    // Writes the files anew on each call, so a test may call it repeatedly with different
    // templates. The file paths come first on the command line and the flags after them.
    ProgramRun check(const std::string &templates, const char *bindings, std::vector<std::string> flags)
    {
        write_whole_file(dir_ + "/objects_cfg.json", templates);
        std::vector<std::string> args = {dir_ + "/objects_cfg.json"};
        // Only a null pointer leaves the bindings out. An empty string would be written and passed
        // as an empty file, which is a different input to the checker.
        if (bindings) {
            write_whole_file(dir_ + "/devices_cfg.json", bindings);
            args.push_back(dir_ + "/devices_cfg.json");
        }
        args.insert(args.end(), flags.begin(), flags.end());
        return run_program(checker_command(args), dir_);
    }

    // Runs without --raw, so the findings document is on standard output. The status is compared
    // with what the findings imply: one error makes it 2, while warnings and information leave it
    // at 0.
    std::vector<Got> findings(const std::string &templates, const char *bindings = nullptr)
    {
        ProgramRun run = check(templates, bindings, {"--json"});
        std::vector<Got> got = findings_of(run.out);
        // Without --strict: 2 when some finding is an error, else 0.
        bool any_error = false;
        for (const Got &g : got)
            any_error = any_error || g.severity == "error";
        EXPECT_EQ(run.status, any_error ? 2 : 0) << run.err;
        return got;
    }

    // Has no trailing slash. Tests also use it directly, for a raw file, for a path that doesn't
    // exist and as a directory given in place of a file.
    std::string dir_;
};

// One row of the table: the template text, bindings that may be null for a run without them, and
// the findings in the order the checker lists them. An empty list asserts that nothing is
// reported.
struct BadFile {
    const char *name;
    std::string templates;
    const char *bindings;
    std::vector<Expected> expected;
};

// Rows that expect no finding are as important as the others: they sit next to a row that does,
// and show where a rule must stay silent.
TEST_F(TemplateChecker, EachMistakeYieldsExactlyItsFinding)
{
    // The limit rows are about 32-bit integers, whose largest value is 2147483647. The sum
    // 2147483000 + 1000 is 2147484000, which is 353 too many, and 0x7ffffff0 is 2147483632, so
    // adding a length above 15 passes the limit. The desc without a sure return has two branches,
    // and A = 0.5 enters neither, as it is not above 1 and not below 0.
    const BadFile cases[] = {
        {"output without id", template_with_outputs(R"({"desc":"A"})"), nullptr,
         {{"error", "no_id", "T", "S", "#0", ""}}},
        {"id of another type", template_with_outputs(R"({"id":7,"desc":"A"})"), nullptr,
         {{"error", "no_id", "T", "S", "#0", ""}}},
        {"output without desc", template_with_outputs(R"({"id":"x"})"), nullptr,
         {{"error", "no_desc", "T", "S", "x", ""}}},
        {"object without object_id", R"({"objects_cfg":[{"name":"n"}]})", nullptr,
         {{"error", "no_object_id", "#0", "", "", ""}}},
        {"report_period with a fraction",
         R"({"objects_cfg":[{"object_id":"T","services_cfg":[{"identifier":"S","report_period":2.5}]}]})", nullptr,
         {{"warning", "wrong_type", "T", "S", "", ""}}},
        {"report_period as a string",
         R"({"objects_cfg":[{"object_id":"T","services_cfg":[{"identifier":"S","report_period":"500"}]}]})",
         nullptr, {{"warning", "wrong_type", "T", "S", "", ""}}},
        {"k as a string", template_with_outputs(R"({"id":"x","desc":"A","k":"2"})"), nullptr,
         {{"warning", "wrong_type", "T", "S", "x", ""}}},
        {"desc that can end without a return",
         template_with_outputs(R"({"id":"x","desc":"if A > 1 then return 1 elseif A < 0 then return 0 end"})"),
         nullptr, {{"warning", "return_in_desc", "T", "S", "x", ""}}},
        // "returned" gets no prefix either: the bare expression is no Lua statement.
        {"name containing return", template_with_outputs(R"({"id":"x","desc":"returned_flow * 2"})"), nullptr,
         {{"warning", "return_in_desc", "T", "S", "x", ""}, {"error", "script_load", "T", "S", "x", ""}}},
        {"name shadowing a global", template_with_outputs(R"js({"id":"x","desc":"tostring(A)"})js"), nullptr,
         {{"warning", "shadowed_global", "T", "S", "x", ""}}},
        // The gateway's Lua (LNUM) refuses a fraction or a value beyond 32
        // bits for an integer conversion; %.0f, %s and %% are fine.
        {"integer conversion of a format",
         template_with_outputs(R"js({"id":"x","desc":"string.format('%5.1f %s %% %d', A, B, C)"})js"), nullptr,
         {{"warning", "lnum_integer_format", "T", "S", "x", ""}}},
        {"hexadecimal conversion with a method call", template_with_outputs(R"js({"id":"x","desc":"('%08X'):format(A)"})js"),
         nullptr, {{"warning", "lnum_integer_format", "T", "S", "x", ""}}},
        {"format without an integer conversion",
         template_with_outputs(R"js({"id":"x","desc":"string.format('%.0f', A) .. '%d'"})js"), nullptr, {}},
        // A constant near 2^31 with another integer beside it wraps on an
        // optimised LNUM build; with a raw tag (a floating number) it does not.
        {"constant near 2^31 plus a constant", template_with_outputs(R"({"id":"x","desc":"2147483000 + 1000"})"),
         nullptr, {{"warning", "lnum_integer_limit", "T", "S", "x", ""}}},
        {"length plus a constant near 2^31", template_with_outputs(R"({"id":"x","desc":"#A + 0x7ffffff0"})"),
         nullptr, {{"warning", "lnum_integer_limit", "T", "S", "x", ""}}},
        {"constant near 2^31 plus a tag", template_with_outputs(R"({"id":"x","desc":"A + 2147483000"})"), nullptr, {}},
        {"floating constant near 2^31", template_with_outputs(R"({"id":"x","desc":"2147483000.0 + 1000"})"), nullptr,
         {}},
        {"id that cannot continue a Lua name", template_with_outputs(R"({"id":"a-b","desc":"A * 2"})"), nullptr,
         {{"error", "id_not_lua_name", "T", "S", "a-b", ""}}},
        {"past the upvalue limit", template_with_outputs(R"({"id":"x","desc":")" + sum_of_61_tags() + R"("})"),
         nullptr, {{"error", "upvalue_limit", "T", "S", "", ""}}},
        {"duplicate object id",
         R"({"objects_cfg":[{"object_id":"T","services_cfg":[]},{"object_id":"T","services_cfg":[]}]})", nullptr,
         {{"warning", "duplicate_object", "T", "", "", ""}}},
        {"duplicate output id", template_with_outputs(R"({"id":"x","desc":"A"},{"id":"x","desc":"B"})"), nullptr,
         {{"warning", "duplicate_output", "T", "S", "x", ""}}},
        {"scale with k 0", template_with_outputs(R"({"id":"x","desc":"A","k":0,"b":3})"), nullptr,
         {{"warning", "zero_k", "T", "S", "x", ""}}},
        {"unknown report type", template_with_outputs(R"({"id":"x","desc":"A","report_type":4})"), nullptr,
         {{"warning", "unknown_report_type", "T", "S", "x", ""}}},
        {"binding to no template", kOneObject, R"({"devices_cfg":[{"sn":"D1","template_id":"U"}]})",
         {{"error", "unknown_template", "U", "", "", "D1"}}},
        {"serial bound twice", kOneObject,
         R"({"devices_cfg":[{"sn":"D1","template_id":"T"},{"sn":"D1","template_id":"T"}]})",
         {{"warning", "duplicate_serial", "", "", "", "D1"}}},
        {"serials differing in case", kOneObject,
         R"({"devices_cfg":[{"sn":"pump1","template_id":"T"},{"sn":"PUMP1","template_id":"T"}]})",
         {{"warning", "serial_case", "", "", "", "PUMP1"}}},
        {"bindings without devices_cfg", kOneObject, R"({"devices":[]})", {{"error", "no_devices", "", "", "", ""}}},
    };
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Got> got = findings(c.templates, c.bindings);
        // Has to stop the test on a mismatch, since the loop below runs over the findings and uses
        // the same index for the expected list, which would be read past its end if there were
        // more findings than expected.
        ASSERT_EQ(got.size(), c.expected.size()) << describe(got);
        for (size_t i = 0; i < got.size(); i++) {
            const Expected &e = c.expected[i];
            // One side is a std::string, so the texts are compared and not the pointers of the
            // table.
            EXPECT_EQ(got[i].severity, e.severity) << describe(got);
            EXPECT_EQ(got[i].code, e.code) << describe(got);
            EXPECT_EQ(got[i].object, e.object) << describe(got);
            EXPECT_EQ(got[i].service, e.service) << describe(got);
            EXPECT_EQ(got[i].output, e.output) << describe(got);
            EXPECT_EQ(got[i].device, e.device) << describe(got);
        }
    }
}

// Template authors' mistakes that publish wrong values, or none, without a
// word from the library: each yields its finding, and --strict fails on it.
// Good bodies that return on every path pass --strict.
TEST_F(TemplateChecker, AuthorsMistakesAreFoundAndStrictFailsOnThem)
{
    // Each row is run twice, without and with --strict, and has a status for each. A warning gives
    // 0 and then 1, an error gives 2 both times, and a row without findings gives 0 both times.
    struct Case {
        const char *name;
        std::string templates;
        const char *bindings;
        const char *raw; // a --raw file's lines, or null
        std::vector<const char *> codes; // the findings expected, information aside
        int status, strict_status;
    };
    // Ties device D1 to template T. The raw lines come from the same serial, so the checker can
    // hold the tags that D1 sends against the tags that the template reads.
    const char *kBound = R"({"devices_cfg":[{"sn":"D1","template_id":"T"}]})";
    const auto out = [](const char *fields) { return template_with_outputs(fields); };
    // Neighbouring rows mark the edge of a rule. T_RET against T_RTE is reported both as a tag
    // that is never sent and, without any messages, as a pair of similar names. A variable that an
    // expression assigns itself, like n in the counter, is not expected from a device. A dead band
    // of 0.05 or 2.5 is reported and one of 1 is not.
    const Case cases[] = {
        // meter: a float under a name the library does not know is published as an integer
        {"float32", out(R"({"id":"u","desc":"U","data_type":"float32"})"), nullptr, nullptr, {"unknown_data_type"}, 0, 1},
        {"boolean", out(R"({"id":"u","desc":"U","data_type":"boolean"})"), nullptr, nullptr, {"unknown_data_type"}, 0, 1},
        {"String", out(R"({"id":"u","desc":"U","data_type":"String"})"), nullptr, nullptr, {"unknown_data_type"}, 0, 1},
        // chiller: a misspelt tag reads nil, a misspelt copy never updates
        {"expression tag no device sends",
         out(R"({"id":"dt","desc":"(T_RTE - T_SUP) / 10"})"), kBound,
         R"({"sn":"D1","sid":"S","tid":"T","tags":{"T_RET":{"val":120},"T_SUP":{"val":70}}})", {"unsent_tag"}, 0, 1},
        {"copied tag no device sends", out(R"({"id":"r","desc":"T_RTE"})"), kBound,
         R"({"sn":"D1","sid":"S","tid":"T","tags":{"T_RET":{"val":120}}})", {"unsent_tag"}, 0, 1},
        {"tags that differ by two swapped letters",
         out(R"({"id":"r","desc":"T_RET"},{"id":"dt","desc":"T_RTE - T_SUP"})"), nullptr, nullptr, {"similar_tags"}, 0,
         1},
        {"tags that differ in case", out(R"({"id":"r","desc":"Level"},{"id":"p","desc":"LEVEL * 100"})"), nullptr,
         nullptr, {"similar_tags"}, 0, 1},
        // state the expressions keep is no tag: nothing to send
        {"first value with or", out(R"js({"id":"c","desc":"db = db or sqlite3.open_memory() return db:changes()"})js"),
         nullptr, nullptr, {"or_default"}, 0, 1},
        {"state of an expression", out(R"({"id":"n","desc":"n = (n or 0) + 1 return n"})"), kBound,
         R"({"sn":"D1","sid":"S","tid":"T","tags":{"X":{"val":1}}})", {}, 0, 0},
        // air sensor: blanks around a copy's tag, a non-ASCII tag name
        {"blanks around a copy", out(R"({"id":"t","desc":" T "})"), nullptr, nullptr, {"copy_blanks"}, 0, 1},
        {"non-ASCII tag name", out(R"({"id":"t","desc":"Temp°"},{"id":"ok","desc":"A * 2"})"), nullptr,
         nullptr, {"non_ascii_name"}, 2, 2},
        {"non-ASCII text inside a string is fine", out(R"({"id":"t","desc":"A > 1 and '°C' or 'off'"})"),
         nullptr, nullptr, {}, 0, 0},
        {"id that is no Lua name", out(R"({"id":"temp-c","desc":"T * 0.1"})"), nullptr, nullptr, {"id_not_lua_name"},
         2, 2},
        {"binding without sn", kOneObject, R"({"devices_cfg":[{"template_id":"T"}]})", nullptr, {"no_sn"}, 0, 1},
        // tank: a dead band below a whole unit fires like the whole number below it
        {"fractional dead band, float",
         out(R"({"id":"h","desc":"H","data_type":"float","report_type":2,"threashold":0.05})"), nullptr, nullptr, {"fractional_dead_band"}, 0, 1},
        {"fractional dead band, integer",
         out(R"({"id":"h","desc":"H","data_type":"int32","report_type":2,"threashold":2.5})"), nullptr, nullptr, {"fractional_dead_band"}, 0, 1},
        {"whole dead band", out(R"({"id":"h","desc":"H","data_type":"float","report_type":2,"threashold":1})"),
         nullptr, nullptr, {}, 0, 0},
        {"scaled string", out(R"({"id":"s","desc":"S","k":0.5,"data_type":"string"})"), nullptr, nullptr, {"string_integer_class"}, 0, 1},
        // pump: bodies that return on every path are fine; one that may not warns
        {"if, then a final return",
         out(R"({"id":"f","desc":"if RPM > 1000 then return 'fast' end return 'slow'","data_type":"string"})"),
         nullptr, nullptr, {}, 0, 0},
        {"if with else, both return",
         out(R"({"id":"f","desc":"if RPM > 1000 then return 1 else return 0 end","data_type":"int32"})"), nullptr,
         nullptr, {}, 0, 0},
        {"if without else", out(R"({"id":"f","desc":"if RPM > 1000 then return 1 end"})"), nullptr, nullptr, {"return_in_desc"}, 0, 1},
        {"return only inside a loop", out(R"({"id":"f","desc":"for i = 1, 2 do return i end"})"), nullptr, nullptr, {"return_in_desc"}, 0, 1},
        {"return inside a comment", out(R"({"id":"f","desc":"A * 2 -- return A"})"), nullptr, nullptr, {"return_in_desc", "script_load"}, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Holds only what both runs need. The --json flag is added to a copy, so the strict run
        // below is made without it.
        std::vector<std::string> flags;
        if (c.raw) {
            // The line break ends the single message, as a raw file holds one message per line.
            write_whole_file(dir_ + "/raw.txt", std::string(c.raw) + "\n");
            flags = {"--raw", dir_ + "/raw.txt"};
        }
        std::vector<std::string> json_flags = flags;
        json_flags.push_back("--json");
        const ProgramRun run = check(c.templates, c.bindings, json_flags);
        // With --raw the findings document goes to standard error.
        std::vector<Got> got = findings_of(c.raw ? run.err : run.out);
        std::vector<Got> counted;
        // Information findings are left out of the count, so the table lists warnings and errors
        // only. The failure text still shows the full list.
        for (const Got &g : got)
            if (g.severity != "info")
                counted.push_back(g);
        // Guards the indexing of c.codes below, which relies on both lists having the same length.
        ASSERT_EQ(counted.size(), c.codes.size()) << describe(got);
        for (size_t i = 0; i < counted.size(); i++)
            EXPECT_EQ(counted[i].code, c.codes[i]) << describe(got);
        EXPECT_EQ(run.status, c.status) << describe(got);
        // The second run takes the same files and the same raw messages, so the flag is the only
        // thing that can make its status differ.
        flags.push_back("--strict");
        EXPECT_EQ(check(c.templates, c.bindings, flags).status, c.strict_status);
    }
}

// JSON mistakes in the author's words, at the line and column where they are.
TEST_F(TemplateChecker, InvalidJsonIsExplainedWithLineAndColumn)
{
    // `says` is a part of the message, not all of it. Lines and columns count from 1 and bytes
    // from 0. In the first row, the first line takes bytes 0 to 16 with its line break, and the
    // stray brace is the 20th character of the second line, so it is at byte 17 + 19 = 36.
    struct Case {
        const char *text;
        const char *says;
    } cases[] = {
        {"{\"objects_cfg\":[\n  {\"object_id\":\"T\",}]}",
         "invalid JSON at line 2, column 20 (byte 36): unexpected character '}' (a trailing comma"},
        {"not json", "invalid JSON at line 1, column 1 (byte 0): a bare word where a JSON value belongs"},
        {"", "the text is empty, there is no JSON value"},
        {"{\"objects_cfg\":[\n", "the text ends before the JSON value is complete"},
        {"{\"a\":1}\n{\"b\":2}", "line 2, column 1 (byte 8): unexpected character '{'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Got> got = findings(c.text);
        // Text that is not valid JSON must give this one finding and no others that merely follow
        // from it. Stopping here also keeps got[0] from being read in an empty list.
        ASSERT_EQ(got.size(), 1u) << describe(got);
        EXPECT_EQ(got[0].code, "invalid_json");
        EXPECT_NE(got[0].message.find(c.says), std::string::npos) << got[0].message;
    }
    // A file that cannot be read says why, in the system's words.
    ProgramRun run = run_program(checker_command({dir_ + "/missing.json", "--json"}), dir_);
    // Nothing in this test creates missing.json. The checker is started directly because check()
    // would write a template file first.
    EXPECT_NE(run.out.find("(No such file or directory)"), std::string::npos) << run.out;
    // A directory needs its own case: on Linux it can be opened for reading and only the read
    // fails, so a check of the opening alone would not notice it.
    run = run_program(checker_command({dir_, "--json"}), dir_);
    EXPECT_NE(run.out.find("(it is a directory)"), std::string::npos) << run.out;
}

// The checker agrees with the library: a state table used as a table is the
// module (no finding), a global used as a value is a variable (a warning).
TEST_F(TemplateChecker, ModulesUsedAsTablesAreFineGlobalsUsedAsValuesWarn)
{
    // `warned` lists the names in the order of their findings, and an empty list means that no
    // finding of any kind is accepted.
    struct Case {
        const char *desc;
        std::vector<std::string> warned; // names of the shadowed_global findings
    } cases[] = {
        {"math.floor(x)", {}},
        {"string.format('%.1f', v)", {}},
        {"lpack.unpack('>f', lpack.pack('>HH', hi, lo))", {}}, // unpack is a field here, no global
        {"cjson.decode(J).k", {}},
        {"math", {}},                             // a bare name is a copy, no expression
        {"math + 1", {"math"}},                   // math as a value
        {"string .. 'x'", {"string"}},            // concatenation, not a member access
        {"tostring(A)", {"tostring"}},
        {"math.floor(x) + tonumber(s)", {"tonumber"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        const std::string desc = std::string(c.desc);
        // The desc goes into the JSON text without escaping, which works because the rows use
        // single quotes for their Lua strings. A row with a double quote or a backslash would need
        // escaping.
        const std::vector<Got> got =
            findings(template_with_outputs(R"({"id":"x","desc":")" + desc + R"(","data_type":"int32"})"));
        std::vector<std::string> warned;
        // The message starts with the name in quotes, so the name runs from index 1 up to the next
        // quote. For a message that starts with "math", that quote is at index 5 and the length is
        // 5 - 1 = 4.
        for (const Got &g : got)
            if (g.code == "shadowed_global")
                warned.push_back(g.message.substr(1, g.message.find('"', 1) - 1));
        EXPECT_EQ(warned, c.warned) << describe(got);
        // Compares the count of all findings, information included, so a finding with another code
        // fails the row even when the names match.
        EXPECT_EQ(got.size(), c.warned.size()) << describe(got);
    }
}

// The sound output comes first so that the test shows two things: the finding is tied to the
// output at fault, and the line that Lua gives is counted through the whole generated script, not
// from the start of one function.
TEST_F(TemplateChecker, LuaSyntaxErrorComesWithLuasMessageAndLine)
{
    // Line 9 of the script is the second function's body, "\treturn B +";
    // Lua notices the missing operand at the "end" of line 10.
    const std::vector<Got> got =
        findings(template_with_outputs(R"({"id":"ok","desc":"A * 2"},{"id":"bad","desc":"B +"})"));
    // A single finding also means that the sound output is not blamed for sharing a script with
    // the broken one.
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_EQ(got[0].code, "script_load");
    EXPECT_EQ(got[0].output, "bad");
    // Matches Lua's text word for word, including the line. A change to the number of lines
    // generated ahead of the second function moves this 10, and with it the 9 and 10 in the
    // listing checked below.
    EXPECT_NE(got[0].message.find("Lua: [string \"...\"]:10: unexpected symbol near 'end'"), std::string::npos)
        << got[0].message;

    // The summary shows the generated script with the same line numbers.
    ProgramRun run = check(template_with_outputs(R"({"id":"ok","desc":"A * 2"},{"id":"bad","desc":"B +"})"),
                           nullptr, {"--scripts"});
    // The script is printed even though it doesn't load, which is when an author needs to look at
    // it.
    EXPECT_EQ(run.status, 2);
    // The expected text includes the padding and the bar after the number as well as the tab of
    // the body, so a change to the layout of the listing has to be made here too.
    EXPECT_NE(run.out.find("        9| \treturn B +\n       10| end\n"), std::string::npos) << run.out;
}

// The status is 2 when there is an error, with or without --strict. The flag matters only for
// warnings, which it raises from 0 to 1.
TEST_F(TemplateChecker, ExitStatusFollowsTheWorstFinding)
{
    struct Case {
        const char *name;
        std::string templates;
        std::vector<std::string> flags;
        int status;
    };
    // One template for each outcome: nothing to report, a warning for a report type the checker
    // doesn't know, and an error for an output without desc.
    const std::string clean = template_with_outputs(R"({"id":"x","desc":"A * 2"})");
    const std::string warned = template_with_outputs(R"({"id":"x","desc":"A","report_type":9})");
    const std::string broken = template_with_outputs(R"({"id":"x"})");
    const Case cases[] = {
        {"clean", clean, {}, 0},
        {"clean, strict", clean, {"--strict"}, 0},
        {"warnings", warned, {}, 0},
        {"warnings, strict", warned, {"--strict"}, 1},
        {"errors", broken, {}, 2},
        {"errors, strict", broken, {"--strict"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.templates, nullptr, c.flags).status, c.status);
    }
    // A file that can't be read counts like an error in it. Here and in the two calls below the
    // checker is run directly, because check() always writes and names a template file.
    EXPECT_EQ(run_program(checker_command({dir_ + "/missing.json"}), dir_).status, 2);
    // A call without a template file is answered with 2 as well, so a script that forgets the
    // argument doesn't take it for a pass.
    EXPECT_EQ(run_program(checker_command({}), dir_).status, 2);
    const ProgramRun version = run_program(checker_command({"--version"}), dir_);
    EXPECT_EQ(version.status, 0);
    // The macro has to be a string literal, as it is joined to its neighbours when compiled. Full
    // equality means that nothing else may be printed along with the version.
    EXPECT_EQ(version.out, "object_map_check " GW_PROJECT_VERSION "\n");
}

// Looks for two pieces of the library's trace that must be absent and for two lines of the checker
// that must be present. Without the second pair, a run that printed nothing at all would pass.
TEST_F(TemplateChecker, StandardOutputHoldsOnlyTheCheckersOwnLines)
{
    // The library prints its loading and script trace on standard output.
    ProgramRun run = check(template_with_outputs(R"({"id":"x","desc":"A * 2"})"), nullptr, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("Variables used"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("upvalue["), std::string::npos) << run.out;
    // The quotes around the expression are part of the summary's format, so the desc has to appear
    // exactly as it was written in the template.
    EXPECT_NE(run.out.find("output x: expression \"A * 2\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("findings: 0 errors, 0 warnings"), std::string::npos) << run.out;
}

// The block that follows `marker` in the markdown text, between ``` fences.
std::string fenced_block_after(const std::string &md, const std::string &marker)
{
    const size_t at = md.find(marker);
    if (at == std::string::npos)
        return "";
    // If no fence is found, the next two searches start at npos and fail as well, so the check
    // that follows them is enough for all three.
    const size_t open = md.find("```", at);
    const size_t body = md.find('\n', open);
    const size_t close = md.find("\n```", body);
    if (open == std::string::npos || body == std::string::npos || close == std::string::npos)
        return "";
    // Starts after the line break of the opening fence and ends with the one before the closing
    // fence, so the block's last line keeps its line break.
    return md.substr(body + 1, close - body);
}

// Holds the printed example to the rules that authors are held to: a change to the document or a
// new warning in the checker that makes the two disagree fails here.
TEST_F(TemplateChecker, ReferenceExamplePassesStrict)
{
    const std::string md = read_whole_file(std::string(GW_SOURCE_DIR) + "/docs/templates.md");
    const std::string templates = fenced_block_after(md, "<!-- example: objects_cfg.json -->");
    const std::string bindings = fenced_block_after(md, "<!-- example: devices_cfg.json -->");
    // Both blocks are checked before the run, because a lost marker gives an empty string, and its
    // c_str() is not null, so check() would pass an empty bindings file on instead of leaving it
    // out.
    ASSERT_FALSE(templates.empty());
    ASSERT_FALSE(bindings.empty());
    ProgramRun run = check(templates, bindings.c_str(), {"--strict", "--json"});
    EXPECT_EQ(run.status, 0) << run.out;
    // Information findings are allowed, and an empty list passes too. If the output is not JSON at
    // all, findings_of() records the failure itself.
    for (const Got &g : findings_of(run.out))
        EXPECT_EQ(g.severity, "info") << run.out;
}

} // namespace
