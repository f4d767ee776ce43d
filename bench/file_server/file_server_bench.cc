// The tool's local file server and nothing else: serves the folder given, prints the port on a
// line of its own, and ends when its standard input closes, so that run.sh can fetch files from
// it and read the process's peak memory beside a peer's.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tools/web_render/file_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: file_server_bench FOLDER\n");
    return 2;
  }
  absl::StatusOr<std::unique_ptr<k27::tools::web_render::LocalFileServer>> server =
      k27::tools::web_render::LocalFileServer::Start(argv[1]);
  if (!server.ok()) {
    fprintf(stderr, "file_server_bench: %s\n", std::string(server.status().message()).c_str());
    return 1;
  }
  printf("%d\n", (*server)->port());
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
