// The script that reads the document: one JSON text with the document's HTML, its visible text,
// its height in points and its own URL (after a script or a meta refresh moved it on, no longer
// the main response's). The Renderer evaluates it once the page is read (renderer.h).
//
// The HTML is the document as a file would hold it: every node of the document in order (the
// doctype with its public and system identifiers, which decide the mode a browser lays the file
// out in, comments outside the root, then the root), and UTF-8 on the wire, whatever the page was
// decoded from, saying so. A saved copy that names no charset, or still names the page's old one,
// reads as mojibake: the bytes' charset came from the HTTP header, a byte-order mark or a guess,
// none of which a file keeps. When a declaration (`<meta charset>`, or an http-equiv
// Content-Type) names another charset, or none is there at all, a copy of the document is
// serialized with those declarations saying utf-8, or with `<meta charset="utf-8">` as the head's
// first child; the live page, whose scripts may still read it, is left alone. The copy belongs to
// a document of its own that shows nothing, so that its images and frames load nothing (a copy
// in the page's document would ask the server again for each image it holds). A page that
// declares UTF-8 is serialized as it is.
//
// Thread-safety: a constant.

#ifndef HELPERS_WEB_RENDER_DOCUMENT_SCRIPT_H_
#define HELPERS_WEB_RENDER_DOCUMENT_SCRIPT_H_

#include <string_view>

namespace k27::web_render {

inline constexpr std::string_view kSerializeScript =
    "(() => {"
    "const named = /charset\\s*=\\s*[\"']?([^\\s;\"']*)/i;"
    "const isUtf8 = (name) => /^utf-?8$/i.test(name.trim());"
    "const declarations = (root) => Array.from(root.querySelectorAll('meta')).filter((m) => "
    "m.hasAttribute('charset') || (/^content-type$/i.test((m.getAttribute('http-equiv') || "
    "'').trim()) && named.test(m.getAttribute('content') || '')));"
    "const charsetOf = (m) => m.hasAttribute('charset') ? m.getAttribute('charset') : "
    "named.exec(m.getAttribute('content'))[1];"
    "const live = document.documentElement;"
    "const declared = live ? declarations(live) : [];"
    "const undeclared = declared.length === 0;"
    "let root = live;"
    "if (live && (undeclared || declared.some((m) => !isUtf8(charsetOf(m))))) {"
    "const inert = document.implementation.createHTMLDocument('');"
    "root = inert.importNode(live, true);"
    "for (const m of declarations(root)) {"
    "if (isUtf8(charsetOf(m))) continue;"
    "if (m.hasAttribute('charset')) m.setAttribute('charset', 'utf-8');"
    "else m.setAttribute('content', m.getAttribute('content').replace(named, 'charset=utf-8'));"
    "}"
    "const head = root.querySelector('head');"
    "if (undeclared && head) {"
    "const meta = inert.createElement('meta');"
    "meta.setAttribute('charset', 'utf-8');"
    "head.insertBefore(meta, head.firstChild);"
    "}"
    "}"
    "const serializer = new XMLSerializer();"
    "const html = Array.from(document.childNodes).map((n) => n === live ? root.outerHTML : "
    "serializer.serializeToString(n)).join('');"
    "return JSON.stringify({html: html, text: ((document.body && "
    "document.body.innerText) || (live && live.innerText) || (live && live.textContent) || ''), "
    "height: Math.max(live ? live.scrollHeight : 0, document.body ? document.body.scrollHeight : "
    "0, 720), url: document.URL});"
    "})()";

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_DOCUMENT_SCRIPT_H_
