#pragma once

#include <string>
#include <vector>

#include <termios.h>

namespace kelno_top {

// The terminal as kelno_top uses it while live: keys read one at a time
// without echo, the alternate screen, no cursor. Ctrl-C still raises SIGINT.
// The destructor restores all of it, however the program leaves.
class Terminal {
public:
    // False when standard input and output are not both a terminal.
    static bool available();

    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Replaces the screen's contents with `lines`, from the top left, cut
    // to the window's width and height.
    void show(const std::vector<std::string>& lines);
    // The keys typed since the last call (standard input is non-blocking).
    std::string typed();

private:
    termios saved{};
    int saved_flags = 0;
};

}  // namespace kelno_top
