// The record tab of the home view: upload notice, error line, the start
// button, recordings not yet uploaded, recent meetings and the usage footer.

import { fillPlaceholders, formatDate, formatDuration, formatHours, valueText } from "../format.js";

// Recordings are named "kasmo-<time stamp>"; the prefix says nothing to the user.
export const pendingDisplayName = (name) => String(name ?? "").replace("kasmo-", "");

export default function RecordTab({
  t,
  lang,
  busy,
  errorText,
  uploadNotice,
  pendingList,
  meetingList,
  account,
  defaultKind,
  onStart,
  onUpload,
  onDiscard,
  onOpenMeeting,
  onOpenWeb,
}) {
  const usage = account?.usage;
  return (
    <main className="pad">
      {uploadNotice && (
        <div className="notice">
          <span>{uploadNotice.text}</span>
          {uploadNotice.meetingId && <a onClick={() => onOpenMeeting(uploadNotice.meetingId)}>{t.openInKasmo + " →"}</a>}
        </div>
      )}
      {errorText && <p className="error">{errorText}</p>}
      <section className="hero">
        <button type="button" className="record" disabled={busy} onClick={onStart}>
          <span className="dot" />
          {busy ? t.starting : t.start}
        </button>
        <p className="small light">{t.startHint}</p>
        <p className="small light mono">Ctrl+Shift+R</p>
      </section>
      {pendingList.length > 0 && (
        <section>
          <h2>{t.pending}</h2>
          <ul className="list">
            {pendingList.map((item) => {
              const name = pendingDisplayName(item.name);
              return (
                <li key={item.path}>
                  <div>
                    <b>{name}</b>
                    <span className="muted mono">{formatDuration(item.seconds)}</span>
                  </div>
                  <div className="row">
                    <button type="button" className="ghost" disabled={busy} onClick={() => onDiscard(item.path)}>
                      {t.discard}
                    </button>
                    <button
                      type="button"
                      className="secondary"
                      disabled={busy}
                      onClick={() => onUpload(item, `${t.defaultTitle} · ${name}`, defaultKind, [])}
                    >
                      {t.retryUpload}
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {meetingList.length > 0 && (
        <section>
          <h2>{t.recent}</h2>
          <ul className="list">
            {meetingList.slice(0, 3).map((m) => (
              <li key={m.id} className="click" onClick={() => onOpenMeeting(m.id)}>
                <div>
                  <b>{m.title ?? ""}</b>
                  <span className="muted small">{formatDate(m.date, lang)}</span>
                </div>
                <span className={`badge b-${m.status ?? ""}`}>{valueText(t.status, m.status)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <footer className="foot">
        <span className="muted small">
          {usage
            ? fillPlaceholders(t.usage, {
                used: formatHours(usage.transcribedSec, lang),
                limit: formatHours(usage.transcribeLimitSec, lang),
              })
            : ""}
        </span>
        <a className="small" onClick={() => onOpenWeb("/toplantilar")}>
          {t.openWeb}
        </a>
      </footer>
    </main>
  );
}
