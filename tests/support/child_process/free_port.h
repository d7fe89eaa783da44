// A port for a program a test starts to listen on.
#pragma once

namespace trevanik::testing {

// A TCP (or UDP) port nothing is bound to now on any address, for a program that binds it a
// moment later.
int freePort(bool udp = false);

}  // namespace trevanik::testing
