// The viewer's address and port are built in (127.0.0.1:2769), and on a
// desktop whose frame-server.socket listens there, or beside a second run of
// the suite, they are taken. The tests that need them move into a network of
// their own first, with a loopback of its own where that port is always
// free: a network namespace as root, otherwise a user namespace with it, in
// which the user stays who they are (their own id mapped to itself).
#pragma once

#include <string>

// Moves the calling process, which must have one thread only, into a network
// of its own with its loopback up. Empty on success, otherwise why and the
// way out.
std::string moveToOwnNetwork();
