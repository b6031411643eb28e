// test_doc_examples.cpp - the examples of docs/templates.md and
// docs/lua_modules.md that show an input and its result, replayed through the
// checker's --raw: the complete example's published lines as the document
// prints them, and each smaller claim quoted from the document (so a changed
// text fails here too) with the values and reports it states.
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checker_run.h"

namespace {

// Reads from the source tree that GW_SOURCE_DIR names, so an edit to a document is checked on the
// next run. `name` is a file name directly under docs.
std::string doc(const char *name) { return read_whole_file(std::string(GW_SOURCE_DIR) + "/docs/" + name); }

// Runs of blanks and line breaks as one blank, so that a quote may cross
// the document's line breaks.
std::string squeezed(const std::string &text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        // A blank is dropped only when the last kept character is already a blank, so "a \n\t b"
        // becomes "a b". A leading run still leaves one blank, and the empty() test keeps back()
        // off an empty string.
        if (blank && !out.empty() && out.back() == ' ')
            continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// The body of the first ``` block after `marker`.
std::string block_after(const std::string &md, const std::string &marker)
{
    const size_t at = md.find(marker);
    if (at == std::string::npos)
        return "";
    // A failed search yields npos, and a search that starts at npos fails too, so the one check
    // after the three searches covers a missing opening fence, line end or closing fence.
    const size_t open = md.find("```", at);
    const size_t body = md.find('\n', open);
    // The search starts on the line break that ends the opening fence, not after it, so a block
    // with no lines in it is still closed by its own fence and does not run on to a later one.
    const size_t close = md.find("\n```", body);
    if (open == std::string::npos || body == std::string::npos || close == std::string::npos)
        return "";
    // The length counts the line break before the closing fence, so the last line stays
    // terminated. For "```json\nab\n```", body is 7 and close is 10, and the 3 characters from 8
    // on are "ab\n".
    return md.substr(body + 1, close - body);
}

// "ts":<digits> as "ts":TS, the form the document prints.
std::string with_ts_masked(const std::string &line)
{
    std::string out = line;
    for (size_t at = out.find("\"ts\":"); at != std::string::npos; at = out.find("\"ts\":", at + 1)) {
        // The 5 is the length of the key with its quotes and colon, so `end` starts on the first
        // character of the value.
        size_t end = at + 5;
        // The cast is needed because isdigit() is undefined for a negative char, which a byte of
        // UTF-8 text can be.
        while (end < out.size() && isdigit(static_cast<unsigned char>(out[end])))
            end++;
        // A value that does not start with a digit is left as it is, so a timestamp of the wrong
        // type shows up as a difference instead of being masked. `"ts":1712,` becomes `"ts":TS,`,
        // while `"ts":"a"` stays.
        if (end > at + 5)
            out.replace(at + 5, end - at - 5, "TS");
    }
    return out;
}

// The machine's uptime in seconds (the periodic rule counts from it).
double uptime_s()
{
    // Stays 0 when the file can't be opened or parsed. The caller takes that as a machine just
    // started and skips its test instead of failing it.
    double up = 0;
    FILE *f = fopen("/proc/uptime", "r");
    if (f) {
        if (fscanf(f, "%lf", &up) != 1)
            up = 0;
        fclose(f);
    }
    return up;
}

// Gives each test a temporary directory of its own, in which replay() writes the input files and
// runs the checker. The directory lasts for the whole test, so repeated replay() calls reuse the
// same file names and a later run replaces the input of the one before.
class DocExamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gw-docex-XXXXXX";
        // mkdtemp() writes the final name over the X characters, so the template has to be a
        // writable array and dir_ may only be set after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The last argument replaces a value that is already set, so the runs don't depend on the
        // environment the tests were started from.
        setenv("GW_BOARD_SN", "GW0001", 1);
    }
    void TearDown() override
    {
        // FTW_DEPTH hands over the contents before the directory, which remove() needs because it
        // refuses a directory that is not empty. FTW_PHYS keeps the walk from following symbolic
        // links out of the directory. The lambda captures nothing, since nftw() takes a plain
        // function pointer.
        nftw(dir_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
             FTW_DEPTH | FTW_PHYS);
    }

