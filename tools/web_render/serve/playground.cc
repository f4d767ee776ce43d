/*
 * Builds the playground's HTML from a fixed template and the table of flags. PlaygroundPage copies
 * the template and puts the output of PlaygroundFields in place of a marker; PlaygroundFields
 * walks the member groups and has Field write one labelled input per flag, with limits from Bound
 * and table text passed through Escape. In the browser, the template's script gathers the elements
 * that carry a data-param attribute into a JSON body, posts it to /render and fills the panels
 * from the answer. The data-param and data-repeat attributes are the contract between the C++ that
 * writes inputs and the script that reads them, so both sides must change together.
 */
#include "tools/web_render/serve/playground.h"

#include <cmath>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "sdk/http/render/block_rules.h"
#include "sdk/http/render/member_table.h"
#include "tools/web_render/member_flags.h"

namespace k27::tools::web_render {
namespace {

// The script leaves blank fields and unticked boxes out of the body, so the service's own defaults
// apply to them. Number inputs are sent as numbers, and a field marked data-repeat="lines" as an
// array of its trimmed, non-empty lines. Answers are written through textContent, so the rendered
// page's HTML is shown as text and not run here. Each phase shows the time since the previous
// phase present: a hello at 40 and a response at 100 read "+40 ms" and "+60 ms". The raw string
// ends at its PAGE delimiter, which must not occur in the template.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>web-render playground</title>
<style>
  :root { --ink: #1d2330; --muted: #5b6476; --line: #d8dde6; --accent: #2a62d6; --bad: #b3261e; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: var(--ink); background: #f5f7fa; }
  header { padding: 14px 20px; background: #fff; border-bottom: 1px solid var(--line); }
  h1 { margin: 0; font-size: 18px; }
  form { display: flex; flex-wrap: wrap; gap: 10px 16px; align-items: end; padding: 14px 20px;
         background: #fff; border-bottom: 1px solid var(--line); }
  label { display: flex; flex-direction: column; font-size: 12px; color: var(--muted); gap: 3px; }
  label.check { flex-direction: row; align-items: center; gap: 6px; font-size: 14px; }
  input, select { font: inherit; padding: 5px 7px; border: 1px solid var(--line); border-radius: 4px; }
  #url { width: min(520px, 80vw); }
  .small { width: 80px; }
  .row { display: flex; flex-wrap: wrap; gap: 10px 16px; align-items: end; width: 100%; }
  details { width: 100%; border-top: 1px solid var(--line); padding-top: 6px; }
  summary { cursor: pointer; font-size: 13px; color: var(--muted); }
  details .row { padding-top: 8px; }
  textarea { font: 12px/1.3 monospace; width: 260px; height: 3.2em; padding: 4px 6px;
             border: 1px solid var(--line); border-radius: 4px; }
  button { font: inherit; padding: 6px 18px; border: 0; border-radius: 4px; background: var(--accent);
           color: #fff; cursor: pointer; }
  button:disabled { opacity: .6; cursor: wait; }
  #status { padding: 10px 20px; min-height: 2.6em; display: flex; gap: 10px; align-items: center; }
  .spinner { width: 16px; height: 16px; border: 3px solid var(--line); border-top-color: var(--accent);
             border-radius: 50%; animation: spin 0.8s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  #error { margin: 0 20px 10px; padding: 10px 14px; border: 1px solid var(--bad); color: var(--bad);
           background: #fdf0ef; border-radius: 4px; }
  #phases { display: flex; gap: 6px; flex-wrap: wrap; padding: 0 20px 10px; }
  .phase { font-size: 12px; padding: 2px 8px; background: #e8eefb; border-radius: 10px; }
  main { display: grid; grid-template-columns: repeat(auto-fit, minmax(280px, 1fr)); gap: 12px;
         padding: 0 20px 20px; }
  section { background: #fff; border: 1px solid var(--line); border-radius: 6px; min-height: 120px;
            display: flex; flex-direction: column; overflow: hidden; }
  section h2 { margin: 0; padding: 6px 10px; font-size: 13px; border-bottom: 1px solid var(--line);
               color: var(--muted); }
  section pre { margin: 0; padding: 8px 10px; overflow: auto; max-height: 60vh; font-size: 12px;
                white-space: pre-wrap; word-break: break-word; }
  #picture img { max-width: 100%; display: block; }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<header><h1>web-render playground</h1></header>
<form id="form">
  <div class="row">
    <label>URL <input id="url" type="url" required placeholder="https://example.com/"></label>
    <label>Picture <select id="picture-format"><option value="png">PNG</option><option value="jpeg">JPEG</option><option value="webp">WebP</option><option value="none">no picture</option></select></label>
    <label>Token <input id="token" class="small" type="password" autocomplete="off"></label>
    <button id="render" type="submit">Render</button>
  </div>
  /*FIELDS*/
</form>
<div id="status" aria-live="polite"><span id="spinner" class="spinner" hidden></span><span id="state">Ready.</span></div>
<div id="error" role="alert" hidden></div>
<div id="phases"></div>
<main>
  <section><h2>Picture</h2><div id="picture"></div></section>
  <section><h2>Text</h2><pre id="text"></pre></section>
  <section><h2>HTML source</h2><pre id="html"></pre></section>
  <section><h2>Record</h2><pre id="record"></pre></section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
// Each field is a parameter of the service, named as the command's flag without its dashes.
function body() {
  const b = { url: $("url").value.trim() };
  for (const el of document.querySelectorAll("[data-param]")) {
    const name = el.dataset.param;
    if (el.type === "checkbox") {
      if (el.checked) b[name] = true;
      continue;
    }
    const text = el.value.trim();
    if (text === "") continue;
    if (el.type === "number") {
      b[name] = Number(text);
    } else if (el.dataset.repeat === "lines") {
      b[name] = text.split("\n").map((line) => line.trim()).filter((line) => line !== "");
    } else {
      b[name] = text;
    }
  }
  const format = $("picture-format").value;
  b.artifacts = ["text", "html"];
  if (format !== "none") b.artifacts.unshift(format);
  return b;
}
function clear() {
  $("error").hidden = true;
  $("phases").textContent = "";
  for (const id of ["picture", "text", "html", "record"]) $(id).textContent = "";
}
function showPhases(times) {
  let last = 0;
  for (const name of ["hello", "response", "html", "text", "snapshot", "complete", "exit"]) {
    const at = times && times[name];
    if (typeof at !== "number") continue;
    const span = document.createElement("span");
    span.className = "phase";
    span.textContent = name + " +" + Math.round(at - last) + " ms";
    span.title = "at " + Math.round(at) + " ms";
    $("phases").appendChild(span);
    last = at;
  }
}
$("form").addEventListener("submit", async (event) => {
  event.preventDefault();
  clear();
  const started = performance.now();
  $("render").disabled = true;
  $("spinner").hidden = false;
  const tick = setInterval(() => {
    $("state").textContent = "Rendering… " + ((performance.now() - started) / 1000).toFixed(1) + " s";
  }, 100);
  const request = body();
  try {
    const headers = { "Content-Type": "application/json" };
    if ($("token").value) headers["Authorization"] = "Bearer " + $("token").value;
    const res = await fetch("/render", { method: "POST", headers, body: JSON.stringify(request) });
    const answer = await res.json().catch(() => ({ code: "INTERNAL", message: "HTTP " + res.status }));
    const record = res.ok ? answer.record : answer.record;
    if (record) {
      $("record").textContent = JSON.stringify(record, null, 2);
      showPhases(record.times_ms);
    }
    if (!res.ok) {
      $("error").textContent = "HTTP " + res.status + " " + answer.code + ": " + answer.message;
      $("error").hidden = false;
      $("state").textContent = "Failed after " + ((performance.now() - started) / 1000).toFixed(1) + " s.";
      return;
    }
    const artifacts = answer.artifacts || {};
    for (const format of ["png", "jpeg", "webp"]) {
      if (!artifacts[format]) continue;
      const img = document.createElement("img");
      img.alt = "the rendered page";
      img.src = "data:image/" + format + ";base64," + artifacts[format];
      $("picture").appendChild(img);
    }
    $("text").textContent = artifacts.text || "";
    $("html").textContent = artifacts.html || "";
    $("state").textContent = "Rendered in " + ((performance.now() - started) / 1000).toFixed(1) + " s.";
  } catch (error) {
    $("error").textContent = "The service could not be reached: " + error;
    $("error").hidden = false;
    $("state").textContent = "Failed.";
  } finally {
    clearInterval(tick);
    $("spinner").hidden = true;
    $("render").disabled = false;
  }
});
</script>
</body>
</html>
)PAGE";

// Escape makes `text` safe inside an HTML attribute or element.
std::string Escape(std::string_view text) {
  // The single quote is not replaced, so an attribute that holds the result must be written with
  // double quotes, as the callers in Field do.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns a whole attribute with its leading space, ready to append inside a tag, or nothing when
// there is no limit worth showing. The scale turns the member's unit into the field's: 1500 with a
// scale of 1000 is written as 1.5.
std::string Bound(const char* name, double value, double scale) {
  // The test looks at the unscaled value. An infinite bound, or one at or above the largest
  // timeout, counts as no bound, and the browser then gets no limit to enforce.
  if (!std::isfinite(value) || value >= static_cast<double>(render_protocol::kLargestTimeoutMs)) {
    return "";
  }
  return absl::StrCat(" ", name, "=\"", render_protocol::FormatNumber(value / scale), "\"");
}

// Field is the HTML of one flag's input, by its value form.
std::string Field(const FlagRef& ref) {
  using render_protocol::ValueForm;
  const render_protocol::MemberFlag& flag = *ref.flag;
  const std::string name(ServiceName(flag));
  // The script uses data-param as the key of the JSON body, so it has to be the exact name the
  // service looks up. The id takes an "f-" prefix to keep it apart from the template's own ids,
  // such as url and token.
  const std::string common = absl::StrCat("id=\"f-", name, "\" data-param=\"", name, "\"");
  const std::string wanted = ValueWanted(ref);
  // The tooltip is the help text followed by the wanted form in parentheses; with no wanted form
  // the parentheses go too, which is why the same test is made on both sides of it.
  const std::string title = Escape(absl::StrCat(std::string(flag.help), wanted.empty() ? "" : " (",
                                                wanted, wanted.empty() ? "" : ")"));
  const std::string label = Escape(flag.label);
  // The default is only displayed, as a placeholder or as the text of the blank choice. It never
  // becomes the input's value, so an untouched field is not sent.
  const std::string fallback = Escape(DefaultText(ref));
  const render_protocol::Bounds bounds = render_protocol::BoundsOf(*ref.member, flag);
  std::string input;
  switch (flag.form) {
    case ValueForm::kSwitch:
      // A switch returns at once because its box goes before the label text, while the return at
      // the end of the function puts the label first.
      return absl::StrCat("<label class=\"check\" title=\"", title, "\"><input type=\"checkbox\" ",
                          common, "> ", label, "</label>");
    case ValueForm::kInteger:
    case ValueForm::kNumber:
    case ValueForm::kSeconds: {
      // The bounds of a seconds flag are in milliseconds but its field takes seconds, so a maximum
      // of 30000 has to appear as 30.
      const double scale = flag.form == ValueForm::kSeconds ? 1000 : 1;
      // HTML's default step for number inputs is 1, which would make the browser reject 0.5;
      // step="any" lifts that for decimals and seconds, while integers keep whole steps. The
      // browser checks step, min and max before it fires the submit event, so a value out of range
      // never reaches the script.
      input = absl::StrCat("<input type=\"number\" class=\"small\" ", common,
                           flag.form == ValueForm::kInteger ? " step=\"1\"" : " step=\"any\"",
                           Bound("min", bounds.min, scale), Bound("max", bounds.max, scale),
                           " placeholder=\"", fallback, "\">");
      break;
    }
    case ValueForm::kChoice: {
      // The first option has an empty value, so leaving it selected omits the parameter; its text
      // shows the default, or a dash when there is none. The other options have no value
      // attribute, so their text is what gets sent.
      input = absl::StrCat("<select ", common, "><option value=\"\">",
                           fallback.empty() ? "-" : fallback, "</option>");
      for (std::string_view choice : render_protocol::ChoicesOf(*ref.member, flag)) {
        absl::StrAppend(&input, "<option>", Escape(choice), "</option>");
      }
      input += "</select>";
      break;
    }
    case ValueForm::kBlockRule:
      // A block rule that sets a type has a closed set of words and becomes a menu, from which the
      // page can send one type. Other block rules are free text, one rule a line.
      if (flag.sets == "type") {
        input = absl::StrCat("<select ", common, "><option value=\"\">-</option>");
        for (std::string_view type : render_protocol::kBlockTypes) {
          absl::StrAppend(&input, "<option>", Escape(type), "</option>");
        }
        input += "</select>";
        break;
      }
      input = absl::StrCat("<textarea ", common, " data-repeat=\"lines\" placeholder=\"",
                           Escape(flag.example), "\"></textarea>");
      break;
    // These forms have no data-repeat, so the script sends the whole text as one string with its
    // inner line breaks kept. Adding the attribute would cut a JSON document or a script into
    // separate lines.
    case ValueForm::kAppend:
    case ValueForm::kAppendFile:
    case ValueForm::kCookieFile:
    case ValueForm::kJsonFile:
    case ValueForm::kJsonListFile:
      input = absl::StrCat("<textarea ", common, " placeholder=\"", Escape(flag.example),
                           "\"></textarea>");
      break;
    case ValueForm::kHeader:
    case ValueForm::kList:
    case ValueForm::kCookie:
      // One value a line; the service takes the list as the flag given again.
      input = absl::StrCat("<textarea ", common, " data-repeat=\"lines\" placeholder=\"",
                           Escape(flag.example), "\"></textarea>");
      break;
    default:
      input = absl::StrCat("<input ", common, " placeholder=\"",
                           Escape(fallback.empty() ? flag.example : fallback), "\">");
  }
  return absl::StrCat("<label title=\"", title, "\">", label, " ", input, "</label>");
}

// PlaygroundFields is a section per group of the member table, a field per flag.
std::string PlaygroundFields() {
  // The outer loop fixes the order of the sections and the inner one the order of fields within
  // each. A flag appears only if its member's group is listed in kMemberGroups, so a new group has
  // to be added there to show up.
  std::string html;
  for (render_protocol::MemberGroup group : render_protocol::kMemberGroups) {
    std::string fields;
    for (const FlagRef& ref : MemberFlags()) {
      if (ref.member->group == group) absl::StrAppend(&fields, "\n    ", Field(ref));
    }
    // A group without flags gets no section, instead of an empty one that opens onto nothing.
    if (fields.empty()) continue;
    // Only the waits section starts open. Fields in closed sections are still in the document, so
    // the script reads and sends them as well.
    absl::StrAppend(&html, "<details", group == render_protocol::MemberGroup::kWaits ? " open" : "",
                    "><summary>", Escape(render_protocol::GroupTitle(group)),
                    "</summary><div class=\"row\">", fields, "\n  </div></details>\n  ");
  }
  return html;
}

}  // namespace

std::string PlaygroundPage() {
  std::string page(kPage);
  // The marker must stay in the template: without it find returns npos, and replace throws
  // std::out_of_range. Only the first occurrence is filled.
  const size_t at = page.find("/*FIELDS*/");
  // sizeof counts the literal's terminating zero byte, hence the minus one: 11 bytes for a marker
  // of 10 characters. Without it one character after the marker would be removed too.
  page.replace(at, sizeof("/*FIELDS*/") - 1, PlaygroundFields());
  return page;
}

}  // namespace k27::tools::web_render
