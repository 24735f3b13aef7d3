// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "../App.jsx";
import { catalogue } from "../texts.js";
import { ACCOUNT, baseAnswers, SETTINGS } from "../test/fixtures.js";
import { deferred, err, installScriptedBridge, ok } from "../test/scriptedBridge.js";
import { settle, usePageTestEnvironment } from "../test/page.js";
import SettingsPanel, { UsageMeter } from "./SettingsPanel.jsx";

const { en, tr } = catalogue;
let bridge;

const TWO_WORKSPACES = {
  ...ACCOUNT,
  workspaces: [
    { id: "w1", name: "Ekip", plan: "FREE" },
    { id: "w2", name: "Şirket", plan: "PRO" },
  ],
  activeWorkspaceId: "w2",
};
const W1_ACCOUNT = {
  ...TWO_WORKSPACES,
  usage: { plan: "FREE", transcribedSec: 5400, transcribeLimitSec: 36000, storageBytes: 1572864, storageLimitBytes: 1073741824 },
};
const W2_ACCOUNT = {
  ...TWO_WORKSPACES,
  usage: { plan: "PRO", transcribedSec: 36000, transcribeLimitSec: 360000, storageBytes: 1342177280, storageLimitBytes: 10737418240 },
};

const panelAnswers = (overrides = {}) => ({
  me: ok(W1_ACCOUNT),
  input_devices: ok(["Built-in Microphone", "USB Mic"]),
  app_version: ok("0.3.1"),
  "plugin:autostart|is_enabled": ok(true),
  ...overrides,
});
const LOADS = ["me", "input_devices", "app_version", "plugin:autostart|is_enabled"];

// The panel alone, with the shell's inputs as spies.
function showPanel(answers, props = {}) {
  bridge = installScriptedBridge(panelAnswers(answers));
  const spies = { onChange: vi.fn(), onLang: vi.fn(), onLogout: vi.fn(), onOpenWeb: vi.fn(), onCheckUpdate: vi.fn() };
  let current = { lang: "en", settings: SETTINGS, updateState: null, updateError: null, ...props };
  const ui = () => <SettingsPanel t={catalogue[current.lang]} {...spies} {...current} />;
  const view = render(ui());
  return {
    ...spies,
    update(changes) {
      current = { ...current, ...changes };
      view.rerender(ui());
    },
  };
}

