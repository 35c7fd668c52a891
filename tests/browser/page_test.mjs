// Drives kelm-server's page in headless Chromium: loads it, picks a voice,
// speaks a sentence and checks that audio reached the player while the request
// was still running, that the figures are numbers and that the console stayed
// clean; then an empty text must show the server's message. Saves a screenshot.
// Usage: node page_test.mjs URL VOICE SCREENSHOT.png [API_KEY]
// With a key, the page first meets the server's 401 and must say so; the key
// typed into its field then opens the voices.
// Prints one JSON line of the figures; exits 1 with the reason on a failure.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const [url, voice, screenshot, key] = process.argv.slice(2);
const CHROMIUM = process.env.KELM_CHROMIUM || "/usr/bin/chromium";
const REQUEST_TIMEOUT_MS = 240000;
const SENTENCE = "Hello there.";

function check(condition, what) {
  if (!condition) throw new Error(what);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kelm-chromium-"));
const flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--autoplay-policy=no-user-gesture-required", "--window-size=900,760", `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: "new", args: flags,
  userDataDir: profile });
const problems = [];
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 760 });
  page.on("console", (message) => { if (message.type() === "error") problems.push(message.text()); });
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(url, { waitUntil: "load" });
  if (key) {
    await page.waitForFunction(() => document.querySelector("#error").textContent.includes("API key"),
      { timeout: 30000 });
    await page.type("#key", key);
    await page.click("#refresh");
  }
  await page.waitForFunction((name) => [...document.querySelectorAll("#voice option")]
    .some((o) => o.value === name), { timeout: 30000 }, voice);
  await page.select("#voice", voice);
  await page.$eval("#text", (box, text) => { box.value = text; }, SENTENCE);
  await page.$eval("#seed", (box) => { box.value = "5"; });

  await page.click("#speak");
  await page.waitForFunction(() => window.kelmStats.requests === 1 && window.kelmStats.done,
    { timeout: REQUEST_TIMEOUT_MS });
  const spoken = await page.evaluate(() => window.kelmStats);
  check(!spoken.error, `speaking failed: ${spoken.error}`);
  for (const figure of ["firstAudioMs", "totalMs", "rtf", "audioSeconds"])
    check(Number.isFinite(spoken[figure]) && spoken[figure] > 0, `${figure} is not a number: ${spoken[figure]}`);
  check(spoken.chunksBeforeEnd >= 2 && spoken.firstAudioMs < spoken.totalMs,
    `no audio reached the player before the request ended: ${JSON.stringify(spoken)}`);
  const shown = await page.$eval("#first", (e) => e.textContent);
  check(Number.isFinite(Number(shown)), `the page shows no time to first audio: ${shown}`);
  check(await page.$eval("#download", (link) => !link.hidden), "no download link");
  await page.screenshot({ path: screenshot });

  await page.$eval("#text", (box) => { box.value = ""; });
  await page.click("#speak");
  await page.waitForFunction(() => window.kelmStats.requests === 2 && window.kelmStats.done,
    { timeout: 30000 });
  const error = await page.$eval("#error", (e) => e.textContent);
  check(error.includes("'input' is empty"), `the server's message is not shown: '${error}'`);
  // Chromium reports the refusals asked for (the empty text, the missing key)
  // as failed loads.
  const unexpected = problems.filter((p) => !/(400 \(Bad Request\)|401 \(Unauthorized\))/.test(p));
  check(unexpected.length === 0, `console errors: ${unexpected.join(" | ")}`);
  console.log(JSON.stringify(spoken));
} catch (e) {
  console.error(`page test failed: ${e.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
