// The temporary folders of helpers, owned by their parent: the client makes one for each helper
// before it starts, gives it to the helper as TMPDIR (the helper's private home, the PDF's print
// folder and the content filter's folder all go into it), and removes it once the helper has been
// reaped, however the helper ended: a helper killed at its deadline, on a cancellation or at the
// memory cap cannot remove what it made, and its parent can.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<HelperFolder> folder, HelperFolder::Make());
//   env.push_back("TMPDIR=" + folder->path());
//   ... start the helper, render, reap it ...
//   folder.reset();  // removes the folder and all it holds
//
// A parent that is itself killed leaves its helpers' folders behind. Each folder's name says whose
// it is: "k27-h-PIDNS-PID-START-XXXXXX", the owner's pid namespace (the inode of
// /proc/self/ns/pid), its process id and its start time (field 22 of /proc/PID/stat, in clock
// ticks since the boot). A later parent removes them at its start (`RemoveStaleHelperFolders`),
// but only what it can prove is stale: a folder of this user's, not a link, of this pid namespace,
// whose owner's process id is gone or now names a process that started at another time. A folder
// of another pid namespace (a container sharing the folder) is never removed: its owner cannot be
// looked up from here.
//
// The names are short on purpose: the engine makes sockets in the helper's runtime folder, deep
// inside this one, and a socket's path holds at most 107 bytes.
//
// Thread-safety: `Make`, `RemoveStaleHelperFolders` and the destructor may be called from any
// number of threads at once; one `HelperFolder` belongs to one owner.

#ifndef SDK_HTTP_RENDER_CLIENT_HELPER_FOLDERS_H_
#define SDK_HTTP_RENDER_CLIENT_HELPER_FOLDERS_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace k27::sdk::http::render_client {

// kHelperFolderPrefix begins the name of every helper's folder.
inline constexpr char kHelperFolderPrefix[] = "k27-h-";

// kLongestBase is the longest TMPDIR that helpers' folders are made in; a longer one would leave
// the engine's sockets no room (/tmp is used instead).
inline constexpr size_t kLongestBase = 16;

class HelperFolder {
 public:
  // Make makes a new folder (mode 0700) in `base`; empty: `HelperFolderBase()`. UNAVAILABLE
  // with the system's reason when it cannot.
  static absl::StatusOr<std::unique_ptr<HelperFolder>> Make(const std::string& base = "");

  HelperFolder(const HelperFolder&) = delete;
  HelperFolder& operator=(const HelperFolder&) = delete;
  // The destructor removes the folder and everything in it, links without following them.
  ~HelperFolder();

  const std::string& path() const { return path_; }

 private:
  explicit HelperFolder(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

// HelperFolderBase is where helpers' folders are made: TMPDIR, unless it is unset, empty, longer
// than kLongestBase or lies in the user's home (where nothing of a render is written); /tmp then.
std::string HelperFolderBase();

// RemoveStaleHelperFolders removes the helpers' folders in `base` (empty: `HelperFolderBase()`)
// whose owners no longer run, by the rules above, and returns how many it removed.
int RemoveStaleHelperFolders(const std::string& base = "");

// RemoveFolderTree removes the folder `path` and all it holds without following links, making
// folders writable on the way down so that nothing a helper made is left for want of a mode.
// Returns false when something could not be removed.
bool RemoveFolderTree(const std::string& path);

}  // namespace k27::sdk::http::render_client

#endif  // SDK_HTTP_RENDER_CLIENT_HELPER_FOLDERS_H_
