// object_map_top_term.cpp - raw keys and the alternate screen for the live
// view, with plain ANSI sequences.
#include "object_map_top_term.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace top {

namespace {

constexpr const char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";  // alternate screen, cursor hidden
constexpr const char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

void write_all(const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

} // namespace

bool Terminal::enter()
{
    if (entered_)
        return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0)
        return false;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    // Ctrl-C still raises SIGINT, which ends the view cleanly; Ctrl-Z would
    // stop it with the terminal left raw, so the suspend key is switched off.
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0)
        return false;
    entered_ = true;
    write_all(kEnterScreen, sizeof kEnterScreen - 1);
    return true;
}

void Terminal::leave()
{
    if (!entered_)
        return;
    write_all(kLeaveScreen, sizeof kLeaveScreen - 1);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    entered_ = false;
}

void Terminal::size(int *width, int *height) const
{
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *width = ws.ws_col;
        *height = ws.ws_row;
    } else {
        *width = 80;
        *height = 24;
    }
}

void Terminal::draw(const std::vector<std::string> &lines) const
{
    // One write per frame, each line cleared to its end, so that the screen
    // never shows half of two frames.
    std::string frame = "\x1b[H";
    for (size_t i = 0; i < lines.size(); i++) {
        frame += lines[i];
        frame += "\x1b[K";
        if (i + 1 < lines.size())
            frame += "\r\n";
    }
    frame += "\x1b[J";
    write_all(frame.data(), frame.size());
}

std::vector<KeyPress> decode_keys(const char *bytes, size_t len)
{
    std::vector<KeyPress> keys;
    for (size_t i = 0; i < len; i++) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            keys.push_back({Key::Enter, 0});
        } else if (c == 0x7f || c == 0x08) {
            keys.push_back({Key::Backspace, 0});
        } else if (c == 0x1b && i + 2 < len && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
            // CSI or SS3: ESC [ A, ESC O A, ESC [ 5 ~ ...
            size_t end = i + 2;
            while (end < len && !((bytes[end] >= 'A' && bytes[end] <= 'Z') || bytes[end] == '~'))
                end++;
            if (end >= len) {
                i = len;
                break;
            }
            const std::string seq(bytes + i + 2, end - i - 2);
            switch (bytes[end]) {
            case 'A': keys.push_back({Key::Up, 0}); break;
            case 'B': keys.push_back({Key::Down, 0}); break;
            case 'H': keys.push_back({Key::Home, 0}); break;
            case 'F': keys.push_back({Key::End, 0}); break;
            case '~':
                if (seq == "5")
                    keys.push_back({Key::PageUp, 0});
                else if (seq == "6")
                    keys.push_back({Key::PageDown, 0});
                else if (seq == "1" || seq == "7")
                    keys.push_back({Key::Home, 0});
                else if (seq == "4" || seq == "8")
                    keys.push_back({Key::End, 0});
                break;
            default:
                break;  // a key the view does not use
            }
            i = end;
        } else if (c == 0x1b) {
            keys.push_back({Key::Escape, 0});
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            keys.push_back({Key::Char, c});
        }
    }
    return keys;
}

}  // namespace top
