// e2e_demo.cpp - scripts/demo run on this build tree, as a newcomer runs it:
// every error or warning record its log section shows is one the demo caused
// on purpose and explains on the next line, the status document it shows
// counts what it just forwarded, and its object_map_top snapshot has the
// shape of the README's screen.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checker_run.h"

namespace {

// Numbers as N and runs of spaces as one: run-dependent figures (ports,
// rates, times, values) aside. A value may come out whole ("%g" writes 22,
// not 22.0), which also changes the padding of its column.
// (No std::regex: GCC 12 warns inside its own <regex> under the sanitizers.)
std::string digits_masked(const std::string &line)
{
    auto is_digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (is_digit(i)) {
            while (is_digit(i))
                i++;
            if (i + 1 < line.size() && line[i] == '.' && is_digit(i + 1))
                for (i++; is_digit(i); i++) {
                }
            out += 'N';
        } else if (line[i] == ' ') {
            while (i < line.size() && line[i] == ' ')
                i++;
            out += ' ';
        } else {
            out += line[i++];
        }
    }
    return out;
}

// A syslog record at warning priority or above.
bool is_problem_record(const std::string &line)
{
    for (const char *level : {" user.err ", " user.warning ", " user.crit ", " user.alert ", " user.emerg "})
        if (line.find(level) != std::string::npos)
            return true;
    return false;
}

// The lines after the line holding `marker`, up to the first that does not
// begin with `indent`, with the indent removed.
std::vector<std::string> indented_after(const std::vector<std::string> &lines, const std::string &marker,
                                        const std::string &indent)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < lines.size() && lines[i].find(marker) == std::string::npos)
        i++;
    for (i++; i < lines.size() && lines[i].compare(0, indent.size(), indent) == 0; i++)
        out.push_back(lines[i].substr(indent.size()));
    return out;
}

TEST(Demo, ShowsNoErrorItDoesNotExplainAndMatchesTheReadme)
{
    if (std::string(GW_TARGET_RUNNER) != "")
        GTEST_SKIP() << "the demo runs the build's programs directly, which a cross build cannot";
    // The demo writes its template where the library reads it: never outside the build.
    const std::string config = OBJECT_MAP_CONFIG_DIR, build = GW_BINARY_DIR;
    if (config.compare(0, build.size(), build) != 0)
        GTEST_SKIP() << "the library reads " << config << ", outside the build directory";
    char tmpl[] = "/tmp/gw-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("GW_DEMO_BUILD", GW_BINARY_DIR, 1);
    setenv("GW_DEMO_CONFIG_DIR", OBJECT_MAP_CONFIG_DIR, 1);
    const ProgramRun run = run_program({"bash", std::string(GW_SOURCE_DIR) + "/scripts/demo"}, dir);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (run.out.find("logs go to this machine's system log") != std::string::npos)
        GTEST_SKIP() << "the demo's log records went to this machine's system log (not root, /dev/log taken)";
    const std::vector<std::string> lines = lines_of(run.out);

    // Every error or warning record is followed by the demo's explanation.
    size_t records = 0, explained = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind("   log   ", 0) != 0)
            continue;
        records++;
        const bool problem = is_problem_record(line);
        const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
        if (problem) {
            EXPECT_EQ(next.rfind("         ^ on purpose: ", 0), 0u) << line << "\n" << next;
            explained++;
        }
    }
    EXPECT_GT(records, 0u) << run.out;
    // The deliberate write of an unknown point logs one error, the outage warnings.
    EXPECT_NE(run.out.find("process_data:326 not find the key:nope"), std::string::npos) << run.out;
    EXPECT_GE(explained, 2u) << run.out;
    EXPECT_EQ(run.out.find("!! "), std::string::npos) << run.out;

    // The first status document shown counts the 4 messages just received, 3 forwarded.
    const std::vector<std::string> status = indented_after(lines, "== the bridge's status document", "   ");
    ASSERT_FALSE(status.empty()) << run.out;
    EXPECT_NE(status[0].find("\"received\":4,\"forwarded\":3,"), std::string::npos) << status[0];

    // The snapshot is what the README shows, figures aside.
    std::vector<std::string> snapshot = indented_after(lines, "== object_map_top --once", "   ");
    ASSERT_FALSE(snapshot.empty()) << run.out;
    if (snapshot.back().rfind("(live", 0) == 0)
        snapshot.pop_back();
    const std::vector<std::string> readme =
        indented_after(lines_of(read_whole_file(std::string(GW_SOURCE_DIR) + "/README.md")),
                       "<!-- object_map_top --once in the demo -->", "    ");
    ASSERT_EQ(readme.size(), snapshot.size()) << run.out;
    for (size_t i = 0; i < readme.size(); i++)
        EXPECT_EQ(digits_masked(snapshot[i]), digits_masked(readme[i]));
}

} // namespace
