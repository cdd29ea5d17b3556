#pragma once

#include <cstdint>
#include <string>

// The live status report an operator asks for with SIGUSR1: one block of
// lines, each a kind word and key=value pairs:
//   camlink status uptime_s=.. rss_kib=.. threads=.. localsdk=.. requests=.. timeouts=.. device_restarts=..
//     live_drops=..
//   logic server=.. state=.. last_message_s=.. logins=.. reconnects=..
//   camera id=.. channel=.. quality=.. viewer=on|off transfer=.. ... (one per camera session)
//   playback id=.. channel=.. file=.. frames=.. speed=.. paused=yes|no (one per playback session)
//   camlink status end
// Built here because only this layer sees both the device side and the
// platform sessions.
std::string BuildStatusReport(uint64_t uptimeSeconds);

// Writes the block to standard output in one piece: the stdout lock is held
// for the whole block, so no other thread's line lands inside it.
void WriteStatusReport(const std::string& block);
