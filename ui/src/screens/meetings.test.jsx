// @vitest-environment jsdom
// The meetings tab: the search rule, the list, and the open meeting with its
// optimistic edits, poll, playback and panels. The list and the search run
// inside the whole page; the detail is also drawn alone, with its callbacks
// as spies.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import App, { MEETINGS_POLL_MS } from "../App.jsx";
import { formatDate, formatDateWithYear, speakerColors } from "../format.js";
import { catalogue } from "../texts.js";
import { baseAnswers } from "../test/fixtures.js";
import { DONE_MEETING, ERROR_MEETING, HITS, LIST, PROCESSING_MEETING } from "../test/meetingFixtures.js";
import { deferred, err, installScriptedBridge, ok } from "../test/scriptedBridge.js";
import { usePageTestEnvironment } from "../test/page.js";
import { MeetingDetail, MeetingList } from "./MeetingsTab.jsx";
import {
  MEETING_POLL_MS,
  openActionCount,
  PLAY_DELAY_MS,
  SEARCH_DELAY_MS,
  searchQuery,
  seekAndPlay,
  transcriptRuns,
} from "./meetings.js";

const { en, tr } = catalogue;
let bridge;

usePageTestEnvironment();
// The search delay and the playback delay are timeouts: fake those too.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  return () => {
    delete globalThis.__KASMO__.assetBase;
  };
});

