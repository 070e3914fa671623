// Opens a page written by `kovra-inspect --html` in Debian's Chromium through
// puppeteer-core, acts on it as a reader would, and prints what it saw as
// one JSON document. Usage: node inspect_page_browser.mjs '{"page": ..., "screenshot": ..., ...}'
// Every request other than the page itself is refused and recorded.
import puppeteer from "puppeteer-core";

const config = JSON.parse(process.argv[2]);
const pageUrl = new URL("file://" + config.page).href;
const browser = await puppeteer.launch({
  executablePath: config.chromium || "/usr/bin/chromium",
  headless: true,
  // Chromium's sandbox cannot start as root in a container: tests only.
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});
const seen = { requests: [], console_errors: [], page_errors: [] };
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.setRequestInterception(true);
  page.on("request", (request) => {
    if (request.url() === pageUrl) {
      request.continue();
    } else {
      seen.requests.push(request.url());
      request.abort();
    }
  });
  page.on("console", (message) => {
    if (message.type() === "error") seen.console_errors.push(message.text());
  });
  page.on("pageerror", (error) => seen.page_errors.push(String(error)));

  await page.goto(pageUrl, { waitUntil: "load" });
  await page.waitForSelector("body[data-ready=true]", { timeout: 10000 });

  const visible = () => page.$$eval("#knowledge-list li:not(.hidden)", (items) => items.map((li) => li.firstChild.textContent));
  seen.title = await page.title();
  seen.overview = await page.$$eval(".card", (cards) => Object.fromEntries(
    cards.map((c) => [c.dataset.count, c.querySelector("b").textContent])));
  seen.arrows = await page.$$eval("#timeline path.replaced", (paths) => paths.map((p) => ({
    old: Number(p.dataset.old), new: Number(p.dataset.new), title: p.querySelector("title").textContent })));
  seen.changes = await page.$$eval("#changes-list li", (items) => items.map((li) => li.textContent));
  seen.dots = await page.$$eval("#timeline circle.dot", (dots) => dots.length);

  // A category's members appear once it is clicked.
  seen.members_before = await page.$$eval("#cat-members li", (items) => items.length);
  const label = config.category;
  const boxes = await page.$$("#categories .cat");
  let clicked = null;
  for (const box of boxes) {
    const text = await box.evaluate((b) => b.textContent);
    if (text.startsWith(label + " (")) { clicked = box; break; }
  }
  if (clicked) await clicked.click();
  seen.members = await page.$$eval("#cat-members li", (items) => items.map((li) => li.textContent));

  seen.all = await visible();
  await page.type("#search", config.search);
  seen.searched = await visible();
  seen.shown_note = await page.$eval("#shown", (p) => p.textContent);
  await page.$eval("#search", (input) => { input.value = ""; input.dispatchEvent(new Event("input")); });
  await page.select("#scope", config.scope);
  seen.scoped = await visible();
  seen.dimmed = await page.$$eval("#timeline circle.dot.dim", (dots) => dots.length);
  seen.sessions_dimmed = await page.$$eval("#timeline rect.session.dim", (rects) => rects.length);
  await page.select("#scope", "");
  seen.graph = await page.$$eval("#graph circle", (nodes) => nodes.length);
  seen.injected = await page.evaluate(() => window.kovraInjected === true);
  if (config.screenshot) await page.screenshot({ path: config.screenshot, fullPage: true });
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(seen));
