// The persistent-browser peer: one Chromium, driven by playwright-core, renders each URL of a list
// in one of N pages at once (goto until load, then the DOM as HTML and the visible text, as the
// service's /render.html does), and prints the seconds the renders took, not counting the
// browser's start.
//   node peer.js PLAYWRIGHT_CORE CHROMIUM URLS_FILE CONCURRENCY
"use strict";
const fs = require("fs");
const [playwrightPath, chromiumPath, urlsFile, concurrency] = process.argv.slice(2);
const { chromium } = require(playwrightPath);

async function main() {
  const urls = fs.readFileSync(urlsFile, "utf8").split("\n").filter((line) => line);
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const pages = await Promise.all(Array.from({ length: Number(concurrency) }, () => context.newPage()));
  let next = 0;
  let failed = 0;
  const start = process.hrtime.bigint();
  await Promise.all(pages.map(async (page) => {
    for (let i = next++; i < urls.length; i = next++) {
      try {
        await page.goto(urls[i], { waitUntil: "load" });
        const html = await page.content();
        const text = await page.evaluate(() => document.body.innerText);
        if (!html || text === undefined) failed++;
      } catch (error) {
        failed++;
      }
    }
  }));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ seconds, pages: urls.length, failed }));
  await browser.close();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
