/*
 * Builds a self-contained HTML page from a template held in the binary, replacing one marker in
 * its script with a JSON array of the protocol's member names. The rest happens in the browser:
 * the script first removes the controls whose member is not in that array, then on submit gathers
 * the remaining values into a JSON body, posts it to /render and fills the four sections from the
 * answer. The member table thus decides what the form offers, and a control for a new member still
 * has to be added to the template by hand.
 */
#include "tools/web_render/serve/playground.h"

#include <string_view>

#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"

namespace k27::tools::web_render {
namespace {

// The raw string's PAGE delimiter lets the markup and script keep their quotes and backslashes, so
// the text must not contain the closing delimiter itself. A data-member attribute ties a control
// to a protocol member; URL and token have none and always stay. Removed controls make $() return
// null, which is why number() and body() test an element before reading it. Text and HTML results
// go in through textContent, so the rendered page's source is displayed and not parsed. showPhases
// prints differences: hello at 40 and response at 100 give +40 ms and +60 ms, and an absent phase
// is skipped.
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
  <label>URL <input id="url" type="url" required placeholder="https://example.com/"></label>
  <label data-member="viewport_width">Width <input id="width" class="small" type="number" min="1" placeholder="1280"></label>
  <label data-member="viewport_height">Height <input id="height" class="small" type="number" min="1" placeholder="720"></label>
  <label data-member="device_scale_factor">Scale <input id="scale" class="small" type="number" min="0.1" step="0.1" placeholder="1"></label>
  <label class="check" data-member="full_page"><input id="full" type="checkbox"> Full page</label>
  <label data-member="include_image">Format <select id="format"><option value="png">PNG</option><option value="jpeg" data-member="image_format">JPEG</option><option value="none">no picture</option></select></label>
  <label data-member="wait_for_selector">Wait for <input id="wait" placeholder="#main"></label>
  <label data-member="settle_ms">Delay (ms) <input id="delay" class="small" type="number" min="0" max="10000" placeholder="500"></label>
  <label>Token <input id="token" class="small" type="password" autocomplete="off"></label>
  <button id="render" type="submit">Render</button>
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
const MEMBERS = new Set(/*MEMBERS*/);
const $ = (id) => document.getElementById(id);
for (const el of document.querySelectorAll("[data-member]")) {
  if (!MEMBERS.has(el.dataset.member)) el.remove();
}
function number(id) { const el = $(id); return el && el.value !== "" ? Number(el.value) : undefined; }
function body() {
  const b = { url: $("url").value.trim() };
  const set = (name, value) => { if (value !== undefined && value !== "" && MEMBERS.has(name)) b[name] = value; };
  set("viewport_width", number("width"));
  set("viewport_height", number("height"));
  set("device_scale_factor", number("scale"));
  if ($("full") && $("full").checked) set("full_page", true);
  set("wait_for_selector", $("wait") ? $("wait").value.trim() : undefined);
  set("settle_ms", number("delay"));
  const format = $("format") ? $("format").value : "none";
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
    for (const format of ["png", "jpeg"]) {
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

}  // namespace

// Fills a private copy of the template on each call and returns it by value, so calls share no
// buffer. The name list has to be in the page before it is sent, because the script reads it while
// loading, ahead of any request to the service.
std::string PlaygroundPage() {
  // Starts as an array, so that a table without members still yields a list, and the page then
  // keeps only the controls that carry no data-member.
  Json names = Json::array();
  // Walks the same table that describes the protocol's render request, so the page needs no second
  // list of names to be kept in step. The order of the names does not matter, since the script
  // puts them in a Set.
  for (const auto& member : ::k27::sdk::http::render_protocol::kRenderMembers) {
    // The script compares names exactly, so each must be spelled as in the data-member attributes
    // and in the calls to set(). A name that no control uses has no effect on the page.
    names.push_back(std::string(member.name));
  }
  // kPage is a read-only view, so the replacement needs a string of its own; starting from the
  // untouched template also means the marker is there on every call.
  std::string page(kPage);
  // The template has to keep this marker, spelled the same in all three places: if it were not
  // found, the position would be npos and replace would throw std::out_of_range. Only the first
  // occurrence is filled in.
  const size_t at = page.find("/*MEMBERS*/");
  // sizeof counts the literal's closing NUL, hence the minus 1: 12 bytes become the marker's 11
  // characters, and the parenthesis after it survives. A JSON array is also a valid JavaScript
  // expression, so the names full_page and settle_ms would give new
  // Set(["full_page","settle_ms"]).
  page.replace(at, sizeof("/*MEMBERS*/") - 1, names.dump());
  return page;
}

}  // namespace k27::tools::web_render
