// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import App, { MEETINGS_POLL_MS } from "../App.jsx";
import { formatDate } from "../format.js";
import { catalogue, textsFor } from "../texts.js";
import { baseAnswers, FINISHED, meeting, RUNNING_STATUS, SETTINGS } from "../test/fixtures.js";
import { deferred, err, installScriptedBridge, ok } from "../test/scriptedBridge.js";
import { LevelMeter, meterPercent, STATUS_POLL_MS } from "./RecordingView.jsx";
import { settle, usePageTestEnvironment } from "../test/page.js";

// The shell takes its texts on every render: counting the calls tells
// whether it was drawn again.
vi.mock("../texts.js", async (original) => {
  const texts = await original();
  return { ...texts, textsFor: vi.fn(texts.textsFor) };
});

const { en } = catalogue;
let bridge;

async function startHome(overrides) {
  bridge = installScriptedBridge(baseAnswers(overrides));
  render(<App />);
  await screen.findByText(/This month/);
}

const fire = (event, payload) => act(() => bridge.emit(event, payload));
const button = (name) => screen.getByRole("button", { name });
// How much of each level bar is filled, in percent: the fill is the bar's
// width slid left by the rest.
const filled = () =>
  [...document.querySelectorAll(".meter .meter-fill")].map((e) => {
    const shift = /^translateX\(-([\d.e-]+)%\)$/.exec(e.style.transform);
    return shift ? Math.round((100 - Number(shift[1])) * 1e6) / 1e6 : e.style.transform;
  });

usePageTestEnvironment();

describe("meterPercent", () => {
  it.each([
    [0, true, 0],
    [1, true, 100],
    [0.1, true, 60],
    [0.01, true, 20],
    [0.00316, true, 0],
    [0.001, true, 0],
    [2, true, 100],
    [0.5, false, 0],
  ])("level %s, available %s → %s %", (level, available, percent) => {
    expect(meterPercent(level, available)).toBeCloseTo(percent, 6);
  });

  it("marks an absent source with a dash and an empty bar", () => {
    render(<LevelMeter label="Mic" level={0.9} available={false} />);
    expect(document.querySelector(".meter-head").textContent).toBe("Mic—");
    expect(filled()).toStrictEqual([0]);
  });
});

