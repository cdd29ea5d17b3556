// Live streams: every channel's main and sub stream opened at once through the
// LocalSDK client for the given time, their data messages measured.
#pragma once

#include "ProbeOptions.h"
#include "ProbeReport.h"

// Binds the probe's live sink into the LocalSDK client; before ProbeConnect.
void ProbeLiveBind();

void ProbeLive(const ProbeOptions& options, ProbeReport* report);
