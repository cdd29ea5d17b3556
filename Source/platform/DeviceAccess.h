#pragma once

// Seam between the program entry and the device side: the device adapter
// provides it (it starts the LocalSDK client on the device application's
// sockets in deviceDir).

// Starts the device access once; returns after the device application answered.
void StartDeviceAccess(const char* deviceDir);