describe("record flow", () => {
  it("starts, polls the status, stops, reviews and uploads with progress, then opens the new meeting", async () => {
    const upload = deferred();
    await startHome({ start_recording: ok(RUNNING_STATUS), stop_recording: ok(FINISHED), upload_recording: upload.answer });

    fireEvent.click(button(en.start));
    await settle();
    expect(bridge.countOf("start_recording")).toBe(1);
    // The reply moves nothing: the view follows the event.
    expect(screen.queryByText(en.recording)).toBeNull();

    fire("recording-started", RUNNING_STATUS);
    expect(document.querySelector(".rec-label").textContent).toBe(` ${en.recording}`);
    expect(screen.getByText("01:05")).toBeTruthy();
    expect(filled()).toStrictEqual([60, 20]);

    bridge.answer("recording_status", ok({ ...RUNNING_STATUS, seconds: 3725 }));
    await act(async () => vi.advanceTimersByTime(STATUS_POLL_MS));
    await settle();
    expect(screen.getByText("1:02:05")).toBeTruthy();

    fireEvent.click(button(en.stop));
    await settle();
    fire("recording-stopped", FINISHED);
    await settle();
    expect(screen.getByRole("heading", { name: en.reviewTitle })).toBeTruthy();
    expect(screen.getByText("12:34")).toBeTruthy();
    const title = screen.getByRole("textbox");
    expect(title.value).toMatch(/^Meeting · /);
    expect(bridge.argsOf("members")).toStrictEqual([{ lang: "en" }]);

    // The signed-in user (u1) is not offered; chosen members keep their order.
    const chips = document.querySelectorAll(".chips")[1];
    expect([...chips.children].map((c) => c.textContent)).toStrictEqual(["Burak Demir", "Cem Kaya"]);
    fireEvent.click(within(chips).getByText("Cem Kaya"));
    fireEvent.click(within(chips).getByText("Burak Demir"));
    expect(within(chips).getByText("Cem Kaya").className).toBe("chip on");
    fireEvent.click(button(en.kinds.standup));
    expect(button(en.kinds.standup).className).toBe("chip on");
    fireEvent.change(title, { target: { value: "  Planning  " } });

    fireEvent.click(button(en.upload));
    expect(button(`${en.uploading} 0%`).disabled).toBe(true);
    expect(button(en.discard).disabled).toBe(true);
    fire("upload-progress", { sent: 1, total: 3 });
    expect(button(`${en.uploading} 33%`)).toBeTruthy();
    expect(document.querySelector(".stack > .meter-bar .meter-fill").style.width).toBe("33%");
    expect(bridge.argsOf("upload_recording")).toStrictEqual([
      {
        path: FINISHED.path,
        title: "  Planning  ",
        kind: "standup",
        seconds: FINISHED.seconds,
        participants: ["u3", "u2"],
        lang: "en",
      },
    ]);

    // Already done at the next poll run (the one the return home starts):
    // the uploaded meeting was watched, so it is notified, once.
    bridge.answer("list_meetings", ok({ data: [meeting("m42", "DONE", "Planning")] }));
    await act(async () => upload.resolve(ok({ meeting: { id: "m42" } })));
    await settle();
    // The new meeting is open on the meetings tab; the record tab keeps the notice.
    expect(document.querySelector("nav.tabbar .on").textContent).toBe(en.tabs.meetings);
    fireEvent.click(within(document.querySelector("nav.tabbar")).getByText(en.tabs.record));
    expect(document.querySelector(".notice").textContent).toBe(`${en.uploaded}${en.openInKasmo} →`);
    await act(async () => vi.advanceTimersByTime(15000));
    await settle();
    const ready = bridge.argsOf("plugin:notification|notify").filter((a) => a.options.title === en.notify.ready);
    expect(ready).toStrictEqual([{ options: { title: en.notify.ready, body: "Notes for “Planning” are ready." } }]);
  });

  it("uploads at once with the default title and kind when automatic upload is on", async () => {
    await startHome({
      get_settings: ok({ ...SETTINGS, autoUpload: true, defaultKind: "sales" }),
      upload_recording: ok({}),
    });
    fire("recording-started", RUNNING_STATUS);
    fire("recording-stopped", FINISHED);
    await settle();
    expect(screen.queryByRole("heading", { name: en.reviewTitle })).toBeNull();
    const [args] = bridge.argsOf("upload_recording");
    expect(args).toMatchObject({ path: FINISHED.path, kind: "sales", participants: [], lang: "en" });
    expect(args.title).toBe(`Meeting · ${formatDate(new Date(), "en")}`);
    expect(bridge.countOf("members")).toBe(0);
    // No meeting id in the reply: a notice without a link, the tab unchanged.
    expect(document.querySelector(".notice").textContent).toBe(en.uploaded);
    expect(document.querySelector("nav.tabbar .on").textContent).toBe(en.tabs.record);
  });

  it("sends the default title for an empty one and reloads home after a failed upload", async () => {
    await startHome({ upload_recording: err("HTTP 413 Payload Too Large") });
    fire("recording-stopped", FINISHED);
    await settle();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "" } });
    const homeLoads = bridge.countOf("me");
    fireEvent.click(button(en.upload));
    await settle();
    expect(bridge.argsOf("upload_recording")[0].title).toBe(en.defaultTitle);
    expect(screen.getByText("HTTP 413 Payload Too Large").className).toBe("error");
    expect(bridge.countOf("me")).toBeGreaterThan(homeLoads);
    expect(button(en.start).disabled).toBe(false);
  });

  it("goes to sign-in when an upload meets an expired session", async () => {
    await startHome({ upload_recording: err("unauthorized"), me: ok({ ...baseAnswers().me.ok }) });
    fire("recording-stopped", FINISHED);
    await settle();
    bridge.answer("me", err("unauthorized"));
    fireEvent.click(button(en.upload));
    expect(await screen.findByText(en.sessionExpired)).toBeTruthy();
    expect(screen.getByRole("heading", { name: en.tagline })).toBeTruthy();
  });

  it.each([
    ["start", "Kayıt zaten devam ediyor.", "start_recording"],
    ["stop", "Aktif kayıt yok.", "stop_recording"],
  ])("shows a failed %s unchanged on the home view", async (action, text, cmd) => {
    await startHome({ [cmd]: err(text) });
    if (action === "stop") fire("recording-started", RUNNING_STATUS);
    fireEvent.click(button(action === "stop" ? en.stop : en.start));
    await settle();
    expect(screen.getByText(text).className).toBe("error");
    expect(button(en.start)).toBeTruthy();
  });

  it("toggles the pause with the opposite of the current state; paused meters are empty", async () => {
    await startHome({ pause_recording: ok({ ...RUNNING_STATUS, paused: true, hasMic: false }) });
    fire("recording-started", RUNNING_STATUS);
    fireEvent.click(button(en.pause));
    await settle();
    expect(bridge.argsOf("pause_recording")).toStrictEqual([{ paused: true }]);
    expect(document.querySelector(".rec-label").className).toBe("rec-label is-paused");
    expect(document.querySelector(".rec-label .dot").className).toBe("dot");
    expect(filled()).toStrictEqual([0, 0]);
    expect(document.querySelectorAll(".meter-head")[0].textContent).toBe(`${en.mic}—`);
    expect(screen.getByText(en.micUnavailable)).toBeTruthy();
    expect(button(en.resume)).toBeTruthy();
  });

  it.each([
    [true, true],
    [false, false],
  ])("with captureSystem %s, a missing system source warns: %s", async (captureSystem, warns) => {
    await startHome({ get_settings: ok({ ...SETTINGS, captureSystem }) });
    fire("recording-started", { ...RUNNING_STATUS, hasSystem: false });
    expect(screen.queryByText(en.systemUnavailable) !== null).toBe(warns);
    expect(screen.queryByText(en.micUnavailable)).toBeNull();
  });
});

