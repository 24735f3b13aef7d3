// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App, { errorKind, MEETINGS_POLL_MS } from "./App.jsx";
import { catalogue } from "./texts.js";
import { ACCOUNT, baseAnswers, meeting, RUNNING_STATUS, SETTINGS } from "./test/fixtures.js";
import { deferred, err, installScriptedBridge, ok } from "./test/scriptedBridge.js";
import { settle, usePageTestEnvironment } from "./test/page.js";

const { tr, en } = catalogue;
let bridge;

function start(overrides) {
  bridge = installScriptedBridge(baseAnswers(overrides));
  return render(<App />);
}

const fire = (event, payload) => act(() => bridge.emit(event, payload));
const tick = (ms) => act(async () => vi.advanceTimersByTime(ms));
const notified = () => bridge.argsOf("plugin:notification|notify").map((a) => a.options);
const tabButton = (label) => within(document.querySelector("nav.tabbar")).getByRole("button", { name: label });

usePageTestEnvironment();

describe("start-up", () => {
  it("shows the recording view at once when a recording is running, without asking for a session", async () => {
    start({ recording_status: ok(RUNNING_STATUS) });
    expect(await screen.findByText("01:05")).toBeTruthy();
    expect(document.querySelector(".rec-chip").textContent).toBe(" REC");
    expect(bridge.countOf("has_session")).toBe(0);
  });

  it("goes home when signed in: loads the home data, subscribes after the first call, checks for updates last", async () => {
    start({ list_meetings: ok({ data: [meeting("m1", "DONE", "Weekly sync")] }) });
    expect(await screen.findByText("Weekly sync")).toBeTruthy();
    const order = bridge.calls.map((c) => c.cmd);
    // The notification object settles its permission before the page's scripts run.
    expect(order.slice(0, 6)).toStrictEqual([
      "plugin:notification|is_permission_granted",
      "get_settings",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
    ]);
    expect(bridge.argsOf("plugin:event|listen").map((a) => a.event)).toStrictEqual([
      "recording-started",
      "recording-stopped",
      "recording-error",
      "upload-progress",
    ]);
    expect(order.indexOf("recording_status")).toBeLessThan(order.indexOf("has_session"));
    await settle();
    expect(bridge.countOf("plugin:updater|check")).toBe(1);
    expect(order.indexOf("has_session")).toBeLessThan(bridge.calls.findIndex((c) => c.cmd === "plugin:updater|check"));
    expect(bridge.argsOf("me")).toStrictEqual([{ lang: "en" }]);
    // The silent check failed: no update bar, nothing in the error line.
    expect(document.querySelector(".update-bar")).toBeNull();
    expect(document.querySelector(".error")).toBeNull();
  });

  it("shows the sign-in view in the browser's language when signed out, and loads nothing", async () => {
    start({ has_session: ok(false) });
    expect(await screen.findByRole("heading", { name: en.tagline })).toBeTruthy();
    expect(bridge.countOf("me")).toBe(0);
    expect(bridge.countOf("list_meetings")).toBe(0);
  });

  it.each([
    ["the stored language when the settings name none", "en", "", en],
    ["the settings' language over the stored one, leaving storage alone", "en", "tr", tr],
  ])("uses %s", async (_, stored, settingsLang, texts) => {
    localStorage.setItem("kasmo_lang", stored);
    start({ has_session: ok(false), get_settings: ok({ ...SETTINGS, lang: settingsLang }) });
    expect(await screen.findByRole("heading", { name: texts.tagline })).toBeTruthy();
    expect(localStorage.getItem("kasmo_lang")).toBe(stored);
  });

  it("stays on the loading view when a start-up command fails", async () => {
    start({ recording_status: err("boom") });
    await settle();
    expect(bridge.countOf("recording_status")).toBe(1);
    expect(document.querySelector(".center.muted").textContent).toBe("…");
  });
});

describe("errorKind", () => {
  it.each([
    ["Sunucuya bağlanılamadı: error sending request", "offline"],
    ["SUNUCUYA BAĞLANILAMADI", "offline"],
    ["operation timed out", "offline"],
    ["Operation Timed Out", "offline"],
    ["failed to lookup address (DNS error)", "offline"],
    ["Connection refused", "offline"],
    ["unauthorized", "expired"],
    ["login: unauthorized: connect", "expired"],
    ["Unauthorized", "other"],
    ["HTTP 502 Bad Gateway", "other"],
    ["Aktif kayıt yok.", "other"],
  ])("%s → %s", (text, kind) => {
    expect(errorKind(text)).toBe(kind);
  });
});

