#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The agent binary run as a child process, its standard output and error
// captured in a file. The destructor ends it (SIGTERM, then SIGKILL) by pid.
class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool Start(const std::string& binary, const std::string& logPath);
  // Runs command[0] with the rest as its arguments (an emulator and the agent).
  bool Start(const std::vector<std::string>& command, const std::string& logPath);
  // Ends the process and reaps it; true when it was still running.
  bool Stop();
  bool Running();
  pid_t pid() const { return pid_; }

  std::string Output() const;
  // Waits until the output contains text `count` times.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;
  // Processor time (user + system) used so far, in seconds; -1 if unknown.
  double CpuSeconds() const;
  // Resident set (current and peak), in KiB; -1 if unknown.
  long RssKb() const;
  long PeakRssKb() const;
  // Open descriptors; -1 if unknown.
  int OpenFds() const;

 private:
  long StatusField(const char* key) const;

  pid_t pid_ = -1;
  std::string logPath_;
};

// Occurrences of text in haystack.
int CountOccurrences(const std::string& haystack, const std::string& text);