// One real turn of the event loop lets every scripted reply chain finish.
const tick = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const flush = async () => {
  for (let i = 0; i < 4; i++) await tick(0);
};
const tabButton = (label) => within(document.querySelector("nav.tabbar")).getByRole("button", { name: label });
const searchBox = () => screen.getByRole("searchbox");
const type = (text) => fireEvent.change(searchBox(), { target: { value: text } });
const rowTitles = () => [...document.querySelectorAll(".list > li b")].map((b) => b.textContent);
const hex = (colour) => {
  const n = parseInt(colour.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

// --- the list and the search inside the page --------------------------------

async function startOnMeetings(overrides = {}) {
  bridge = installScriptedBridge(baseAnswers({ list_meetings: ok({ data: LIST }), ...overrides }));
  render(<App />);
  await flush();
  fireEvent.click(tabButton(en.tabs.meetings));
  await flush();
}

describe("searchQuery", () => {
  it.each([
    ["", null],
    ["a", null],
    [" a ", null],
    ["\u00a0\tx\n", null],
    ["é", null],
    ["ab", "ab"],
    ["  ab ", "ab"],
    ["a b", "a b"],
    // One character outside the basic plane is two UTF-16 code units.
    ["😀", "😀"],
  ])("%j → %j", (text, q) => {
    expect(searchQuery(text)).toBe(q);
  });
});

describe("list screen", () => {
  it("lists the meetings with date, kind and status badge; unknown values as they are", async () => {
    await startOnMeetings();
    const rows = [...document.querySelectorAll(".list > li.click")];
    expect(rows.map((r) => r.querySelector("b").textContent)).toStrictEqual(LIST.map((m) => m.title));
    expect(rows.map((r) => r.querySelector(".muted.small").textContent)).toStrictEqual([
      `${formatDate(LIST[0].date, "en")} · Sales`,
      `${formatDate(LIST[1].date, "en")} · Client`,
      `${formatDate(LIST[2].date, "en")} · Stand-up`,
      `${formatDate(LIST[3].date, "en")} · Interview`,
      `${formatDate(LIST[4].date, "en")} · offsite`,
    ]);
    expect(rows.map((r) => [r.querySelector(".badge").className, r.querySelector(".badge").textContent])).toStrictEqual([
      ["badge b-DONE", "Ready"],
      ["badge b-PROCESSING", "Processing"],
      ["badge b-ERROR", "Error"],
      ["badge b-IDLE", "Pending"],
      ["badge b-ARCHIVED", "ARCHIVED"],
    ]);
    expect(searchBox().placeholder).toBe(en.searchPlaceholder);
  });

  it("says so when there are no meetings", async () => {
    await startOnMeetings({ list_meetings: ok({ data: [] }) });
    expect(document.querySelector("main .muted.small").textContent).toBe(en.noMeetings);
    expect(document.querySelector(".list")).toBeNull();
  });

  it("opens a row in the same tab", async () => {
    await startOnMeetings({ get_meeting: ok(DONE_MEETING) });
    fireEvent.click(screen.getByText("Customer call"));
    await flush();
    expect(bridge.argsOf("get_meeting")).toStrictEqual([{ id: "m2", lang: "en" }]);
    expect(tabButton(en.tabs.meetings).className).toBe("on");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(`${DONE_MEETING.title}\u00a0✎`);
  });
});

describe("search rule", () => {
  it.each([
    ["one character after trimming", " a ", null],
    ["blanks and a non-breaking space", "\u00a0 x \t", null],
    ["two letters after leading blanks", "   ab", "ab"],
    ["blanks on both sides", "  pricing  ", "pricing"],
    ["one emoji (two code units)", "😀", "😀"],
  ])("%s: %j sends %j once, 350 ms after the keystroke", async (_, text, q) => {
    await startOnMeetings({ search_meetings: ok({ data: HITS }) });
    type(text);
    await tick(SEARCH_DELAY_MS - 1);
    expect(bridge.countOf("search_meetings")).toBe(0);
    await tick(1);
    await flush();
    expect(bridge.argsOf("search_meetings")).toStrictEqual(q === null ? [] : [{ q, lang: "en" }]);
    await tick(SEARCH_DELAY_MS * 4);
    expect(bridge.countOf("search_meetings")).toBe(q === null ? 0 : 1);
  });

  it("searches only the last text of a quick burst", async () => {
    await startOnMeetings({ search_meetings: ok({ data: HITS }) });
    for (const text of ["p", "pr", "pri", "pric"]) {
      type(text);
      await tick(SEARCH_DELAY_MS - 50);
    }
    expect(bridge.countOf("search_meetings")).toBe(0);
    await tick(50);
    expect(bridge.argsOf("search_meetings")).toStrictEqual([{ q: "pric", lang: "en" }]);
  });

  it("shows the hits in reply order instead of the list, and clears them at once below two characters", async () => {
    await startOnMeetings({ search_meetings: ok({ data: HITS }) });
    type("pricing");
    await tick(SEARCH_DELAY_MS);
    await flush();
    expect(rowTitles()).toStrictEqual(HITS.map((h) => h.title));
    expect(document.querySelector(".clamp").textContent).toBe(HITS[0].snippet);
    expect(document.querySelector(".badge")).toBeNull();

    type("p");
    // No timer, no call: the plain list is back in the same render.
    expect(rowTitles()).toStrictEqual(LIST.map((m) => m.title));
    expect(bridge.countOf("search_meetings")).toBe(1);
  });

  it.each([
    ["an empty data", ok({ data: [] }), "noResults"],
    ["no data", ok({}), "list"],
    ["a data that is no array", ok({ data: "x" }), "list"],
  ])("a reply with %s shows %s", async (_, reply, shown) => {
    await startOnMeetings({ search_meetings: reply });
    type("zz");
    await tick(SEARCH_DELAY_MS);
    await flush();
    if (shown === "noResults") {
      expect(screen.getByText(en.noResults).className).toBe("muted small");
      expect(document.querySelector(".list")).toBeNull();
    } else {
      expect(rowTitles()).toStrictEqual(LIST.map((m) => m.title));
    }
  });

  it("applies every reply when it arrives, late ones included, even after the text changed", async () => {
    const replies = [];
    await startOnMeetings({
      search_meetings: () => {
        const reply = deferred();
        replies.push(reply);
        return reply.promise;
      },
    });
    type("ab");
    await tick(SEARCH_DELAY_MS);
    type("abc");
    await tick(SEARCH_DELAY_MS);
    expect(bridge.argsOf("search_meetings").map((a) => a.q)).toStrictEqual(["ab", "abc"]);

    await act(async () => replies[1].resolve(ok({ data: [HITS[1]] })));
    expect(rowTitles()).toStrictEqual([HITS[1].title]);
    await act(async () => replies[0].resolve(ok({ data: [HITS[0]] })));
    expect(rowTitles()).toStrictEqual([HITS[0].title]);

    // A reply that comes after the text fell below two characters still lands.
    type("xy");
    await tick(SEARCH_DELAY_MS);
    type("x");
    expect(rowTitles()).toStrictEqual(LIST.map((m) => m.title));
    await act(async () => replies[2].resolve(ok({ data: [HITS[1]] })));
    expect(rowTitles()).toStrictEqual([HITS[1].title]);
  });

  it("keeps the results when a search fails and shows the error", async () => {
    await startOnMeetings({ search_meetings: ok({ data: HITS }) });
    type("pricing");
    await tick(SEARCH_DELAY_MS);
    await flush();
    bridge.answer("search_meetings", err("HTTP 502"));
    type("pricing!");
    await tick(SEARCH_DELAY_MS);
    await flush();
    expect(screen.getByText("HTTP 502").className).toBe("error");
    expect(rowTitles()).toStrictEqual(HITS.map((h) => h.title));
  });

  it.each([
    ["unauthorized", () => screen.getByRole("heading", { name: en.tagline }), en.sessionExpired],
    ["Sunucuya bağlanılamadı: dns error", () => searchBox(), en.offline],
  ])("classifies a failed search: %s", async (error, visible, line) => {
    await startOnMeetings({ search_meetings: err(error) });
    type("pricing");
    await tick(SEARCH_DELAY_MS);
    await flush();
    expect(visible()).toBeTruthy();
    expect(document.querySelector(".error").textContent).toBe(line);
  });

  it("opens a hit in the same tab and comes back to the same text and results", async () => {
    await startOnMeetings({ search_meetings: ok({ data: HITS }), get_meeting: ok(PROCESSING_MEETING) });
    type(" customer ");
    await tick(SEARCH_DELAY_MS);
    await flush();
    fireEvent.click(screen.getByText("Customer call"));
    await flush();
    expect(bridge.argsOf("get_meeting")).toStrictEqual([{ id: "m2", lang: "en" }]);
    expect(tabButton(en.tabs.meetings).className).toBe("on");

    fireEvent.click(tabButton(en.tabs.meetings));
    expect(searchBox().value).toBe(" customer ");
    expect(rowTitles()).toStrictEqual(HITS.map((h) => h.title));
  });
});

// The list screen alone, with the shell's two state values in a harness.
function ListHarness({ lang, onError, meetingList = LIST }) {
  const [searchText, setSearchText] = useState("");
  const [searchResults, setSearchResults] = useState(null);
  return (
    <MeetingList
      t={catalogue[lang]}
      lang={lang}
      meetingList={meetingList}
      searchText={searchText}
      onSearchText={setSearchText}
      searchResults={searchResults}
      onSearchResults={setSearchResults}
      errorText={null}
      onOpenMeeting={() => {}}
      onError={onError}
    />
  );
}

describe("search rule and the language", () => {
  it("searches again in the new language, and not on other redraws", async () => {
    bridge = installScriptedBridge({ search_meetings: ok({ data: HITS }) });
    const onError = vi.fn();
    const { rerender } = render(<ListHarness lang="en" onError={onError} />);
    type("pricing");
    await tick(SEARCH_DELAY_MS);
    rerender(<ListHarness lang="en" onError={onError} meetingList={[]} />);
    await tick(SEARCH_DELAY_MS);
    expect(bridge.argsOf("search_meetings")).toStrictEqual([{ q: "pricing", lang: "en" }]);

    // The shell hands a new classifyError with every new language.
    rerender(<ListHarness lang="tr" onError={vi.fn()} />);
    expect(searchBox().placeholder).toBe(tr.searchPlaceholder);
    await tick(SEARCH_DELAY_MS);
    expect(bridge.argsOf("search_meetings")).toStrictEqual([
      { q: "pricing", lang: "en" },
      { q: "pricing", lang: "tr" },
    ]);
  });
});

// --- the detail alone ---------------------------------------------------------

function showDetail(answers, props = {}) {
  bridge = installScriptedBridge(answers);
  const spies = { onBack: vi.fn(), onOpenWeb: vi.fn(), onError: vi.fn() };
  const view = render(<MeetingDetail id="m1" t={en} lang="en" {...spies} {...props} />);
  return { ...view, ...spies };
}

async function showDone(answers = {}) {
  const shown = showDetail({ get_meeting: ok(DONE_MEETING), ...answers });
  await flush();
  return shown;
}

const h1 = () => screen.getByRole("heading", { level: 1 });
const eyebrow = () => document.querySelector(".eyebrow").textContent;
const tabLabels = () => screen.getAllByRole("tab").map((b) => [b.textContent, b.getAttribute("aria-selected"), b.className]);
const checkboxes = () => screen.getAllByRole("checkbox").map((c) => c.checked);
const actionsTab = () => screen.getAllByRole("tab")[1].textContent;

describe("detail: loading and header", () => {
  it("shows only … until the meeting is there, and keeps it when the first load fails", async () => {
    const { onError } = showDetail({ get_meeting: err("HTTP 404 Not Found") });
    expect(document.querySelector(".center.muted").textContent).toBe("…");
    await flush();
    expect(document.querySelector(".center.muted").textContent).toBe("…");
    expect(onError.mock.calls).toStrictEqual([["HTTP 404 Not Found"]]);
    expect(bridge.argsOf("get_meeting")).toStrictEqual([{ id: "m1", lang: "en" }]);
  });

  it("draws back button, eyebrow, title, participants and the kind selector", async () => {
    const { onBack } = await showDone();
    fireEvent.click(screen.getByRole("button", { name: `← ${en.back}` }));
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(eyebrow()).toBe(`Sales · ${formatDateWithYear(DONE_MEETING.date, "en")} · 1:02:05`);
    expect(h1().className).toBe("title editable");
    expect(h1().title).toBe(en.editTitle);
    expect(h1().querySelector(".pencil").textContent).toBe("✎");
    expect(screen.getByText("Ayşe Yılmaz, Burak Demir, Cem Kaya").className).toBe("muted small");
    const select = document.querySelector("select.kind-select");
    expect(select.value).toBe("sales");
    expect([...select.options].map((o) => [o.value, o.textContent])).toStrictEqual([
      ["general", "General"],
      ["sales", "Sales"],
      ["one_on_one", "1:1"],
      ["standup", "Stand-up"],
      ["interview", "Interview"],
      ["client", "Client"],
    ]);
  });

  it("shows a kind it does not know as it is, also in the selector", async () => {
    showDetail({ get_meeting: ok({ ...DONE_MEETING, kind: "offsite", participants: [] }) });
    await flush();
    expect(eyebrow().startsWith("offsite · ")).toBe(true);
    expect(document.querySelector("select.kind-select").value).toBe("offsite");
    expect(document.querySelector("p.muted.small")).toBeNull();
  });

  it("opens the meeting's web page", async () => {
    const { onOpenWeb } = await showDone();
    fireEvent.click(screen.getByText(`${en.openFull} →`));
    expect(onOpenWeb.mock.calls).toStrictEqual([["/toplantilar/m1"]]);
    expect(screen.getByText(`${en.openFull} →`).className).toBe("small");
  });
});

describe("detail: title and kind, shown before the service answers", () => {
  it.each([
    ["a trimmed title", "  Roadmap review  ", "Roadmap review"],
    ["blanks, which keep the current title", "   ", DONE_MEETING.title],
    ["the unchanged title", DONE_MEETING.title, DONE_MEETING.title],
  ])("saves %s", async (_, draft, sent) => {
    const reply = deferred();
    await showDone({ update_meeting: reply.answer });
    fireEvent.click(h1());
    const field = screen.getByRole("textbox", { name: en.editTitle });
    expect(field.value).toBe(DONE_MEETING.title);
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: draft } });
    // Enter does nothing special: there is no form.
    fireEvent.keyDown(field, { key: "Enter" });
    expect(bridge.countOf("update_meeting")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: en.save }));
    expect(h1().textContent).toBe(`${sent}\u00a0✎`);
    await flush();
    expect(bridge.argsOf("update_meeting")).toStrictEqual([{ id: "m1", body: { title: sent }, lang: "en" }]);
  });

  it("sends nothing on cancel", async () => {
    await showDone();
    fireEvent.click(h1());
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "Other" } });
    fireEvent.click(screen.getByRole("button", { name: en.cancel }));
    await flush();
    expect(h1().textContent).toBe(`${DONE_MEETING.title}\u00a0✎`);
    expect(bridge.countOf("update_meeting")).toBe(0);
  });

  it.each([
    ["title", () => {
      fireEvent.click(h1());
      fireEvent.change(screen.getByRole("textbox"), { target: { value: "Renamed" } });
      fireEvent.click(screen.getByRole("button", { name: en.save }));
    }, () => h1().textContent, "Renamed\u00a0✎", `${DONE_MEETING.title}\u00a0✎`],
    ["kind", () => {
      fireEvent.change(document.querySelector("select.kind-select"), { target: { value: "interview" } });
    }, () => eyebrow().split(" · ")[0], "Interview", "Sales"],
  ])("reports a failed %s change and fetches the service's values again", async (_, edit, shown, optimistic, restored) => {
    const reply = deferred();
    const { onError } = await showDone({ update_meeting: reply.answer });
    edit();
    expect(shown()).toBe(optimistic);
    await act(async () => reply.resolve(err("HTTP 403 Forbidden")));
    await flush();
    expect(onError.mock.calls).toStrictEqual([["HTTP 403 Forbidden"]]);
    expect(bridge.countOf("get_meeting")).toBe(2);
    expect(shown()).toBe(restored);
  });

  it("keeps the change when the service takes it", async () => {
    const { onError } = await showDone({ update_meeting: ok({}) });
    fireEvent.change(document.querySelector("select.kind-select"), { target: { value: "one_on_one" } });
    await flush();
    expect(bridge.argsOf("update_meeting")).toStrictEqual([{ id: "m1", body: { kind: "one_on_one" }, lang: "en" }]);
    expect(eyebrow().split(" · ")[0]).toBe("1:1");
    expect(document.querySelector("select.kind-select").value).toBe("one_on_one");
    expect(onError).not.toHaveBeenCalled();
    expect(bridge.countOf("get_meeting")).toBe(1);
  });
});

