#!/usr/bin/env node
// The persistent-browser peer of the render benchmarks: one headless browser for the whole run,
// driven by playwright-core, and a fresh browser context (its own cookies, cache and storage, all
// in memory) for every page. It renders what web-render renders, the same way:
//
//   the page is loaded (its `load` event), then read once both the network has been idle
//   (playwright's "networkidle": no request for 500 ms) and the settle time (500 ms by default,
//   web-render's `--settle`) after the load has passed; it writes the DOM as HTML, the body's
//   visible text and, with --image, a PNG 1280 pixels wide of the first `--screens` viewports of
//   720 pixels (the document's height if it is shorter), as web-render's `--image --screens`.
//
//   bench/peers/persistent-browser.js [-j N] [--image] [--screens N] [--settle S] [-o DIR]
//                                     [--no-network-idle] [--fonts] [--pdf] [--browser PATH]
//                                     (--urls-from FILE | URL...)
//
// --pdf also prints each page to DIR/NAME.pdf as web-render's --pdf does by default: A4,
// portrait, margins of 10 mm, print styles, no backgrounds.
//
// --no-network-idle reads the page after the settle time alone, as web-render does; playwright's
// network idle otherwise holds every page for at least 500 ms after its last request. --fonts
// also writes DIR/NAME.fonts.json: for the first paragraph and the first `pre` (or `code`), the
// fonts the browser drew their text with, as its DevTools protocol reports them.
//
// The browser is Debian's chromium-headless-shell (`scripts/install-deps --bench`), never one
// that playwright would download; playwright-core comes from the project's node/ folder
// (`npm ci`, by scripts/install-deps). Up to N pages are rendered at once, each in a context of
// its own. Each page writes DIR/NAME.html, DIR/NAME.txt (and DIR/NAME.png) with NAME the last
// part of its URL's path, and one JSON line on standard output: the URL, whether it rendered,
// and its milliseconds from the context's creation to its last file. The last line gives the
// browser's launch time and the batch's. Exit status 0 when every page rendered, 1 otherwise,
// 2 for a usage error.

'use strict';

const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const { chromium } = require(path.join(root, 'node', 'node_modules', 'playwright-core'));

const kViewportWidth = 1280;
const kViewportHeight = 720;
const kDefaultBrowser = '/usr/lib/chromium/chromium-headless-shell';

function usage(message) {
  process.stderr.write(`persistent-browser: ${message}\n` +
    'usage: persistent-browser.js [-j N] [--image] [--screens N] [--settle S] [-o DIR] ' +
    '[--no-network-idle] [--pdf] [--browser PATH] (--urls-from FILE | URL...)\n');
  process.exit(2);
}

