// @vitest-environment jsdom
// What the shell hands the meetings, ask and settings screens, driven
// through stand-ins that expose the props as buttons.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import App from "./App.jsx";
import { catalogue } from "./texts.js";
import { baseAnswers, FINISHED, SETTINGS } from "./test/fixtures.js";
import { err, installScriptedBridge, ok } from "./test/scriptedBridge.js";
import { settle, usePageTestEnvironment } from "./test/page.js";

vi.mock("./screens/SettingsPanel.jsx", () => ({
  default: ({ settings, updateState, updateError, onChange, onLang, onLogout, onCheckUpdate }) => (
    <main>
      <output data-testid="settings">
        {JSON.stringify({ settings, updateState: updateState ?? null, updateError: updateError ?? null })}
      </output>
      <button onClick={() => onChange({ ...settings, autoUpload: true })}>change</button>
      <button onClick={() => onLang("tr")}>lang</button>
      <button onClick={onLogout}>logout</button>
      <button onClick={onCheckUpdate}>check</button>
    </main>
  ),
}));

vi.mock("./screens/MeetingsTab.jsx", () => ({
  MeetingList: ({ onOpenMeeting }) => <button onClick={() => onOpenMeeting("m1")}>open m1</button>,
  MeetingDetail: ({ id, onBack, onError }) => (
    <main>
      <span data-testid="detail">{id}</span>
      <button onClick={onBack}>back</button>
      <button onClick={() => onError("unauthorized")}>expire</button>
    </main>
  ),
}));

vi.mock("./screens/AskPanel.jsx", () => ({
  default: ({ onOpenMeeting }) => <button onClick={() => onOpenMeeting("m2")}>source m2</button>,
}));

const { en, tr } = catalogue;
let bridge;

const tab = (label) => fireEvent.click(within(document.querySelector("nav.tabbar")).getByText(label));
const shownSettings = () => JSON.parse(screen.getByTestId("settings").textContent);

async function startHome(overrides) {
  bridge = installScriptedBridge(baseAnswers(overrides));
  render(<App />);
  await settle();
}

usePageTestEnvironment();

describe("settings tab", () => {
  it("stores a changed record and shows the stored one", async () => {
    await startHome({ set_settings: (args) => ok({ ...args.settings, workspaceId: "w-stored" }) });
    tab(en.tabs.settings);
    fireEvent.click(screen.getByText("change"));
    await settle();
    expect(bridge.argsOf("set_settings")).toStrictEqual([{ settings: { ...SETTINGS, autoUpload: true } }]);
    expect(shownSettings().settings).toStrictEqual({ ...SETTINGS, autoUpload: true, workspaceId: "w-stored" });
  });

  it("keeps the shown record when storing fails", async () => {
    await startHome({ set_settings: err("config dir yok") });
    tab(en.tabs.settings);
    fireEvent.click(screen.getByText("change"));
    await settle();
    expect(shownSettings().settings).toStrictEqual(SETTINGS);
    expect(document.querySelector(".error")).toBeNull();
  });

  it("reloads the home data in the new language", async () => {
    await startHome();
    tab(en.tabs.settings);
    fireEvent.click(screen.getByText("lang"));
    await settle();
    expect(bridge.argsOf("me")).toStrictEqual([{ lang: "en" }, { lang: "tr" }]);
    expect(within(document.querySelector("nav.tabbar")).getByText(tr.tabs.settings).className).toBe("on");
  });

  // A check that could not run is no news about the version: the state goes
  // back to none and the settings tab gets the reason instead.
  it.each([
    ["finds none", ok(null), "uptodate", null],
    ["fails", err("update server: HTTP 503"), null, "update server: HTTP 503"],
  ])("runs a manual update check that %s", async (_, answer, state, error) => {
    await startHome();
    tab(en.tabs.settings);
    // The silent check at start failed too, and said nothing.
    expect(shownSettings()).toMatchObject({ updateState: null, updateError: null });
    let release;
    bridge.answer("plugin:updater|check", () => new Promise((r) => (release = () => r(answer))));
    fireEvent.click(screen.getByText("check"));
    expect(shownSettings()).toMatchObject({ updateState: "checking", updateError: null });
    await act(async () => release());
    await settle();
    expect(shownSettings()).toMatchObject({ updateState: state, updateError: error });
  });

  it("forgets the reason of a failed check when the next one starts", async () => {
    await startHome({ "plugin:updater|check": err("update server: HTTP 503") });
    tab(en.tabs.settings);
    fireEvent.click(screen.getByText("check"));
    await settle();
    expect(shownSettings().updateError).toBe("update server: HTTP 503");
    bridge.answer("plugin:updater|check", ok(null));
    fireEvent.click(screen.getByText("check"));
    expect(shownSettings().updateError).toBeNull();
    await settle();
    expect(shownSettings()).toMatchObject({ updateState: "uptodate", updateError: null });
  });

  it("signs out to the sign-in view and back to the record tab, keeping the upload notice", async () => {
    await startHome({ upload_recording: ok({}), login: ok({ id: "u1" }) });
    act(() => bridge.emit("recording-stopped", FINISHED));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: en.upload }));
    await settle();
    tab(en.tabs.settings);
    fireEvent.click(screen.getByText("logout"));
    await settle();
    expect(bridge.countOf("logout")).toBe(1);
    expect(screen.getByRole("heading", { name: en.tagline })).toBeTruthy();

    fireEvent.change(document.querySelector('input[name="email"]'), { target: { value: "a@b.c" } });
    fireEvent.change(document.querySelector('input[name="password"]'), { target: { value: "pw" } });
    fireEvent.submit(document.querySelector("form"));
    await settle();
    expect(document.querySelector("nav.tabbar .on").textContent).toBe(en.tabs.record);
    expect(document.querySelector(".notice").textContent).toBe(en.uploaded);
  });
});

describe("meetings and ask tabs", () => {
  it("opens a meeting from the ask tab and closes it with the meetings tab button", async () => {
    await startHome();
    tab(en.tabs.ask);
    fireEvent.click(screen.getByText("source m2"));
    expect(screen.getByTestId("detail").textContent).toBe("m2");
    const loads = bridge.countOf("me");
    tab(en.tabs.meetings);
    await settle();
    expect(screen.queryByTestId("detail")).toBeNull();
    expect(bridge.countOf("me")).toBe(loads + 1);
  });

  it("goes back to the list and reloads", async () => {
    await startHome();
    tab(en.tabs.meetings);
    fireEvent.click(screen.getByText("open m1"));
    fireEvent.click(screen.getByText("back"));
    await settle();
    expect(screen.getByText("open m1")).toBeTruthy();
  });

  it("reopens the same meeting after signing in again when its session expired", async () => {
    await startHome({ login: ok({ id: "u1" }) });
    tab(en.tabs.meetings);
    await settle();
    fireEvent.click(screen.getByText("open m1"));
    fireEvent.click(screen.getByText("expire"));
    expect(screen.getByText(en.sessionExpired)).toBeTruthy();
    fireEvent.change(document.querySelector('input[name="email"]'), { target: { value: "a@b.c" } });
    fireEvent.change(document.querySelector('input[name="password"]'), { target: { value: "pw" } });
    fireEvent.submit(document.querySelector("form"));
    await settle();
    expect(screen.getByTestId("detail").textContent).toBe("m1");
  });
});
