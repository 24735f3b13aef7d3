// The review of a finished recording: title, kind and participants, then
// upload (with its progress) or delete.

import { formatDuration } from "../format.js";
import { MEETING_KINDS } from "../records.js";

export default function ReviewView({
  t,
  recording,
  title,
  onTitle,
  kind,
  onKind,
  members,
  ownUserId,
  selected,
  onSelected,
  errorText,
  uploadPercent,
  busy,
  onUpload,
  onDiscard,
}) {
  // The signed-in user is always a participant; only the others are offered.
  const others = ownUserId === undefined || ownUserId === null ? members : members.filter((m) => m.id !== ownUserId);

  function toggle(id) {
    onSelected(selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id]);
  }

  return (
    <main className="pad">
      <h1>{t.reviewTitle}</h1>
      <span className="muted mono">{formatDuration(recording.seconds)}</span>
      <div className="stack">
        <label>
          {t.titleLabel}
          <input type="text" value={title} onChange={(e) => onTitle(e.target.value)} />
        </label>
        <span className="field-label">{t.kindLabel}</span>
        <div className="chips">
          {MEETING_KINDS.map((k) => (
            <button key={k} type="button" className={k === kind ? "chip on" : "chip"} onClick={() => onKind(k)}>
              {t.kinds[k]}
            </button>
          ))}
        </div>
        {others.length > 0 && (
          <>
            <span className="field-label">{t.participants}</span>
            <span className="muted small">{t.participantsHint}</span>
            <div className="chips">
              {others.map((m) => (
                <button
                  key={m.id}
                  type="button"
                  className={selected.includes(m.id) ? "chip on" : "chip"}
                  onClick={() => toggle(m.id)}
                >
                  {m.name}
                </button>
              ))}
            </div>
          </>
        )}
        {errorText && <p className="error">{errorText}</p>}
        {uploadPercent !== null && (
          <div className="meter-bar">
            <div className="meter-fill" style={{ width: `${uploadPercent}%` }} />
          </div>
        )}
        <button type="button" className="primary" disabled={busy} onClick={onUpload}>
          {busy ? `${t.uploading} ${uploadPercent ?? 0}%` : t.upload}
        </button>
        <button type="button" className="ghost" disabled={busy} onClick={onDiscard}>
          {t.discard}
        </button>
      </div>
    </main>
  );
}
