// object_map_top_term.h - the terminal of object_map_top's live view: raw
// keyboard input and the alternate screen, both undone when the view ends,
// and the keys it understands.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

namespace top {

class Terminal {
public:
    Terminal() = default;
    ~Terminal() { leave(); }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Keys without echo or line editing, the alternate screen, no cursor.
    // False (and nothing changed) when standard input or output is no terminal.
    bool enter();
    // Puts the terminal back as enter() found it; does nothing when not entered.
    void leave();
    // Columns and lines; 80x24 when the terminal does not say.
    void size(int *width, int *height) const;
    // Draws the lines over the screen from its top left corner.
    void draw(const std::vector<std::string> &lines) const;

private:
    bool entered_ = false;
    struct termios saved_ {};
};

enum class Key { Char, Enter, Escape, Backspace, Up, Down, PageUp, PageDown, Home, End };

struct KeyPress {
    Key key;
    char ch;  // for Key::Char
};

// The keys in one read of the terminal. An escape byte that no known
// sequence follows is the Escape key itself.
std::vector<KeyPress> decode_keys(const char *bytes, size_t len);

}  // namespace top
