import { afterEach, describe, expect, it, vi } from "vitest";
import { catalogue, initialLanguage, textsFor } from "./texts.js";

// Leaf keys of a table; a list counts as one key.
function keysOf(table, prefix = "") {
  return Object.entries(table).flatMap(([k, v]) =>
    v !== null && typeof v === "object" && !Array.isArray(v) ? keysOf(v, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}

describe("catalogue", () => {
  it("has the same 137 keys in both languages, every one a non-empty text", () => {
    const trKeys = keysOf(catalogue.tr).sort();
    expect(keysOf(catalogue.en).sort()).toStrictEqual(trKeys);
    expect(trKeys).toHaveLength(137);
    for (const table of [catalogue.tr, catalogue.en]) {
      for (const key of trKeys) {
        const value = key.split(".").reduce((node, part) => node[part], table);
        const texts = Array.isArray(value) ? value : [value];
        for (const text of texts) expect(text, key).toMatch(/\S/);
      }
    }
  });

  it("has three example questions in each language", () => {
    expect(catalogue.tr.askExamples).toHaveLength(3);
    expect(catalogue.en.askExamples).toHaveLength(3);
  });

  it.each([
    ["signup", "kasmo.io'da ücretsiz kayıt ol", "Sign up free at kasmo.io"],
    ["notify.readyBody", "“{title}” notları hazır.", "Notes for “{title}” are ready."],
    ["offline", "Sunucuya bağlanılamıyor. İnternet bağlantını kontrol et.", "Can't reach the server. Check your internet connection."],
    // The name takes the suffixes of a word ending in "o".
    ["upload", "Kasmo'ya yükle", "Upload to Kasmo"],
    ["openWeb", "Kasmo'yu tarayıcıda aç", "Open Kasmo in browser"],
    ["askTitle", "Kasmo'ya sor", "Ask Kasmo"],
    ["openInKasmo", "Kasmo'da aç", "Open in Kasmo"],
  ])("%s", (key, turkish, english) => {
    const get = (table) => key.split(".").reduce((node, part) => node[part], table);
    expect(get(catalogue.tr)).toBe(turkish);
    expect(get(catalogue.en)).toBe(english);
  });

  it("writes ellipses as one character", () => {
    const all = JSON.stringify(catalogue);
    expect(all).not.toContain("...");
    expect(all).toContain("…");
  });

  it("treats every code but tr as English", () => {
    expect(textsFor("tr")).toBe(catalogue.tr);
    expect(textsFor("de")).toBe(catalogue.en);
    expect(textsFor(undefined)).toBe(catalogue.en);
  });
});

describe("initialLanguage", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  function page(stored, browserLanguage) {
    const storage = new Map(stored === undefined ? [] : [["kasmo_lang", stored]]);
    vi.stubGlobal("localStorage", { getItem: (k) => storage.get(k) ?? null });
    vi.stubGlobal("navigator", { language: browserLanguage });
  }

  it.each([
    ["en", "tr-TR", "en"],
    ["tr", "en-US", "tr"],
    ["EN", "tr-TR", "tr"],
    ["de", "en-GB", "en"],
    [undefined, "tr-TR", "tr"],
    [undefined, "TR", "tr"],
    [undefined, "en-GB", "en"],
    [undefined, "de-DE", "en"],
    [undefined, undefined, "en"],
  ])("stored %j, browser %j gives %s", (stored, browserLanguage, expected) => {
    page(stored, browserLanguage);
    expect(initialLanguage()).toBe(expected);
  });

  it("falls back to the browser language when storage is unavailable", () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("denied");
      },
    });
    vi.stubGlobal("navigator", { language: "tr-TR" });
    expect(initialLanguage()).toBe("tr");
  });
});
