#include "tools/web_render/page_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "tools/web_render/output.h"

namespace k27::tools::web_render {
namespace {

std::string PathOf(const std::string& dir, const std::string& name, PageFileKind kind) {
  return absl::StrCat(dir, "/", name, kind.suffix);
}

// Identity is what makes two names one file.
struct Identity {
  dev_t device;
  ino_t inode;
};

}  // namespace

absl::Status CheckFolderWritable(const std::string& dir) {
  std::string probe = absl::StrCat(dir, "/.web-render-probe-XXXXXX");
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("cannot write into the output folder ", dir, ": ", strerror(errno)));
  }
  close(fd);
  unlink(probe.c_str());
  return absl::OkStatus();
}

absl::Status RefuseOverwrites(const std::string& dir, const std::vector<std::string>& names,
                              const std::vector<FileRead>& files_read) {
  std::vector<std::pair<Identity, const FileRead*>> inputs;
  for (const FileRead& file : files_read) {
    struct stat info;
    if (stat(file.path.c_str(), &info) == 0) inputs.push_back({{info.st_dev, info.st_ino}, &file});
  }
  if (inputs.empty()) return absl::OkStatus();
  std::vector<PageFileKind> kinds(std::begin(kPageFileKinds), std::end(kPageFileKinds));
  kinds.push_back(kRecordKind);
  for (const std::string& name : names) {
    for (PageFileKind kind : kinds) {
      const std::string path = PathOf(dir, name, kind);
      // The name in the folder, not what it may point at: a link is replaced, not written into.
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) continue;
      for (const auto& [identity, file] : inputs) {
        if (identity.device == info.st_dev && identity.inode == info.st_ino) {
          return absl::InvalidArgumentError(
              absl::StrCat("the output would overwrite ", file->role, " ", file->path, ": ", path,
                           " is ", path == file->path ? "the same name" : "the same file",
                           "; give the pages an output folder of their own with -o DIR"));
        }
      }
    }
  }
  return absl::OkStatus();
}

bool StopsTheRun(const absl::Status& write_status) {
  return absl::IsResourceExhausted(write_status) || absl::IsPermissionDenied(write_status);
}

PageWrite WritePageFiles(const std::string& dir, const std::string& name,
                         const std::vector<OutputFile>& files, const MakeRecord& make_record) {
  PageWrite out;
  std::vector<const OutputFile*> written;
  for (const OutputFile& file : files) {
    absl::Status status = WriteFileAtomically(dir, absl::StrCat(name, file.kind.suffix), file.bytes,
                                              file.kind.secret ? 0600 : 0644);
    if (!status.ok()) {
      out.status = std::move(status);
      break;
    }
    written.push_back(&file);
  }
  auto remove_written = [&] {
    for (const OutputFile* file : written) unlink(PathOf(dir, name, file->kind).c_str());
    written.clear();
  };
  if (!out.status.ok()) {
    // Part of a page would read as the whole of it: the record alone says what is missing.
    remove_written();
    for (const OutputFile& file : files) out.missing.emplace_back(file.kind.key);
  }
  // An earlier run's files of the kinds this page has not now would sit beside the new record as
  // if they were this run's (an old picture beside a failure).
  for (PageFileKind kind : kPageFileKinds) {
    bool kept = false;
    for (const OutputFile* file : written) kept = kept || file->kind.key == kind.key;
    if (!kept) unlink(PathOf(dir, name, kind).c_str());
  }
  for (const OutputFile* file : written) {
    out.files[std::string(file->kind.key)] = PathOf(dir, name, file->kind);
  }
  Json with_record = out.files;
  with_record[std::string(kRecordKind.key)] = PathOf(dir, name, kRecordKind);
  absl::StatusOr<std::string> record = make_record(with_record, out.status, out.missing);
  absl::Status record_status = record.status();
  if (record.ok()) {
    record_status = WriteFileAtomically(dir, absl::StrCat(name, kRecordKind.suffix), *record);
    if (record_status.ok()) {
      out.files = std::move(with_record);
      out.record = *std::move(record);
      out.record_written = true;
      return out;
    }
  }
  // Without its record a page's files say nothing of how it went: nothing of the page is left,
  // and the record, as it would have been, names none.
  if (out.status.ok()) out.status = record_status;
  remove_written();
  out.files = Json::object();
  out.missing.clear();
  for (const OutputFile& file : files) out.missing.emplace_back(file.kind.key);
  absl::StatusOr<std::string> unwritten = make_record(out.files, out.status, out.missing);
  if (unwritten.ok()) out.record = *std::move(unwritten);
  // An earlier run's record would name files that are gone.
  unlink(PathOf(dir, name, kRecordKind).c_str());
  return out;
}

}  // namespace k27::tools::web_render
