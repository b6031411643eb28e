// test_uci_reader.cpp - reading options from UCI configuration files.
#include "utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include "syslog_capture.h"

namespace {

// Reads options through uci_read_config_string from files written into a fresh temporary
// directory, which GW_UCI_DIR names for the reader. Each test starts with a well-formed plc file
// and an emptied syslog capture, then overwrites that file or adds others and asks by key.
// Outcomes show up in two places: the value that get() returns, and the lines captured under
// "utils" with the number below. uci_last_read_error hands out the fault text of the latest read
// as well.
constexpr int kLineMalformedFile = 120;

// The raw string passes backslashes through untouched, so the reader itself has to undo the \" in
// the password. Of the three serial sections only the middle one has a name, so @serial[1] and
// rs485 must lead to the same ttyS1.
const char *kPlc = R"(# gateway settings
package plc

config third_mqtt 'third_mqtt'
	option mqttserver '10.0.0.5'   # the cloud broker
	option mqttport 8883
	option mqttusername "gw user"
	option mqttpassword "p'a\"ss#1"
	option empty ''
	option joined 'ab'"cd"ef

config serial
	option name 'ttyS0'

config serial 'rs485'
	option name "ttyS1"
	list baud '9600'
	list baud '19200'

config serial
	option name ttyS2
)";

class UciReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/gw-uci-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("GW_UCI_DIR", dir.c_str(), 1);
        write("plc", kPlc);
        // Tests compare exact line counts, so each has to start from zero.
        syslog_capture::clear();
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    void write(const std::string &name, const std::string &text)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the next read. Earlier content is replaced.
        std::ofstream(dir + "/" + name) << text;
    }
    // The value, or "<null>" when absent.
    static std::string get(const std::string &key)
    {
        // The caller owns the returned string and releases it with free. A null becomes "<null>",
        // which keeps an absent option apart from one set to ''.
        std::unique_ptr<char, decltype(&free)> v(uci_read_config_string(key.c_str()), &free);
        return v ? std::string(v.get()) : "<null>";
    }
    std::string dir;
};

struct Case {
    const char *key;
    const char *expected;
};

TEST_F(UciReader, ReadsQuotedBareAndCommentedValuesAndAddressesSections)
{
    // Three serial sections make 0 to 2 and -3 to -1 the valid indexes, so 3 and -4 are the first
    // ones out of range on either side.
    const Case cases[] = {
        {"plc.third_mqtt.mqttserver", "10.0.0.5"},     // trailing comment dropped
        {"plc.third_mqtt.mqttport", "8883"},           // bare word
        {"plc.third_mqtt.mqttusername", "gw user"},    // space inside double quotes
        {"plc.third_mqtt.mqttpassword", "p'a\"ss#1"},  // escapes, quote and '#' kept
        {"plc.third_mqtt.empty", ""},
        {"plc.third_mqtt.joined", "abcdef"},           // adjacent parts form one word
        {"plc.@third_mqtt[0].mqttport", "8883"},
        {"plc.@serial[0].name", "ttyS0"},              // anonymous section
        {"plc.@serial[1].name", "ttyS1"},              // named one counts in order
        {"plc.@serial[2].name", "ttyS2"},
        {"plc.@serial[-1].name", "ttyS2"},             // negative counts from the end
        {"plc.@serial[-3].name", "ttyS0"},
        {"plc.rs485.name", "ttyS1"},
        {"plc.rs485.baud", "9600 19200"},              // list items joined by a space
        {"plc.@serial[3].name", "<null>"},
        {"plc.@serial[-4].name", "<null>"},
        {"plc.@serial.name", "<null>"},
        {"plc.third_mqtt.mqttcafile", "<null>"},       // missing option
        {"plc.nosuch.mqttport", "<null>"},             // missing section
        {"nosuchpkg.third_mqtt.mqttport", "<null>"},   // missing file
        {"plc.third_mqtt", "<null>"},
        {"plc.third_mqtt.mqttport.extra", "<null>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.key), c.expected) << c.key;
    // Absent files, sections and options, and keys with too few or too many parts, give null
    // without a log line.
    EXPECT_TRUE(syslog_capture::find("utils").empty());
}

TEST_F(UciReader, MalformedFileGivesNullAndOneLogLine)
{
    // Null alone would not tell these faults from a missing option, so each text is paired with
    // the words its log line must contain.
    const struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"config t 'sec'\n\toption key 'open\n", "unterminated ' quote"},
        {"config t 'sec'\n\toption key \"open\n", "unterminated \" quote"},
        {"\toption key 'v'\nconfig t 'sec'\n", "option outside a section"},
        {"config t 'sec'\n\toptoin key 'v'\n", "unknown statement"},
        {"config t 'sec'\n\toption key\n", "bad option statement"},
        {"config\n", "bad config statement"},
    };
    for (const auto &c : cases) {
        write("bad", c.text);
        // Dropping the previous text's line lets the count below be exactly one per text.
        syslog_capture::clear();
        EXPECT_EQ(get("bad.sec.key"), "<null>") << c.text;
        auto logs = syslog_capture::find("utils", kLineMalformedFile);
        ASSERT_EQ(logs.size(), 1u) << c.text;
        // The captured priority carries the facility as well as the level.
        EXPECT_EQ(logs[0].priority, LOG_USER | LOG_ERR);
        EXPECT_NE(logs[0].text.find(dir + "/bad"), std::string::npos) << logs[0].text;
        EXPECT_NE(logs[0].text.find(c.why), std::string::npos) << logs[0].text;
    }
}

