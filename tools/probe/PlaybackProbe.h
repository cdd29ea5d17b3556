// Recorded playback: per channel the file search for today and yesterday
// (through the LocalSDK client), then the first file opened on the playback
// socket and read for a few seconds the way the agent reads it: every data
// message acknowledged, the end mark acknowledged, the playback closed.
#pragma once

#include "MessageLog.h"
#include "ProbeOptions.h"
#include "ProbeReport.h"

void ProbePlayback(const ProbeOptions& options, CMessageLog& log, ProbeReport* report);
