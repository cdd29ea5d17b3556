#pragma once

// Runs tshark over a capture file with one of the camlink dissectors, for the
// tests that check what a user of the dissectors would see. Every run is
// bounded by `timeout`.

#include <string>
#include <vector>

namespace tshark {

// True when tshark can be run; otherwise why not goes to *why.
bool Available(std::string* why);

// The directory holding the built dissectors (<build>/dissectors).
std::string DissectorDir();

struct Result {
  int status = -1;     // exit status; -1 when it did not run or was killed
  std::string output;  // standard output and error, bounded
};

// tshark -r capture -X lua_script:script <args...>; args are passed as they are.
Result Run(const std::string& capture, const std::string& script, const std::vector<std::string>& args);

// With `-T fields -E separator=/t` and one -e per field: the lines of output,
// each cut into its fields (a field of several occurrences stays joined by ',').
// Lines that are not field lines (tshark's root warning) are left out.
std::vector<std::vector<std::string>> Fields(const std::string& capture, const std::string& script,
                                             const std::string& filter,
                                             const std::vector<std::string>& fields,
                                             const std::vector<std::string>& extra = {});

// Filter that shows what must never appear: malformed packets and expert
// items of error severity.
inline const char* kDamageFilter = "_ws.malformed || _ws.expert.severity >= 0x00800000";

std::vector<std::string> Split(const std::string& text, char sep);

}  // namespace tshark
