// A web process extension for the sandbox's test only: from inside the web process it tries what
// a page that took the process over would try (read a file, write one) and tells the test what
// came of each, in one message to the view.
//
// The initialization data is a string of operations separated by newlines, "read PATH" or
// "write PATH"; the answer, of the same lines each followed by a tab and "ok" or the error's
// name ("ENOENT", "EACCES", "EROFS", …), goes to the view as the message "k27-sandbox-probe"
// when the first page is made.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

std::string* answer = nullptr;

std::string Outcome(int result) {
  if (result >= 0) return "ok";
  const char* name = strerrorname_np(errno);
  return name != nullptr ? name : "error";
}

std::string Try(const std::string& line) {
  if (line.rfind("read ", 0) == 0) {
    int fd = open(line.c_str() + 5, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Outcome(-1);
    char byte;
    ssize_t got = read(fd, &byte, 1);
    close(fd);
    return Outcome(got < 0 ? -1 : 0);
  }
  if (line.rfind("write ", 0) == 0) {
    int fd = open(line.c_str() + 6, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Outcome(-1);
    ssize_t put = write(fd, "probe", 5);
    close(fd);
    return Outcome(put < 0 ? -1 : 0);
  }
  return "unknown";
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  if (answer == nullptr) return;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new("k27-sandbox-probe", g_variant_new_string(answer->c_str())),
      nullptr, nullptr, nullptr);
  delete answer;
  answer = nullptr;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  const char* operations =
      variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)
          ? g_variant_get_string(variant, nullptr)
          : "";
  answer = new std::string();
  std::string rest = operations;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string line = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    if (!line.empty()) *answer += line + "\t" + Try(line) + "\n";
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
