/*
 * Relays looped H.264 access units through one outside program per channel and measures its
 * processor cost, throughput and, optionally, per-frame latency. For each channel, RunPeer opens a
 * Unix listener and a loopback TCP listener and spawns the program with both addresses filled into
 * its arguments. It then starts a feeder thread, which writes frames to the Unix side at the
 * configured frame rate, and a sink thread, which reads the TCP side. The two threads share only
 * the channel's mutex-guarded list of frame end offsets and send times, which the sink consumes in
 * order to time frames. The main thread opens and closes the measuring window through a shared
 * flag, then stops the feeders and reaps each program before joining its sink.
 */
#include "common/RelayPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "devsim/DeviceSim.h"

extern char** environ;

namespace bench {
namespace {

// Returns a listening Unix stream socket bound at path, or -1.
int ListenUnix(const std::string& path) {
  // Removes a socket file left by an earlier run, so that bind does not fail because the path
  // exists.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL in sun_path, hence >= rather than >.
  if (fd < 0 || path.size() >= sizeof(a.sun_path)) return -1;
  std::strcpy(a.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenTcp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays zero from the value-initialisation, which asks bind for an ephemeral port;
  // getsockname then reads back the port chosen.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection if it arrives within timeoutMs; a timeout or poll error gives -1 without
// calling accept.
int AcceptWithin(int listenFd, int timeoutMs) {
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Starts args[0], searched on PATH, with stdin from /dev/null and stdout and stderr both going to
// logPath, which is truncated first; returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Replaces every occurrence of from with to, resuming the search after the inserted text, so a
// replacement that contains from is not expanded again: "{PORT}{PORT}" with "5000" gives
// "50005000".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// One channel: our feeder on the Unix side, our sink on the TCP side, the
// program in between.
struct Channel {
  int unixListen = -1, tcpListen = -1;
  uint16_t port = 0;
  pid_t pid = -1;
  std::thread feeder, sink;
  // Bytes read by the sink while the window is open; ones read outside it count only toward the
  // sink's own latency offsets.
  std::atomic<uint64_t> received{0};
  std::mutex mu;                                   // the feeder's send times, read by the sink
  std::vector<std::pair<uint64_t, int64_t>> sent;  // end offset of a frame, time its last byte was written
  // Index of the first entry of sent whose frame the sink has not yet seen arrive.
  size_t matched = 0;
  std::vector<double> latencyMs;
  bool measuring = false;
};

}  // namespace

// An unreadable or empty file fails with error set; a file the splitter finds no access units in
// also returns false, but leaves error untouched.
bool LoadAccessUnits(const std::string& path, std::vector<std::vector<uint8_t>>* frames, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  *frames = devsim::SplitAccessUnits(bytes);
  return !frames->empty();
}

PeerResult RunPeer(const PeerOptions& o) {
  PeerResult r;
  std::vector<std::unique_ptr<Channel>> chans;
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  for (int c = 0; c < o.channels; ++c) {
    auto ch = std::make_unique<Channel>();
    // For example workDir "/tmp/w", name "socat", channel 2 gives "/tmp/w/socat2.sock", and the
    // log beside it is "/tmp/w/socat2.log".
    const std::string sock = o.workDir + "/" + o.name + std::to_string(c) + ".sock";
    ch->unixListen = ListenUnix(sock);
    ch->tcpListen = ListenTcp(&ch->port);
    // Setup stops at the first channel that fails; no threads have been started at that point.
    if (ch->unixListen < 0 || ch->tcpListen < 0) {
      r.error = "cannot listen for " + o.name;
      return r;
    }
    std::vector<std::string> args;
    for (const std::string& a : o.argv)
      args.push_back(Replace(Replace(a, "{UNIX}", sock), "{PORT}", std::to_string(ch->port)));
    ch->pid = Spawn(args, o.workDir + "/" + o.name + std::to_string(c) + ".log");
    if (ch->pid < 0) {
      r.error = "cannot run " + o.argv[0];
      return r;
    }
    chans.push_back(std::move(ch));
  }

  for (auto& chp : chans) {
    Channel* ch = chp.get();
    // The feeder waits up to 10 s for the program to connect to the Unix socket; without a
    // connection it sends nothing and the sink later sees no data.
    ch->feeder = std::thread([&, ch] {
      int fd = AcceptWithin(ch->unixListen, 10000);
      if (fd < 0) return;
      // One tick per frame: at 25 fps the period is 40 ms. Ticks are scheduled from a fixed start,
      // so a late tick is followed at once by the next one instead of drifting.
      const auto period = std::chrono::nanoseconds(1000000000LL / o.fps);
      auto due = std::chrono::steady_clock::now();
      // Seeded from the channel's port, so chunk sizes differ between channels but repeat for a
      // given port.
      std::mt19937 rng(1u + unsigned(ch->port));
      std::uniform_int_distribution<size_t> chunk(std::max<size_t>(1, o.minChunk),
                                                  std::max(o.minChunk, o.maxChunk));
      // Bytes of queued frames not yet sent; pendingPos marks how many of them have already gone
      // out.
      std::vector<uint8_t> pending;
      size_t pendingPos = 0, nextChunk = 0;
      uint64_t offset = 0;  // end of the frames queued so far
      std::deque<uint64_t> frameEnds;
      bool failed = false;
      for (size_t k = 0; !stop.load() && !failed; ++k) {
        std::this_thread::sleep_until(due);
        due += period;
        const std::vector<uint8_t>& au = (*o.frames)[k % o.frames->size()];
        // Drops the bytes sent on earlier ticks before appending this tick's frame.
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pendingPos));
        pendingPos = 0;
        pending.insert(pending.end(), au.begin(), au.end());
        offset += au.size();
        frameEnds.push_back(offset);
        // Stream offset of the first unsent byte. For example, 600 of a 1000-byte frame have gone
        // out and a 500-byte frame is queued: offset is 1500, pending holds 900 bytes, so written
        // is 600.
        uint64_t written = offset - pending.size();
        while (pendingPos < pending.size()) {
          // A size drawn but not used on an earlier tick is kept, so a held-back tail waits for
          // the same chunk size.
          if (nextChunk == 0) nextChunk = chunk(rng);
          size_t n = nextChunk;
          const size_t remaining = pending.size() - pendingPos;
          // With crossFrames the tail stays queued until the next frame makes the pending bytes
          // reach the chunk size; otherwise the short remainder is sent and the frame leaves
          // whole.
          if (remaining < n) {
            if (o.crossFrames) break;
            n = remaining;
          }
          // Frames whose last byte goes out with this write, timed like the
          // device simulator's just before the write, and noted before it:
          // the relay may deliver them before send() returns here.
          const int64_t before = MonoNs();
          {
            std::lock_guard<std::mutex> lock(ch->mu);
            // Frame ends are queued in offset order, so every frame ending within this chunk is at
            // the front.
            while (!frameEnds.empty() && frameEnds.front() <= written + n) {
              if (o.latency) ch->sent.emplace_back(frameEnds.front(), before);
              frameEnds.pop_front();
            }
          }
          size_t done = 0;
          while (done < n) {
            // Partial sends are retried until the chunk is complete; MSG_NOSIGNAL turns a closed
            // peer into an error return instead of SIGPIPE.
            ssize_t w = send(fd, pending.data() + pendingPos + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += size_t(w);
          }
          // A send error or zero return ends the feeder; closing its socket gives the program end
          // of input.
          if (done < n) {
            failed = true;
            break;
          }
          pendingPos += n;
          written += n;
          nextChunk = 0;
        }
      }
      close(fd);
    });
    // The sink allows 20 s for the program to connect, covering slow starts after the feeder's own
    // wait; it runs until the program closes the connection.
    ch->sink = std::thread([&, ch] {
      int fd = AcceptWithin(ch->tcpListen, 20000);
      if (fd < 0) return;
      std::vector<uint8_t> buf(1 << 16);
      uint64_t total = 0;
      for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += uint64_t(n);
        if (measuring.load()) ch->received += uint64_t(n);
        if (o.latency) {
          const int64_t now = MonoNs();
          std::lock_guard<std::mutex> lock(ch->mu);
          // A frame has fully arrived once the total bytes read reach its end offset. Samples are
          // kept only while the window is open, but matched advances either way.
          while (ch->matched < ch->sent.size() && ch->sent[ch->matched].first <= total) {
            if (measuring.load()) ch->latencyMs.push_back(double(now - ch->sent[ch->matched].second) / 1e6);
            ++ch->matched;
          }
        }
      }
      close(fd);
    });
  }

  // A program whose CPU cannot be read counts as zero instead of subtracting the -1.
  auto cpu = [&] {
    double s = 0;
    for (auto& ch : chans) s += std::max(0.0, ProcessCpuSeconds(ch->pid));
    return s;
  };
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmupSeconds));
  double cpu0 = cpu();
  int64_t t0 = MonoNs();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.measureSeconds));
  measuring = false;
  double cpu1 = cpu();
  int64_t t1 = MonoNs();
  // Set only after both CPU samples, so the programs are still being fed throughout the window.
  stop = true;

  bool allRan = true;
  for (auto& ch : chans) {
    // After the feeder closes its socket the program should see end of input; it is then polled
    // 500 times at 10 ms, about 5 s, before being killed.
    ch->feeder.join();
    // The program ends on its input's end; one that hangs is ended by pid.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      int st = 0;
      if (waitpid(ch->pid, &st, WNOHANG) == ch->pid)
        ended = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(ch->pid, SIGKILL);
      int st = 0;
      waitpid(ch->pid, &st, 0);
    }
    // The sink is joined only after its program has ended, when the TCP connection closes and read
    // returns 0.
    ch->sink.join();
    close(ch->unixListen);
    close(ch->tcpListen);
    // A single channel that delivered nothing inside the window makes the whole result not ok.
    if (ch->received.load() == 0) allRan = false;
    r.bytes += ch->received.load();
    r.latencyMs.insert(r.latencyMs.end(), ch->latencyMs.begin(), ch->latencyMs.end());
  }
  r.cpuSeconds = cpu1 - cpu0;
  r.seconds = double(t1 - t0) / 1e9;
  r.ok = allRan;
  if (!allRan) r.error = o.name + " relayed nothing (see " + o.workDir + "/" + o.name + "*.log)";
  return r;
}

}  // namespace bench