describe("status poll", () => {
  const polls = () => bridge.countOf("recording_status");
  const tick = async (ms) => {
    await act(async () => vi.advanceTimersByTime(ms));
    await settle();
  };
  function showPage(state) {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
  }
  afterEach(() => {
    delete document.visibilityState;
  });

  it("moves the timer and the meters without drawing the shell again, and pauses from the polled state", async () => {
    await startHome({ pause_recording: ok({ ...RUNNING_STATUS, paused: false }) });
    fire("recording-started", RUNNING_STATUS);
    await settle(); // the meetings poll that entering the view starts
    textsFor.mockClear();
    bridge.answer("recording_status", ok({ ...RUNNING_STATUS, seconds: 66.2, micLevel: 1, systemLevel: 0.001 }));
    await tick(STATUS_POLL_MS);
    expect(screen.getByText("01:06")).toBeTruthy();
    expect(filled()).toStrictEqual([100, 0]);
    expect(textsFor).not.toHaveBeenCalled();

    // Paused elsewhere meanwhile: the button follows the poll, and pressing
    // it asks for the opposite of what the poll brought.
    bridge.answer("recording_status", ok({ ...RUNNING_STATUS, paused: true }));
    await tick(STATUS_POLL_MS);
    expect(filled()).toStrictEqual([0, 0]);
    fireEvent.click(button(en.resume));
    await settle();
    expect(bridge.argsOf("pause_recording")).toStrictEqual([{ paused: false }]);
    expect(button(en.pause)).toBeTruthy();
    expect(textsFor).not.toHaveBeenCalled();
  });

  it("asks nothing while the page is hidden and catches up when it shows; the meetings poll goes on", async () => {
    await startHome();
    fire("recording-started", RUNNING_STATUS);
    await tick(2 * STATUS_POLL_MS);
    expect(polls()).toBe(3); // start-up, then two beats

    showPage("hidden");
    const meetingPolls = bridge.countOf("list_meetings");
    await tick(MEETINGS_POLL_MS);
    expect(polls()).toBe(3);
    expect(bridge.countOf("list_meetings")).toBe(meetingPolls + 1);

    bridge.answer("recording_status", ok({ ...RUNNING_STATUS, seconds: 3725 }));
    showPage("visible");
    await settle();
    expect(polls()).toBe(4);
    expect(screen.getByText("1:02:05")).toBeTruthy();
    // A second notice of the same state starts no second beat.
    showPage("visible");
    await tick(STATUS_POLL_MS);
    expect(polls()).toBe(5);

    // Once the view is gone, neither the beat nor the page's visibility asks.
    fire("recording-stopped", FINISHED);
    await settle();
    showPage("hidden");
    showPage("visible");
    await tick(5 * STATUS_POLL_MS);
    expect(polls()).toBe(5);
  });
});

