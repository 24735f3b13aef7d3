// Builds the page, serves it on 127.0.0.1 under the program's content
// security policy, and drives it in Debian's Chromium with a scripted native
// side: each screen is checked for horizontal overflow at the window's size
// and its minimum size, and photographed in the light and the dark scheme.

import { mkdtemp, mkdir, readFile, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { SETTINGS } from "../src/test/fixtures.js";
import { meetingScenarios, toneWav } from "./meetings.mjs";

const uiDir = fileURLToPath(new URL("..", import.meta.url));
const artifacts = path.resolve(uiDir, "..", "build", "test-artifacts", "ui");
const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "media-src 'self' asset: asset://localhost; script-src 'self'";
const WINDOW = { width: 500, height: 780 };
const MINIMUM = { width: 380, height: 560 };

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push({ name, ok: true });
  } catch (e) {
    results.push({ name, ok: false });
    console.error(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}
function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// --- the page, built and served -------------------------------------------

const work = await mkdtemp(path.join(os.tmpdir(), "kasmo-ui-e2e-"));
const dist = path.join(work, "dist");
await build({ root: uiDir, logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
const indexHtml = await readFile(path.join(dist, "index.html"), "utf8");

await check("the built page has no inline script", async () => {
  const scripts = indexHtml.match(/<script\b[^>]*>/g) ?? [];
  assert(scripts.length === 1, `expected one script tag, found ${scripts.length}`);
  assert(/\bsrc="\/assets\/[^"]+\.js"/.test(scripts[0]), `script without a source: ${scripts[0]}`);
});

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
// The program's loopback media origin, here under /media/<token>/ of the
// page's own server: every cached file is one tone, served in byte ranges.
const MEDIA = "/media/t0k3n/";
const tone = toneWav();
function serveMedia(req, res) {
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
  const from = range && range[1] !== "" ? Number(range[1]) : 0;
  const to = range && range[2] !== "" ? Math.min(Number(range[2]), tone.length - 1) : tone.length - 1;
  const headers = { "Content-Type": "audio/wav", "Accept-Ranges": "bytes", "Content-Length": to - from + 1 };
  if (range) headers["Content-Range"] = `bytes ${from}-${to}/${tone.length}`;
  res.writeHead(range ? 206 : 200, headers);
  res.end(tone.subarray(from, to + 1));
}
const server = http.createServer(async (req, res) => {
  if (req.url.startsWith(MEDIA)) return serveMedia(req, res);
  const urlPath = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
  let file = path.join(dist, path.normalize(urlPath));
  if (!file.startsWith(dist + path.sep) || urlPath === "/") file = path.join(dist, "index.html");
  let body;
  try {
    body = await readFile(file);
  } catch {
    file = path.join(dist, "index.html");
    body = await readFile(file);
  }
  const type = TYPES[path.extname(file)] ?? "application/octet-stream";
  const headers = { "Content-Type": type };
  if (type === "text/html") headers["Content-Security-Policy"] = POLICY;
  res.writeHead(200, headers);
  res.end(body);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// --- the scripted native side ---------------------------------------------

// Runs in the page before its script: answers commands from the scenario's
// table and lets the test fire native events through __kasmoTest.emit.
function scriptedNative(answers) {
  const listeners = new Map();
  let nextEventId = 1;
  window.__kasmoTest = {
    calls: [],
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) window.__KASMO__.runCallback(l.handler, { event, id, payload });
      }
    },
  };
  window.__KASMO_IPC__ = {
    async post(text) {
      const { cmd, args } = JSON.parse(text);
      window.__kasmoTest.calls.push(cmd);
      if (cmd === "plugin:event|listen") {
        const id = nextEventId++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return JSON.stringify({ ok: id });
      }
      if (cmd === "plugin:event|unlisten") return JSON.stringify({ ok: null });
      return JSON.stringify(answers[cmd] ?? { err: `${cmd}: not available in this build` });
    },
  };
}

const RUNNING = {
  recording: true,
  paused: false,
  seconds: 754.4,
  micLevel: 0.12,
  systemLevel: 0.02,
  hasMic: true,
  hasSystem: false,
};
const signedIn = {
  get_settings: { ok: SETTINGS },
  recording_status: { ok: { ...RUNNING, recording: false } },
  has_session: { ok: true },
  me: {
    ok: {
      user: { id: "u1", name: "Ayşe Yılmaz", email: "ayse@example.com" },
      workspaces: [],
      usage: { plan: "FREE", transcribedSec: 35820, transcribeLimitSec: 36000, storageBytes: 0, storageLimitBytes: 1 },
    },
  },
  list_meetings: {
    ok: {
      data: [
        {
          id: "m1",
          title: "Quarterly planning with the whole product, design and engineering group, part two",
          date: "2025-03-07T06:05:00Z",
          status: "DONE",
        },
        { id: "m2", title: "Customer call", date: "2025-03-06T13:30:00Z", status: "PROCESSING" },
        { id: "m3", title: "Stand-up", date: "2025-03-06T07:00:00Z", status: "ERROR" },
        { id: "m4", title: "Older", date: "2025-03-01T07:00:00Z", status: "DONE" },
      ],
    },
  },
  pending_recordings: {
    ok: [
      { path: "/rec/kasmo-20250307-090500.wav", name: "kasmo-20250307-090500", bytes: 24140844, seconds: 754.4 },
      { path: "/rec/a-very-long-recording-name-without-any-break.wav", name: "a-very-long-recording-name-without-any-break", bytes: 64044, seconds: 2 },
    ],
  },
  members: {
    ok: {
      data: [
        { id: "u1", name: "Ayşe Yılmaz" },
        { id: "u2", name: "Burak Demir" },
        { id: "u3", name: "Cem Kaya" },
        { id: "u4", name: "Deniz Şahin" },
      ],
    },
  },
  "plugin:updater|check": { ok: { rid: 1, version: "0.4.0", currentVersion: "0.3.1" } },
};

const scenarios = [
  {
    name: "signin",
    answers: { ...signedIn, has_session: { ok: false } },
    ready: (page) => page.getByRole("heading", { name: "The meeting ends. The record stays." }).waitFor(),
  },
  {
    name: "record-tab",
    answers: signedIn,
    ready: async (page) => {
      await page.getByText("Not uploaded yet").waitFor();
      await page.getByText("New version ready: v0.4.0").waitFor();
      // Capitals follow the interface language, not the page's fixed "tr".
      const label = await page.getByRole("heading", { name: "Recent meetings" }).innerText();
      assert(label === "RECENT MEETINGS", `section label drawn as ${label}`);
    },
  },
  {
    name: "recording",
    answers: { ...signedIn, recording_status: { ok: RUNNING } },
    ready: (page) => page.getByText("12:34").waitFor(),
  },
  {
    name: "review",
    answers: signedIn,
    ready: async (page) => {
      await page.getByText("Not uploaded yet").waitFor();
      await page.evaluate(() =>
        window.__kasmoTest.emit("recording-stopped", { path: "/rec/kasmo-20250307-093000.wav", seconds: 1830, bytes: 58560044 }),
      );
      await page.getByText("Burak Demir").click();
      await page.getByText("Recording finished").waitFor();
    },
  },
  ...askScenarios(),
  ...settingsScenarios(),
];

function askScenarios() {
  const openAsk = async (page) => {
    await page.getByText("Not uploaded yet").waitFor();
    await page.locator("nav.tabbar").getByText("Ask").click();
    await page.getByRole("heading", { name: "Ask Kasmo" }).waitFor();
  };
  const ask = async (page, question) => {
    await page.getByPlaceholder("Ask a question about your meetings…").fill(question);
    await page.keyboard.press("Enter");
  };
  const answer = {
    answer:
      "Two decisions touched pricing this week:\n\n1. The team plan moves to per-seat billing from April [1].\n" +
      "2. Annual discounts stay at 15 % until the review in June [2].\n\n" +
      "Burak owns the migration plan; Cem prepares the customer e-mail (https://example.com/pricing/2025/announcement-draft-v3).",
    sources: [
      { n: 1, meetingId: "m1", title: "Quarterly planning with the whole product, design and engineering group, part two" },
      { n: 2, meetingId: "m2", title: "Customer call" },
    ],
  };
  return [
    { name: "ask-examples", answers: signedIn, ready: openAsk },
    {
      name: "ask-answer",
      answers: { ...signedIn, ask: { ok: answer } },
      ready: async (page) => {
        await openAsk(page);
        await ask(page, "What did we decide about pricing this week, and who follows up?");
        await page.getByRole("heading", { name: "Sources" }).waitFor();
        await ask(page, "And the annual plans?");
        await page.getByRole("heading", { name: "Sources" }).nth(1).waitFor();
        // Longer than the window: the question bar must stay above the tab bar.
        const [bar, tabs] = await page.evaluate(() =>
          [".askbar input", "nav.tabbar"].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()),
        );
        assert(bar.bottom <= tabs.top, `question field (bottom ${bar.bottom}) under the tab bar (top ${tabs.top})`);
      },
    },
    {
      name: "ask-error",
      answers: {
        ...signedIn,
        ask: { err: "Sunucuya bağlanılamadı: error sending request for url (https://api.example.com/api/v1/ask): dns error" },
      },
      ready: async (page) => {
        await openAsk(page);
        await ask(page, "What open action items are assigned to me?");
        await page.getByText(/dns error/).waitFor();
      },
    },
  ];
}

function settingsScenarios() {
  const workspaces = [
    { id: "w1", name: "Ayşe'nin çalışma alanı", plan: "FREE" },
    { id: "w2", name: "Örnek Teknoloji A.Ş. ürün ve mühendislik ekibi", plan: "PRO" },
  ];
  const settingsAnswers = (me) => ({
    ...signedIn,
    me: {
      ok: {
        ...signedIn.me.ok,
        usage: { plan: "FREE", transcribedSec: 35820, transcribeLimitSec: 36000, storageBytes: 402653184, storageLimitBytes: 1073741824 },
        ...me,
      },
    },
    input_devices: { ok: ["Built-in Audio Analog Stereo", "USB Conference Speakerphone with a rather long device name"] },
    app_version: { ok: "0.3.1" },
    "plugin:autostart|is_enabled": { ok: true },
    "plugin:updater|check": { ok: null },
    delete_account: { err: "Parola hatalı." },
  });
  const openSettings = async (page) => {
    await page.getByText("Not uploaded yet").waitFor();
    await page.locator("nav.tabbar").getByText("Settings").click();
    await page.getByText("Version 0.3.1").waitFor();
    await page.getByText("ayse@example.com").waitFor();
  };
  return [
    {
      name: "settings-one-workspace",
      wholePage: true,
      answers: settingsAnswers({ workspaces: [workspaces[0]], activeWorkspaceId: "w1" }),
      ready: async (page) => {
        await openSettings(page);
        await page.getByRole("button", { name: "Check for updates" }).click();
        await page.getByText("You're on the latest version.").waitFor();
      },
    },
    {
      name: "settings-two-workspaces",
      wholePage: true,
      answers: settingsAnswers({
        workspaces,
        activeWorkspaceId: "w2",
        usage: { plan: "PRO", transcribedSec: 331200, transcribeLimitSec: 360000, storageBytes: 1342177280, storageLimitBytes: 10737418240 },
      }),
      ready: async (page) => {
        await openSettings(page);
        await page.getByRole("combobox", { name: /^Workspace/ }).waitFor();
      },
    },
    {
      name: "settings-delete",
      wholePage: true,
      answers: settingsAnswers({ workspaces: [workspaces[0]], activeWorkspaceId: "w1" }),
      ready: async (page) => {
        await openSettings(page);
        await page.getByRole("button", { name: "Delete account" }).click();
        await page.getByPlaceholder("Password").fill("not my password");
        await page.getByRole("button", { name: "Permanently delete my account" }).click();
        await page.getByText("Parola hatalı.").waitFor();
      },
    },
  ];
}
scenarios.push(...meetingScenarios(signedIn));

// --- the runs ---------------------------------------------------------------

// A long screen is photographed whole in a window as tall as its page: a
// full-page capture would draw the sticky tab bar halfway down.
async function shoot(page, scenario, size, file) {
  if (scenario.wholePage) {
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  }
  await page.screenshot({ path: path.join(artifacts, file) });
  await page.setViewportSize(size);
}

await mkdir(artifacts, { recursive: true });
const context = await chromium.launchPersistentContext(path.join(work, "profile"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
  ],
  viewport: WINDOW,
  locale: "en-US",
  timezoneId: "Europe/Istanbul",
});

