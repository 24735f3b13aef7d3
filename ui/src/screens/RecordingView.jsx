// The recording view: state line, timer, the two level meters, warnings for
// a missing source, pause and stop.

import { formatDuration } from "../format.js";

// The bar spans -50 dB (empty) to 0 dB (full), linear in dB.
export function meterPercent(level, available) {
  if (!available) return 0;
  const db = level > 0 ? 20 * Math.log10(level) : -100;
  return Math.min(100, Math.max(0, ((db + 50) / 50) * 100));
}

export function LevelMeter({ label, level, available }) {
  return (
    <div className="meter">
      <div className="meter-head">
        <span>{label}</span>
        {!available && <span className="muted">—</span>}
      </div>
      <div className="meter-bar">
        <div className="meter-fill" style={{ width: `${meterPercent(level, available)}%` }} />
      </div>
    </div>
  );
}

export default function RecordingView({ t, status, captureSystem, busy, onTogglePause, onStop }) {
  const paused = Boolean(status.paused);
  return (
    <main className="pad recording">
      <div className={paused ? "rec-label is-paused" : "rec-label"}>
        <span className={paused ? "dot" : "dot pulse"} /> {paused ? t.paused : t.recording}
      </div>
      <p className="timer mono">{formatDuration(status.seconds)}</p>
      <div className="stack">
        <LevelMeter label={t.mic} level={paused ? 0 : status.micLevel} available={Boolean(status.hasMic)} />
        <LevelMeter label={t.system} level={paused ? 0 : status.systemLevel} available={Boolean(status.hasSystem)} />
      </div>
      {!status.hasSystem && captureSystem && <p className="warn">{t.systemUnavailable}</p>}
      {!status.hasMic && <p className="warn">{t.micUnavailable}</p>}
      <div className="row grow">
        <button type="button" className="secondary big" onClick={onTogglePause}>
          {paused ? t.resume : t.pause}
        </button>
        <button type="button" className="stop" disabled={busy} onClick={onStop}>
          <span className="square" /> {t.stop}
        </button>
      </div>
      <p className="small light mono">Ctrl+Shift+R</p>
    </main>
  );
}
