// The meetings tab: the list screen with its search, and the open meeting
// (header, title and kind editing, playback, processing and error panels,
// and the summary, action item and transcript tabs).

import { useCallback, useEffect, useRef, useState } from "react";
import { convertFileSrc, invoke } from "../bridge/index.js";
import {
  fillPlaceholders,
  formatDate,
  formatDateWithYear,
  formatDuration,
  processingErrorText,
  speakerColorMap,
  stageText,
  valueText,
} from "../format.js";
import { IN_PROGRESS_STATUSES, MEETING_KINDS } from "../records.js";
import {
  listOf,
  MEETING_POLL_MS,
  openActionCount,
  PLAY_DELAY_MS,
  SEARCH_DELAY_MS,
  searchQuery,
  seekAndPlay,
  transcriptRuns,
} from "./meetings.js";

// --- list screen ------------------------------------------------------------

// The search rule runs here, with the screen that needs it: on every change
// of the search text and of the language (which also renews onError), and
// when the list is shown again, which refreshes results kept by the shell.
// A search that has gone out is never cancelled; its reply is applied
// whenever it arrives.
function useMeetingSearch(searchText, lang, onSearchResults, onError) {
  useEffect(() => {
    const q = searchQuery(searchText);
    if (q === null) {
      onSearchResults(null);
      return undefined;
    }
    const timer = setTimeout(() => {
      invoke("search_meetings", { q, lang }).then(
        // A reply without a data array leaves the plain meeting list.
        (reply) => onSearchResults(Array.isArray(reply?.data) ? reply.data : null),
        onError,
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText, lang, onSearchResults, onError]);
}

export function MeetingList({
  t,
  lang,
  meetingList,
  searchText,
  onSearchText,
  searchResults,
  onSearchResults,
  errorText,
  onOpenMeeting,
  onError,
}) {
  useMeetingSearch(searchText, lang, onSearchResults, onError);

  let body;
  if (searchResults !== null && searchResults !== undefined) {
    body =
      searchResults.length === 0 ? (
        <p className="muted small">{t.noResults}</p>
      ) : (
        <ul className="list">
          {searchResults.map((hit, i) => (
            // One meeting may match in several places: the position keeps keys apart.
            <li key={`${i}:${hit.meetingId}`} className="click" onClick={() => onOpenMeeting(hit.meetingId)}>
              <div>
                <b>{hit.title ?? ""}</b>
                <span className="muted small clamp">{hit.snippet ?? ""}</span>
              </div>
            </li>
          ))}
        </ul>
      );
  } else if (meetingList.length === 0) {
    body = <p className="muted small">{t.noMeetings}</p>;
  } else {
    body = (
      <ul className="list">
        {meetingList.map((m) => (
          <li key={m.id} className="click" onClick={() => onOpenMeeting(m.id)}>
            <div>
              <b>{m.title ?? ""}</b>
              <span className="muted small">{`${formatDate(m.date, lang)} · ${valueText(t.kinds, m.kind)}`}</span>
            </div>
            <span className={`badge b-${m.status ?? ""}`}>{valueText(t.status, m.status)}</span>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <main className="pad">
      <input
        type="search"
        className="search"
        value={searchText}
        placeholder={t.searchPlaceholder}
        aria-label={t.searchPlaceholder}
        onChange={(e) => onSearchText(e.target.value)}
      />
      {errorText && <p className="error">{errorText}</p>}
      {body}
    </main>
  );
}

// --- detail screen ------------------------------------------------------------

const DETAIL_TABS = ["summary", "actions", "transcript"];
const twoDigits = (n) => String(n).padStart(2, "0");

// Props: id, t, lang, onBack, onOpenWeb, onError. The shell keys it by id,
// so a newly opened meeting starts with fresh state.
export function MeetingDetail({ id, t, lang, onBack, onOpenWeb, onError }) {
  const [loadedMeeting, setLoadedMeeting] = useState(null);
  const [detailTab, setDetailTab] = useState("summary");
  const [audioUrl, setAudioUrl] = useState(null);
  const [audioLoading, setAudioLoading] = useState(false);
  const [editingTitle, setEditingTitle] = useState(false);
  const [titleDraft, setTitleDraft] = useState("");
  const player = useRef(null);
  // Once the detail has gone, late replies and timers change nothing.
  const alive = useRef(false);
  // The delayed jump after the audio address arrives, and a jump waiting
  // for the player's metadata.
  const pendingPlay = useRef({ timer: undefined, cancelWait: () => {} });

  useEffect(() => {
    alive.current = true;
    const pending = pendingPlay.current;
    return () => {
      alive.current = false;
      clearTimeout(pending.timer);
      pending.cancelWait();
    };
  }, []);

  // onError is the shell's classifyError, which changes with the language:
  // the meeting is fetched again in the new language then, and only then.
  const reloadMeeting = useCallback(() => {
    invoke("get_meeting", { id, lang }).then(
      (meeting) => {
        if (alive.current) setLoadedMeeting(meeting);
      },
      (e) => {
        if (alive.current) onError(e);
      },
    );
  }, [id, lang, onError]);

  useEffect(() => {
    reloadMeeting();
  }, [reloadMeeting]);

  const status = loadedMeeting?.status;
  useEffect(() => {
    if (!IN_PROGRESS_STATUSES.includes(status)) return undefined;
    // On time, whether or not the previous reload has answered.
    const timer = setInterval(reloadMeeting, MEETING_POLL_MS);
    return () => clearInterval(timer);
  }, [status, reloadMeeting]);

  if (!loadedMeeting) return <div className="center muted">…</div>;

  const meeting = loadedMeeting;
  const meetingId = meeting.id ?? id;

  // Shown at once; a failure brings the service's values back.
  function saveMeeting(changes) {
    setLoadedMeeting((m) => (m ? { ...m, ...changes } : m));
    invoke("update_meeting", { id: meetingId, body: changes, lang }).catch((e) => {
      if (!alive.current) return;
      onError(e);
      reloadMeeting();
    });
  }

  const setDone = (index, done) => (m) =>
    m ? { ...m, actionItems: listOf(m.actionItems).map((a) => (a.index === index ? { ...a, done } : a)) } : m;

  function toggleAction(item) {
    const done = !item.done;
    setLoadedMeeting(setDone(item.index, done));
    invoke("set_action", { id: meetingId, index: item.index, done, lang }).catch((e) => {
      if (!alive.current) return;
      // Put back in the meeting as it is now, which a reload may have replaced.
      setLoadedMeeting(setDone(item.index, !done));
      onError(e);
    });
  }

  function jumpTo(seconds) {
    const element = player.current;
    if (!element) return;
    pendingPlay.current.cancelWait();
    pendingPlay.current.cancelWait = seekAndPlay(element, seconds);
  }

  async function playFrom(seconds) {
    const hasPosition = seconds !== undefined && seconds !== null;
    if (audioUrl !== null) {
      if (hasPosition) jumpTo(seconds);
      return;
    }
    setAudioLoading(true);
    try {
      const path = await invoke("audio_file", { id, lang });
      if (!alive.current) return;
      setAudioUrl(convertFileSrc(String(path)));
      if (hasPosition) {
        clearTimeout(pendingPlay.current.timer);
        pendingPlay.current.timer = setTimeout(() => jumpTo(seconds), PLAY_DELAY_MS);
      }
    } catch (e) {
      if (alive.current) onError(e);
    } finally {
      if (alive.current) setAudioLoading(false);
    }
  }

  function retry() {
    invoke("reprocess", { id: meetingId, lang }).then(
      () => {
        if (alive.current) reloadMeeting();
      },
      (e) => {
        if (alive.current) onError(e);
      },
    );
  }

  function saveTitle() {
    setEditingTitle(false);
    const trimmed = titleDraft.trim();
    saveMeeting({ title: trimmed === "" ? (meeting.title ?? "") : trimmed });
  }

  const title = meeting.title ?? "";
  const kind = meeting.kind ?? "";
  const participants = listOf(meeting.participants);
  const actionItems = listOf(meeting.actionItems);
  const open = openActionCount(meeting);

  return (
    <main className="pad detail">
      <button type="button" className="back" onClick={onBack}>
        {"← " + t.back}
      </button>
      <div>
        <p className="eyebrow">
          {`${valueText(t.kinds, kind)} · ${formatDateWithYear(meeting.date, lang)} · ${formatDuration(meeting.durationSec ?? 0)}`}
        </p>
        {editingTitle ? (
          <div className="row">
            <input type="text" value={titleDraft} aria-label={t.editTitle} autoFocus onChange={(e) => setTitleDraft(e.target.value)} />
            <button type="button" className="secondary" onClick={saveTitle}>
              {t.save}
            </button>
            <button type="button" className="ghost" onClick={() => setEditingTitle(false)}>
              {t.cancel}
            </button>
          </div>
        ) : (
          <h1
            className="title editable"
            title={t.editTitle}
            onClick={() => {
              setTitleDraft(title);
              setEditingTitle(true);
            }}
          >
            {/* A no-break blank: the pencil goes along with the last word
                instead of opening an empty line of its own. */}
            {title}
            {"\u00a0"}
            <span className="pencil">✎</span>
          </h1>
        )}
        {participants.length > 0 && <p className="muted small">{participants.map((p) => p?.name ?? "").join(", ")}</p>}
        <select className="kind-select" value={kind} aria-label={t.kindLabel} onChange={(e) => saveMeeting({ kind: e.target.value })}>
          {MEETING_KINDS.map((k) => (
            <option key={k} value={k}>
              {t.kinds[k]}
            </option>
          ))}
          {/* A kind the interface does not know is shown as it is, not as the first choice. */}
          {!MEETING_KINDS.includes(kind) && <option value={kind}>{kind}</option>}
        </select>
      </div>

      {audioUrl !== null ? (
        <audio ref={player} className="player" src={audioUrl} controls preload="metadata" />
      ) : (
        <button type="button" className="secondary listen" disabled={audioLoading} onClick={() => playFrom()}>
          {"▶ " + (audioLoading ? t.loadingAudio : t.listen)}
        </button>
      )}

      {IN_PROGRESS_STATUSES.includes(status) && (
        <div className="panel brand">
          <span className="spinner" />
          <div>
            <b>{t.processingTitle}</b>
            <p className="small muted">{stageText(t, meeting.stage)}</p>
            <p className="small muted">{t.processingHint}</p>
          </div>
        </div>
      )}

      {status === "ERROR" && (
        <div className="panel">
          <div>
            <b>{t.errorTitle}</b>
            <p className="small muted">{processingErrorText(t, meeting.error)}</p>
            <button type="button" className="secondary" onClick={retry}>
              {t.retry}
            </button>
          </div>
        </div>
      )}

      {status === "DONE" && (
        <>
          <div className="tabs-inline" role="tablist">
            {DETAIL_TABS.map((name) => (
              <button
                key={name}
                type="button"
                role="tab"
                aria-selected={detailTab === name}
                className={detailTab === name ? "on" : undefined}
                onClick={() => setDetailTab(name)}
              >
                {name === "actions" ? `${t.actions} · ${open}` : t[name]}
              </button>
            ))}
          </div>
          {detailTab === "summary" && <SummaryTab t={t} meeting={meeting} />}
          {detailTab === "actions" && <ActionsTab t={t} items={actionItems} open={open} onToggle={toggleAction} />}
          {detailTab === "transcript" && <TranscriptTab t={t} meeting={meeting} onSeek={playFrom} />}
        </>
      )}

      <a className="small" onClick={() => onOpenWeb("/toplantilar/" + meetingId)}>
        {t.openFull + " →"}
      </a>
    </main>
  );
}

function SummaryTab({ t, meeting }) {
  const decisions = listOf(meeting.decisions);
  const conflicts = listOf(meeting.conflicts);
  const insights = listOf(meeting.insights);
  return (
    <div className="stack-lg">
      <p className="lead">{meeting.shortSummary ?? ""}</p>
      {decisions.length > 0 && (
        <section>
          <h2>{`${t.decisions} · ${decisions.length}`}</h2>
          <ol className="list numbered">
            {decisions.map((text, i) => (
              <li key={i}>
                <span className="num mono">{twoDigits(i + 1)}</span>
                <span>{text}</span>
              </li>
            ))}
          </ol>
        </section>
      )}
      {conflicts.length > 0 && (
        <section className="conflict">
          <h2>{"⚠ " + t.conflicts}</h2>
          {conflicts.map((c, i) => (
            <p key={i} className="small">
              <b>{t.newDecision + ":"}</b> {c.newDecision ?? ""}
              <br />
              <b>{t.previous + ":"}</b> {c.oldDecision ?? ""} <span className="muted">{`(${c.oldMeeting ?? ""})`}</span>
            </p>
          ))}
        </section>
      )}
      {insights.map((insight, i) => (
        <section key={`${i}:${insight.title}`}>
          <h2>{insight.title ?? ""}</h2>
          <ul className="bullets">
            {listOf(insight.items).map((item, j) => (
              <li key={j}>{item}</li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

function ActionsTab({ t, items, open, onToggle }) {
  if (items.length === 0) return <p className="muted small">{t.noActions}</p>;
  return (
    <section>
      <h2>{fillPlaceholders(t.openCount, { open, done: items.length - open })}</h2>
      <ul className="list">
        {items.map((item) => (
          <li key={item.index}>
            <label className="action">
              <input type="checkbox" checked={item.done === true} onChange={() => onToggle(item)} />
              <span>
                <span className={item.done === true ? "done" : undefined}>{item.what ?? ""}</span>
                <span className="muted small meta">
                  {(item.who ? item.who : t.noOwner) + (item.due ? ` · ⏱ ${item.due}` : "")}
                </span>
              </span>
            </label>
          </li>
        ))}
      </ul>
    </section>
  );
}

function TranscriptTab({ t, meeting, onSeek }) {
  const runs = transcriptRuns(meeting.segments);
  if (runs.length === 0) return <pre className="plain">{meeting.transcript ?? ""}</pre>;
  const colours = speakerColorMap(meeting.segments);
  return (
    <ol className="transcript">
      {runs.map((run, i) => (
        <li key={i}>
          <button type="button" className="mono muted ts seek" onClick={() => onSeek(run.start)}>
            {formatDuration(run.start)}
          </button>
          <div>
            {run.speaker !== "" && (
              <b style={{ color: colours.get(run.speaker) }}>
                {run.name ?? fillPlaceholders(t.speaker, { label: run.speaker })}
              </b>
            )}
            <p>{run.text}</p>
          </div>
        </li>
      ))}
    </ol>
  );
}
