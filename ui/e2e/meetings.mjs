// Screens of the meetings tab for e2e/screens.mjs: the list, the search with
// and without results, an open meeting on each of its three tabs (the
// transcript one also plays from a time through the media origin), being
// processed, failed, and with its title editor open.

import path from "node:path";
import { fileURLToPath } from "node:url";
import { DONE_MEETING, ERROR_MEETING, HITS, LIST, PROCESSING_MEETING } from "../src/test/meetingFixtures.js";

// The cached audio file that audio_file names; the page turns it into an
// address of the media origin, which screens.mjs serves.
export const AUDIO_PATH = "/home/ayse/.cache/com.kasmo.desktop/audio/m1.wav";

const artifacts = fileURLToPath(new URL("../../build/test-artifacts/ui/", import.meta.url));

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

// A quiet 440 Hz tone, 8 kHz mono 16-bit WAV: long enough to jump into.
export function toneWav(seconds = 40, rate = 8000) {
  const samples = seconds * rate;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0, "ascii");
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8, "ascii");
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "ascii");
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(2000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return wav;
}

const openTab = (page, name) => page.locator("nav.tabbar").getByRole("button", { name }).click();

async function openMeeting(page) {
  await openTab(page, "Meetings");
  await page.getByText(LIST[1].title).click();
  await page.locator("main.detail h1").waitFor();
}

// Nothing of the detail may reach past the window's right edge, even where
// the page itself would hide it. The whole length of the screen is also
// photographed ("-full"), since the window shows only its top.
async function checkWholeScreen(page, name) {
  const start = page.viewportSize();
  const dark = await page.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches);
  for (const size of [start, { width: 380, height: 560 }]) {
    await page.setViewportSize(size);
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll("main *")]
        .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => e.tagName + "." + e.className),
    );
    assert(wide.length === 0, `elements past the right edge at ${size.width}px: ${wide.join(", ")}`);
    const file = `${name}-${dark ? "dark" : "light"}${size === start ? "" : "-min"}-full.png`;
    await page.screenshot({ path: path.join(artifacts, file), fullPage: true });
  }
  await page.setViewportSize(start);
}

export function meetingScenarios(signedIn) {
  const base = {
    ...signedIn,
    list_meetings: { ok: { data: LIST } },
    search_meetings: { ok: { data: HITS } },
    get_meeting: { ok: DONE_MEETING },
    audio_file: { ok: AUDIO_PATH },
    update_meeting: { ok: {} },
    set_action: { ok: null },
  };
  return [
    {
      name: "meetings-list",
      answers: base,
      ready: async (page) => {
        await openTab(page, "Meetings");
        await page.getByText("Interview: backend engineer").waitFor();
      },
    },
    {
      name: "meetings-search",
      answers: base,
      ready: async (page) => {
        await openTab(page, "Meetings");
        await page.getByRole("searchbox").fill("pricing");
        await page.getByText("…their pricing question was about seats…").waitFor();
      },
    },
    {
      name: "meetings-no-results",
      answers: { ...base, search_meetings: { ok: { data: [] } } },
      ready: async (page) => {
        await openTab(page, "Meetings");
        await page.getByRole("searchbox").fill("zebra");
        await page.getByText("No results.").waitFor();
      },
    },
    {
      name: "meeting-summary",
      answers: base,
      ready: async (page) => {
        await openMeeting(page);
        await page.getByText("Decisions · 4").waitFor();
        await checkWholeScreen(page, "meeting-summary");
      },
    },
    {
      name: "meeting-actions",
      answers: base,
      ready: async (page) => {
        await openMeeting(page);
        await page.getByRole("tab", { name: "Action items · 2" }).click();
        await page.getByText("2 open · 1 done").waitFor();
        await checkWholeScreen(page, "meeting-actions");
      },
    },
    {
      name: "meeting-transcript",
      answers: base,
      ready: async (page) => {
        await openMeeting(page);
        await page.getByRole("tab", { name: "Transcript" }).click();
        // Before the audio is there: fetched, then played from the time
        // once the player knows its metadata.
        await page.getByRole("button", { name: "00:15" }).click();
        await page.waitForFunction(() => {
          const player = document.querySelector("audio.player");
          return player && !player.paused && player.currentTime >= 15.2 && player.currentTime < 20;
        });
        const src = await page.locator("audio.player").getAttribute("src");
        assert(src.includes("/media/") && src.endsWith(encodeURIComponent(AUDIO_PATH)), `player source ${src}`);
        // With the audio there: the jump is immediate.
        await page.getByRole("button", { name: "00:33" }).click();
        await page.waitForFunction(() => document.querySelector("audio.player").currentTime >= 33.9);
        await page.evaluate(() => {
          const player = document.querySelector("audio.player");
          player.pause();
          player.currentTime = 33.9;
        });
        await checkWholeScreen(page, "meeting-transcript");
      },
    },
    {
      name: "meeting-processing",
      answers: { ...base, get_meeting: { ok: PROCESSING_MEETING } },
      ready: async (page) => {
        await openMeeting(page);
        await page.getByText("Transcribing… (2/5 parts)").waitFor();
      },
    },
    {
      name: "meeting-error",
      answers: { ...base, get_meeting: { ok: ERROR_MEETING } },
      ready: async (page) => {
        await openMeeting(page);
        await page.getByRole("button", { name: "Try again" }).waitFor();
      },
    },
    {
      name: "meeting-title-editor",
      answers: base,
      ready: async (page) => {
        await openMeeting(page);
        await page.locator("h1.editable").click();
        const field = page.getByRole("textbox", { name: "Edit title" });
        assert(await field.evaluate((e) => e === document.activeElement), "the title field has no focus");
        await checkWholeScreen(page, "meeting-title-editor");
      },
    },
  ];
}