describe("discard", () => {
  it.each([
    [false, 0],
    [true, 1],
  ])("confirmed %s deletes %s times", async (confirmed, deletions) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(confirmed);
    await startHome({ discard_recording: err("No such file") });
    fire("recording-stopped", FINISHED);
    await settle();
    const loads = bridge.countOf("me");
    fireEvent.click(button(en.discard));
    await settle();
    expect(confirm).toHaveBeenCalledWith(en.discardConfirm);
    expect(bridge.argsOf("discard_recording")).toStrictEqual(deletions ? [{ path: FINISHED.path }] : []);
    // A failed deletion is ignored: the view still goes home and reloads.
    expect(screen.queryByRole("heading", { name: en.reviewTitle }) === null).toBe(confirmed);
    expect(bridge.countOf("me") > loads).toBe(confirmed);
  });

  it("clears an earlier report once the reload after a deletion succeeds", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await startHome({
      stop_recording: err("Aktif kayıt yok."),
      discard_recording: ok(null),
      pending_recordings: ok([{ path: "/rec/a.wav", name: "a", bytes: 44, seconds: 1 }]),
    });
    fire("recording-started", RUNNING_STATUS);
    fireEvent.click(button(en.stop));
    await settle();
    // The reload of the return home keeps the report ...
    expect(screen.getByText("Aktif kayıt yok.").className).toBe("error");
    fireEvent.click(button(en.discard));
    await settle();
    // ... the reload after the deletion clears it.
    expect(document.querySelector(".error")).toBeNull();
  });
});

