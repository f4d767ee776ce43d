// What a test finds in a folder: the names in it, sorted, so that a test can compare them with
// what it expects a run to have left.
//
// Thread-safety: a plain function.

#ifndef TOOLS_WEB_RENDER_FOLDER_TEST_UTIL_H_
#define TOOLS_WEB_RENDER_FOLDER_TEST_UTIL_H_

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace k27::tools::web_render::testing {

// List returns the names in `dir`, sorted; none when it cannot be read.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace k27::tools::web_render::testing

#endif  // TOOLS_WEB_RENDER_FOLDER_TEST_UTIL_H_
