// Renders one page with the web-render helper and prints what came back:
//   render_client https://example.com/ page.png
#include <fstream>
#include <iostream>

#include "sdk/http/render_client/client.h"

namespace rc = k27::sdk::http::render_client;

int main(int argc, char** argv) {
  // The comma expression prints the usage and yields 2, keeping bad usage distinct from a failed
  // render's 1.
  if (argc < 2) return std::cerr << "usage: render_client URL [PNG]\n", 2;
  rc::RenderRequest request;
  request.url = argv[1];
  request.include_image = argc > 2;
  request.timeout_ms = 30000;
  rc::RenderResult result = rc::RenderClient().Render(request);
  if (!result.status.ok()) {
    std::cerr << result.status.ToString() << "\n" << result.stderr_tail;
    return 1;
  }
  std::cout << result.response->status_code << " " << result.response->final_url << "\n"
            << result.text->substr(0, 200) << "\n";
  // Tests the same condition that set include_image, so the snapshot is read only when an image
  // was requested; the temporary stream flushes and closes as this statement ends.
  if (argc > 2) std::ofstream(argv[2], std::ios::binary) << result.snapshot->png;
  return 0;
}
