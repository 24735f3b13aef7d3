import { describe, expect, it } from "vitest";
import {
  fillPlaceholders,
  formatBytes,
  formatDate,
  formatDateWithYear,
  formatDuration,
  formatHours,
  processingErrorText,
  speakerColorMap,
  stageText,
} from "./format.js";
import { catalogue } from "./texts.js";

const { tr, en } = catalogue;

describe("fillPlaceholders", () => {
  it.each([
    ["a missing value leaves the text before it, trailing space included", en.settings.version, {}, "Version "],
    ["numbers are written in plain digits", en.openCount, { open: 2, done: 0 }, "2 open · 0 done"],
    ["null counts as no value", "x{v}y", { v: null }, "xy"],
    ["a value is not scanned again", "{a}{b}", { a: "{b}", b: "B" }, "{b}B"],
    ["braces that form no placeholder stay", "{} { v } {v-1} {v}", { v: 1 }, "{} { v } {v-1} 1"],
    ["names may hold digits and underscores", "{a_1}", { a_1: "ok" }, "ok"],
    ["inherited names are no values", "{toString}", {}, ""],
  ])("%s", (_, text, values, expected) => {
    expect(fillPlaceholders(text, values)).toBe(expected);
  });
});

describe("stageText", () => {
  it.each([
    [undefined, en.stage.queued],
    [null, en.stage.queued],
    ["", en.stage.queued],
    ["transcribing_parts:2:5", "Transcribing… (2/5 parts)"],
    ["retry:3", "Temporary error; retrying automatically (attempt 3)…"],
    ["summarizing_parts:4", "Summarizing… (section 4/)"],
    ["preparing:1:2:3", en.stage.preparing],
    ["nonsense", en.stage.queued],
    ["nonsense:1:2", en.stage.queued],
    ["toString", en.stage.queued],
    ["Uploading to the cloud", "Uploading to the cloud"],
    ["tab\there", "tab\there"],
    ["no\u00a0break", "no\u00a0break"],
  ])("%j", (stage, expected) => {
    expect(stageText(en, stage)).toBe(expected);
  });

  it("uses the table it is given", () => {
    expect(stageText(tr, "transcribing_parts:2:5")).toBe("Transkript çıkarılıyor… (2/5 parça)");
  });
});

describe("processingErrorText", () => {
  it.each([
    ["err:no_speech", en.errors.no_speech],
    ["err:timeout", en.errors.timeout],
    ["err:", "err:"],
    ["err:disk_full", "err:disk_full"],
    ["ERR:no_speech", "ERR:no_speech"],
    ["worker crashed", "worker crashed"],
    [undefined, ""],
    ["", ""],
  ])("%j", (error, expected) => {
    expect(processingErrorText(en, error)).toBe(expected);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [90061, "25:01:01"],
  ])("%s s", (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });
});

describe("formatHours", () => {
  it.each([
    [0, "0,0 sa", "0.0 h"],
    [900, "0,3 sa", "0.3 h"],
    [35820, "9,9 sa", "9.9 h"],
    [35999, "10,0 sa", "10.0 h"],
    [36000, "10 sa", "10 h"],
    [37800, "11 sa", "11 h"],
  ])("%s s", (seconds, turkish, english) => {
    expect(formatHours(seconds, "tr")).toBe(turkish);
    expect(formatHours(seconds, "en")).toBe(english);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 KB", "0 KB"],
    [511, "0 KB", "0 KB"],
    [512, "1 KB", "1 KB"],
    [1048575, "1024 KB", "1024 KB"],
    [1048576, "1 MB", "1 MB"],
    [1572864, "2 MB", "2 MB"],
    [1073741823, "1024 MB", "1024 MB"],
    [1073741824, "1,0 GB", "1.0 GB"],
    [1342177280, "1,3 GB", "1.3 GB"],
  ])("%s bytes", (bytes, turkish, english) => {
    expect(formatBytes(bytes, "tr")).toBe(turkish);
    expect(formatBytes(bytes, "en")).toBe(english);
  });
});

describe("formatDate", () => {
  // The tests run in Europe/Istanbul (UTC+3), so 06:05 UTC is 09:05 local.
  const when = "2025-03-07T06:05:00Z";

  it.each([
    ["tr", formatDate, /^7 Mar 09:05$/],
    ["en", formatDate, /^Mar 7, 09:05\sAM$/],
    ["tr", formatDateWithYear, /^7 Mar 2025 09:05$/],
    ["en", formatDateWithYear, /^Mar 7, 2025, 09:05\sAM$/],
    ["de", formatDate, /^Mar 7, 09:05\sAM$/],
  ])("%s, %o", (lang, format, expected) => {
    expect(format(when, lang)).toMatch(expected);
  });

  it("takes the zone of the text into account and accepts a Date", () => {
    expect(formatDate("2025-03-07T09:05:00+03:00", "tr")).toBe("7 Mar 09:05");
    expect(formatDate(new Date(when), "tr")).toBe("7 Mar 09:05");
  });

  it("shows a text that is no date as it came", () => {
    expect(formatDate("yesterday", "en")).toBe("yesterday");
  });
});

describe("speakerColorMap", () => {
  it("numbers labels by first appearance and wraps after six", () => {
    const labels = ["A", "B", "A", "", "C", "D", undefined, "E", "F", "G"];
    const colours = speakerColorMap(labels.map((speaker) => ({ speaker })));
    expect([...colours.entries()]).toStrictEqual([
      ["A", "#5040D8"],
      ["B", "#0F6E5C"],
      ["C", "#8A4B9E"],
      ["D", "#1F5C99"],
      ["E", "#7A5B2E"],
      ["F", "#B4472A"],
      ["G", "#5040D8"],
    ]);
  });
});
