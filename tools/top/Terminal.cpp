/*
 * Puts the terminal into key-at-a-time, non-echoing, non-blocking input on the alternate screen
 * with a hidden cursor, and the destructor undoes each step. show redraws the whole screen in
 * place from the home position, and typed drains whatever keys are waiting.
 */
#include "Terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kelno_top {

namespace {

// The loop retries after an interrupted write and continues partial writes; any other error or a
// zero write drops the rest.
void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

// ANSI (ECMA-48 and xterm) sequences, understood by every terminal in use.
constexpr const char* kAlternateScreen = "\x1b[?1049h";
constexpr const char* kMainScreen = "\x1b[?1049l";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kClearToLineEnd = "\x1b[K";
constexpr const char* kClearBelow = "\x1b[J";

}  // namespace

bool Terminal::available() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

Terminal::Terminal() {
    ::tcgetattr(STDIN_FILENO, &saved);
    termios keys = saved;
    // Without canonical mode, keys arrive without Enter, and with VMIN and VTIME at 0 a read
    // returns at once, even with nothing typed.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    // The original descriptor flags are kept so that the destructor can clear O_NONBLOCK again.
    saved_flags = ::fcntl(STDIN_FILENO, F_GETFL);
    ::fcntl(STDIN_FILENO, F_SETFL, saved_flags | O_NONBLOCK);
    write_all(std::string(kAlternateScreen) + kHideCursor);
}

Terminal::~Terminal() {
    // The screen and cursor are restored before the input modes, the reverse of the constructor's
    // order.
    write_all(std::string(kShowCursor) + kMainScreen);
    ::fcntl(STDIN_FILENO, F_SETFL, saved_flags);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void Terminal::show(const std::vector<std::string>& lines) {
    // Cut to the window: a wrapped line would scroll the heading away.
    winsize window{};
    // When the window size cannot be read, 1000 rows and columns leave the lines effectively
    // uncut.
    std::size_t columns = 1000;
    std::size_t rows = 1000;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
        columns = window.ws_col;
        rows = window.ws_row;
    }
    // Each line overwrites in place from the top left and clears only its own remainder, and
    // everything below the last line is then cleared, with no full-screen erase.
    std::string text = kHome;
    for (std::size_t row = 0; row < lines.size() && row < rows; ++row) {
        // The newline goes only between lines, so a full window never scrolls past its last row.
        if (row > 0) text += "\n";
        text += lines[row].substr(0, columns) + kClearToLineEnd;
    }
    text += kClearBelow;
    write_all(text);
}

std::string Terminal::typed() {
    std::string keys;
    char buffer[64];
    ssize_t got;
    // Reading stops at the first read that returns 0 or fails, which on this non-blocking input
    // includes there being nothing left to read.
    while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        keys.append(buffer, static_cast<std::size_t>(got));
    }
    return keys;
}

}  // namespace kelno_top
