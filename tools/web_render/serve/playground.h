// The playground: the one page GET / serves, with its style and script inline (no outside asset),
// to try renders from a browser. Its fields are made from the member table, a field per flag of the
// command with the flag's label, bounds, choices and default (a section per group); it posts them
// to /render under the service's names, and shows the picture, the text, the HTML source and the
// record side by side with the time of each phase.
//
// Thread-safety: plain functions.

#ifndef TOOLS_WEB_RENDER_SERVE_PLAYGROUND_H_
#define TOOLS_WEB_RENDER_SERVE_PLAYGROUND_H_

#include <string>

namespace k27::tools::web_render {

// PlaygroundPage is the HTML of the page, with the table's fields filled in.
std::string PlaygroundPage();

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_PLAYGROUND_H_