try {
  for (const scenario of scenarios) {
    for (const scheme of ["light", "dark"]) {
      await check(`${scenario.name}, ${scheme}`, async () => {
        const page = await context.newPage();
        const problems = [];
        page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
        page.on("console", (m) => {
          if (m.type() === "error") problems.push(`console: ${m.text()}`);
        });
        try {
          // The native side names its media origin before any page script.
          await page.addInitScript((base) => (window.__KASMO__ = { assetBase: base }), origin + MEDIA);
          await page.addInitScript(scriptedNative, scenario.answers);
          await page.emulateMedia({ colorScheme: scheme });
          await page.setViewportSize(WINDOW);
          await page.goto(origin + "/");
          await scenario.ready(page);

          const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          const expected = scheme === "dark" ? "rgb(11, 15, 26)" : "rgb(255, 255, 255)";
          assert(background === expected, `page background ${background}, expected ${expected}`);

          for (const size of [WINDOW, MINIMUM]) {
            await page.setViewportSize(size);
            const widths = await page.evaluate(() => ({
              scroll: document.documentElement.scrollWidth,
              client: document.documentElement.clientWidth,
            }));
            assert(
              widths.scroll <= widths.client,
              `horizontal overflow at ${size.width}x${size.height}: ${widths.scroll} > ${widths.client}`,
            );
            if (size === MINIMUM) await shoot(page, scenario, size, `${scenario.name}-${scheme}-min.png`);
          }
          await page.setViewportSize(WINDOW);
          await shoot(page, scenario, WINDOW, `${scenario.name}-${scheme}.png`);
          assert(problems.length === 0, problems.join("\n"));
        } finally {
          await page.close();
        }
      });
    }
  }
} finally {
  await context.close();
  server.close();
  await rm(work, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok).length;
console.log(`ui e2e: ${results.length - failed} passed, ${failed} failed (screenshots in ${artifacts})`);
process.exit(failed ? 1 : 0);
