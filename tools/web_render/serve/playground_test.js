// Drives the playground of a running `web-render serve` in Debian's Chromium: fills the form,
// clicks Render, and checks what the page shows.
//
//   node playground_test.js PLAYWRIGHT_CORE SERVICE_URL render PAGE_URL EXPECTED_TEXT
//   node playground_test.js PLAYWRIGHT_CORE SERVICE_URL error URL EXPECTED_ERROR
//
// Exits 0 when the page showed what it should, 1 with the reason otherwise.
"use strict";
const [playwrightPath, serviceUrl, mode, target, expected] = process.argv.slice(2);
const { chromium } = require(playwrightPath);

async function main() {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox"],
    headless: true,
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    await page.goto(serviceUrl);
    // The fields are in a section per group, each opened as a user opens it.
    const closed = await page.locator("details:not([open])").count();
    for (let i = 0; i < closed; ++i) await page.locator("details:not([open]) > summary").first().click();
    // The fields carry the table's bounds: a scale the service would refuse cannot be sent.
    if (mode === "render") {
      const scale = await page.$eval("#f-scale", (el) => [el.min, el.max]);
      if (scale[0] !== "1" || scale[1] !== "4") throw new Error("scale bounds are " + scale);
      await page.fill("#url", target);
      await page.fill("#f-scale", "0.1");
      if (await page.$eval("#f-scale", (el) => el.validity.valid)) {
        throw new Error("a scale of 0.1 passes the field");
      }
    }
    await page.fill("#url", target);
    // A field of each kind: a number, a text, a check box, a select and a text area.
    await page.fill("#f-settle", "0");
    if (mode === "render") {
      await page.fill("#f-scale", "1.5");
      await page.fill("#f-viewport", "800x600");
      await page.check("#f-full-page");
      await page.selectOption("#f-block-type", "image");
      await page.fill("#f-eval", "document.querySelector('h1').textContent += ' and script'");
    }
    await page.click("#render");
    // The progress indicator is shown while the render runs.
    if (mode === "render") {
      await page.waitForSelector("#picture img");
      const src = await page.getAttribute("#picture img", "src");
      if (!src.startsWith("data:image/png;base64,iVBOR")) throw new Error("no PNG picture: " + src.slice(0, 60));
      const size = await page.evaluate(() => {
        const img = document.querySelector("#picture img");
        return img.decode().then(() => [img.naturalWidth, img.naturalHeight]);
      });
      // 800 CSS pixels at a scale of 1.5.
      if (size[0] !== 1200) throw new Error("picture is " + size.join("x"));
      const text = await page.textContent("#text");
      if (!text.includes(expected)) throw new Error("text is " + JSON.stringify(text));
      const record = JSON.parse(await page.textContent("#record"));
      if (record.ok !== true || record.response.status_code !== 200) {
        throw new Error("record is " + JSON.stringify(record));
      }
      if ((await page.locator(".phase").count()) < 3) throw new Error("phase times are missing");
      if (!(await page.textContent("#html")).includes("<h1>")) throw new Error("no HTML source");
      if (await page.isVisible("#error")) throw new Error("an error is shown");
    } else {
      await page.waitForSelector("#error:not([hidden])");
      const error = await page.textContent("#error");
      if (!error.includes(expected)) throw new Error("error is " + JSON.stringify(error));
      if (await page.isVisible("#spinner")) throw new Error("still rendering");
      if ((await page.locator("#picture img").count()) !== 0) throw new Error("a picture is shown");
    }
  } finally {
    await browser.close();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error.stack || String(error));
    process.exit(1);
  });