describe("loadHome", () => {
  it("changes nothing but the error line when one of its calls fails", async () => {
    start({ list_meetings: err("Sunucuya bağlanılamadı: dns error") });
    expect(await screen.findByText(en.offline)).toBeTruthy();
    expect(document.querySelector(".foot .muted").textContent).toBe("");
  });

  it("moves to the sign-in view when the session has expired", async () => {
    start({ me: err("unauthorized") });
    expect(await screen.findByText(en.sessionExpired)).toBeTruthy();
    expect(screen.getByRole("heading", { name: en.tagline })).toBeTruthy();
  });

  it("runs again when the meetings tab is pressed", async () => {
    start();
    await screen.findByText(/This month/);
    fireEvent.click(tabButton(en.tabs.meetings));
    await settle();
    expect(bridge.countOf("me")).toBe(2);
    expect(tabButton(en.tabs.meetings).className).toBe("on");
    fireEvent.click(tabButton(en.tabs.ask));
    expect(bridge.countOf("me")).toBe(2);
  });
});

describe("native events", () => {
  it("follows a recording started from the tray on the sign-in view and notifies in the current language", async () => {
    start({ has_session: ok(false) });
    await screen.findByRole("heading", { name: en.tagline });
    fire("recording-started", RUNNING_STATUS);
    expect(screen.getByText(en.recording)).toBeTruthy();
    expect(document.querySelector(".rec-chip")).not.toBeNull();
    await settle();
    expect(notified()).toStrictEqual([{ title: en.notify.started, body: en.notify.startedBody }]);
  });

  it("asks for permission when it is not granted and shows nothing when refused", async () => {
    start({
      "plugin:notification|is_permission_granted": ok(false),
      "plugin:notification|request_permission": ok("denied"),
    });
    await screen.findByText(/This month/);
    fire("recording-started", RUNNING_STATUS);
    await settle();
    expect(bridge.countOf("plugin:notification|request_permission")).toBe(1);
    expect(notified()).toStrictEqual([]);
  });

  it("shows a tray error unchanged on the home view", async () => {
    start({ recording_status: ok(RUNNING_STATUS) });
    await screen.findByText("01:05");
    fire("recording-error", "Ses kaydı başlatılamadı: mic: no device");
    await settle();
    // The reload that the return home starts leaves the report on screen ...
    expect(bridge.countOf("me")).toBe(1);
    expect(screen.getByText("Ses kaydı başlatılamadı: mic: no device").className).toBe("error");
    expect(document.querySelector(".rec-chip")).toBeNull();
    // ... and the next reload the user asks for clears it.
    fireEvent.click(tabButton(en.tabs.meetings));
    await settle();
    expect(document.querySelector(".error")).toBeNull();
  });

  it("replaces a tray error on the sign-in view with the session message once the home reload is refused", async () => {
    start({ has_session: ok(false), me: err("unauthorized") });
    await screen.findByRole("heading", { name: en.tagline });
    fire("recording-error", "Aktif kayıt yok.");
    expect(await screen.findByText(en.sessionExpired)).toBeTruthy();
    expect(screen.queryByText("Aktif kayıt yok.")).toBeNull();
    expect(screen.getByRole("heading", { name: en.tagline })).toBeTruthy();
  });
});

describe("meetings poll", () => {
  it("notifies a watched meeting once when it is done, keeping the set through a failed run", async () => {
    const runs = [
      ok({ data: [meeting("m1", "PROCESSING", "Roadmap"), meeting("m2", "IDLE"), meeting("m3", "DONE")] }),
      err("Sunucuya bağlanılamadı"),
      ok({ data: [meeting("m1", "DONE", "Roadmap"), meeting("m2", "ERROR"), meeting("m3", "DONE")] }),
      ok({ data: [meeting("m1", "DONE", "Roadmap"), meeting("m2", "DONE"), meeting("m3", "DONE")] }),
    ];
    const listed = [];
    start({
      list_meetings: () => {
        listed.push(true);
        // loadHome takes the first answer too; the poll walks the rest.
        return runs[Math.min(Math.max(listed.length - 2, 0), runs.length - 1)];
      },
    });
    await screen.findByText("Roadmap");
    await settle();
    expect(bridge.countOf("list_meetings")).toBe(2);
    expect(notified()).toStrictEqual([]);

    for (let run = 0; run < 3; run++) await tick(MEETINGS_POLL_MS);
    await settle();
    expect(bridge.countOf("list_meetings")).toBe(5);
    expect(notified()).toStrictEqual([{ title: en.notify.ready, body: "Notes for “Roadmap” are ready." }]);
    // The failed run left no error line.
    expect(document.querySelector(".error")).toBeNull();
  });

  it("keeps the set up to date but shows nothing with notifications switched off", async () => {
    let data = [meeting("m1", "PROCESSING")];
    start({ get_settings: ok({ ...SETTINGS, notifications: false }), list_meetings: () => ok({ data }) });
    await screen.findByText("Meeting m1");
    await settle();
    expect(bridge.countOf("list_meetings")).toBe(2);
    data = [meeting("m1", "DONE")];
    await tick(MEETINGS_POLL_MS);
    await settle();
    expect(bridge.countOf("list_meetings")).toBe(3);
    expect(bridge.countOf("plugin:notification|request_permission")).toBe(0);
    expect(notified()).toStrictEqual([]);
  });

  it("stops on the sign-in view", async () => {
    start({ has_session: ok(false) });
    await screen.findByRole("heading", { name: en.tagline });
    await tick(MEETINGS_POLL_MS * 3);
    expect(bridge.countOf("list_meetings")).toBe(0);
  });
});

