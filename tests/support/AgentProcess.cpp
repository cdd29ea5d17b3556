/*
 * Runs a test binary as a child process whose standard output and error go to a log file, then
 * watches it and ends it. Start forks and execs the child. Running and Stop reap it through
 * waitpid and set pid_ to -1 once it is gone. Output and WaitForOutput read the log file, while
 * CpuSeconds, RssKb, PeakRssKb and OpenFds read the child's /proc entries. Those /proc readers
 * return -1 once pid_ is cleared, so they give numbers only while the child has not yet been
 * reaped.
 */
#include "support/AgentProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

AgentProcess::~AgentProcess() {
  Stop();
}

bool AgentProcess::Start(const std::string& binary, const std::string& logPath) {
  return Start(std::vector<std::string>{binary}, logPath);
}

bool AgentProcess::Start(const std::vector<std::string>& command, const std::string& logPath) {
  if (command.empty()) return false;
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The environment is built before fork: the child only execs.
  std::vector<std::string> env;
  // An inherited TSAN_OPTIONS keeps its options, and the suppressions file is appended after them.
  // For example, "halt_on_error=1" becomes "halt_on_error=1 suppressions=…/agent-tsan.supp".
  std::string tsan = "suppressions=" CAMLINK_SOURCE_DIR "/tests/support/agent-tsan.supp";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
      tsan = std::string(*e + 13) + " " + tsan;
    else
      env.emplace_back(*e);
  }
  env.push_back("TSAN_OPTIONS=" + tsan);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  logPath_ = logPath;
  // The log is truncated on every start, so Output and WaitForOutput see only this run.
  int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(out);
    return false;
  }
  // In the child, execve takes argv[0] as a path with no PATH search. If it fails, exit status 127
  // reaches the parent as an ended process.
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Nothing but the standard descriptors crosses into the agent.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  pid_ = pid;
  return true;
}

bool AgentProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child still runs. Only a return equal to pid_ means it was reaped;
  // the pid is then dropped so it is never signalled or waited on again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool AgentProcess::Stop() {
  if (!Running()) return false;
  kill(pid_, SIGTERM);
  // SIGTERM gets 200 polls 10 ms apart before SIGKILL and a blocking wait. Either way the child is
  // reaped and true is returned.
  for (int i = 0; i < 200; ++i) {  // up to 2 s
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return true;
}

std::string AgentProcess::Output() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int CountOccurrences(const std::string& haystack, const std::string& text) {
  if (text.empty()) return 0;
  int n = 0;
  // Each search resumes after the previous match, so matches never overlap: "aa" occurs twice in
  // "aaaa".
  for (size_t pos = haystack.find(text); pos != std::string::npos;
       pos = haystack.find(text, pos + text.size()))
    ++n;
  return n;
}

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                 int count) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (CountOccurrences(Output(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // One last check after the deadline, so text written during the final sleep still counts.
  return CountOccurrences(Output(), text) >= count;
}

double AgentProcess::CpuSeconds() const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may hold spaces or ')', so the last ')' is used. Skipping ") "
  // leaves field 3 (state) as the first token.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // Ticks convert by the clock tick rate: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long AgentProcess::StatusField(const char* key) const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  size_t keyLen = std::strlen(key);
  while (std::getline(in, line)) {
    // atol skips the spaces after the key and stops at " kB", so "VmRSS:   1234 kB" gives 1234.
    if (line.compare(0, keyLen, key) == 0) return std::atol(line.c_str() + keyLen);
  }
  return -1;
}

long AgentProcess::RssKb() const {
  return StatusField("VmRSS:");
}
long AgentProcess::PeakRssKb() const {
  return StatusField("VmHWM:");
}

int AgentProcess::OpenFds() const {
  if (pid_ <= 0) return -1;
  DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Descriptor entries are numeric names, so skipping names that start with '.' drops only "."
    // and "..".
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}
