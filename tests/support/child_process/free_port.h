// A port for a program a test starts to listen on.
#pragma once

namespace trevanik::testing {

// A TCP (or UDP) port nothing is bound to now on any address, for a program that binds it a
// moment later. It lies below the kernel's range for outgoing connections, so that the many
// connections other tests open at the same time cannot take it in that moment.
int freePort(bool udp = false);

}  // namespace trevanik::testing
