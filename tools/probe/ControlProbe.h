// The control connection: the handshake, the device information and one
// request per read-only catalogue row, each held against what camlink expects
// (answer id, payload size for the device's generation, result, time).
#pragma once

#include "MessageLog.h"
#include "ProbeOptions.h"
#include "ProbeReport.h"

// Starts the LocalSDK client on options.dir. False (and device.reached false)
// when the device application cannot be reached or does not answer the
// handshake within the wait.
bool ProbeConnect(const ProbeOptions& options, ProbeReport* report);

// Reads the device information and walks the catalogue's read-only rows.
void ProbeControl(const ProbeOptions& options, CMessageLog& log, ProbeReport* report);

// Stops the LocalSDK client.
void ProbeDisconnect();