describe("detail: action items", () => {
  async function showActions(answers) {
    const shown = await showDone(answers);
    fireEvent.click(screen.getByRole("tab", { name: /^Action items/ }));
    return shown;
  }

  it("lists the items with owner, due date and the open count", async () => {
    await showActions();
    expect(openActionCount(DONE_MEETING)).toBe(2);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("2 open · 1 done");
    expect(checkboxes()).toStrictEqual([false, true, false]);
    expect([...document.querySelectorAll(".action .meta")].map((m) => m.textContent)).toStrictEqual([
      "Burak Demir · ⏱ Friday",
      en.noOwner,
      "Cem Kaya",
    ]);
    expect(screen.getByText("Send the migration plan to support").className).toBe("done");
  });

  it("ticks an item at once and sends its index", async () => {
    const { onError } = await showActions({ set_action: ok(null) });
    fireEvent.click(screen.getAllByRole("checkbox")[2]);
    expect(checkboxes()).toStrictEqual([false, true, true]);
    expect(actionsTab()).toBe(`${en.actions} · 1`);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("1 open · 2 done");
    await flush();
    expect(bridge.argsOf("set_action")).toStrictEqual([{ id: "m1", index: 4, done: true, lang: "en" }]);
    expect(checkboxes()).toStrictEqual([false, true, true]);
    expect(onError).not.toHaveBeenCalled();
  });

  it("puts a failed tick back in the meeting as it is then, and reports it", async () => {
    const first = deferred();
    const replies = [first.answer, () => ok(null)];
    const { onError } = await showActions({ set_action: () => replies.shift()() });
    fireEvent.click(screen.getAllByRole("checkbox")[0]);
    fireEvent.click(screen.getAllByRole("checkbox")[1]);
    await flush();
    expect(checkboxes()).toStrictEqual([true, false, false]);
    expect(bridge.argsOf("set_action").map((a) => [a.index, a.done])).toStrictEqual([
      [0, true],
      [1, false],
    ]);
    await act(async () => first.resolve(err("HTTP 500")));
    expect(checkboxes()).toStrictEqual([false, false, false]);
    expect(actionsTab()).toBe(`${en.actions} · 3`);
    expect(onError.mock.calls).toStrictEqual([["HTTP 500"]]);
  });

  it("says so when the meeting has no action items", async () => {
    showDetail({ get_meeting: ok({ ...DONE_MEETING, actionItems: [] }) });
    await flush();
    expect(actionsTab()).toBe(`${en.actions} · 0`);
    fireEvent.click(screen.getAllByRole("tab")[1]);
    expect(screen.getByText(en.noActions).className).toBe("muted small");
  });
});

