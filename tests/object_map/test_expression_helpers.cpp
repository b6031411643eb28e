// test_expression_helpers.cpp - telling bare tag names from expressions and
// finding the variable names of an expression.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <regex.h>
#include <string>
#include <vector>

#include "object_map.h"

namespace {
// Stays false in the test process itself. The death test sets it only in its child process, so the
// other tests keep a working regcomp.
bool fail_regcomp = false;
} // namespace

// Lets a test make pattern compilation fail; otherwise the C library's.
extern "C" int regcomp(regex_t *re, const char *pattern, int flags)
{
    // Returns before re is filled in, so a caller must not run or free the pattern after this
    // result.
    if (fail_regcomp)
        return REG_BADPAT;
    using Fn = int (*)(regex_t *, const char *, int);
    // RTLD_NEXT skips this definition and finds the next regcomp in library search order; calling
    // regcomp by name here would recurse without end. The static keeps the lookup to one per
    // process.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "regcomp"));
    return real(re, pattern, flags);
}

namespace {

std::vector<std::string> extract(const char *expression)
{
    char **list = nullptr;
    int count = -1;
    extractVariables(expression, &list, &count);
    EXPECT_NE(nullptr, list) << "the list is allocated even when empty";
    // The strings are copied before the list is given back, so the result outlives it. A count of
    // 0, or the initial -1 if it was never set, yields an empty range.
    std::vector<std::string> names(list, list + (count > 0 ? count : 0));
    freeVariables(list, count);
    return names;
}

using Names = std::vector<std::string>;

// Whitespace around a name is accepted, but whitespace inside it is not: " temp " passes and "a b"
// fails. Blank text, a leading digit and bytes from 0x80 up are refused.
TEST(ExpressionHelpers, BareIdentifierTest)
{
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"", 0},       {"   ", 0},      {" temp ", 1},   {"_", 1},       {"9a", 0},
        {"a b", 0},    {"a.b", 0},      {"a-b", 0},      {"temp", 1},    {"T_9", 1},
        {"\t\r\n\v\fx\f", 1},           {"caf\xc3\xa9", 0}, {"\x80", 0},   {"a\x80", 0},
        {"a(1)", 0},   {"_9", 1},       {"x ", 1},       {" 1", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, isValidVariable(c.text)) << "'" << c.text << "'";
}

