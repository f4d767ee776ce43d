#include "tests/support/test_util.h"

#include <poll.h>

#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"

namespace k27::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ProcessGone(pid_t pid) {
  // The state letter follows the command name, which is in parentheses and may hold any byte.
  std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

void PollPause() { poll(nullptr, 0, 5); }

}  // namespace k27::testing
