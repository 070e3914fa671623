// Opens each page given, in turns, `rounds` times in one headless Chromium
// (puppeteer-core), and prints, per page, the milliseconds from navigation
// start to the end of the load event (the page's inline script has drawn it
// by then) for every round, as JSON. Every request other than the page is refused.
// Usage: node inspect_page_open.mjs '{"pages": [...], "rounds": 5, "chromium": "/usr/bin/chromium"}'
import puppeteer from "puppeteer-core";

const config = JSON.parse(process.argv[2]);
const browser = await puppeteer.launch({
  executablePath: config.chromium || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});
const times = Object.fromEntries(config.pages.map((p) => [p, []]));
const outside = [];
try {
  for (let round = 0; round < config.rounds; round++) {
    for (const path of config.pages) {
      const url = new URL("file://" + path).href;
      const page = await browser.newPage();
      await page.setViewport({ width: 1280, height: 900 });
      await page.setRequestInterception(true);
      page.on("request", (r) => { if (r.url() === url) r.continue(); else { outside.push(r.url()); r.abort(); } });
      await page.goto(url, { waitUntil: "load", timeout: 60000 });
      const t = await page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        return nav.loadEventEnd;
      });
      times[path].push(t);
      await page.close();
    }
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify({ times, outside }));