TEST(ExpressionHelpers, VariableStartCharacter)
{
    // '@', '[', '`' and '{' are the ASCII neighbours of the ranges A-Z and a-z, so a bound that is
    // off by one shows up here. Digits are refused because this concerns the first character only.
    struct Case {
        int ch;
        int want;
    } cases[] = {
        {'a', 1}, {'_', 1}, {'Z', 1}, {'z', 1}, {'7', 0}, {' ', 0}, {'.', 0},
        {'@', 0}, {'[', 0}, {'`', 0}, {'{', 0}, {0x80, 0}, {0xE9, 0}, {0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, isValidVariableChar(c.ch)) << "code " << c.ch;
}

TEST(ExpressionHelpers, KeywordTable)
{
    const char *keywords[] = {"and",  "break",  "do",     "else", "elseif", "end",   "false", "for",
                              "function", "if", "in",     "local", "nil",   "not",   "or",    "repeat",
                              "return", "then", "true",   "until", "while", "bnot",  "band",  "bxor",
                              "bor",  "lshift", "rshift", "rol",  "bit"};
    for (const char *k : keywords)
        EXPECT_EQ(1, isLuaKeyword(k)) << k;
    // The match is on the whole word and is case-sensitive: "And" differs in case, while "an" and
    // "ands" are one letter short of and beyond "and".
    for (const char *other : {"goto", "math", "And", "string", "ror", "bit32", "tobit", "", "an", "ands"})
        EXPECT_EQ(0, isLuaKeyword(other)) << other;
}

// Extraction is purely lexical: repeats, keywords and words inside string literals are all
// returned, and dropping keywords and duplicates is left to insertString. Letters that directly
// follow a digit start no name, so "3.5e2" adds nothing and "1abc + def" gives only "def".
TEST(ExpressionHelpers, ExtractFindsEveryNameInOrder)
{
    struct Case {
        const char *expression;
        Names want;
    } cases[] = {
        {"temp * 2 + temp", {"temp", "temp"}},
        {"a and b or not c", {"a", "and", "b", "or", "not", "c"}},
        {"x1 + 3.5e2", {"x1"}},
        {"math.floor(v)", {"math", "floor", "v"}},
        {"string.format('%d', v)", {"string", "format", "d", "v"}},
        {"12", {}},
        {"1e5", {}},
        {"0x1F", {}},
        {"", {}},
        {"1abc + def", {"def"}},
        {"_a+__b_", {"_a", "__b_"}},
        {"caf\xc3\xa9 + x", {"caf", "x"}},
        {"a[\"b c\"]..'d'", {"a", "b", "c", "d"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, extract(c.expression)) << "'" << c.expression << "'";
}

TEST(ExpressionHelpers, ExtractGrowsPastTheFirstTenNames)
{
    // Ten names is the last size before growth and eleven the first beyond it; the larger sizes
    // need still more room. Distinct names make a lost or misplaced entry visible.
    for (int n : {10, 11, 21, 45}) {
        std::string expression;
        Names want;
        for (int i = 0; i < n; i++) {
            std::string name = "v" + std::to_string(i);
            expression += (i ? " + " : "") + name;
            want.push_back(name);
        }
        EXPECT_EQ(want, extract(expression.c_str())) << n << " names";
    }
}

// Byte classes stay those of the POSIX locale whatever locale the host set.
TEST(ExpressionHelpers, ExtractIgnoresTheProcessLocale)
{
    const char *saved = setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the string that the query returned, so it is copied
    // before the locale changes.
    std::string restore = saved ? saved : "C";
    if (!setlocale(LC_ALL, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    // Were the two bytes of the accented letter taken as a letter, the first two names would come
    // back whole instead of as "caf" and "t".
    Names got = extract("caf\xc3\xa9 + \xc3\xa9t\xc3\xa9 + x");
    // Restored before the check, so that later tests run under the locale they started with.
    setlocale(LC_ALL, restore.c_str());
    EXPECT_EQ((Names{"caf", "t", "x"}), got);
}

TEST(ExpressionHelpers, InsertKeepsFirstSeenOrderWithoutDuplicatesOrKeywords)
{
    struct Case {
        std::vector<const char *> inserted;
        Names want;
    } cases[] = {
        {{"temp", "temp"}, {"temp"}},
        {{"a", "and", "b", "or", "not", "c"}, {"a", "b", "c"}},
        {{"rol", "bit", "nil"}, {}},
        {{"b", "a", "b", "A", "a"}, {"b", "a", "A"}},
    };
    for (const Case &c : cases) {
        char **list = nullptr;
        int count = 0;
        for (const char *name : c.inserted)
            insertString(&list, &count, name);
        EXPECT_EQ(c.want, Names(list, list + count));
        // Nothing is allocated until a name is actually kept, so a list fed only keywords stays
        // null; freeVariables is then called with null and 0.
        if (c.want.empty()) {
            EXPECT_EQ(nullptr, list);
        }
        freeVariables(list, count);
    }
}

TEST(ExpressionHelpers, InsertGrowsInStepsOfTenWithNulledRoom)
{
    char **list = nullptr;
    int count = 0;
    Names want;
    for (int i = 0; i < 11; i++) {
        std::string name = "n" + std::to_string(i);
        // The name is a local string that dies with this iteration, so the comparison after the
        // loop holds only if the list keeps its own copy.
        insertString(&list, &count, name.c_str());
        want.push_back(name);
        if (i == 0) {
            // The usable size may exceed the request, hence at least. It is an ASSERT because the
            // loop below reads slots 1 to 9, which must lie inside the block.
            ASSERT_GE(malloc_usable_size(list), 10 * sizeof(char *));
            for (int slot = 1; slot < 10; slot++)
                EXPECT_EQ(nullptr, list[slot]) << "slot " << slot;
        }
    }
    ASSERT_EQ(11, count);
    EXPECT_EQ(want, Names(list, list + count));
    // The eleventh name enlarged the array to 20 entries, the new ones null.
    ASSERT_GE(malloc_usable_size(list), 20 * sizeof(char *));
    // Indexes 0 to 10 hold the eleven names, which leaves 11 to 19 as the unused part.
    for (int slot = 11; slot < 20; slot++)
        EXPECT_EQ(nullptr, list[slot]) << "slot " << slot;
    // A name seen before adds nothing once the list has grown.
    insertString(&list, &count, "n3");
    EXPECT_EQ(11, count);
    freeVariables(list, count);
}

TEST(ExpressionHelpersDeathTest, PatternCompileFailureEndsTheProcess)
{
    // The statement runs in a child process, which must exit normally with code 1 and print the
    // message on standard error. Setting the flag inside the statement leaves pattern compilation
    // working in the parent.
    EXPECT_EXIT(
        {
            fail_regcomp = true;
            char **list = nullptr;
            int count = 0;
            extractVariables("a + b", &list, &count);
        },
        ::testing::ExitedWithCode(1), "Could not compile regex\n");
}

} // namespace