function parseArguments(argv) {
  const options = {
    jobs: 1, image: false, screens: 1, settleMs: 500, networkIdle: true, fonts: false, pdf: false,
    out: 'persistent-browser-out',
    browser: kDefaultBrowser, urls: [],
  };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${argument} needs a value`);
      return argv[++i];
    };
    const number = (text, low, high) => {
      const n = Number(text);
      if (!Number.isFinite(n) || n < low || n > high) usage(`${argument}: ${text} is out of range`);
      return n;
    };
    if (argument === '-j' || argument === '--jobs') options.jobs = number(value(), 1, 64);
    else if (argument === '--image') options.image = true;
    else if (argument === '--screens') options.screens = number(value(), 1, 100);
    else if (argument === '--settle') options.settleMs = Math.round(number(value(), 0, 10) * 1000);
    else if (argument === '--no-network-idle') options.networkIdle = false;
    else if (argument === '--fonts') options.fonts = true;
    else if (argument === '--pdf') options.pdf = true;
    else if (argument === '-o' || argument === '--out') options.out = value();
    else if (argument === '--browser') options.browser = value();
    else if (argument === '--urls-from') {
      for (const line of fs.readFileSync(value(), 'utf8').split('\n')) {
        if (line.trim() !== '') options.urls.push(line.trim());
      }
    } else if (argument.startsWith('-')) usage(`unknown option ${argument}`);
    else options.urls.push(argument);
  }
  if (options.urls.length === 0) usage('no URL');
  return options;
}

// The file name of a page: the last part of its URL's path, without its extension.
function pageName(url, index) {
  const last = new URL(url).pathname.split('/').filter((part) => part !== '').pop();
  const name = (last || `page-${index}`).replace(/\.html?$/, '').replace(/[^A-Za-z0-9._-]/g, '_');
  return name || `page-${index}`;
}

// usedFonts is the JSON text of the fonts the text of the page's first paragraph and first
// preformatted block (the first of each that holds text of its own) were drawn with, by their
// family names.
async function usedFonts(context, page) {
  const devtools = await context.newCDPSession(page);
  await devtools.send('DOM.enable');
  await devtools.send('CSS.enable');
  const { root } = await devtools.send('DOM.getDocument', { depth: -1 });
  const fonts = {};
  for (const selector of ['p', 'pre, code']) {
    const { nodeIds } =
      await devtools.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector });
    for (const nodeId of nodeIds) {
      const { fonts: used } = await devtools.send('CSS.getPlatformFontsForNode', { nodeId });
      if (used.length === 0) continue;
      fonts[selector] = used.map((font) => font.familyName);
      break;
    }
  }
  await devtools.detach();
  return JSON.stringify(fonts);
}

async function renderPage(browser, url, file, options) {
  const context = await browser.newContext({
    viewport: { width: kViewportWidth, height: kViewportHeight },
  });
  try {
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: 60000 });
    // The settle time counts from the load, as web-render's does; the network's idle runs along.
    await Promise.all([
      options.networkIdle ? page.waitForLoadState('networkidle', { timeout: 60000 }) : null,
      new Promise((resolve) => setTimeout(resolve, options.settleMs)),
    ]);
    const html = await page.content();
    const text = await page.evaluate(() => (document.body ? document.body.innerText : ''));
    const writes = [
      fs.promises.writeFile(`${file}.html`, html),
      fs.promises.writeFile(`${file}.txt`, text),
    ];
    if (options.image) {
      const documentHeight = await page.evaluate(
        () => Math.max(document.documentElement.scrollHeight, document.body ? document.body.scrollHeight : 0));
      const height = Math.max(1, Math.min(documentHeight, options.screens * kViewportHeight));
      const png = await page.screenshot({
        fullPage: true, clip: { x: 0, y: 0, width: kViewportWidth, height }, type: 'png',
      });
      writes.push(fs.promises.writeFile(`${file}.png`, png));
    }
    if (options.fonts) writes.push(fs.promises.writeFile(`${file}.fonts.json`, await usedFonts(context, page)));
    if (options.pdf) {
      const margin = '10mm';
      writes.push(page.pdf({
        path: `${file}.pdf`, format: 'A4', printBackground: false,
        margin: { top: margin, right: margin, bottom: margin, left: margin },
      }));
    }
    await Promise.all(writes);
  } finally {
    await context.close();
  }
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  fs.mkdirSync(options.out, { recursive: true });
  const batchStart = performance.now();
  const browser = await chromium.launch({ executablePath: options.browser, headless: true });
  const launchMs = performance.now() - batchStart;
  let next = 0;
  let failed = 0;
  const worker = async () => {
    while (next < options.urls.length) {
      const index = next++;
      const url = options.urls[index];
      const start = performance.now();
      const record = { url, ok: true };
      try {
        await renderPage(browser, url, path.join(options.out, pageName(url, index)), options);
      } catch (error) {
        record.ok = false;
        record.message = String(error && error.message ? error.message : error).split('\n')[0];
        ++failed;
      }
      record.ms = Math.round(performance.now() - start);
      process.stdout.write(`${JSON.stringify(record)}\n`);
    }
  };
  await Promise.all(Array.from({ length: Math.min(options.jobs, options.urls.length) }, worker));
  await browser.close();
  process.stdout.write(`${JSON.stringify({
    pages: options.urls.length, failed, launch_ms: Math.round(launchMs),
    batch_ms: Math.round(performance.now() - batchStart),
  })}\n`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((error) => {
  process.stderr.write(`persistent-browser: ${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});
