/*
 * Runs tshark as a shell command built from single-quoted arguments, collects its combined
 * standard output and error through popen, and parses field output into rows. Fields builds the
 * -Y, -T fields and -e arguments for Run, then splits the output by newline and each line by tab.
 * It keeps only lines with exactly one column per requested field.
 */
#include "support/Tshark.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace tshark {

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' and
  // the shell passes every argument literally.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// tshark prints this when run as root; Fields drops any line containing it.
const char* kRootWarning = "Running as user \"root\"";

}  // namespace

bool Available(std::string* why) {
  if (std::system("tshark --version >/dev/null 2>&1") != 0) {
    if (why) *why = "tshark is not installed (apt-get install tshark)";
    return false;
  }
  return true;
}

std::string DissectorDir() {
  return std::string(CAMLINK_BINARY_DIR) + "/dissectors";
}

Result Run(const std::string& capture, const std::string& script, const std::vector<std::string>& args) {
  // timeout ends tshark after 120 seconds, and 2>&1 merges errors into the captured output.
  std::string cmd = "timeout 120 tshark -n -r " + Quote(capture) + " -X " + Quote("lua_script:" + script);
  for (const std::string& a : args) cmd += " " + Quote(a);
  cmd += " 2>&1";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  // Reading continues past the 64 MiB cap so that tshark never blocks on a full pipe; only the
  // appending stops.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (r.output.size() < (64u << 20)) r.output.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal gives -1; when popen fails, the default -1 is returned.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Every separator ends a piece, so n separators give n+1 pieces, empty ones included. For
  // example, "a,,b" gives a, an empty piece and b, and "" gives one empty string.
  for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::vector<std::string>> Fields(const std::string& capture, const std::string& script,
                                             const std::string& filter,
                                             const std::vector<std::string>& fields,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> args = extra;
  if (!filter.empty()) {
    args.push_back("-Y");
    args.push_back(filter);
  }
  for (const char* a : {"-T", "fields", "-E", "separator=/t"}) args.push_back(a);
  for (const std::string& f : fields) {
    args.push_back("-e");
    args.push_back(f);
  }
  const Result r = Run(capture, script, args);
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(r.output, '\n')) {
    if (line.empty() || line.find(kRootWarning) != std::string::npos) continue;
    std::vector<std::string> row = Split(line, '\t');
    // Rows with a different column count are dropped, for example an error line without tabs when
    // two fields were asked for.
    if (row.size() == fields.size()) rows.push_back(row);
  }
  return rows;
}

}  // namespace tshark
