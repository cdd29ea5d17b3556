#pragma once

class CServerLogic;

// What the device adapter gives the program entry, which hands it to the
// platform side: the platform layer knows no device of its own.

// Starts the device access once (the LocalSDK client on the device
// application's sockets in deviceDir); returns after the device answered.
void StartDeviceAccess(const char* deviceDir);

// The server session the product runs: the device adapter's.
CServerLogic* CreateDeviceSession();