describe("sign-in view", () => {
  function submit(email, password) {
    fireEvent.change(document.querySelector('input[name="email"]'), { target: { value: email } });
    fireEvent.change(document.querySelector('input[name="password"]'), { target: { value: password } });
    fireEvent.submit(document.querySelector("form"));
  }

  it("shows a refused sign-in unchanged and disables the button while it runs", async () => {
    const reply = deferred();
    start({ has_session: ok(false), login: reply.answer });
    await screen.findByRole("heading", { name: en.tagline });
    submit("ayse@example.com", "secret");
    const button = await screen.findByRole("button", { name: en.loggingIn });
    expect(button.disabled).toBe(true);
    expect(bridge.argsOf("login")).toStrictEqual([{ email: "ayse@example.com", password: "secret", lang: "en" }]);
    await act(async () => reply.resolve(err("E-posta veya parola hatalı")));
    expect(screen.getByText("E-posta veya parola hatalı").className).toBe("error");
    expect(screen.getByRole("button", { name: en.login }).disabled).toBe(false);
  });

  it("goes home after a successful sign-in", async () => {
    start({ has_session: ok(false), login: ok({ id: "u1", name: "Ayşe", email: "a@b.c" }) });
    await screen.findByRole("heading", { name: en.tagline });
    submit("a@b.c", "pw");
    expect(await screen.findByText(/This month/)).toBeTruthy();
  });

  it("switches the language at once, stores it and ignores the refused server locale", async () => {
    start({ has_session: ok(false) });
    await screen.findByRole("heading", { name: en.tagline });
    fireEvent.click(screen.getByRole("button", { name: "tr" }));
    expect(screen.getByRole("heading", { name: tr.tagline })).toBeTruthy();
    expect(screen.getByRole("button", { name: "tr" }).className).toBe("on");
    expect(localStorage.getItem("kasmo_lang")).toBe("tr");
    await settle();
    expect(bridge.argsOf("set_settings")).toStrictEqual([{ settings: { ...SETTINGS, lang: "tr" } }]);
    expect(bridge.argsOf("set_server_locale")).toStrictEqual([{ locale: "tr", lang: "tr" }]);
    expect(document.querySelector(".error")).toBeNull();
  });

  it.each([
    ["en", en.forgot, "/sifre-sifirla"],
    ["en", en.signup, "/en"],
    ["tr", tr.signup, "/kayit"],
  ])("in %s, the link %s opens %s", async (lang, label, path) => {
    start({ has_session: ok(false), get_settings: ok({ ...SETTINGS, lang }) });
    fireEvent.click(await screen.findByText(label));
    await settle();
    expect(bridge.argsOf("open_web")).toStrictEqual([{ path, lang }]);
  });
});

describe("updates", () => {
  const found = ok({ rid: 7, version: "0.4.0", currentVersion: "0.3.1" });

  it("offers a found update on the home view and restarts after installing it", async () => {
    start({ "plugin:updater|check": found, "plugin:updater|download_and_install": ok(null), "plugin:process|restart": ok(null) });
    expect(await screen.findByText("New version ready: v0.4.0")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: en.update.install }));
    await settle();
    expect(bridge.countOf("plugin:process|restart")).toBe(1);
    expect(bridge.argsOf("plugin:updater|download_and_install")[0].rid).toBe(7);
  });

  it("shows a failed install in the error line and gives the button back", async () => {
    const install = deferred();
    start({ "plugin:updater|check": found, "plugin:updater|download_and_install": install.answer });
    fireEvent.click(await screen.findByRole("button", { name: en.update.install }));
    const busyButton = await screen.findByRole("button", { name: en.update.installing });
    expect(busyButton.disabled).toBe(true);
    await act(async () => install.resolve(err("signature mismatch")));
    expect(screen.getByText("signature mismatch").className).toBe("error");
    expect(screen.getByRole("button", { name: en.update.install }).disabled).toBe(false);
    expect(bridge.countOf("plugin:process|restart")).toBe(0);
  });

  it("hides the bar outside the home view", async () => {
    start({ "plugin:updater|check": found });
    await screen.findByText("New version ready: v0.4.0");
    fire("recording-started", RUNNING_STATUS);
    expect(document.querySelector(".update-bar")).toBeNull();
  });
});
