// Asking a person for a password on the terminal, without echo: `web-render --user USER` takes the
// password this way, so that it is in no command line, shell history or environment.
//
//   ASSIGN_OR_RETURN(std::string password, AskPassword(0, 2, "Password for alice: "));
//
// Thread-safety: one caller at a time per terminal; it changes the terminal's settings while it
// reads and restores them before it returns.

#ifndef TOOLS_WEB_RENDER_PASSWORD_PROMPT_H_
#define TOOLS_WEB_RENDER_PASSWORD_PROMPT_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace k27::tools::web_render {

// AskPassword writes `prompt` to `out_fd` and reads one line from `in_fd` with the terminal's echo
// off, then ends the line on `out_fd`. The line's end is not part of the password. Refused with
// FAILED_PRECONDITION when `in_fd` is not a terminal (nobody could type unseen); CANCELLED when
// the person typed Ctrl-C or the input ended before a line did.
absl::StatusOr<std::string> AskPassword(int in_fd, int out_fd, absl::string_view prompt);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PASSWORD_PROMPT_H_
