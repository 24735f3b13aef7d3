// The ask tab: questions across all meetings, answered by the service with
// the meetings the answer rests on. The conversation lives only as long as
// the tab is shown.

import { useRef, useState } from "react";
import { invoke } from "../bridge/index.js";

export const QUESTION_LIMIT = 500;
const MIN_QUESTION = 2;

const listOf = (value) => (Array.isArray(value) ? value : []);

function Exchange({ t, exchange, onOpenMeeting }) {
  const { q, a, error } = exchange;
  let reply;
  if (Object.hasOwn(exchange, "a")) {
    const sources = listOf(a?.sources);
    reply = (
      <div className="answer">
        <p className="pre">{a?.answer ?? ""}</p>
        {sources.length > 0 && (
          <div className="sources">
            <h2>{t.sources}</h2>
            {sources.map((s) => (
              <a key={s.n} className="small" onClick={() => onOpenMeeting(s.meetingId)}>
                <span className="mono">[{s.n}]</span> {s.title}
              </a>
            ))}
          </div>
        )}
      </div>
    );
  } else if (Object.hasOwn(exchange, "error")) {
    reply = <p className="error">{error}</p>;
  } else {
    reply = (
      <p className="muted small">
        <span className="spinner small-spin" /> {t.asking}
      </p>
    );
  }
  return (
    <div className="stack">
      <p className="bubble">{q}</p>
      {reply}
    </div>
  );
}

export default function AskPanel({ t, lang, onOpenMeeting }) {
  const [typed, setTyped] = useState("");
  const [history, setHistory] = useState([]);
  const [busy, setBusy] = useState(false);
  // The state above is seen by the next render only; two sends in one tick
  // (a double Enter) must still find the first one waiting.
  const waiting = useRef(false);

  // Fills the last exchange: only one question waits at a time, so the last
  // one is always the one that asked.
  const settleLast = (fields) => setHistory((h) => [...h.slice(0, -1), { ...h[h.length - 1], ...fields }]);

  async function send(text) {
    const question = text.trim();
    if (question.length < MIN_QUESTION || waiting.current) return;
    waiting.current = true;
    setTyped("");
    setBusy(true);
    setHistory((h) => [...h, { q: question }]);
    try {
      settleLast({ a: await invoke("ask", { question, lang }) });
    } catch (e) {
      // Shown under its question as it came: this screen never moves to the
      // sign-in view nor swaps a failure for a friendlier text.
      settleLast({ error: String(e) });
    } finally {
      waiting.current = false;
      setBusy(false);
    }
  }

  function submit(event) {
    event.preventDefault();
    send(typed);
  }

  return (
    <main className="pad ask">
      <div>
        <h1 className="title">{t.askTitle}</h1>
        <p className="muted small">{t.askHint}</p>
      </div>
      {history.length === 0 ? (
        <div className="stack">
          {t.askExamples.map((example) => (
            <button key={example} type="button" className="example" onClick={() => send(example)}>
              {example}
            </button>
          ))}
        </div>
      ) : (
        <div className="stack-lg">
          {history.map((exchange, i) => (
            <Exchange key={i} t={t} exchange={exchange} onOpenMeeting={onOpenMeeting} />
          ))}
        </div>
      )}
      <form className="askbar" onSubmit={submit}>
        <input
          type="text"
          value={typed}
          placeholder={t.askPlaceholder}
          maxLength={QUESTION_LIMIT}
          onChange={(e) => setTyped(e.target.value.slice(0, QUESTION_LIMIT))}
        />
        <button type="submit" className="primary" disabled={busy || typed.trim().length < MIN_QUESTION}>
          {t.askSend}
        </button>
      </form>
    </main>
  );
}
