// The shell: the one root component. It owns all shared page state, picks the
// view and tab to draw, runs start-up, the native event handlers, the shell's
// timers, error classification, language switching, notifications and the
// update offer. Screens change shared state only through what it hands them.
// The recording view alone keeps the status it polls while it is shown: the
// shell hands it the status a recording started with.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen } from "./bridge/index.js";
import { checkForUpdates, restartProcess } from "./bridge/plugins.js";
import { fillPlaceholders, formatDate } from "./format.js";
import { IN_PROGRESS_STATUSES, uploadedMeetingId } from "./records.js";
import { LANG_STORAGE_KEY, initialLanguage, textsFor } from "./texts.js";
import LoginView from "./screens/LoginView.jsx";
import RecordTab from "./screens/RecordTab.jsx";
import RecordingView from "./screens/RecordingView.jsx";
import ReviewView from "./screens/ReviewView.jsx";
import { MeetingDetail, MeetingList } from "./screens/MeetingsTab.jsx";
import AskPanel from "./screens/AskPanel.jsx";
import SettingsPanel from "./screens/SettingsPanel.jsx";

export const MEETINGS_POLL_MS = 15000;

const TABS = ["record", "meetings", "ask", "settings"];
const SIGNED_IN_VIEWS = ["home", "recording", "review"];

// Lower-cased twice: the default mapping turns "TIMED OUT" into "timed out",
// the Turkish one turns "BAĞLANILAMADI" into "bağlanılamadı" (dotless ı).
const OFFLINE_MARKS = ["bağlanılamadı", "connect", "dns", "timed out"];

// What a command failure means for the page: the sign-in is gone, the
// service cannot be reached, or anything else (shown as it is).
export function errorKind(text) {
  if (text.includes("unauthorized")) return "expired";
  const lowered = [text.toLowerCase(), text.toLocaleLowerCase("tr-TR")];
  if (lowered.some((l) => OFFLINE_MARKS.some((mark) => l.includes(mark)))) return "offline";
  return "other";
}

// Until the settings are loaded, notifications count as switched on.
const notificationsOn = (settings) => (settings ? Boolean(settings.notifications) : true);
const defaultKindOf = (settings) => settings?.defaultKind || "general";
const listOf = (value) => (Array.isArray(value) ? value : []);

// Through the page's standard notification object, which the notification
// plugin provides (it settles an undecided permission with the plugin as the
// page loads).
async function notifyDesktop(enabled, title, body) {
  if (!enabled) return;
  try {
    const Notification = globalThis.Notification;
    let granted = Notification.permission === "granted";
    if (!granted) granted = (await Notification.requestPermission()) === "granted";
    if (granted) new Notification(title, { body });
  } catch {
    // A desktop notification is a courtesy; nothing to show when it fails.
  }
}

export function Logo() {
  return (
    <div className="logo">
      <svg width="24" height="24" viewBox="0 0 26 26" aria-hidden="true">
        <rect x="1" y="1" width="24" height="24" rx="6" fill="#fff" />
        <path d="M7 9h12M7 13h12M7 17h7" stroke="#5040D8" strokeWidth="2.2" strokeLinecap="round" />
      </svg>
      Kasmo
    </div>
  );
}