describe("detail: tabs and summary", () => {
  it("starts on the summary, with decisions, conflicts and insights", async () => {
    await showDone();
    expect(tabLabels()).toStrictEqual([
      [en.summary, "true", "on"],
      [`${en.actions} · 2`, "false", ""],
      [en.transcript, "false", ""],
    ]);
    expect(screen.getByRole("tablist").className).toBe("tabs-inline");
    expect(document.querySelector(".stack-lg > .lead").textContent).toBe(DONE_MEETING.shortSummary);
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toStrictEqual([
      "Decisions · 4",
      "⚠ Conflicts with past decisions",
      "Risks",
      "Open questions",
    ]);
    expect([...document.querySelectorAll(".numbered li")].map((li) => li.textContent)).toStrictEqual(
      DONE_MEETING.decisions.map((d, i) => `0${i + 1}${d}`),
    );
    expect(document.querySelector(".conflict p").textContent).toBe(
      "New: Design reviews move to Thursdays.Previous: Design reviews stay on Mondays until the summer. (Design weekly)",
    );
    expect([...document.querySelectorAll(".bullets")].map((ul) => ul.children.length)).toStrictEqual([2, 1]);
  });

  it("leaves out empty sections and pads ten and more decisions to two digits only", async () => {
    const decisions = Array.from({ length: 10 }, (_, i) => `D${i + 1}`);
    showDetail({ get_meeting: ok({ ...DONE_MEETING, decisions, conflicts: [], insights: [] }) });
    await flush();
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toStrictEqual(["Decisions · 10"]);
    expect([...document.querySelectorAll(".num")].map((n) => n.textContent).slice(8)).toStrictEqual(["09", "10"]);
  });

  it("switches tabs", async () => {
    await showDone();
    fireEvent.click(screen.getByRole("tab", { name: en.transcript }));
    expect(tabLabels().map((t) => t[1])).toStrictEqual(["false", "false", "true"]);
    expect(document.querySelector(".stack-lg")).toBeNull();
    expect(document.querySelector("ol.transcript")).not.toBeNull();
  });
});

