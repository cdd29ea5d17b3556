// camlink-probe: does this device application speak LocalSDK as camlink
// expects? See README.md in this folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ControlProbe.h"
#include "LiveProbe.h"
#include "MessageLog.h"
#include "PlaybackProbe.h"
#include "ProbeOptions.h"
#include "ProbeReport.h"
#include "probe/PcapngWriter.h"

namespace {

// Shares the value 2 with ExitCode's "device not reachable".
constexpr int kUsageExit = 2;

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int main(int argc, char** argv) {
  ProbeOptions options;
  std::string error;
  // An empty error means help was asked for, so the usage goes to standard output and the exit is
  // 0.
  if (!ParseProbeOptions(argc, argv, &options, &error)) {
    if (error.empty()) {
      std::fputs(ProbeUsage(), stdout);
      return 0;
    }
    std::fprintf(stderr, "camlink-probe: %s\n%s", error.c_str(), ProbeUsage());
    return kUsageExit;
  }

  // Standard output carries the report alone: the LocalSDK client's own
  // diagnostics go to standard error while it runs.
  std::fflush(stdout);
  // The report keeps a duplicate of the real standard output, and fd 1 is then pointed at standard
  // error. If dup or fdopen fails, the report shares standard output with the diagnostics.
  const int reportFd = dup(STDOUT_FILENO);
  FILE* reportOut = reportFd >= 0 ? fdopen(reportFd, "w") : nullptr;
  if (reportOut == nullptr) reportOut = stdout;
  if (reportOut != stdout) dup2(STDERR_FILENO, STDOUT_FILENO);

  CMessageLog log;
  probe::PcapngWriter capture;
  if (!options.pcapPath.empty()) {
    // A capture file that cannot be opened stops the run before any connection is made.
    if (!capture.Open(options.pcapPath)) {
      std::fprintf(stderr, "camlink-probe: %s: %s\n", options.pcapPath.c_str(), capture.Error().c_str());
      return kUsageExit;
    }
    // Seen from camlink's side: what the probe sends goes out to the device.
    log.SetObserver(
        [&capture](const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len) {
          capture.Write(socket,
                        direction == LocalSdkTapDirection::kSent ? probe::PcapngWriter::Direction::kOutbound
                                                                 : probe::PcapngWriter::Direction::kInbound,
                        NowUs(), msg, len);
        });
  }
  // Installed before connecting, so the handshake's messages are logged and captured too.
  log.Install();
  ProbeLiveBind();
  ProbeReport report;
  // The control, live and playback stages run only after a successful connect. Live runs only when
  // liveSeconds is positive.
  if (ProbeConnect(options, &report)) {
    ProbeControl(options, log, &report);
    if (options.liveSeconds > 0) ProbeLive(options, &report);
    if (options.playback) ProbePlayback(options, log, &report);
    ProbeDisconnect();
  }
  log.Uninstall();
  // Flushes output the client buffered during the run; it goes to fd 1, which now points at
  // standard error.
  std::fflush(stdout);
  // A failed capture close is reported, but it does not change the exit code.
  if (capture.IsOpen() && !capture.Close()) {
    std::fprintf(stderr, "camlink-probe: %s: %s\n", options.pcapPath.c_str(), capture.Error().c_str());
  }

  PrintReport(report, reportOut);
  std::fflush(reportOut);
  if (!options.jsonPath.empty() && !WriteReportJson(report, options.jsonPath)) {
    std::fprintf(stderr, "camlink-probe: cannot write %s\n", options.jsonPath.c_str());
  }
  return report.ExitCode();
}
