// k27-without-user-namespaces UID PROGRAM [ARGS...]: runs PROGRAM as the user UID (and its group)
// in a user namespace of its own whose limit of nested user namespaces is 0, as on a machine
// where user namespaces are turned off or a container forbids them: the engine's sandbox cannot
// start there. Exits with PROGRAM's status (128 + the signal that ended it); 125 when the
// namespace cannot be set up (which needs root to map the users), 126 when PROGRAM cannot be run.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kCannotSetUp = 125;

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s UID PROGRAM [ARGS...]\n", argv[0]);
    return kCannotSetUp;
  }
  const uid_t uid = static_cast<uid_t>(strtoul(argv[1], nullptr, 10));
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return kCannotSetUp;
  const pid_t child = fork();
  if (child < 0) return kCannotSetUp;
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    char c = 'u';
    if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 ||
        c != 'g') {
      _exit(kCannotSetUp);
    }
    close(ready[1]);
    close(go[0]);
    if (!WriteFile("/proc/sys/user/max_user_namespaces", "0") || setgroups(0, nullptr) != 0 ||
        setgid(uid) != 0 || setuid(uid) != 0) {
      _exit(kCannotSetUp);
    }
    execv(argv[2], argv + 2);
    _exit(126);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  bool mapped = read(ready[0], &c, 1) == 1;
  for (const char* map : {"uid_map", "gid_map"}) {
    mapped = mapped && WriteFile("/proc/" + std::to_string(child) + "/" + map, "0 0 65536");
  }
  c = mapped ? 'g' : 'x';
  if (write(go[1], &c, 1) != 1) mapped = false;
  close(go[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (!mapped) return kCannotSetUp;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