describe("detail: transcript", () => {
  it.each([
    ["one speaker twice in a row", [["A", 0, "a"], ["A", 5, "b"]], [["A", 0, "a b"]]],
    ["a segment without speaker in between", [["A", 0, "a"], ["", 3, "x"], ["A", 5, "b"]], [["A", 0, "a"], ["", 3, "x"], ["A", 5, "b"]]],
    ["two segments without speaker", [["", 0, "x"], ["", 3, "y"]], [["", 0, "x"], ["", 3, "y"]]],
    ["alternating speakers", [["A", 0, "a"], ["B", 2, "b"], ["A", 4, "c"]], [["A", 0, "a"], ["B", 2, "b"], ["A", 4, "c"]]],
    ["no segments", undefined, []],
  ])("runs of %s", (_, segments, runs) => {
    const input = segments?.map(([speaker, start, text]) => ({ speaker, start, text }));
    expect(transcriptRuns(input).map((r) => [r.speaker, r.start, r.text])).toStrictEqual(runs);
  });

  it("keeps the name of a run's first segment", () => {
    const runs = transcriptRuns([
      { speaker: "A", name: "Ayşe", start: 1, text: "a" },
      { speaker: "A", name: "Other", start: 2, text: "b" },
    ]);
    expect(runs).toStrictEqual([{ speaker: "A", name: "Ayşe", start: 1, text: "a b" }]);
  });

  it("draws one time button and one coloured name per run", async () => {
    await showDone();
    fireEvent.click(screen.getByRole("tab", { name: en.transcript }));
    const items = [...document.querySelectorAll("ol.transcript > li")];
    expect(items.map((li) => li.querySelector("button").textContent)).toStrictEqual(["00:00", "00:15", "00:31", "00:33", "1:01:01"]);
    expect(items[0].querySelector("button").className).toBe("mono muted ts seek");
    expect(items.map((li) => li.querySelector("b")?.textContent ?? null)).toStrictEqual([
      "Ayşe Yılmaz",
      "Speaker B",
      null,
      "Speaker B",
      "Cem Kaya",
    ]);
    expect(items.map((li) => li.querySelector("b")?.style.color ?? null)).toStrictEqual([
      hex(speakerColors[0]),
      hex(speakerColors[1]),
      null,
      hex(speakerColors[1]),
      hex(speakerColors[2]),
    ]);
    expect(items[0].querySelector("p").textContent).toBe("Let's start with the release scope. Pricing first, then the migration.");
  });

  it.each([
    [6, [0, 1, 2, 3, 4, 5]],
    [7, [0, 1, 2, 3, 4, 5, 0]],
  ])("gives %i speakers the colours %j", async (count, positions) => {
    const segments = Array.from({ length: count }, (_, i) => ({ speaker: `S${i}`, name: "", start: i, text: "t" }));
    showDetail({ get_meeting: ok({ ...DONE_MEETING, segments }) });
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: en.transcript }));
    const names = [...document.querySelectorAll("ol.transcript b")];
    // An empty name is shown empty, not replaced by the label.
    expect(names.map((b) => b.textContent)).toStrictEqual(Array(count).fill(""));
    expect(names.map((b) => b.style.color)).toStrictEqual(positions.map((p) => hex(speakerColors[p])));
  });

  it.each([
    ["its plain text", "line one\n  line two", "line one\n  line two"],
    ["an empty block without it", undefined, ""],
  ])("shows a meeting without segments as %s", async (_, transcript, shown) => {
    showDetail({ get_meeting: ok({ ...DONE_MEETING, segments: undefined, transcript }) });
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: en.transcript }));
    expect(document.querySelector("ol.transcript")).toBeNull();
    expect(document.querySelector("pre.plain").textContent).toBe(shown);
  });
});

