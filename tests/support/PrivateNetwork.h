#pragma once

// Moves the calling thread (and every thread and process it creates later)
// into a new network namespace with only a loopback interface, brought up.
// Fixed ports (the master's 8080, discovery's 48000) and broadcasts then stay
// private to the test. Call before any other thread is started. False where
// namespaces cannot be made (not root, or no kernel support).
bool EnterPrivateNetwork();
