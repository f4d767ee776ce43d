// What one page leaves in the output folder, and the rules that keep the user's files safe: the
// files a page may have, written as a whole set with the record last, or the record alone saying
// what is missing, or nothing; no file that the run reads (a page, --cookies, --script, --style,
// --urls-from) ever written over or removed; the folder tried for writing before the first page.
//
//   RETURN_IF_ERROR(CheckFolderWritable(out_dir));
//   RETURN_IF_ERROR(RefuseOverwrites(out_dir, page_names, files_read));
//   ...
//   PageWrite written = WritePageFiles(out_dir, name, files, make_record);
//   if (StopsTheRun(written.status)) runner.Stop();
//
// Thread-safety: plain functions; pages of different names may be written at once.

#ifndef TOOLS_WEB_RENDER_PAGE_FILES_H_
#define TOOLS_WEB_RENDER_PAGE_FILES_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"

namespace k27::tools::web_render {

// PageFileKind is one file a page may have: its key in the record's "files" and its suffix after
// the page's name.
struct PageFileKind {
  absl::string_view key;
  absl::string_view suffix;
  // secret: the file holds the user's secrets (cookies) and is written for the user alone (0600).
  bool secret = false;
};

// kRecordKind is the page's record, NAME.json, written after its other files.
inline constexpr PageFileKind kRecordKind = {"json", ".json"};

// kPageFileKinds is every file a page may have but its record. A run writes a page's files of
// these kinds that its render made and removes those of an earlier run that it did not make, so
// that one page's files are always one run's.
inline constexpr PageFileKind kPageFileKinds[] = {
    {"html", ".html"},
    {"text", ".txt"},
    {"png", ".png"},
    {"jpeg", ".jpg"},
    {"webp", ".webp"},
    {"pdf", ".pdf"},
    {"network", ".network.json"},
    {"har", ".har"},
    {"console", ".console.json"},
    {"cookies", ".cookies.json", /*secret=*/true},
    {"storage_state", ".storage-state.json", /*secret=*/true},
    {"result", ".result.json"},
};

// OutputFile is one file of a page to write. `bytes` must stay live for the write.
struct OutputFile {
  PageFileKind kind;
  absl::string_view bytes;
};

// FileRead is a file the run reads, as the user named it, and what it is to the run ("the page",
// "the --cookies file"), for the message that refuses to write over it.
struct FileRead {
  std::string path;
  std::string role;
};

// CheckFolderWritable creates a file in `dir` and removes it again. FAILED_PRECONDITION naming
// the folder and the system's reason when it cannot ("Read-only file system", "Permission
// denied", "No space left on device").
absl::Status CheckFolderWritable(const std::string& dir);

// RefuseOverwrites is INVALID_ARGUMENT, naming both files and the way out, when a file that a
// page of `names` may have in `dir` (any of kPageFileKinds, and the record) is one of `files_read`:
// the same file (device and inode) under any name, a hard link too. A symbolic link in `dir` that
// points at an input is no such file: it is replaced, and what it points at stays as it is.
// Files that do not exist are skipped.
absl::Status RefuseOverwrites(const std::string& dir, const std::vector<std::string>& names,
                              const std::vector<FileRead>& files_read);

// StopsTheRun tells whether a write failure says the folder will take no page's files: the disk
// is full or over quota, the file too large for a limit (RESOURCE_EXHAUSTED), the folder is
// read-only (RESOURCE_EXHAUSTED) or no longer ours to write (PERMISSION_DENIED).
bool StopsTheRun(const absl::Status& write_status);

// MakeRecord returns the record's JSON text for the files that are there (the record's "files"),
// the first write failure (OK when none) and the keys of the files the render made that are not
// there; an error when the record does not print.
using MakeRecord = std::function<absl::StatusOr<std::string>(
    const Json& files, const absl::Status& write_status, const std::vector<std::string>& missing)>;

// PageWrite is what a page left.
struct PageWrite {
  // files is the record's "files": path by key, only of files that are there.
  Json files = Json::object();
  // status is the first failure of a write, or of the record's printing.
  absl::Status status;
  // missing is the keys of the files made by the render and not there.
  std::vector<std::string> missing;
  // record is the record's text: as written, or, when `record_written` is false, as it would
  // have been (for the --json line); empty when it does not print.
  std::string record;
  bool record_written = false;
};

// WritePageFiles writes the page `name`'s `files` into `dir`, each whole or not at all, then its
// record. When a file cannot be written, the files written before it are removed and the record
// alone is written, listing in `missing` all that the render made; when the record cannot be
// written either, the page's files are removed and nothing of the page is left. Files of the
// kinds the page does not have now (an earlier run's) are removed.
PageWrite WritePageFiles(const std::string& dir, const std::string& name,
                         const std::vector<OutputFile>& files, const MakeRecord& make_record);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PAGE_FILES_H_