describe("detail: processing, error and other statuses", () => {
  it.each([
    ["PROCESSING", "transcribing_parts:2:5", "Transcribing… (2/5 parts)"],
    ["IDLE", undefined, en.stage.queued],
    ["PROCESSING", "Waiting for a free worker", "Waiting for a free worker"],
  ])("%s with stage %j shows the processing panel", async (status, stage, text) => {
    showDetail({ get_meeting: ok({ ...PROCESSING_MEETING, status, stage }) });
    await flush();
    const panel = document.querySelector(".panel.brand");
    expect(panel.querySelector(".spinner")).not.toBeNull();
    expect([...panel.querySelectorAll("b, p")].map((e) => e.textContent)).toStrictEqual([en.processingTitle, text, en.processingHint]);
    expect(screen.queryByRole("tablist")).toBeNull();
  });

  it("shows the error panel and retries: the reload then shows the processing panel", async () => {
    const replies = [ok(ERROR_MEETING), ok({ ...ERROR_MEETING, status: "PROCESSING", stage: "queued" })];
    showDetail({ get_meeting: () => replies.shift(), reprocess: ok(null) });
    await flush();
    const panel = document.querySelector(".panel:not(.brand)");
    expect(panel.querySelector("b").textContent).toBe(en.errorTitle);
    expect(panel.querySelector("p").textContent).toBe(en.errors.no_speech);
    fireEvent.click(within(panel).getByRole("button", { name: en.retry }));
    await flush();
    expect(bridge.argsOf("reprocess")).toStrictEqual([{ id: "m3", lang: "en" }]);
    expect(bridge.countOf("get_meeting")).toBe(2);
    expect(document.querySelector(".panel.brand")).not.toBeNull();
  });

  it("reports a failed retry and fetches nothing", async () => {
    const { onError } = showDetail({ get_meeting: ok({ ...ERROR_MEETING, error: "err:gone" }), reprocess: err("HTTP 409") });
    await flush();
    expect(document.querySelector(".panel p").textContent).toBe("err:gone");
    fireEvent.click(screen.getByRole("button", { name: en.retry }));
    await flush();
    expect(onError.mock.calls).toStrictEqual([["HTTP 409"]]);
    expect(bridge.countOf("get_meeting")).toBe(1);
  });

  it("shows only header, playback and link for a status it does not know", async () => {
    showDetail({ get_meeting: ok({ ...PROCESSING_MEETING, status: "ARCHIVED" }) });
    await flush();
    expect(document.querySelector(".panel")).toBeNull();
    expect(screen.queryByRole("tablist")).toBeNull();
    expect(screen.getByRole("button", { name: `▶ ${en.listen}` })).toBeTruthy();
    expect(screen.getByText(`${en.openFull} →`)).toBeTruthy();
  });
});

describe("detail: poll", () => {
  it.each([
    ["PROCESSING", 4],
    ["IDLE", 4],
    ["ERROR", 1],
    ["DONE", 1],
    ["ARCHIVED", 1],
  ])("a %s meeting is fetched %i times in 12 seconds", async (status, calls) => {
    showDetail({ get_meeting: ok({ ...PROCESSING_MEETING, status }) });
    await flush();
    await tick(MEETING_POLL_MS - 1);
    expect(bridge.countOf("get_meeting")).toBe(1);
    await tick(1);
    await tick(MEETING_POLL_MS * 2);
    expect(bridge.countOf("get_meeting")).toBe(calls);
  });

  it("stops once the meeting is done and shows the summary tab", async () => {
    const replies = [ok(PROCESSING_MEETING), ok(PROCESSING_MEETING), ok({ ...DONE_MEETING, id: "m2" })];
    showDetail({ get_meeting: () => replies.shift() ?? err("not again") });
    await flush();
    await tick(MEETING_POLL_MS * 2);
    await flush();
    expect(bridge.countOf("get_meeting")).toBe(3);
    expect(document.querySelector(".panel")).toBeNull();
    expect(tabLabels()[0]).toStrictEqual([en.summary, "true", "on"]);
    await tick(MEETING_POLL_MS * 3);
    expect(bridge.countOf("get_meeting")).toBe(3);
  });

  it("fetches on time while earlier reloads have not answered", async () => {
    let first = true;
    showDetail({
      get_meeting: () => {
        if (first) {
          first = false;
          return ok(PROCESSING_MEETING);
        }
        return new Promise(() => {});
      },
    });
    await flush();
    await tick(MEETING_POLL_MS * 3);
    expect(bridge.countOf("get_meeting")).toBe(4);
  });

  it("stops when the detail goes away, and a late reply reports nothing", async () => {
    const late = deferred();
    const replies = [ok(PROCESSING_MEETING), late.promise];
    const { unmount, onError } = showDetail({ get_meeting: () => (replies.length ? replies.shift() : ok(PROCESSING_MEETING)) });
    await flush();
    await tick(MEETING_POLL_MS);
    expect(bridge.countOf("get_meeting")).toBe(2);
    unmount();
    await act(async () => late.resolve(err("unauthorized")));
    await tick(MEETING_POLL_MS * 3);
    expect(bridge.countOf("get_meeting")).toBe(2);
    expect(onError).not.toHaveBeenCalled();
  });

  it("replaces an optimistic change with the poll's reply", async () => {
    showDetail({ get_meeting: ok(PROCESSING_MEETING), update_meeting: () => new Promise(() => {}) });
    await flush();
    fireEvent.change(document.querySelector("select.kind-select"), { target: { value: "sales" } });
    expect(eyebrow().split(" · ")[0]).toBe("Sales");
    await tick(MEETING_POLL_MS);
    await flush();
    expect(eyebrow().split(" · ")[0]).toBe("Client");
  });
});