TEST_F(UciReader, AMalformedFileIsLoggedOnceHoweverOftenItIsReadAndItsFaultIsKept)
{
    // The bridge reads four options, the cloud session more: one line, the
    // same text every reader can ask for.
    write("plc", "config third_mqtt 'third_mqtt'\n\toption mqttserver '127.0.0.1'\n\toption mqttport\n");
    const std::string fault = "malformed uci file " + dir + "/plc line 3: bad option statement";
    char why[256];
    for (const char *option : {"mqttserver", "mqttport", "mqttusername", "mqttpassword", "mqttserver"}) {
        EXPECT_EQ(get(std::string("plc.third_mqtt.") + option), "<null>");
        // The return value is the length of the text without its terminator.
        EXPECT_EQ(uci_last_read_error(why, sizeof why), static_cast<int>(fault.size()));
        EXPECT_EQ(why, fault);
    }
    auto logs = syslog_capture::find("utils", kLineMalformedFile);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, fault);

    // Fixed: an absent option is no fault; broken again, it is logged again.
    write("plc", kPlc);
    // This good read between two bad ones empties the kept fault and lets the same text be logged
    // again. The capture is not cleared in between, so the count further down goes from 1 to 2.
    EXPECT_EQ(get("plc.third_mqtt.mqttcafile"), "<null>");
    EXPECT_EQ(uci_last_read_error(why, sizeof why), 0);
    EXPECT_STREQ(why, "");
    write("plc", "config third_mqtt 'third_mqtt'\n\toption mqttserver '127.0.0.1'\n\toption mqttport\n");
    EXPECT_EQ(get("plc.third_mqtt.mqttserver"), "<null>");
    EXPECT_EQ(syslog_capture::find("utils", kLineMalformedFile).size(), 2u);
    // A short buffer gets the text cut.
    char shorter[9];
    // Nine bytes hold eight characters and the terminator, and the result counts what was stored,
    // not the full length.
    EXPECT_EQ(uci_last_read_error(shorter, sizeof shorter), 8);
    EXPECT_STREQ(shorter, "malforme");
}

TEST_F(UciReader, KeyCannotReachOutsideTheConfigDirectory)
{
    // A well-formed file one level down and one beside the directory.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    // The option exists here, so a key followed as a path would yield inside-sub instead of null.
    write("sub/plc", "config t 's'\n\toption o 'inside-sub'\n");
    const Case cases[] = {
        {"sub/plc.s.o", "<null>"},
        {"../plc.s.o", "<null>"},
        {"/etc/passwd.s.o", "<null>"},
        {".plc.s.o", "<null>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.key), c.expected) << c.key;
}

TEST_F(UciReader, DirectoryFollowsTheEnvironment)
{
    // Lying inside dir, this directory is removed by TearDown too.
    std::string other = dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    std::ofstream(other + "/plc") << "config third_mqtt 'third_mqtt'\n\toption mqttport '1884'\n";
    setenv("GW_UCI_DIR", other.c_str(), 1);
    EXPECT_EQ(get("plc.third_mqtt.mqttport"), "1884");
    setenv("GW_UCI_DIR", dir.c_str(), 1);
    // Switching back must give the first file's value again, so neither the directory nor the
    // values read from it may stick.
    EXPECT_EQ(get("plc.third_mqtt.mqttport"), "8883");
}

}  // namespace
