// camlink-probe: does this device application speak LocalSDK as camlink
// expects? See README.md in this folder.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ControlProbe.h"
#include "LiveProbe.h"
#include "MessageLog.h"
#include "PlaybackProbe.h"
#include "ProbeOptions.h"
#include "ProbeReport.h"

namespace {

constexpr int kUsageExit = 2;

}  // namespace

int main(int argc, char** argv) {
  ProbeOptions options;
  std::string error;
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
  const int reportFd = dup(STDOUT_FILENO);
  FILE* reportOut = reportFd >= 0 ? fdopen(reportFd, "w") : nullptr;
  if (reportOut == nullptr) reportOut = stdout;
  if (reportOut != stdout) dup2(STDERR_FILENO, STDOUT_FILENO);

  CMessageLog log;
  log.Install();
  ProbeLiveBind();
  ProbeReport report;
  if (ProbeConnect(options, &report)) {
    ProbeControl(options, log, &report);
    if (options.liveSeconds > 0) ProbeLive(options, &report);
    if (options.playback) ProbePlayback(options, log, &report);
    ProbeDisconnect();
  }
  log.Uninstall();
  std::fflush(stdout);

  PrintReport(report, reportOut);
  std::fflush(reportOut);
  if (!options.jsonPath.empty() && !WriteReportJson(report, options.jsonPath)) {
    std::fprintf(stderr, "camlink-probe: cannot write %s\n", options.jsonPath.c_str());
  }
  return report.ExitCode();
}
