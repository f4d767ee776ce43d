/*
 * Builds a real directory tree under /tmp and checks which base folder is chosen for it, because
 * the answer depends on links and on which folders exist. A table of TMPDIR values runs against
 * one HOME, then a last check runs with HOME unset.
 */
#include "helpers/web_render/webkitgtk/print_to_pdf.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::web_render::webkitgtk {
namespace {

TEST(TemporaryBase, TmpdirUnlessItIsUnsetMissingOrInsideHome) {
  char made[] = "/tmp/k27-temporary-base-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  // Resolved first, because TemporaryBase answers with links resolved: if /tmp were itself a link,
  // the expected paths would not match.
  const std::filesystem::path root = std::filesystem::canonical(made);
  const std::string home = root / "home", inside = root / "home" / "tmp", other = root / "other",
                    homely = root / "homely", link_inside = root / "other" / "to-home";
  for (const std::string& folder : {inside, other, homely}) {
    std::filesystem::create_directories(folder);
  }
  // By name this link lies outside HOME, but it leads to home/tmp, so comparing unresolved paths
  // would wrongly accept it.
  std::filesystem::create_directory_symlink(inside, link_inside);
  struct Case {
    const char* tmpdir;
    std::string base;
  };
  const std::vector<Case> cases = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/nonexistent/k27", "/tmp"},
      {home.c_str(), "/tmp"},
      {inside.c_str(), "/tmp"},
      {link_inside.c_str(), "/tmp"},
      {other.c_str(), other},
      // A name that begins like HOME's is not inside it.
      {homely.c_str(), homely},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    EXPECT_EQ(TemporaryBase(c.tmpdir, home.c_str()), c.base);
  }
  EXPECT_EQ(TemporaryBase(other.c_str(), nullptr), other);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
