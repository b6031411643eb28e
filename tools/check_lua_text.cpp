// check_lua_text.cpp - reads an expression's text as Lua reads it (names,
// strings, comments and symbols) for the findings that need more than the
// library's name extraction: whether a body can end without returning a
// value, non-ASCII bytes where Lua expects a name, and which names stand for
// raw tags rather than state the expressions keep.
#include "check.h"

#include "../object_map/om_prelude.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace check {
namespace {

enum class Kind { Name, String, Symbol, Other, End };

struct Token {
    Kind kind;
    std::string text;
    size_t at; // byte offset in the expression
};

bool name_start(unsigned char c) { return isalpha(c) || c == '_'; }
bool name_char(unsigned char c) { return isalnum(c) || c == '_'; }

// The level of a long bracket "[[", "[=[", ... that starts at p, or -1.
int long_bracket_level(const char *p)
{
    if (*p != '[')
        return -1;
    int level = 0;
    while (p[1 + level] == '=')
        level++;
    return p[1 + level] == '[' ? level : -1;
}

// Past the long bracket's closing "]=*]", or the end of the text.
const char *skip_long_bracket(const char *p, int level)
{
    p += level + 2;
    for (; *p; p++) {
        if (*p != ']')
            continue;
        int n = 0;
        while (p[1 + n] == '=')
            n++;
        if (n == level && p[1 + n] == ']')
            return p + level + 2;
    }
    return p;
}

// Lua's tokens of the text, comments left out. A string's token text is
// empty: only that it is a string matters here.
std::vector<Token> tokens_of(const char *text)
{
    std::vector<Token> out;
    const char *p = text;
    while (p && *p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const size_t at = static_cast<size_t>(p - text);
        if (isspace(c)) {
            p++;
        } else if (p[0] == '-' && p[1] == '-') {
            const int level = long_bracket_level(p + 2);
            if (level >= 0) {
                p = skip_long_bracket(p + 2, level);
            } else {
                while (*p && *p != '\n')
                    p++;
            }
        } else if (c == '"' || c == '\'') {
            p++;
            while (*p && static_cast<unsigned char>(*p) != c && *p != '\n') {
                if (*p == '\\' && p[1])
                    p++;
                p++;
            }
            if (*p)
                p++;
            out.push_back({Kind::String, "", at});
        } else if (long_bracket_level(p) >= 0) {
            p = skip_long_bracket(p, long_bracket_level(p));
            out.push_back({Kind::String, "", at});
        } else if (name_start(c)) {
            const char *begin = p;
            while (name_char(static_cast<unsigned char>(*p)))
                p++;
            out.push_back({Kind::Name, std::string(begin, p), at});
        } else if (isdigit(c) || (c == '.' && isdigit(static_cast<unsigned char>(p[1])))) {
            // A number, exponent and hexadecimal digits included.
            while (name_char(static_cast<unsigned char>(*p)) || *p == '.' ||
                   ((*p == '+' || *p == '-') && (p[-1] == 'e' || p[-1] == 'E')))
                p++;
            out.push_back({Kind::Other, "", at});
        } else if (c >= 0x80) {
            out.push_back({Kind::Other, std::string(1, *p), at});
            p++;
        } else {
            // Two-character symbols that matter here: "==", "~=", "<=", ">=", "..".
            std::string sym(1, *p);
            if ((strchr("=~<>", *p) && p[1] == '=') || (p[0] == '.' && p[1] == '.'))
                sym += p[1];
            p += sym.size();
            out.push_back({Kind::Symbol, sym, at});
        }
    }
    out.push_back({Kind::End, "", strlen(text ? text : "")});
    return out;
}

bool is_word(const Token &t, const char *word) { return t.kind == Kind::Name && t.text == word; }

// Whether a block always ends in a return that hands back a value, read
// from tokens[*i] up to one of the words in `stops` (left at *i) or the end.
// Loops may run no time, so a return inside them does not count; a repeat
// body runs at least once, and an if counts when it has an else and every
// branch returns.
bool block_returns(const std::vector<Token> &tokens, size_t *i, std::initializer_list<const char *> stops)
{
    bool returns = false;
    while (tokens[*i].kind != Kind::End) {
        const Token &t = tokens[*i];
        for (const char *stop : stops)
            if (is_word(t, stop))
                return returns;
        (*i)++;
        if (t.kind != Kind::Name)
            continue;
        if (t.text == "return") {
            // "return" alone, or followed by the block's end, returns nothing.
            const Token &next = tokens[*i];
            const bool bare = next.kind == Kind::End || is_word(next, "end") || is_word(next, "else") ||
                              is_word(next, "elseif") || is_word(next, "until") ||
                              (next.kind == Kind::Symbol && next.text == ";");
            returns = returns || !bare;
        } else if (t.text == "if") {
            bool all = true, has_else = false;
            for (;;) {
                block_returns(tokens, i, {"then"}); // the condition
                if (!is_word(tokens[*i], "then"))
                    return returns;
                (*i)++;
                all = block_returns(tokens, i, {"elseif", "else", "end"}) && all;
                if (is_word(tokens[*i], "elseif")) {
                    (*i)++;
                    continue;
                }
                if (is_word(tokens[*i], "else")) {
                    (*i)++;
                    has_else = true;
                    all = block_returns(tokens, i, {"end"}) && all;
                }
                break;
            }
            if (!is_word(tokens[*i], "end"))
                return returns;
            (*i)++;
            returns = returns || (all && has_else);
        } else if (t.text == "while" || t.text == "for") {
            block_returns(tokens, i, {"do"});
            if (!is_word(tokens[*i], "do"))
                return returns;
            (*i)++;
            block_returns(tokens, i, {"end"});
            if (tokens[*i].kind != Kind::End)
                (*i)++;
        } else if (t.text == "do" || t.text == "function") {
            const bool inner = block_returns(tokens, i, {"end"});
            if (tokens[*i].kind != Kind::End)
                (*i)++;
            returns = returns || (t.text == "do" && inner);
        } else if (t.text == "repeat") {
            const bool inner = block_returns(tokens, i, {"until"});
            if (tokens[*i].kind != Kind::End)
                (*i)++;
            returns = returns || inner;
        }
    }
    return returns;
}

} // namespace