    // The checker's --raw run over the files; the status and the published lines.
    ProgramRun replay(const std::string &templates, const std::string &bindings, const std::string &raw,
                      std::vector<std::string> extra = {})
    {
        write_whole_file(dir_ + "/objects_cfg.json", templates);
        std::vector<std::string> args = {dir_ + "/objects_cfg.json"};
        // An empty string means a run without bindings: the file is neither written nor named on
        // the command line, so the checker gets the template path alone before --raw.
        if (!bindings.empty()) {
            write_whole_file(dir_ + "/devices_cfg.json", bindings);
            args.push_back(dir_ + "/devices_cfg.json");
        }
        write_whole_file(dir_ + "/raw.txt", raw);
        args.push_back("--raw");
        args.push_back(dir_ + "/raw.txt");
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(checker_command(args), dir_);
    }

    // Set by SetUp() without a trailing slash, so each path built from it adds its own.
    std::string dir_;
};

// Takes both the input and the expected output from the document, so the example can be edited
// there without touching this test. The lines are compared as one ordered list, which makes a
// missing, extra or reordered line fail as well as a changed one.
TEST_F(DocExamples, CompleteExamplePublishesWhatTheReferenceShowsAndPassesStrict)
{
    // Its first message is a periodic report only on a gateway up for more
    // than the period (the rule counts from uptime 0).
    if (uptime_s() < 61)
        GTEST_SKIP() << "the machine has been up for less than the example's report period";
    const std::string md = doc("templates.md");
    const std::string templates = block_after(md, "<!-- example: objects_cfg.json -->");
    const std::string bindings = block_after(md, "<!-- example: devices_cfg.json -->");
    const std::string raw = block_after(md, "Two messages for PUMP01, replayed with");
    const std::string published = block_after(md, "the library publishes the following");
    // block_after() returns an empty string for a marker or fence it can't find. Stopping here
    // names that cause, where a replay of empty files would fail with an unrelated message.
    ASSERT_FALSE(templates.empty() || bindings.empty() || raw.empty() || published.empty());

    // With --strict a warning alone already makes the exit status non-zero, so status 0 also
    // proves that the example draws no warning.
    const ProgramRun run = replay(templates, bindings, raw, {"--strict"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> got;
    for (const std::string &line : lines_of(run.out))
        got.push_back(with_ts_masked(line));
    EXPECT_EQ(got, lines_of(published)) << run.out;
}

// One claim: the quoted text of the document, and for one output "x" of a
// service S of template T, the messages and what the document says they give.
struct Claim {
    // Compared with "templates.md" only; a claim with another name here is looked up in
    // lua_modules.md.
    const char *doc;
    const char *quote;
    const char *outputs;                                   // the output entries of S
    std::vector<std::pair<const char *, const char *>> messages; // (device serial, "tags" object)
    std::vector<const char *> values; // "v" of x in each message's object data; "" when x is not in it
    const char *reported;             // per message: y when x is in its report, n when not; null: not stated
};

// The text after "x":{"v": up to the closing brace of x's value object, or
// "" when x has no value in the line.
std::string value_of_x(const std::string &line)
{
    // The marker is 9 characters long, which is where the 9 below comes from. It fits only an
    // output named x whose value object starts with "v", hence the id x in the claims.
    const size_t at = line.find("\"x\":{\"v\":");
    if (at == std::string::npos)
        return "";
    const size_t from = at + 9;
    size_t end = from;
    bool in_string = false;
    for (; end < line.size(); end++) {
        // A quote toggles the state unless a backslash stands before it, so a brace inside a
        // string value does not end the value: `"x":{"v":"a}b"}` gives `"a}b"`, quotes included.
        // The look back by one stays in the line because the scan starts after the marker.
        if (line[end] == '"' && line[end - 1] != '\\')
            in_string = !in_string;
        if (!in_string && line[end] == '}')
            break;
    }
    return line.substr(from, end - from);
}

// Each claim is checked twice: its quote must still be in the document, and its messages, replayed
// in one checker run, must give the listed values. One run per claim matters, because change and
// crossing rules and the variables of an expression depend on the messages before.
TEST_F(DocExamples, EveryClaimWithAnInputAndAResultHolds)
{
    // The letters in the last field follow the message order, as each value is judged against what
    // came before. With a crossing threshold of 50, the first 40 is n, 40 to 60 is y, 60 to 50 and
    // 50 to 45 are n because reaching or leaving the threshold itself is no crossing, and 45 to 55
    // and 55 to 40 are y. A scale is worked out as value times k plus b: 650 * 0.1 - 40 = 25.
    const Claim claims[] = {
        // Five things to know first
        {"templates.md", "123456.78 kWh is published as `123457`, 0.1234567 as `0.123457`",
         R"js({"id":"x","desc":"E","data_type":"double","report_type":1})js",
         {{"M1", R"js({"E":{"val":123456.78}})js"}, {"M1", R"js({"E":{"val":0.1234567}})js"}},
         {"123457", "0.123457"}, nullptr},
        {"templates.md", "`\"desc\":\"E\",\"k\":100,\"data_type\":\"int64\"` publishes 123456.78 kWh as `12345678`",
         R"js({"id":"x","desc":"E","k":100,"data_type":"int64","report_type":1})js",
         {{"M1", R"js({"E":{"val":123456.78}})js"}}, {"12345678"}, nullptr},
        {"templates.md",
         "`string.format('%.2f kWh', E)` with `\"data_type\":\"string\"` publishes `\"123456.78 kWh\"`",
         R"js({"id":"x","desc":"string.format('%.2f kWh', E)","data_type":"string","report_type":1})js",
         {{"M1", R"js({"E":{"val":123456.78}})js"}}, {"\"123456.78 kWh\""}, nullptr},
        {"templates.md", "(`string.format('%.2f', E)`) becomes a number again, and `string` is of the integer "
                         "class, so that one is published as `123456`",
         R"js({"id":"x","desc":"string.format('%.2f', E)","data_type":"string","report_type":1})js",
         {{"M1", R"js({"E":{"val":123456.78}})js"}}, {"123456"}, nullptr},
        {"templates.md", "with `\"threashold\":0.05` a change from 2.00 to 2.90 is a change of 0 and never fires, "
                         "and 2.00 to 3.00 does",
         R"js({"id":"x","desc":"P","data_type":"float","report_type":2,"threashold":0.05})js",
         {{"M1", R"js({"P":{"val":2.0}})js"}, {"M1", R"js({"P":{"val":2.9}})js"}, {"M1", R"js({"P":{"val":2.0}})js"},
          {"M1", R"js({"P":{"val":3.0}})js"}},
         {"2", "2.9", "2", "3"}, "ynny"},
        {"templates.md", "two pumps counting with `n = (n or 0) + 1 return n` count together, 1, 2, 3",
         R"js({"id":"x","desc":"n = (n or 0) + 1 return n","data_type":"int32","report_type":1})js",
         {{"PUMP1", R"js({"A":{"val":0}})js"}, {"PUMP2", R"js({"A":{"val":0}})js"}, {"PUMP1", R"js({"A":{"val":0}})js"}},
         {"1", "2", "3"}, nullptr},
        {"templates.md", "`db = db or sqlite3.open_memory()` keeps the 0 and the next `db:exec(...)` fails",
         R"js({"id":"x","desc":"db = db or sqlite3.open_memory() return db:exec('SELECT 1')","data_type":"int32","report_type":1})js",
         {{"M1", R"js({"A":{"val":0}})js"}}, {""}, nullptr},
        {"templates.md",
         "if db == 0 then db = sqlite3.open_memory() db:exec('CREATE TABLE t(v)') end db:exec('INSERT INTO t "
         "VALUES(1)') for r in db:nrows('SELECT count(*) AS n FROM t') do c = r.n end return c",
         R"js({"id":"x","desc":"if db == 0 then db = sqlite3.open_memory() db:exec('CREATE TABLE t(v)') end db:exec('INSERT INTO t VALUES(1)') for r in db:nrows('SELECT count(*) AS n FROM t') do c = r.n end return c","data_type":"int32","report_type":1})js",
         {{"M1", R"js({"A":{"val":0}})js"}, {"M2", R"js({"A":{"val":0}})js"}}, {"1", "2"}, nullptr},
        // Data types
        {"templates.md", "true when its whole part is not 0 (so 0.7 is `false`)",
         R"js({"id":"x","desc":"V","data_type":"bool","report_type":1})js", {{"M1", R"js({"V":{"val":0.7}})js"}},
         {"false"}, nullptr},
        // Expressions: state
        {"templates.md", "local up = prev ~= nil and LEVEL > prev prev = LEVEL return up -- rising edge",
         R"js({"id":"x","desc":"local up = prev ~= nil and LEVEL > prev prev = LEVEL return up","data_type":"bool","report_type":1})js",
         {{"M1", R"js({"LEVEL":{"val":5}})js"}, {"M1", R"js({"LEVEL":{"val":3}})js"}, {"M1", R"js({"LEVEL":{"val":4}})js"}},
         {"true", "false", "true"}, nullptr},
        // Scale
        {"templates.md", "`\"k\":0.1,\"b\":-40` turns a raw 650 into 25. With `\"data_type\":\"int16\"`, a raw 655 "
                         "gives 25 (25.5 cut to an integer), and with `\"float\"` it gives 25.5",
         R"js({"id":"x","desc":"T","k":0.1,"b":-40,"data_type":"int16","report_type":1})js",
         {{"M1", R"js({"T":{"val":650}})js"}, {"M1", R"js({"T":{"val":655}})js"}}, {"25", "25"}, nullptr},
        {"templates.md", "With `\"data_type\":\"int16\"`, a raw 655 gives 25 (25.5 cut to an integer), and with "
                         "`\"float\"` it gives 25.5",
         R"js({"id":"x","desc":"T","k":0.1,"b":-40,"data_type":"float","report_type":1})js",
         {{"M1", R"js({"T":{"val":655}})js"}}, {"25.5"}, nullptr},
        // Report rules: change
        {"templates.md", "Worked example: `\"threashold\":0.5` on a floating pressure.",
         R"js({"id":"x","desc":"P","data_type":"float","report_type":2,"threashold":0.5})js",
         {{"M1", R"js({"P":{"val":2.0}})js"}, {"M1", R"js({"P":{"val":2.3}})js"}, {"M1", R"js({"P":{"val":3.9}})js"},
          {"M1", R"js({"P":{"val":4.3}})js"}, {"M1", R"js({"P":{"val":4.7}})js"}},
         {"2", "2.3", "3.9", "4.3", "4.7"}, "ynynn"},
        {"templates.md", "with `\"k\":100` the pressure is in hundredths, and `\"threashold\":9` reports changes "
                         "of about a tenth and more",
         R"js({"id":"x","desc":"P","k":100,"data_type":"float","report_type":2,"threashold":9})js",
         {{"M1", R"js({"P":{"val":2.0}})js"}, {"M1", R"js({"P":{"val":2.5}})js"}, {"M1", R"js({"P":{"val":2.52}})js"},
          {"M1", R"js({"P":{"val":2.7}})js"}},
         {"200", "250", "252", "270"}, "yyny"},
        {"templates.md", "With `\"threashold\":5`, 40 → 40.5 → 41 reports nothing after the first update.",
         R"js({"id":"x","desc":"V","data_type":"float","report_type":2,"threashold":5})js",
         {{"M1", R"js({"V":{"val":40}})js"}, {"M1", R"js({"V":{"val":40.5}})js"}, {"M1", R"js({"V":{"val":41}})js"}},
         {"40", "40.5", "41"}, "ynn"},
        {"templates.md", "With `\"threashold\":0`, 40 → 40.5 does not fire (a floating change of 0.5 has no whole "
                         "part) and 40.5 → 41 fires (an integer value that moved by 0.5).",
         R"js({"id":"x","desc":"V","data_type":"float","report_type":2,"threashold":0})js",
         {{"M1", R"js({"V":{"val":40}})js"}, {"M1", R"js({"V":{"val":40.5}})js"}, {"M1", R"js({"V":{"val":41}})js"}},
         {"40", "40.5", "41"}, "yny"},
        // Report rules: crossing
        {"templates.md", "Worked example: `\"threashold\":50` on a level.",
         R"js({"id":"x","desc":"L","data_type":"int32","report_type":3,"threashold":50})js",
         {{"M1", R"js({"L":{"val":40}})js"}, {"M1", R"js({"L":{"val":60}})js"}, {"M1", R"js({"L":{"val":50}})js"},
          {"M1", R"js({"L":{"val":45}})js"}, {"M1", R"js({"L":{"val":55}})js"}, {"M1", R"js({"L":{"val":40}})js"}},
         {"40", "60", "50", "45", "55", "40"}, "nynnyy"},
        {"templates.md", "(40 → 40.5 → 41 crosses 45 nowhere and 40.25 once, on its first step;",
         R"js({"id":"x","desc":"V","data_type":"float","report_type":3,"threashold":40.25})js",
         {{"M1", R"js({"V":{"val":40}})js"}, {"M1", R"js({"V":{"val":40.5}})js"}, {"M1", R"js({"V":{"val":41}})js"}},
         {"40", "40.5", "41"}, "nyn"},
        {"templates.md", "a threshold of exactly 40.5 is crossed by neither step",
         R"js({"id":"x","desc":"V","data_type":"float","report_type":3,"threashold":40.5})js",
         {{"M1", R"js({"V":{"val":40}})js"}, {"M1", R"js({"V":{"val":40.5}})js"}, {"M1", R"js({"V":{"val":41}})js"}},
         {"40", "40.5", "41"}, "nnn"},
        {"templates.md", "So a first value of 60 fires with a threshold of 50",
         R"js({"id":"x","desc":"L","data_type":"int32","report_type":3,"threashold":50})js",
         {{"M1", R"js({"L":{"val":60}})js"}}, {"60"}, "y"},
        {"templates.md", "a first value of 3 does not fire with a threshold of −5",
         R"js({"id":"x","desc":"L","data_type":"int32","report_type":3,"threashold":-5})js",
         {{"M1", R"js({"L":{"val":3}})js"}}, {"3"}, "n"},
        // lua_modules.md
        {"lua_modules.md", "lpack.regs_to_float(lo, hi, \"CDAB\") -- the same, words in the other order",
         R"js({"id":"x","desc":"lpack.regs_to_float(LO, HI, 'CDAB') == lpack.unpack('>f', lpack.pack('>HH', HI, LO))","data_type":"bool","report_type":1})js",
         {{"M1", R"js({"HI":{"val":16812},"LO":{"val":0}})js"}}, {"true"}, nullptr},
        {"lua_modules.md", "(`\"\\x12\\x34\"` is 1234)",
         R"js({"id":"x","desc":"bcd.decode(S)","data_type":"int32","report_type":1})js",
         {{"M1", R"js({"S":{"val":"\u00124"}})js"}}, {"1234"}, nullptr},
        {"lua_modules.md", "When the text is not valid padded Base64 it returns `nil` and a message, and does not "
                           "raise an error.",
         R"js({"id":"x","desc":"base64.decode(S) == nil","data_type":"bool","report_type":1})js",
         {{"M1", R"js({"S":{"val":"abc"}})js"}}, {"true"}, nullptr},
    };
    // Both documents are read and squeezed once, ahead of the loop, as the claims share them.
    const std::string templates_md = squeezed(doc("templates.md")), modules_md = squeezed(doc("lua_modules.md"));
    for (const Claim &c : claims) {
        SCOPED_TRACE(c.quote);
        const std::string &md = std::string(c.doc) == "templates.md" ? templates_md : modules_md;
        // A lost quote is recorded without ending the claim, so the replay below still tells
        // whether the behaviour changed as well or only the text.
        EXPECT_NE(md.find(squeezed(c.quote)), std::string::npos) << "the document no longer says this";

        std::string raw;
        for (const auto &m : c.messages)
            raw += std::string("{\"sn\":\"") + m.first + "\",\"sid\":\"S\",\"tid\":\"T\",\"tags\":" + m.second + "}\n";
        // The identifiers T and S have to match the tid and sid written into the messages above.
        // The claim's output entries go in as raw JSON, separated by commas and without the
        // enclosing brackets.
        const ProgramRun run = replay(std::string(R"js({"objects_cfg":[{"object_id":"T","services_cfg":[)js"
                                                  R"({"identifier":"S","output_data":[)") +
                                          c.outputs + "]}]}]}",
                                      "", raw);
        // Run without --strict on purpose of the claims: some of them, such as the threshold of
        // 0.05, use settings that the checker warns about, and a warning leaves the status at 0.
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> values;
        std::string reported;
        // Carries what a report line said over to the object data line that follows it. A message
        // without a report line leaves it false and so counts as n.
        bool in_report = false;
        for (const std::string &line : lines_of(run.out)) {
            if (line.find("/property_report_data ") != std::string::npos) {
                in_report = line.find("\"x\":") != std::string::npos;
            } else if (line.find("/property_obj_data ") != std::string::npos) {
                // One entry is added per object data line, even when x is not in it, so a message
                // that published no such line makes the list too short and fails the comparison.
                values.push_back(value_of_x(line));
                reported += in_report ? 'y' : 'n';
                // Cleared once used; otherwise a report for one message would also count for the
                // next message that has none.
                in_report = false;
            }
        }
        // The values are compared as printed text, which keeps types apart: a published string has
        // its quotes, as in "123456.78 kWh", and a number has none.
        EXPECT_EQ(values, std::vector<std::string>(c.values.begin(), c.values.end())) << run.out;
        // A null pointer means the document says nothing about reports for this claim, and it must
        // not reach the comparison, which reads it as text.
        if (c.reported) {
            EXPECT_EQ(reported, c.reported) << run.out;
        }
    }
}

} // namespace