// The whole page on its settings tab, so that saves go through the shell.
async function showInApp(answers) {
  bridge = installScriptedBridge(baseAnswers(panelAnswers(answers)));
  render(<App />);
  await settle();
  fireEvent.click(within(document.querySelector("nav.tabbar")).getByText(en.tabs.settings));
  await settle();
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
// A control by the caption it is labelled with (a switch's name also holds its hint).
const control = (role, caption) => screen.getByRole(role, { name: new RegExp(`^${escaped(caption)}`) });
const card = (heading) => screen.getByRole("heading", { name: heading }).closest(".card");
const optionTexts = (select) => [...select.options].map((o) => o.textContent);
const loadCalls = () => bridge.calls.filter((c) => LOADS.includes(c.cmd));

usePageTestEnvironment();

describe("loading", () => {
  it("starts the four loads at once on opening and shows each answer", async () => {
    const me = deferred();
    showPanel({ me: me.answer });
    expect(loadCalls().map((c) => c.cmd)).toStrictEqual(LOADS);
    expect(bridge.argsOf("me")).toStrictEqual([{ lang: "en" }]);
    await settle();
    // The others are in while the account is still on its way.
    expect(within(card(en.settings.account)).getByText("…")).toBeTruthy();
    expect(optionTexts(control("combobox", en.settings.mic))).toStrictEqual([
      en.settings.micDefault,
      "Built-in Microphone",
      "USB Mic",
    ]);
    expect(screen.getByText("Version 0.3.1")).toBeTruthy();
    expect(control("switch", en.settings.autostart).checked).toBe(true);

    await act(async () => me.resolve(ok(W1_ACCOUNT)));
    const account = card(en.settings.account);
    expect(within(account).getByText("Ayşe Yılmaz").tagName).toBe("B");
    expect(within(account).getByText("ayse@example.com").className).toBe("muted small");
    expect([...account.querySelectorAll(".meter-head")].map((h) => h.textContent)).toStrictEqual([
      `${en.settings.transcription}1.5 h / 10 h`,
      `${en.settings.storage}2 MB / 1.0 GB`,
    ]);
  });

  it.each([
    ["the language changes", { lang: "tr" }, [{ lang: "en" }, { lang: "tr" }]],
    ["the workspace changes", { settings: { ...SETTINGS, workspaceId: "w2" } }, [{ lang: "en" }, { lang: "en" }]],
    ["another setting changes", { settings: { ...SETTINGS, autoUpload: true } }, [{ lang: "en" }]],
  ])("loads again when %s", async (_, changes, meCalls) => {
    const panel = showPanel();
    await settle();
    panel.update(changes);
    await settle();
    expect(bridge.argsOf("me")).toStrictEqual(meCalls);
    expect(loadCalls()).toHaveLength(LOADS.length * meCalls.length);
  });

  it("shows the usage in the new language after a language change", async () => {
    const panel = showPanel();
    await settle();
    panel.update({ lang: "tr" });
    await settle();
    expect(screen.getByRole("heading", { name: tr.settings.title })).toBeTruthy();
    expect(card(tr.settings.account).querySelector(".meter-head").textContent).toBe(`${tr.settings.transcription}1,5 sa / 10 sa`);
  });

  it("ignores failed loads: the account waits, the list has the default entry, the version is blank, the switch is off", async () => {
    showPanel({
      me: err("unauthorized"),
      input_devices: err("PulseAudio: connection refused"),
      app_version: err("boom"),
      "plugin:autostart|is_enabled": err("plugin:autostart|is_enabled: start at login is not available"),
    });
    await settle();
    expect(within(card(en.settings.account)).getByText("…").className).toBe("muted small");
    expect(optionTexts(control("combobox", en.settings.mic))).toStrictEqual([en.settings.micDefault]);
    expect(card(en.settings.about).querySelector("p.small").textContent).toBe("Version ");
    expect(control("switch", en.settings.autostart).checked).toBe(false);
    expect(document.querySelector(".error")).toBeNull();
  });

  it("keeps what a reload could not replace", async () => {
    const panel = showPanel();
    await settle();
    for (const cmd of LOADS) bridge.answer(cmd, err("Sunucuya bağlanılamadı"));
    panel.update({ lang: "tr" });
    await settle();
    expect(within(card(tr.settings.account)).getByText("Ayşe Yılmaz")).toBeTruthy();
    expect(optionTexts(control("combobox", tr.settings.mic))).toHaveLength(3);
    expect(screen.getByText("Sürüm 0.3.1")).toBeTruthy();
    expect(control("switch", tr.settings.autostart).checked).toBe(true);
  });

  // The workspace changes while the first account is still on its way. Its
  // late answer is shown while nothing newer is, but never replaces the
  // account of the workspace now chosen.
  it.each([
    ["before", ["first", "second"], ["Plan: FREE", "Plan: PRO"]],
    ["after", ["second", "first"], ["Plan: PRO", "Plan: PRO"]],
  ])("shows a late account that comes %s the newer one only while nothing newer is shown", async (_, order, plans) => {
    const replies = { first: deferred(), second: deferred() };
    const pending = [replies.first, replies.second];
    const panel = showPanel({ me: () => pending.shift().answer() });
    panel.update({ settings: { ...SETTINGS, workspaceId: "w2" } });
    const seen = [];
    for (const which of order) {
      await act(async () => replies[which].resolve(ok(which === "first" ? W1_ACCOUNT : W2_ACCOUNT)));
      seen.push(card(en.settings.account).querySelector(".badge").textContent);
    }
    expect(seen).toStrictEqual(plans);
  });
});

describe("saving", () => {
  // Each control sends the whole record with its one field changed, and shows
  // only what the native side answered.
  const flip = (role, caption) => () => fireEvent.click(control(role, caption));
  const choose = (caption, value) => () => fireEvent.change(control("combobox", caption), { target: { value } });
  const shown = (role, caption) => () => {
    const c = control(role, caption);
    return role === "switch" ? c.checked : c.value;
  };

  it.each([
    ["the microphone", "micDevice", "USB Mic", choose(en.settings.mic, "USB Mic"), shown("combobox", en.settings.mic)],
    ["computer audio", "captureSystem", false, flip("switch", en.settings.captureSystem), shown("switch", en.settings.captureSystem)],
    ["automatic upload", "autoUpload", true, flip("switch", en.settings.autoUpload), shown("switch", en.settings.autoUpload)],
    ["the default kind", "defaultKind", "standup", choose(en.settings.defaultKind, "standup"), shown("combobox", en.settings.defaultKind)],
    ["the tray", "closeToTray", false, flip("switch", en.settings.closeToTray), shown("switch", en.settings.closeToTray)],
    ["the shortcut", "globalShortcut", false, flip("switch", en.settings.shortcut), shown("switch", en.settings.shortcut)],
    ["notifications", "notifications", false, flip("switch", en.settings.notifications), shown("switch", en.settings.notifications)],
    ["the workspace", "workspaceId", "w1", choose(en.settings.workspace, "w1"), shown("combobox", en.settings.workspace)],
  ])("stores %s and shows it once stored", async (_, field, value, act_, read) => {
    const save = deferred();
    await showInApp({ set_settings: save.answer });
    const before = read();
    act_();
    expect(bridge.argsOf("set_settings")).toStrictEqual([{ settings: { ...SETTINGS, [field]: value } }]);
    expect(read()).toBe(before);
    await act(async () => save.resolve(ok({ ...SETTINGS, [field]: value })));
    expect(read()).toBe(value);
  });

  it("keeps showing the stored value when storing fails", async () => {
    await showInApp({ set_settings: err("settings.json: read-only file system") });
    fireEvent.click(control("switch", en.settings.autoUpload));
    fireEvent.change(control("combobox", en.settings.mic), { target: { value: "USB Mic" } });
    await settle();
    expect(bridge.countOf("set_settings")).toBe(2);
    expect(control("switch", en.settings.autoUpload).checked).toBe(false);
    expect(control("combobox", en.settings.mic).value).toBe("");
    expect(document.querySelector(".error")).toBeNull();
  });

  it("selects the service's workspace while none is stored, and reloads the account for a chosen one", async () => {
    await showInApp({ me: (args) => ok(bridge.countOf("set_settings") ? W1_ACCOUNT : W2_ACCOUNT) });
    const workspace = control("combobox", en.settings.workspace);
    expect(optionTexts(workspace)).toStrictEqual(["Ekip · FREE", "Şirket · PRO"]);
    expect(workspace.value).toBe("w2");
    const account = card(en.settings.account);
    expect(account.querySelector(".badge").className).toBe("badge b-PROCESSING");
    const meCalls = bridge.countOf("me");

    fireEvent.change(workspace, { target: { value: "w1" } });
    await settle();
    expect(bridge.countOf("me")).toBe(meCalls + 1);
    expect(workspace.value).toBe("w1");
    expect(account.querySelector(".badge").className).toBe("badge");
    expect(account.querySelector(".badge").textContent).toBe("Plan: FREE");
    expect([...account.querySelectorAll(".meter-fill")].map((f) => f.style.width)).toStrictEqual(["15%", "0%"]);
  });

  it("offers no workspace list for a single workspace, and no own entry for a microphone that is gone", async () => {
    await showInApp({ me: ok(ACCOUNT), get_settings: ok({ ...SETTINGS, micDevice: "Unplugged Headset" }) });
    expect(screen.queryByRole("combobox", { name: new RegExp(`^${en.settings.workspace}`) })).toBeNull();
    const mic = control("combobox", en.settings.mic);
    expect(optionTexts(mic)).not.toContain("Unplugged Headset");
    expect(mic.selectedIndex).toBe(0);
  });

  it("switches the language through the shell: every text at once, then the loads in the new language", async () => {
    await showInApp();
    const language = control("combobox", en.settings.language);
    expect(optionTexts(language)).toStrictEqual(["Türkçe", "English"]);
    expect(language.value).toBe("en");
    fireEvent.change(language, { target: { value: "tr" } });
    expect(screen.getByRole("heading", { name: tr.settings.title })).toBeTruthy();
    await settle();
    expect(control("combobox", tr.settings.language).value).toBe("tr");
    expect(bridge.argsOf("me").at(-1)).toStrictEqual({ lang: "tr" });
    expect(bridge.argsOf("set_settings")).toStrictEqual([{ settings: { ...SETTINGS, lang: "tr" } }]);
  });
});

describe("account card", () => {
  it.each([
    ["FREE", "badge", true],
    ["PRO", "badge b-PROCESSING", false],
  ])("plan %s: badge %s, upgrade offered: %s", async (plan, badgeClass, upgrade) => {
    const panel = showPanel({ me: ok({ ...ACCOUNT, usage: { ...ACCOUNT.usage, plan } }) });
    await settle();
    const badge = card(en.settings.account).querySelector(".plan-row .badge");
    expect([badge.className, badge.textContent]).toStrictEqual([badgeClass, `Plan: ${plan}`]);
    expect(screen.queryByRole("button", { name: en.settings.upgrade }) !== null).toBe(upgrade);
    if (upgrade) fireEvent.click(screen.getByRole("button", { name: en.settings.upgrade }));
    fireEvent.click(screen.getByText(`${en.settings.manage} →`));
    expect(panel.onOpenWeb.mock.calls).toStrictEqual([...(upgrade ? [["/ayarlar#plan"]] : []), ["/ayarlar"]]);
  });
});

describe("UsageMeter", () => {
  const warn = "var(--warn)";
  it.each([
    [5400 / 36000, "15%", ""],
    [0.894, "89%", ""],
    [0.9, "90%", warn],
    [1.7, "100%", warn],
    [5 / 0, "100%", warn],
    [0 / 0, "0%", ""],
  ])("ratio %s fills %s", (ratio, width, background) => {
    render(<UsageMeter label="Storage" used="2 MB" limit="1.0 GB" ratio={ratio} />);
    const fill = document.querySelector(".meter-fill");
    expect([fill.style.width, fill.style.background]).toStrictEqual([width, background]);
    expect(document.querySelector(".meter-head").textContent).toBe("Storage2 MB / 1.0 GB");
    expect(document.querySelector(".meter-head b").textContent).toBe("2 MB");
  });
});

describe("start at login", () => {
  it.each([
    ["on", false, "plugin:autostart|enable", ok(null), true],
    ["on, refused", false, "plugin:autostart|enable", err("autostart: cannot write entry"), false],
    ["off", true, "plugin:autostart|disable", ok(null), false],
    ["off, refused", true, "plugin:autostart|disable", err("autostart: cannot remove entry"), true],
  ])("switching %s", async (_, registered, cmd, answer, shownAfter) => {
    showPanel({ "plugin:autostart|is_enabled": ok(registered), [cmd]: answer });
    await settle();
    const toggle = control("switch", en.settings.autostart);
    fireEvent.click(toggle);
    await settle();
    expect(bridge.argsOf(cmd)).toStrictEqual([{}]);
    expect(toggle.checked).toBe(shownAfter);
    expect(document.querySelector(".error")).toBeNull();
  });

  it("keeps a switch made while the first query was still out", async () => {
    const query = deferred();
    showPanel({ "plugin:autostart|is_enabled": query.answer, "plugin:autostart|enable": ok(null) });
    fireEvent.click(control("switch", en.settings.autostart));
    await settle();
    expect(control("switch", en.settings.autostart).checked).toBe(true);
    await act(async () => query.resolve(ok(false)));
    expect(control("switch", en.settings.autostart).checked).toBe(true);
  });
});

describe("about card", () => {
  it.each([
    ["checking", en.update.checking, true, ""],
    ["uptodate", en.update.check, false, en.update.upToDate],
    ["available", en.update.check, false, ""],
    [null, en.update.check, false, ""],
  ])("update state %s", (updateState, label, disabled, after) => {
    const panel = showPanel({}, { updateState });
    const check = screen.getByRole("button", { name: label });
    expect(check.disabled).toBe(disabled);
    expect(check.parentElement.textContent).toBe(label + after);
    if (!disabled) {
      fireEvent.click(check);
      expect(panel.onCheckUpdate).toHaveBeenCalledOnce();
    }
  });

  it("shows why a check failed where the up-to-date text would stand", () => {
    showPanel({}, { updateState: null, updateError: "update server: HTTP 503" });
    const check = screen.getByRole("button", { name: en.update.check });
    expect(check.nextElementSibling.className).toBe("error");
    expect(check.nextElementSibling.textContent).toBe("update server: HTTP 503");
    expect(screen.queryByText(en.update.upToDate)).toBeNull();
  });

  it("signs out", () => {
    const panel = showPanel();
    fireEvent.click(screen.getByRole("button", { name: en.logout }));
    expect(panel.onLogout).toHaveBeenCalledOnce();
  });
});

describe("account deletion", () => {
  const password = () => document.querySelector('input[type="password"]');
  const confirmButton = () => screen.getByRole("button", { name: en.settings.deleteConfirm });
  const toggleBox = () => fireEvent.click(screen.getByRole("button", { name: en.settings.deleteAccount }));

  it("keeps the box open with the password and the refusal, unchanged, and keeps both through closing", async () => {
    const panel = showPanel({ delete_account: err("unauthorized: Parola hatalı") });
    expect(password()).toBeNull();
    toggleBox();
    expect(screen.getByText(en.settings.deleteHint)).toBeTruthy();
    expect(password().placeholder).toBe(en.password);
    expect(confirmButton().disabled).toBe(true);
    fireEvent.change(password(), { target: { value: "  " } });
    expect(confirmButton().disabled).toBe(false);
    fireEvent.click(confirmButton());
    await settle();
    expect(bridge.argsOf("delete_account")).toStrictEqual([{ password: "  ", lang: "en" }]);
    expect(screen.getByText("unauthorized: Parola hatalı").className).toBe("error");
    expect(panel.onLogout).not.toHaveBeenCalled();

    toggleBox();
    expect(password()).toBeNull();
    toggleBox();
    expect(password().value).toBe("  ");
    expect(screen.getByText("unauthorized: Parola hatalı")).toBeTruthy();
  });

  it("signs out through the shell once the account is gone", async () => {
    await showInApp({ delete_account: ok(null) });
    fireEvent.click(screen.getByRole("button", { name: en.settings.deleteAccount }));
    fireEvent.change(document.querySelector('input[type="password"]'), { target: { value: "secret" } });
    fireEvent.click(screen.getByRole("button", { name: en.settings.deleteConfirm }));
    await settle();
    expect(bridge.argsOf("delete_account")).toStrictEqual([{ password: "secret", lang: "en" }]);
    expect(bridge.countOf("logout")).toBe(1);
    expect(screen.getByRole("heading", { name: en.tagline })).toBeTruthy();
  });
});
