#pragma once

#include <string>

// Moves the calling thread (and every thread and process it creates later)
// into a new network namespace with only a loopback interface, brought up.
// Fixed ports (the master's 8080, discovery's 48000) and broadcasts then stay
// private to the test. Call before any other thread is started. False where
// namespaces cannot be made (no privilege, or no kernel support).
bool EnterPrivateNetwork();

// Gives the calling process a mount namespace of its own in which source is
// bind-mounted over target: it and its children see source's files at
// target, while everyone else still sees target as it was. Mount events
// never propagate back to the host. Same conditions as EnterPrivateNetwork.
bool BindInPrivateMounts(const std::string& source, const std::string& target);
