// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { catalogue } from "../texts.js";
import { deferred, err, installScriptedBridge, ok } from "../test/scriptedBridge.js";
import { settle, usePageTestEnvironment } from "../test/page.js";
import AskPanel from "./AskPanel.jsx";

const { en, tr } = catalogue;
let bridge;
let onOpenMeeting;

function show(ask, lang = "en") {
  bridge = installScriptedBridge({ ask });
  onOpenMeeting = vi.fn();
  const ui = (l) => <AskPanel t={catalogue[l]} lang={l} onOpenMeeting={onOpenMeeting} />;
  const view = render(ui(lang));
  return { switchTo: (l) => view.rerender(ui(l)) };
}

const field = () => screen.getByRole("textbox");
const sendButton = (t = en) => screen.getByRole("button", { name: t.askSend });
const type = (text) => fireEvent.change(field(), { target: { value: text } });
const submit = () => fireEvent.submit(document.querySelector("form.askbar"));
const bubbles = () => [...document.querySelectorAll(".bubble")].map((b) => b.textContent);
const examples = () => document.querySelectorAll("button.example");

usePageTestEnvironment();

describe("sending a question", () => {
  it.each([
    ["empty", ""],
    ["only spaces", "    "],
    ["one character after trimming", "\t?\u00a0 "],
  ])("does not send a text that is %s", async (_, text) => {
    show(ok({ answer: "", sources: [] }));
    type(text);
    expect(sendButton().disabled).toBe(true);
    submit();
    await settle();
    expect(bridge.countOf("ask")).toBe(0);
    expect(field().value).toBe(text);
    expect(examples()).toHaveLength(3);
  });

  it("sends two characters without their surrounding spaces and clears the field", async () => {
    show(ok({ answer: "Yes.", sources: [] }));
    type("  ok \t");
    expect(sendButton().disabled).toBe(false);
    submit();
    expect(field().value).toBe("");
    await settle();
    expect(bridge.argsOf("ask")).toStrictEqual([{ question: "ok", lang: "en" }]);
    expect(bubbles()).toStrictEqual(["ok"]);
  });

  it("takes no 501st character", () => {
    show(ok({ answer: "", sources: [] }));
    type("ç".repeat(501));
    expect(field().value).toBe("ç".repeat(500));
  });

  it("sends an example exactly as written, clearing the field, and offers no examples for the rest of the visit", async () => {
    show(err("HTTP 500"));
    type("half a thought");
    fireEvent.click(screen.getByRole("button", { name: en.askExamples[1] }));
    expect(field().value).toBe("");
    expect(examples()).toHaveLength(0);
    await settle();
    expect(bridge.argsOf("ask")).toStrictEqual([{ question: en.askExamples[1], lang: "en" }]);
    // A failed first question does not bring them back.
    expect(examples()).toHaveLength(0);
  });
});

describe("one question at a time", () => {
  it("holds further questions while one waits, keeps what is typed, and fills each answer under its question", async () => {
    const first = deferred();
    const second = deferred();
    const replies = [first, second];
    show(() => replies.shift().answer());

    type("What did we decide?");
    // Two submits before the page redraws: the second must find the first waiting.
    act(() => {
      submit();
      fireEvent.submit(document.querySelector("form.askbar"));
    });
    expect(bridge.countOf("ask")).toBe(1);
    expect(document.querySelector(".spinner.small-spin")).not.toBeNull();
    expect(document.querySelector(".spinner").parentElement.textContent).toBe(` ${en.asking}`);

    type("Who owns pricing?");
    expect(field().value).toBe("Who owns pricing?");
    expect(sendButton().disabled).toBe(true);
    submit();
    await settle();
    expect(bridge.countOf("ask")).toBe(1);

    await act(async () => first.resolve(ok({ answer: "Ship on Friday.", sources: [] })));
    expect(sendButton().disabled).toBe(false);
    submit();
    await settle();
    expect(bridge.argsOf("ask").map((a) => a.question)).toStrictEqual(["What did we decide?", "Who owns pricing?"]);
    await act(async () => second.resolve(ok({ answer: "Deniz.", sources: [] })));

    const groups = [...document.querySelectorAll(".stack-lg > .stack")];
    expect(groups.map((g) => [g.querySelector(".bubble").textContent, g.querySelector(".answer").textContent])).toStrictEqual([
      ["What did we decide?", "Ship on Friday."],
      ["Who owns pricing?", "Deniz."],
    ]);
  });

  it("redraws a waiting question in the new language and sends later ones with it", async () => {
    const reply = deferred();
    const { switchTo } = show(reply.answer);
    type("Bütçe ne oldu?");
    submit();
    switchTo("tr");
    expect(document.querySelector(".spinner").parentElement.textContent).toBe(` ${tr.asking}`);
    expect(sendButton(tr)).toBeTruthy();
    await act(async () => reply.resolve(ok({ answer: "Onaylandı.", sources: [] })));
    expect(document.querySelector(".answer").textContent).toBe("Onaylandı.");
    bridge.answer("ask", ok({ answer: "", sources: [] }));
    type("Ve sonra?");
    submit();
    await settle();
    expect(bridge.argsOf("ask").map((a) => a.lang)).toStrictEqual(["en", "tr"]);
  });
});

describe("answers", () => {
  it("keeps the answer's line breaks and lists its sources in order; a source opens its meeting", async () => {
    show(
      ok({
        answer: "Two decisions:\n  1. ship\n  2. hire",
        sources: [
          { n: 2, meetingId: "m2", title: "Weekly sync" },
          { n: 1, meetingId: "m9", title: "Roadmap" },
        ],
      }),
    );
    type("decisions?");
    submit();
    await settle();
    const answer = document.querySelector(".answer > p.pre");
    expect(answer.textContent).toBe("Two decisions:\n  1. ship\n  2. hire");
    const links = [...document.querySelectorAll(".sources a.small")];
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(en.sources);
    expect(links.map((a) => a.textContent)).toStrictEqual(["[2] Weekly sync", "[1] Roadmap"]);
    expect(links[0].querySelector(".mono").textContent).toBe("[2]");
    fireEvent.click(links[0]);
    expect(onOpenMeeting).toHaveBeenCalledExactlyOnceWith("m2");
  });

  it("leaves the sources block out when the answer rests on none", async () => {
    show(ok({ answer: "Nothing found.", sources: [] }));
    type("anything?");
    submit();
    await settle();
    expect(document.querySelector(".answer").textContent).toBe("Nothing found.");
    expect(document.querySelector(".sources")).toBeNull();
  });

  // The other screens classify failures; this one shows them as they came.
  it.each([
    ["unauthorized"],
    ["Sunucuya bağlanılamadı: error sending request: dns error"],
    ["Soru çok uzun."],
  ])("shows the failure %s under its question, unchanged, and asks afresh on the next send", async (text) => {
    show(err(text));
    type("first?");
    submit();
    await settle();
    const group = document.querySelector(".stack-lg > .stack");
    expect(group.querySelector(".bubble").textContent).toBe("first?");
    expect(group.querySelector("p.error").textContent).toBe(text);
    expect(screen.queryByText(en.offline)).toBeNull();
    expect(screen.queryByText(en.sessionExpired)).toBeNull();

    bridge.answer("ask", ok({ answer: "Here.", sources: [] }));
    type("second?");
    submit();
    await settle();
    expect(bubbles()).toStrictEqual(["first?", "second?"]);
    expect(document.querySelectorAll("p.error")).toHaveLength(1);
    expect(bridge.countOf("ask")).toBe(2);
  });
});
