// The recording view: state line, timer, the two level meters, warnings for
// a missing source, pause and stop. It polls the recording status itself, so
// that the five updates a second redraw this view alone, and each part only
// when what it shows has changed.

import { memo, useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/index.js";
import { formatDuration } from "../format.js";

export const STATUS_POLL_MS = 200;

// The bar spans -50 dB (empty) to 0 dB (full), linear in dB.
export function meterPercent(level, available) {
  if (!available) return 0;
  const db = level > 0 ? 20 * Math.log10(level) : -100;
  return Math.min(100, Math.max(0, ((db + 50) / 50) * 100));
}

// The fill is as wide as its bar and slid left by the part that is not
// filled: a moving transform needs no layout, and the bar clips the rest, so
// the visible fill keeps its rounded end exactly where a narrower fill would.
export const LevelMeter = memo(function LevelMeter({ label, level, available }) {
  const shift = 100 - meterPercent(level, available);
  return (
    <div className="meter">
      <div className="meter-head">
        <span>{label}</span>
        {!available && <span className="muted">—</span>}
      </div>
      <div className="meter-bar">
        <div className="meter-fill" style={{ transform: `translateX(-${shift}%)` }} />
      </div>
    </div>
  );
});

const StateLine = memo(function StateLine({ paused, text }) {
  return (
    <div className={paused ? "rec-label is-paused" : "rec-label"}>
      <span className={paused ? "dot" : "dot pulse"} /> {text}
    </div>
  );
});

// Given the text, not the seconds: it changes once a second, the polls come
// five times as often.
const Timer = memo(function Timer({ text }) {
  return <p className="timer mono">{text}</p>;
});

const Controls = memo(function Controls({ t, paused, busy, onTogglePause, onStop }) {
  return (
    <div className="row grow">
      <button type="button" className="secondary big" onClick={onTogglePause}>
        {paused ? t.resume : t.pause}
      </button>
      <button type="button" className="stop" disabled={busy} onClick={onStop}>
        <span className="square" /> {t.stop}
      </button>
    </div>
  );
});

// Polls the status every STATUS_POLL_MS while the page is visible. What it
// fetches is only drawn, so a hidden or minimized window asks for nothing;
// when the page shows again it asks at once and then on the usual beat.
function useStatusPoll(setStatus) {
  useEffect(() => {
    let timer = null;
    const poll = () => invoke("recording_status").then(setStatus, () => {});
    const run = () => {
      if (timer === null) timer = setInterval(poll, STATUS_POLL_MS);
    };
    const halt = () => {
      clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") {
        halt();
      } else if (timer === null) {
        poll();
        run();
      }
    };
    if (document.visibilityState !== "hidden") run();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      halt();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [setStatus]);
}

function RecordingView({ t, initialStatus, captureSystem, busy, onStop }) {
  const [status, setStatus] = useState(initialStatus);
  // A new status from the shell (a recording started meanwhile) replaces
  // whatever the poll last brought.
  const [given, setGiven] = useState(initialStatus);
  if (given !== initialStatus) {
    setGiven(initialStatus);
    setStatus(initialStatus);
  }
  useStatusPoll(setStatus);

  const paused = Boolean(status.paused);
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const togglePause = useCallback(() => {
    invoke("pause_recording", { paused: !pausedRef.current }).then(setStatus, () => {});
  }, []);

  const hasMic = Boolean(status.hasMic);
  const hasSystem = Boolean(status.hasSystem);
  return (
    <main className="pad recording">
      <StateLine paused={paused} text={paused ? t.paused : t.recording} />
      <Timer text={formatDuration(status.seconds)} />
      <div className="stack">
        <LevelMeter label={t.mic} level={paused ? 0 : status.micLevel} available={hasMic} />
        <LevelMeter label={t.system} level={paused ? 0 : status.systemLevel} available={hasSystem} />
      </div>
      {!hasSystem && captureSystem && <p className="warn">{t.systemUnavailable}</p>}
      {!hasMic && <p className="warn">{t.micUnavailable}</p>}
      <Controls t={t} paused={paused} busy={busy} onTogglePause={togglePause} onStop={onStop} />
      <p className="small light mono">Ctrl+Shift+R</p>
    </main>
  );
}

export default memo(RecordingView);
