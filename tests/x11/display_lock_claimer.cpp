// Claims a display number in the lock folder given, from the number given on, says which and as
// which process on standard output, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/linux/x11/display_lock.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <lock folder> <first number>\n", argv[0]);
        return 2;
    }
    auto lock = platform::x11::DisplayLock::claim(std::stoi(argv[2]), 8, argv[1]);
    if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().text().c_str());
        return 1;
    }
    std::printf("claimed :%d as process %d\n", lock->number(), static_cast<int>(::getpid()));
    std::fflush(stdout);
    for (;;) ::pause();
}
