#include "tests/support/child_process/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace trevanik::testing {
namespace {

// The first port the kernel hands to outgoing connections (32768 unless set otherwise).
int firstEphemeralPort() {
    int low = 32768;
    int high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low;
}

bool canBind(int port, bool udp) {
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

int freePort(bool udp) {
    // Tests running side by side pick at random, so they rarely try the same port.
    constexpr int kLowest = 20000;
    const int end = firstEphemeralPort();
    if (end <= kLowest) return 0;
    static thread_local std::mt19937 pick{std::random_device{}()};
    const int span = end - kLowest;
    const int start = std::uniform_int_distribution<int>(0, span - 1)(pick);
    for (int i = 0; i < span; ++i) {
        const int port = kLowest + (start + i) % span;
        if (canBind(port, udp)) return port;
    }
    return 0;
}

}  // namespace trevanik::testing