describe("detail: reloads by language, not by redraw", () => {
  it("fetches again for a new language and its new onError only", async () => {
    const { rerender, onError } = await showDone();
    rerender(<MeetingDetail id="m1" t={en} lang="en" onBack={vi.fn()} onOpenWeb={vi.fn()} onError={onError} />);
    await flush();
    expect(bridge.countOf("get_meeting")).toBe(1);
    rerender(<MeetingDetail id="m1" t={tr} lang="tr" onBack={vi.fn()} onOpenWeb={vi.fn()} onError={vi.fn()} />);
    await flush();
    expect(bridge.argsOf("get_meeting")).toStrictEqual([
      { id: "m1", lang: "en" },
      { id: "m1", lang: "tr" },
    ]);
    expect(screen.getByRole("button", { name: `← ${tr.back}` })).toBeTruthy();
  });
});

describe("detail: playback", () => {
  // jsdom has no media pipeline: each player gets a scripted readyState, and
  // the order of position changes and starts is logged.
  let log;
  beforeEach(() => {
    log = [];
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function () {
      log.push("play");
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  });

  function scriptPlayer(readyState) {
    const player = document.querySelector("audio");
    Object.defineProperty(player, "readyState", { configurable: true, get: () => readyState });
    Object.defineProperty(player, "currentTime", {
      configurable: true,
      get: () => 0,
      set: (v) => log.push(`at ${v}`),
    });
    return player;
  }

  const timeButton = (label) => screen.getByRole("button", { name: label });

  async function showTranscript(answers) {
    const shown = await showDone(answers);
    fireEvent.click(screen.getByRole("tab", { name: en.transcript }));
    return shown;
  }

  it("fetches the file on listen, shows the player from the asset address and does not start it", async () => {
    const file = deferred();
    await showDone({ audio_file: file.answer });
    fireEvent.click(screen.getByRole("button", { name: `▶ ${en.listen}` }));
    const loading = screen.getByRole("button", { name: `▶ ${en.loadingAudio}` });
    expect(loading.disabled).toBe(true);
    expect(loading.className).toBe("secondary listen");
    await act(async () => file.resolve(ok("/home/a/.cache/kasmo/audio/m1.mp3")));
    const player = document.querySelector("audio.player");
    expect(player.getAttribute("src")).toBe("asset://localhost/%2Fhome%2Fa%2F.cache%2Fkasmo%2Faudio%2Fm1.mp3");
    expect(player.controls).toBe(true);
    expect(bridge.argsOf("audio_file")).toStrictEqual([{ id: "m1", lang: "en" }]);
    expect(screen.queryByRole("button", { name: /▶/ })).toBeNull();
    await tick(PLAY_DELAY_MS * 2);
    expect(log).toStrictEqual([]);
  });

  it("plays from the loopback origin that the native side names", async () => {
    globalThis.__KASMO__.assetBase = "http://127.0.0.1:41234/tok/";
    await showDone({ audio_file: ok("/c/audio/m 1.webm") });
    fireEvent.click(screen.getByRole("button", { name: `▶ ${en.listen}` }));
    await flush();
    expect(document.querySelector("audio").getAttribute("src")).toBe("http://127.0.0.1:41234/tok/%2Fc%2Faudio%2Fm%201.webm");
  });

  it.each([
    ["without metadata, waits for it", 0, [], ["at 15.2", "play"]],
    ["with metadata, jumps at once", 1, ["at 15.2", "play"], ["at 15.2", "play"]],
  ])("a time clicked before the audio is there fetches it and, 300 ms later, %s", async (_, readyState, atDelay, atMetadata) => {
    await showTranscript({ audio_file: ok("/c/audio/m1.mp3") });
    fireEvent.click(timeButton("00:15"));
    await flush();
    const player = scriptPlayer(readyState);
    await tick(PLAY_DELAY_MS - 1);
    expect(log).toStrictEqual([]);
    await tick(1);
    expect(log).toStrictEqual(atDelay);
    player.dispatchEvent(new Event("loadedmetadata"));
    expect(log).toStrictEqual(atMetadata);
  });

  it("with the audio there, jumps at once; without metadata, only the last time waits", async () => {
    await showTranscript({ audio_file: ok("/c/audio/m1.mp3") });
    fireEvent.click(screen.getByRole("button", { name: `▶ ${en.listen}` }));
    await flush();
    let player = scriptPlayer(4);
    fireEvent.click(timeButton("1:01:01"));
    expect(log).toStrictEqual(["at 3661", "play"]);
    expect(bridge.countOf("audio_file")).toBe(1);

    log.length = 0;
    player = scriptPlayer(0);
    fireEvent.click(timeButton("00:31"));
    fireEvent.click(timeButton("00:33"));
    expect(log).toStrictEqual([]);
    player.dispatchEvent(new Event("loadedmetadata"));
    player.dispatchEvent(new Event("loadedmetadata"));
    expect(log).toStrictEqual(["at 33.9", "play"]);
  });

  it("reports a failed fetch and gives the listen button back", async () => {
    const { onError } = await showTranscript({ audio_file: err("unauthorized") });
    fireEvent.click(timeButton("00:00"));
    await flush();
    expect(onError.mock.calls).toStrictEqual([["unauthorized"]]);
    const listen = screen.getByRole("button", { name: `▶ ${en.listen}` });
    expect(listen.disabled).toBe(false);
    expect(document.querySelector("audio")).toBeNull();
  });

  it("does nothing once the detail has gone", async () => {
    const { unmount } = await showTranscript({ audio_file: ok("/c/audio/m1.mp3") });
    fireEvent.click(timeButton("00:15"));
    await flush();
    const player = scriptPlayer(0);
    await tick(PLAY_DELAY_MS);
    unmount();
    player.dispatchEvent(new Event("loadedmetadata"));
    expect(log).toStrictEqual([]);
  });
});

describe("seekAndPlay", () => {
  // A player stand-in: its readyState, and a log of position changes,
  // starts and metadata listeners.
  function stubPlayer(readyState, log) {
    const player = new EventTarget();
    const add = player.addEventListener.bind(player);
    player.addEventListener = (...args) => {
      log.push("wait");
      add(...args);
    };
    player.readyState = readyState;
    Object.defineProperty(player, "currentTime", { set: (v) => log.push(`at ${v}`) });
    // A refused start must not escape as an unhandled rejection.
    player.play = () => {
      log.push("play");
      return Promise.reject(new Error("NotAllowedError"));
    };
    return player;
  }

  it.each([
    [0, ["wait"], ["at 7", "play"]],
    [1, ["at 7", "play"], []],
    [4, ["at 7", "play"], []],
  ])("readyState %i: %j at once, %j on loadedmetadata", async (readyState, now, later) => {
    const log = [];
    const player = stubPlayer(readyState, log);
    seekAndPlay(player, 7);
    expect(log).toStrictEqual(now);
    log.length = 0;
    player.dispatchEvent(new Event("loadedmetadata"));
    player.dispatchEvent(new Event("loadedmetadata"));
    expect(log).toStrictEqual(later);
    await Promise.resolve();
  });

  it("drops a waiting jump when cancelled", () => {
    const log = [];
    const player = stubPlayer(0, log);
    seekAndPlay(player, 3)();
    player.dispatchEvent(new Event("loadedmetadata"));
    expect(log).toStrictEqual(["wait"]);
  });
});

// --- the detail inside the page -------------------------------------------------

describe("detail inside the page", () => {
  async function openFromList(overrides) {
    await startOnMeetings(overrides);
    fireEvent.click(screen.getByText(LIST[0].title));
    await flush();
  }

  it("is not fetched again when the shell redraws", async () => {
    await openFromList({ get_meeting: ok(DONE_MEETING) });
    act(() => bridge.emit("upload-progress", { sent: 1, total: 2 }));
    await tick(MEETINGS_POLL_MS);
    await flush();
    expect(bridge.countOf("list_meetings")).toBeGreaterThan(2);
    expect(bridge.argsOf("get_meeting")).toStrictEqual([{ id: "m1", lang: "en" }]);
  });

  it("opens the web page through open_web in the current language", async () => {
    await openFromList({ get_meeting: ok(DONE_MEETING) });
    fireEvent.click(screen.getByText(`${en.openFull} →`));
    await flush();
    expect(bridge.argsOf("open_web")).toStrictEqual([{ path: "/toplantilar/m1", lang: "en" }]);
  });

  it("goes to the sign-in view when the session has expired", async () => {
    await openFromList({ get_meeting: err("unauthorized") });
    expect(screen.getByRole("heading", { name: en.tagline })).toBeTruthy();
    expect(document.querySelector(".error").textContent).toBe(en.sessionExpired);
  });

  it("leaves … on screen when offline and puts the error in the shell's line", async () => {
    await openFromList({ get_meeting: err("Sunucuya bağlanılamadı: tcp connect error") });
    expect(document.querySelector(".center.muted").textContent).toBe("…");
    expect(document.querySelector(".error")).toBeNull();
    fireEvent.click(tabButton(en.tabs.record));
    expect(document.querySelector(".error").textContent).toBe(en.offline);
  });

  it("stops its poll when the tab bar closes it", async () => {
    await openFromList({ get_meeting: ok(PROCESSING_MEETING) });
    fireEvent.click(tabButton(en.tabs.meetings));
    await tick(MEETING_POLL_MS * 2);
    expect(bridge.countOf("get_meeting")).toBe(1);
    expect(rowTitles()).toStrictEqual(LIST.map((m) => m.title));
  });
});
