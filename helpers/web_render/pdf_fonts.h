// The fonts of a printed PDF cut down to the glyphs the document uses.
//
// WebKit prints through Skia's PDF backend, which, built without its font subsetter, embeds each
// TrueType font of the page whole: a page of twenty words in DejaVu Sans and its bold comes out at
// 700 KB, nearly all of it the two fonts. This unit rewrites such a PDF with each embedded font
// (`/FontFile2` of a `/CIDFontType2` font whose CIDs are its glyph ids, `/CIDToGIDMap /Identity`)
// subset by HarfBuzz to the glyphs of its `/W` widths, which name every glyph the page shows; the
// glyph ids stay the same, so no text of the page changes, and the hints go (print needs none).
//
//   std::string smaller = SubsetPdfFonts(pdf);
//
// The PDF must be of the shape Skia writes: objects of generation 0 in a classic cross-reference
// table, each with its own offset. Anything else (an object stream, a cross-reference stream, an
// incremental update, a font of another kind or a stream that does not inflate) is left as it is:
// the rewrite is an optimisation, and the original is always a good answer.
//
// Thread-safety: a plain function.

#ifndef HELPERS_WEB_RENDER_PDF_FONTS_H_
#define HELPERS_WEB_RENDER_PDF_FONTS_H_

#include <string>
#include <string_view>

namespace k27::web_render {

// SubsetPdfFonts is `pdf` with its embedded TrueType fonts subset, or `pdf` itself when nothing
// could be subset or the result would not be smaller.
std::string SubsetPdfFonts(std::string_view pdf);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_PDF_FONTS_H_