bool body_always_returns(const char *body)
{
    const std::vector<Token> tokens = tokens_of(body);
    size_t i = 0;
    return block_returns(tokens, &i, {});
}

bool has_return_statement(const char *body)
{
    for (const Token &t : tokens_of(body))
        if (is_word(t, "return"))
            return true;
    return false;
}

size_t non_ascii_outside_strings(const char *expression)
{
    for (const Token &t : tokens_of(expression))
        if (t.kind == Kind::Other && !t.text.empty() && static_cast<unsigned char>(t.text[0]) >= 0x80)
            return t.at;
    return std::string::npos;
}

std::vector<std::string> or_defaults(const char *expression)
{
    std::vector<std::string> found;
    const std::vector<Token> t = tokens_of(expression);
    for (size_t i = 0; i + 3 < t.size(); i++)
        if (t[i].kind == Kind::Name && t[i + 1].kind == Kind::Symbol && t[i + 1].text == "=" &&
            t[i + 2].kind == Kind::Name && t[i + 2].text == t[i].text && is_word(t[i + 3], "or") &&
            !(i > 0 && t[i - 1].kind == Kind::Symbol && (t[i - 1].text == "." || t[i - 1].text == ":")))
            found.push_back(t[i].text);
    return found;
}

namespace {

// The text of the string literal that starts at `at` ('...' or "..."; a
// long bracket gives nothing: it is never a format here).
std::string quoted_text(const char *expression, size_t at)
{
    const char quote = expression[at];
    if (quote != '"' && quote != '\'')
        return "";
    std::string text;
    for (const char *p = expression + at + 1; *p && *p != quote && *p != '\n'; p++) {
        if (*p == '\\' && p[1])
            p++;
        text += *p;
    }
    return text;
}

// The conversions of a printf format that want an integer: %d %i %o %u %x %X.
void add_integer_conversions(const std::string &format, std::vector<std::string> *out)
{
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%')
            continue;
        size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            i = j;
            continue;
        }
        while (j < format.size() && strchr("-+ #0123456789.", format[j]))
            j++;
        if (j < format.size() && strchr("diouxX", format[j]))
            out->push_back(format.substr(i, j - i + 1));
        i = j;
    }
}

