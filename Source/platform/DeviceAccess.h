#pragma once

// Seam between the program entry and the device side: the device adapter
// provides both (it starts the LocalSDK client and builds the server session).

// Starts the device access once; returns after the device application answered.
void StartDeviceAccess();
