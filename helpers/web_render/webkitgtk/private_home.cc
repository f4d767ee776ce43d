#include "helpers/web_render/webkitgtk/private_home.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace k27::web_render::webkitgtk {
namespace {

bool HasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Base is the folder the private home is made in: TMPDIR, unless it is unset, empty or lies in
// the user's home, where nothing of a render may be written; /tmp then.
std::string Base() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' &&
      (base == home || absl::StartsWith(base, absl::StrCat(home, "/")))) {
    base = "/tmp";
  }
  return base;
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

}  // namespace

absl::StatusOr<std::unique_ptr<PrivateHome>> PrivateHome::Make() {
  const std::string base = Base();
  std::string path = absl::StrCat(base, "/k27-home-XXXXXX");
  if (mkdtemp(path.data()) == nullptr) {
    return absl::UnavailableError(
        absl::StrCat("cannot make a private home for the engine in ", base));
  }
  std::unique_ptr<PrivateHome> home(new PrivateHome(path));
  // The engine makes sockets in the runtime folder ("webkitgtk/bus-proxy-XXXXXX" in it), and a
  // socket's path holds at most 107 bytes.
  if (path.size() + sizeof("/run/webkitgtk/bus-proxy-XXXXXX") > 108) {
    rmdir(path.c_str());
    return absl::UnavailableError(
        absl::StrCat("cannot make a private home for the engine in ", base,
                     ": the path is too long for the engine's sockets; give a shorter TMPDIR"));
  }
  for (const char* folder : {"/home", "/run", "/tmp"}) {
    if (mkdir(absl::StrCat(path, folder).c_str(), 0700) != 0) {
      return absl::UnavailableError(
          absl::StrCat("cannot make a private home for the engine in ", base));
    }
  }
  return home;
}

PrivateHome::~PrivateHome() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void PrivateHome::Apply() const {
  const char* home = std::getenv("HOME");
  if (HasEnv("DISPLAY") && !HasEnv("XAUTHORITY") && home != nullptr && home[0] != '\0') {
    const std::string authority = absl::StrCat(home, "/.Xauthority");
    if (access(authority.c_str(), R_OK) == 0) setenv("XAUTHORITY", authority.c_str(), 1);
  }
  // The cache, configuration, data and state folders are not made: WebKit binds only folders
  // that exist, and nothing needs them. The temporary folder lies beside the home, not in it: the
  // helper's units put nothing of a render under the home, and would leave for /tmp.
  const std::string new_home = absl::StrCat(path_, "/home");
  setenv("HOME", new_home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", absl::StrCat(path_, "/run").c_str(), 1);
  setenv("XDG_CACHE_HOME", absl::StrCat(new_home, "/.cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", absl::StrCat(new_home, "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", absl::StrCat(new_home, "/.local/share").c_str(), 1);
  setenv("XDG_STATE_HOME", absl::StrCat(new_home, "/.local/state").c_str(), 1);
  setenv("TMPDIR", absl::StrCat(path_, "/tmp").c_str(), 1);
}

}  // namespace k27::web_render::webkitgtk
