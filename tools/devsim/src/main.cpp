// camlink-devsim: serves the device application's sockets in a directory and prints what
// the agent asks. Ends after --seconds, or on SIGINT/SIGTERM, removing its sockets.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "devsim/DeviceSim.h"

namespace {

// Prints the accepted options to stderr; every caller then exits with status 2.
void Usage() {
  std::fprintf(stderr,
               "usage: camlink-devsim --dir DIR [--channels N] [--format startcode|tqav]\n"
               "                      [--layout 172|140] [--generation 1|2] [--id DEVID]\n"
               "                      [--playback-count N] [--log FILE] [--main-clip FILE]\n"
               "                      [--sub-clip FILE] [--max-chunk BYTES] [--prerecord-frames N]\n"
               "                      [--seconds N] [--quiet]\n");
}

}  // namespace

// Parses the options, starts the simulator, waits for a stop signal or the --seconds limit, then
// stops it and prints totals. Returns 2 on bad usage and 1 if Start fails.
int main(int argc, char** argv) {
  devsim::Options opts;
  opts.printRequests = true;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // need takes the following argument as this option's value and advances i past it; if the
    // value is missing, the process exits with status 2.
    auto need = [&]() -> const char* {
      if (!value) {
        Usage();
        std::exit(2);
      }
      ++i;
      return value;
    };
    if (arg == "--dir") {
      opts.dir = need();
    } else if (arg == "--channels") {
      // atoi yields 0 for non-numeric text, and the range check after the loop then rejects it.
      opts.identity.channelCount = std::atoi(need());
      // --channels also resets the playback count, so --playback-count only takes effect when it
      // comes after --channels.
      opts.identity.playbackCount = opts.identity.channelCount;
    } else if (arg == "--playback-count") {
      opts.identity.playbackCount = std::atoi(need());
    } else if (arg == "--format") {
      const std::string f = need();
      if (f != "startcode" && f != "tqav") {
        Usage();
        return 2;
      }
      opts.format = f == "tqav" ? devsim::FrameFormat::kTqav : devsim::FrameFormat::kStartCode;
    } else if (arg == "--layout") {
      // Any value other than 140 quietly selects the 172 layout.
      opts.identity.layout =
          std::string(need()) == "140" ? devsim::InfoLayout::k140 : devsim::InfoLayout::k172;
    } else if (arg == "--generation") {
      opts.identity.generation = std::atoi(need());
    } else if (arg == "--id") {
      opts.identity.devId = need();
    } else if (arg == "--log") {
      opts.requestLogPath = need();
    } else if (arg == "--main-clip") {
      opts.mainClip = need();
    } else if (arg == "--sub-clip") {
      opts.subClip = need();
    } else if (arg == "--max-chunk") {
      opts.maxChunk = static_cast<size_t>(std::atol(need()));
    } else if (arg == "--prerecord-frames") {
      opts.preRecordFrames = std::atoi(need());
    } else if (arg == "--seconds") {
      seconds = std::atof(need());
    } else if (arg == "--quiet") {
      opts.printRequests = false;
    } else {
      Usage();
      return 2;
    }
  }
  // Only the directory and the channel range of 1 to 64 are validated; the other numeric options
  // are used as parsed.
  if (opts.dir.empty() || opts.identity.channelCount < 1 || opts.identity.channelCount > 64) {
    Usage();
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads created later inherit this mask, so SIGINT and SIGTERM stay pending until sigtimedwait
  // collects them below instead of ending the process through the default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a socket whose peer has gone fails with EPIPE instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);

  devsim::DeviceSim sim(opts);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "camlink-devsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("camlink-devsim: serving %s (%d channels, id %s)\n", opts.dir.c_str(),
              opts.identity.channelCount, opts.identity.devId.c_str());
  std::fflush(stdout);

  timespec wait{};
  if (seconds > 0) {
    // Splits off the fractional seconds; --seconds 2.5 gives tv_sec 2 and tv_nsec 500000000.
    wait.tv_sec = static_cast<time_t>(seconds);
    wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
  } else {
    // Without --seconds, the wait is one year long.
    wait.tv_sec = 365 * 24 * 3600;
  }
  int sig;
  do {
    sig = sigtimedwait(&stopSignals, nullptr, &wait);
  } while (sig < 0 && errno == EINTR && seconds <= 0);

  sim.Stop();
  // The statistics are read after Stop has returned.
  const devsim::PlaybackStats pb = sim.Playback();
  const devsim::PreRecordStats pre = sim.PreRecord();
  std::printf(
      "camlink-devsim: stopped; %zu requests, %llu playback data messages, %llu pre-record messages (%llu "
      "acknowledged)\n",
      sim.Requests().size(), static_cast<unsigned long long>(pb.dataMessages),
      static_cast<unsigned long long>(pre.messages), static_cast<unsigned long long>(pre.acks));
  return 0;
}