describe("record tab", () => {
  const pending = [
    { path: "/rec/kasmo-20250307-090500.wav", name: "kasmo-20250307-090500", bytes: 64044, seconds: 2 },
    { path: "/rec/interview.wav", name: "interview", bytes: 3200044, seconds: 100 },
  ];
  const meetings = ["m1", "m2", "m3", "m4"].map((id, i) => ({ ...meeting(id, ["DONE", "PROCESSING", "ODD"][i] ?? "DONE") }));

  it("lists pending recordings, the first three meetings and the usage line", async () => {
    await startHome({ pending_recordings: ok(pending), list_meetings: ok({ data: meetings }) });
    const [pendingList, recentList] = document.querySelectorAll("ul.list");
    expect([...pendingList.querySelectorAll("b")].map((b) => b.textContent)).toStrictEqual(["20250307-090500", "interview"]);
    expect(pendingList.querySelectorAll(".muted.mono")[1].textContent).toBe("01:40");
    expect([...recentList.children].map((li) => li.querySelector(".badge").className)).toStrictEqual([
      "badge b-DONE",
      "badge b-PROCESSING",
      "badge b-ODD",
    ]);
    expect([...recentList.querySelectorAll(".badge")].map((b) => b.textContent)).toStrictEqual(["Ready", "Processing", "ODD"]);
    expect(document.querySelector(".foot .muted").textContent).toBe("This month 0.3 h / 10 h");

    fireEvent.click(within(recentList).getByText("Meeting m2"));
    expect(document.querySelector("nav.tabbar .on").textContent).toBe(en.tabs.meetings);
  });

  it("uploads a pending recording with its display name; while busy every guarded button is disabled", async () => {
    const upload = deferred();
    await startHome({
      get_settings: ok({ ...SETTINGS, defaultKind: "" }),
      pending_recordings: ok(pending),
      upload_recording: upload.answer,
    });
    fireEvent.click(screen.getAllByRole("button", { name: en.retryUpload })[0]);
    expect(button(en.starting).disabled).toBe(true);
    for (const b of screen.getAllByRole("button", { name: en.retryUpload })) expect(b.disabled).toBe(true);
    for (const b of screen.getAllByRole("button", { name: en.discard })) expect(b.disabled).toBe(true);
    // The tab bar is never held back.
    expect(within(document.querySelector("nav.tabbar")).getByText(en.tabs.ask).disabled).toBe(false);
    expect(bridge.argsOf("upload_recording")[0]).toMatchObject({
      path: pending[0].path,
      title: "Meeting · 20250307-090500",
      kind: "general",
      seconds: 2,
      participants: [],
    });
    await act(async () => upload.resolve(ok({ meeting: { id: "m5" } })));
    await settle();
    expect(document.querySelector("nav.tabbar .on").textContent).toBe(en.tabs.meetings);
  });

  // The record tab is already the home view, so nothing reloads on the way
  // back; the uploaded file must still leave the list.
  it.each([
    ["without a meeting in the reply", ok({}), 0],
    ["with a meeting in the reply", ok({ meeting: { id: "m5" } }), 1],
  ])("drops a pending recording from the list once it is uploaded, %s", async (_, reply, opened) => {
    let left = pending;
    await startHome({ pending_recordings: () => ok(left), upload_recording: reply });
    const loads = bridge.countOf("pending_recordings");
    left = pending.slice(1);
    fireEvent.click(screen.getAllByRole("button", { name: en.retryUpload })[0]);
    await settle();
    expect(bridge.countOf("pending_recordings")).toBe(loads + 1);
    expect(document.querySelector("nav.tabbar .on").textContent).toBe(opened ? en.tabs.meetings : en.tabs.record);
    fireEvent.click(within(document.querySelector("nav.tabbar")).getByText(en.tabs.record));
    const names = [...document.querySelectorAll("ul.list")[0].querySelectorAll("b")].map((b) => b.textContent);
    expect(names).toStrictEqual(["interview"]);
    expect(screen.getAllByRole("button", { name: en.retryUpload })).toHaveLength(1);
  });

  it("reloads the home data once after an upload from the review", async () => {
    await startHome({ upload_recording: ok({}) });
    fire("recording-stopped", FINISHED);
    await settle();
    const loads = bridge.countOf("pending_recordings");
    fireEvent.click(button(en.upload));
    await settle();
    expect(bridge.countOf("pending_recordings")).toBe(loads + 1);
  });

  it("keeps the pause button usable while a stop is under way", async () => {
    const stop = deferred();
    await startHome({ stop_recording: stop.answer });
    fire("recording-started", RUNNING_STATUS);
    fireEvent.click(button(en.stop));
    expect(button(en.stop).disabled).toBe(true);
    expect(button(en.pause).disabled).toBe(false);
    await act(async () => stop.resolve(ok(FINISHED)));
  });

  it("clears the upload notice when a recording is requested, not when one starts from the tray", async () => {
    await startHome({ upload_recording: ok({ meeting: { id: "m7" } }), start_recording: ok(RUNNING_STATUS) });
    fire("recording-stopped", FINISHED);
    await settle();
    fireEvent.click(button(en.upload));
    await settle();
    fireEvent.click(within(document.querySelector("nav.tabbar")).getByText(en.tabs.record));
    fire("recording-started", RUNNING_STATUS);
    fire("recording-error", "x");
    expect(document.querySelector(".notice")).not.toBeNull();
    fireEvent.click(button(en.start));
    expect(document.querySelector(".notice")).toBeNull();
    await settle();
  });
});