export default function App() {
  const [lang, setLang] = useState(initialLanguage);
  const [settings, setSettings] = useState(null);
  const [view, setView] = useState("loading");
  const [tab, setTab] = useState("record");
  const [openMeetingId, setOpenMeetingId] = useState(null);
  const [errorText, setErrorText] = useState(null);
  const [uploadNotice, setUploadNotice] = useState(null);
  const [account, setAccount] = useState(null);
  const [meetingList, setMeetingList] = useState([]);
  const [searchText, setSearchText] = useState("");
  const [searchResults, setSearchResults] = useState(null);
  const [pendingList, setPendingList] = useState([]);
  const [recordingStatus, setRecordingStatus] = useState(null);
  const [reviewRecording, setReviewRecording] = useState(null);
  const [uploadTitle, setUploadTitle] = useState("");
  const [uploadKind, setUploadKind] = useState("general");
  const [memberList, setMemberList] = useState([]);
  const [selectedParticipants, setSelectedParticipants] = useState([]);
  const [busy, setBusy] = useState(false);
  const [uploadPercent, setUploadPercent] = useState(null);
  const [availableUpdate, setAvailableUpdate] = useState(null);
  const [updateState, setUpdateState] = useState(null);
  // Text of the last manual check that failed, shown by the settings tab.
  const [updateError, setUpdateError] = useState(null);
  // Asks the home view for one reload, whether or not it is being entered.
  const [homeReloads, setHomeReloads] = useState(0);
  // Read and replaced only by the flows, never drawn: a ref is enough.
  const watchedMeetings = useRef(new Set());
  // A flow that reports a failure and returns to the home view sets this, so
  // the reload that the return starts does not wipe the report at once; the
  // next reload the user asks for clears it as usual.
  const keepErrorThroughReload = useRef(false);

  // Handlers, timers and flows that outlive a render read these, never
  // values captured when they were set up.
  const langRef = useRef(lang);
  const settingsRef = useRef(settings);
  langRef.current = lang;
  settingsRef.current = settings;

  const t = textsFor(lang);

  function showError(text, keep = false) {
    keepErrorThroughReload.current = keep;
    setErrorText(text);
  }

  function clearError() {
    keepErrorThroughReload.current = false;
    setErrorText(null);
  }

  function classifyErrorNow(error, keep = false) {
    const text = String(error);
    const kind = errorKind(text);
    if (kind === "expired") {
      setView("login");
      showError(textsFor(langRef.current).sessionExpired);
    } else if (kind === "offline") {
      showError(textsFor(langRef.current).offline, keep);
    } else {
      showError(text, keep);
    }
  }

  async function loadHome() {
    const lang = langRef.current;
    let replies;
    try {
      // Promise.all rejects with the first failure to arrive.
      replies = await Promise.all([invoke("me", { lang }), invoke("list_meetings", { lang }), invoke("pending_recordings")]);
    } catch (e) {
      classifyError(e);
      return;
    }
    const [me, meetings, pending] = replies;
    setAccount(me);
    setMeetingList(listOf(meetings?.data));
    setPendingList(listOf(pending));
    if (!keepErrorThroughReload.current) setErrorText(null);
  }

  async function pollMeetings() {
    let reply;
    try {
      reply = await invoke("list_meetings", { lang: langRef.current });
    } catch {
      return;
    }
    const data = listOf(reply?.data);
    const texts = textsFor(langRef.current);
    const enabled = notificationsOn(settingsRef.current);
    for (const item of data) {
      if (item.status === "DONE" && watchedMeetings.current.has(item.id)) {
        notifyDesktop(enabled, texts.notify.ready, fillPlaceholders(texts.notify.readyBody, { title: item.title ?? "" }));
      }
    }
    watchedMeetings.current = new Set(data.filter((m) => IN_PROGRESS_STATUSES.includes(m.status)).map((m) => m.id));
    setMeetingList(data);
  }

  async function checkForUpdate(manual) {
    if (manual) {
      setUpdateState("checking");
      setUpdateError(null);
    }
    try {
      const update = await checkForUpdates();
      setAvailableUpdate(update);
      setUpdateState(update ? "available" : "uptodate");
    } catch (e) {
      // A check that could not run says nothing about the version: no
      // "up to date", and the user who asked sees why.
      setUpdateState(null);
      if (manual) setUpdateError(String(e));
    }
  }

  async function installUpdate() {
    setUpdateState("installing");
    try {
      await availableUpdate.downloadAndInstall(() => {});
      await restartProcess();
    } catch (e) {
      showError(String(e));
      setUpdateState("available");
    }
  }

  function saveSettings(next) {
    invoke("set_settings", { settings: next }).then(setSettings, () => {});
  }

  function openWebPathNow(path) {
    invoke("open_web", { path, lang: langRef.current }).catch(() => {});
  }

  function changeLanguage(code) {
    try {
      globalThis.localStorage?.setItem(LANG_STORAGE_KEY, code);
    } catch {
      // Storage may be unavailable; the language still changes for this page.
    }
    setLang(code);
    langRef.current = code;
    keepErrorThroughReload.current = false;
    if (settingsRef.current) saveSettings({ ...settingsRef.current, lang: code });
    invoke("set_server_locale", { locale: code, lang: code }).catch(() => {});
  }

  function openMeeting(id) {
    setTab("meetings");
    setOpenMeetingId(id);
  }

  async function signIn(email, password) {
    setBusy(true);
    clearError();
    try {
      await invoke("login", { email, password, lang: langRef.current });
      setView("home");
    } catch (e) {
      showError(String(e));
    } finally {
      setBusy(false);
    }
  }

  async function onLogout() {
    await invoke("logout").catch(() => {});
    setView("login");
    setTab("record");
  }

  function selectTab(name) {
    setTab(name);
    if (name === "meetings") {
      keepErrorThroughReload.current = false;
      setOpenMeetingId(null);
      loadHome();
    }
  }

  // --- recording flows ---------------------------------------------------

  async function requestStart() {
    setBusy(true);
    clearError();
    setUploadNotice(null);
    try {
      await invoke("start_recording");
    } catch (e) {
      showError(String(e));
    } finally {
      setBusy(false);
    }
  }

  async function requestStop() {
    setBusy(true);
    try {
      await invoke("stop_recording");
    } catch (e) {
      showError(String(e), true);
      setView("home");
    } finally {
      setBusy(false);
    }
  }

  async function startUpload(recording, title, kind, participants) {
    const lang = langRef.current;
    setBusy(true);
    clearError();
    setUploadPercent(0);
    try {
      const reply = await invoke("upload_recording", {
        path: recording.path,
        title: title === "" ? textsFor(lang).defaultTitle : title,
        kind,
        seconds: recording.seconds,
        participants,
        lang,
      });
      const meetingId = uploadedMeetingId(reply);
      setUploadNotice({ text: textsFor(langRef.current).uploaded, meetingId });
      setReviewRecording(null);
      setView("home");
      // The uploaded file has left the pending list. Entering the home view
      // reloads it, but an upload from the record tab never left that view.
      setHomeReloads((n) => n + 1);
      if (meetingId) {
        watchedMeetings.current.add(meetingId);
        openMeeting(meetingId);
      }
    } catch (e) {
      classifyError(e, true);
      setView("home");
      loadHome();
    } finally {
      setBusy(false);
      setUploadPercent(null);
    }
  }

  function onRecordingStopped(recording) {
    const lang = langRef.current;
    const settings = settingsRef.current;
    const texts = textsFor(lang);
    const title = `${texts.defaultTitle} · ${formatDate(new Date(), lang)}`;
    const kind = defaultKindOf(settings);
    if (settings?.autoUpload) {
      setView("home");
      startUpload(recording, title, kind, []);
      return;
    }
    setReviewRecording(recording);
    setUploadTitle(title);
    setUploadKind(kind);
    setSelectedParticipants([]);
    setView("review");
    invoke("members", { lang }).then(
      (reply) => setMemberList(listOf(reply?.data)),
      () => setMemberList([]),
    );
  }

  async function confirmDiscard(path) {
    if (!globalThis.confirm(textsFor(langRef.current).discardConfirm)) return;
    await invoke("discard_recording", { path }).catch(() => {});
    // A reload the user asked for: an earlier report has had its reload.
    keepErrorThroughReload.current = false;
    setReviewRecording(null);
    setView("home");
    loadHome();
  }

  function onRecordingStarted(status) {
    setRecordingStatus(status);
    setReviewRecording(null);
    setView("recording");
    const texts = textsFor(langRef.current);
    notifyDesktop(notificationsOn(settingsRef.current), texts.notify.started, texts.notify.startedBody);
  }

  function onRecordingError(text) {
    showError(String(text), true);
    setView("home");
  }

  function onUploadProgress(progress) {
    const sent = Number(progress?.sent) || 0;
    const total = Number(progress?.total) || 0;
    setUploadPercent(Math.round((sent / Math.max(1, total)) * 100));
  }

  // Subscriptions, timers and the stable functions below call the operations
  // of the latest render.
  const ops = useRef(null);
  ops.current = {
    loadHome,
    pollMeetings,
    checkForUpdate,
    requestStop,
    classifyErrorNow,
    openWebPathNow,
    onRecordingStarted,
    onRecordingStopped,
    onRecordingError,
    onUploadProgress,
  };
  // Handed to screens and flows as one function per language, not per
  // render, so a screen that loads again when its onError changes (the
  // meeting detail) loads again on a language change only.
  const classifyError = useCallback((error, keep) => ops.current.classifyErrorNow(error, keep), [lang]);
  const openWebPath = useCallback((path) => ops.current.openWebPathNow(path), [lang]);
  // The same function on every render, so the recording view is not drawn
  // again when the shell redraws for something it does not show.
  const stopRecording = useCallback(() => ops.current.requestStop(), []);

  // Start-up and the four event subscriptions, once per page.
  useEffect(() => {
    let live = true;
    const settingsReply = invoke("get_settings");
    // Subscribed as soon as the first start-up call has gone out.
    // A failed subscription has nothing to undo; it only loses that event.
    const on = (event, handler) => listen(event, (e) => handler(e.payload)).catch(() => null);
    const subscriptions = [
      on("recording-started", (p) => ops.current.onRecordingStarted(p)),
      on("recording-stopped", (p) => ops.current.onRecordingStopped(p)),
      on("recording-error", (p) => ops.current.onRecordingError(p)),
      on("upload-progress", (p) => ops.current.onUploadProgress(p)),
    ];
    (async () => {
      const s = await settingsReply;
      if (!live) return;
      setSettings(s);
      settingsRef.current = s;
      if (s?.lang === "tr" || s?.lang === "en") {
        setLang(s.lang);
        langRef.current = s.lang;
      }
      const status = await invoke("recording_status");
      if (!live) return;
      if (status?.recording) {
        setRecordingStatus(status);
        setView("recording");
      } else {
        const signedIn = await invoke("has_session");
        if (!live) return;
        setView(signedIn === true ? "home" : "login");
      }
      ops.current.checkForUpdate(false);
    })().catch(() => {
      // The start-up commands always answer; should one fail, the page stays on "…".
    });
    return () => {
      live = false;
      for (const sub of subscriptions) sub.then((unlisten) => unlisten?.()).catch(() => {});
    };
  }, []);

  // loadHome on every entry into the home view, on a language change there
  // and when a flow asks for it.
  useEffect(() => {
    if (view === "home") ops.current.loadHome();
  }, [view, lang, homeReloads]);

  // The meetings poll lives as long as one signed-in view.
  useEffect(() => {
    if (!SIGNED_IN_VIEWS.includes(view)) return undefined;
    const run = () => ops.current.pollMeetings();
    run();
    const timer = setInterval(run, MEETINGS_POLL_MS);
    return () => clearInterval(timer);
  }, [view]);

  function renderHome() {
    switch (tab) {
      case "meetings":
        return openMeetingId !== null ? (
          <MeetingDetail
            key={openMeetingId}
            id={openMeetingId}
            t={t}
            lang={lang}
            onBack={() => {
              keepErrorThroughReload.current = false;
              setOpenMeetingId(null);
              loadHome();
            }}
            onOpenWeb={openWebPath}
            onError={classifyError}
          />
        ) : (
          <MeetingList
            t={t}
            lang={lang}
            meetingList={meetingList}
            searchText={searchText}
            onSearchText={setSearchText}
            searchResults={searchResults}
            onSearchResults={setSearchResults}
            errorText={errorText}
            onOpenMeeting={setOpenMeetingId}
            onError={classifyError}
          />
        );
      case "ask":
        return <AskPanel t={t} lang={lang} onOpenMeeting={openMeeting} />;
      case "settings":
        return settings ? (
          <SettingsPanel
            t={t}
            lang={lang}
            settings={settings}
            onChange={saveSettings}
            onLang={changeLanguage}
            onLogout={onLogout}
            onOpenWeb={openWebPath}
            onCheckUpdate={() => checkForUpdate(true)}
            updateState={updateState}
            updateError={updateError}
          />
        ) : null;
      default:
        return (
          <RecordTab
            t={t}
            lang={lang}
            busy={busy}
            errorText={errorText}
            uploadNotice={uploadNotice}
            pendingList={pendingList}
            meetingList={meetingList}
            account={account}
            defaultKind={defaultKindOf(settings)}
            onStart={requestStart}
            onUpload={startUpload}
            onDiscard={confirmDiscard}
            onOpenMeeting={openMeeting}
            onOpenWeb={openWebPath}
          />
        );
    }
  }

  function renderView() {
    switch (view) {
      case "login":
        return (
          <LoginView t={t} lang={lang} busy={busy} errorText={errorText} onSignIn={signIn} onLang={changeLanguage} onOpenWeb={openWebPath} />
        );
      case "home":
        return (
          <>
            {renderHome()}
            <nav className="tabbar">
              {TABS.map((name) => (
                <button key={name} type="button" className={tab === name ? "on" : undefined} onClick={() => selectTab(name)}>
                  {t.tabs[name]}
                </button>
              ))}
            </nav>
          </>
        );
      case "recording":
        return recordingStatus ? (
          <RecordingView
            t={t}
            initialStatus={recordingStatus}
            captureSystem={settings ? Boolean(settings.captureSystem) : false}
            busy={busy}
            onStop={stopRecording}
          />
        ) : null;
      case "review":
        return reviewRecording ? (
          <ReviewView
            t={t}
            recording={reviewRecording}
            title={uploadTitle}
            onTitle={setUploadTitle}
            kind={uploadKind}
            onKind={setUploadKind}
            members={memberList}
            ownUserId={account?.user?.id}
            selected={selectedParticipants}
            onSelected={setSelectedParticipants}
            errorText={errorText}
            uploadPercent={uploadPercent}
            busy={busy}
            onUpload={() => startUpload(reviewRecording, uploadTitle, uploadKind, selectedParticipants)}
            onDiscard={() => confirmDiscard(reviewRecording.path)}
          />
        ) : null;
      default:
        return <div className="center muted">…</div>;
    }
  }

  // The page's own lang is fixed; this one follows the interface so that
  // capitals in English labels do not take the Turkish dotted İ.
  return (
    <div className="app" lang={lang}>
      <header className="top">
        <Logo />
        {view === "recording" && (
          <span className="rec-chip">
            <span className="dot pulse" />
            {" REC"}
          </span>
        )}
      </header>
      {availableUpdate && view === "home" && (
        <div className="update-bar">
          <span>{fillPlaceholders(t.update.available, { v: availableUpdate.version })}</span>
          <button type="button" className="secondary" disabled={updateState === "installing"} onClick={installUpdate}>
            {updateState === "installing" ? t.update.installing : t.update.install}
          </button>
        </div>
      )}
      {renderView()}
    </div>
  );
}