// A whole decimal or hexadecimal constant's value; false for one with a
// fraction or an exponent, or out of range.
bool whole_constant(const char *text, size_t len, unsigned long long *value)
{
    const std::string t(text, len);
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (!hex && t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (hex && t.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
        return false;
    errno = 0;
    *value = strtoull(t.c_str(), nullptr, hex ? 16 : 10);
    return errno == 0;
}

// The length of the number token at i (up to the next token or blank).
size_t number_length(const char *expression, const std::vector<Token> &tokens, size_t i)
{
    const size_t at = tokens[i].at;
    const size_t end = i + 1 < tokens.size() ? tokens[i + 1].at : strlen(expression);
    size_t len = 0;
    while (at + len < end && !isspace(static_cast<unsigned char>(expression[at + len])))
        len++;
    return len;
}

// Whether the token at i is an operand that LNUM makes an integer by itself:
// a whole constant, a string (read as a number by arithmetic) or a length #x.
bool integer_operand(const char *expression, const std::vector<Token> &tokens, size_t i, bool left)
{
    const Token &t = tokens[i];
    unsigned long long v = 0;
    if (t.kind == Kind::Other && t.text.empty())
        return whole_constant(expression + t.at, number_length(expression, tokens, i), &v);
    if (t.kind == Kind::String)
        return true;
    if (left)
        return t.kind == Kind::Name && i > 0 && tokens[i - 1].kind == Kind::Symbol && tokens[i - 1].text == "#";
    return t.kind == Kind::Symbol && t.text == "#";
}

// Whether the constant at i is added to, taken from or multiplied with such
// an integer operand right beside it (raw tags are floating numbers: with
// them the arithmetic is floating on both Luas).
bool integer_neighbour(const char *expression, const std::vector<Token> &tokens, size_t i)
{
    auto arithmetic = [&](size_t k) {
        return tokens[k].kind == Kind::Symbol && (tokens[k].text == "+" || tokens[k].text == "-" || tokens[k].text == "*");
    };
    if (i >= 2 && arithmetic(i - 1) && integer_operand(expression, tokens, i - 2, true))
        return true;
    return i + 2 < tokens.size() && arithmetic(i + 1) && integer_operand(expression, tokens, i + 2, false);
}

// Whether the string at i is the format of string.format(...) or
// ("..."):format(...).
bool format_string(const std::vector<Token> &tokens, size_t i)
{
    auto symbol = [&](size_t k, const char *text) {
        return k < tokens.size() && tokens[k].kind == Kind::Symbol && tokens[k].text == text;
    };
    auto format = [&](size_t k) { return k < tokens.size() && is_word(tokens[k], "format"); };
    if (i >= 2 && symbol(i - 1, "(") && format(i - 2))
        return true;
    return symbol(i + 1, ")") && symbol(i + 2, ":") && format(i + 3);
}

} // namespace

LnumRisks lnum_risks(const char *expression)
{
    LnumRisks risks;
    if (!expression)
        return risks;
    const std::vector<Token> tokens = tokens_of(expression);
    for (size_t i = 0; i < tokens.size(); i++) {
        const Token &t = tokens[i];
        if (t.kind == Kind::String && format_string(tokens, i)) {
            add_integer_conversions(quoted_text(expression, t.at), &risks.integer_conversions);
        } else if (t.kind == Kind::Other && t.text.empty()) {
            const size_t len = number_length(expression, tokens, i);
            unsigned long long v = 0;
            if (whole_constant(expression + t.at, len, &v) && v >= (1ull << 30) && v < (1ull << 31) &&
                integer_neighbour(expression, tokens, i))
                risks.constants_near_limit.emplace_back(expression + t.at, len);
        }
    }
    return risks;
}

TagNames tag_names(const char *expression)
{
    TagNames names;
    const std::vector<Token> tokens = tokens_of(expression);
    for (size_t i = 0; i < tokens.size(); i++) {
        const Token &t = tokens[i];
        if (t.kind != Kind::Name || isLuaKeyword(t.text.c_str()))
            continue;
        const Token *prev = i > 0 ? &tokens[i - 1] : nullptr;
        const Token &next = tokens[i + 1 < tokens.size() ? i + 1 : i];
        // A field or method name reads no variable; a state table used as a
        // table is the module.
        if (prev && prev->kind == Kind::Symbol && (prev->text == "." || prev->text == ":"))
            continue;
        if (next.kind == Kind::Symbol && (next.text == "." || next.text == ":") && om_is_state_table(t.text.c_str()))
            continue;
        // Assigned (n = ..., local n, for i = ...): state of the expressions.
        const bool declared = prev && (is_word(*prev, "local") || is_word(*prev, "for"));
        if ((next.kind == Kind::Symbol && next.text == "=") || declared)
            names.assigned.insert(t.text);
        else
            names.read.insert(t.text);
    }
    return names;
}

} // namespace check
