// The settings tab: account with plan and usage, recording and application
// settings, about with the update check, sign-out and account deletion.
// There is no save button: every change stores the whole settings record at
// once, and the controls show only what the native side has stored.

import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/index.js";
import { disableAutostart, enableAutostart, isAutostartEnabled } from "../bridge/plugins.js";
import { fillPlaceholders, formatBytes, formatHours, valueText } from "../format.js";
import { MEETING_KINDS } from "../records.js";

const LANGUAGES = [
  ["tr", "Türkçe"],
  ["en", "English"],
];
const WARN_FROM_PERCENT = 90;

const listOf = (value) => (Array.isArray(value) ? value : []);
const ignore = () => {};

// Whole percent of a use against its limit, at most 100. A limit of 0 with
// some use is an infinite ratio (a full bar); with no use there is nothing
// to show.
export function usagePercent(ratio) {
  if (Number.isNaN(ratio)) return 0;
  return Math.min(100, Math.round(ratio * 100));
}

export function UsageMeter({ label, used, limit, ratio }) {
  const percent = usagePercent(ratio);
  const fill = { width: `${percent}%` };
  if (percent >= WARN_FROM_PERCENT) fill.background = "var(--warn)";
  return (
    <div className="meter">
      <div className="meter-head">
        <span>{label}</span>
        <span className="muted">
          <b>{used}</b> / {limit}
        </span>
      </div>
      <div className="meter-bar">
        <div className="meter-fill" style={fill} />
      </div>
    </div>
  );
}

export function ToggleRow({ label, hint, checked, onChange }) {
  return (
    <label className="toggle-row">
      <span>
        <span>{label}</span>
        {hint && <span className="muted small">{hint}</span>}
      </span>
      <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

export default function SettingsPanel({
  t,
  lang,
  settings,
  onChange,
  onLang,
  onLogout,
  onOpenWeb,
  onCheckUpdate,
  updateState,
  updateError,
}) {
  const [account, setAccount] = useState(null);
  const [devices, setDevices] = useState([]);
  const [version, setVersion] = useState("");
  const [startAtLogin, setStartAtLogin] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deletePassword, setDeletePassword] = useState("");
  const [deleteError, setDeleteError] = useState(null);

  // Loads are never cancelled and a late answer still counts, but one must
  // not overwrite what a newer load (or switch) has already shown: the
  // account of the workspace left a moment ago would otherwise come back.
  const order = useRef(0);
  const shown = useRef({});
  function applier(part, set) {
    const mine = ++order.current;
    return (value) => {
      if ((shown.current[part] ?? 0) > mine) return;
      shown.current[part] = mine;
      set(value);
    };
  }

  const workspaceId = settings.workspaceId;
  useEffect(() => {
    invoke("me", { lang }).then(applier("account", setAccount), ignore);
    invoke("input_devices").then(applier("devices", (d) => setDevices(listOf(d))), ignore);
    invoke("app_version").then(applier("version", (v) => setVersion(String(v ?? ""))), ignore);
    isAutostartEnabled().then(applier("startAtLogin", setStartAtLogin), ignore);
  }, [lang, workspaceId]);

  const save = (field) => (value) => onChange({ ...settings, [field]: value });

  function switchStartAtLogin(on) {
    const apply = applier("startAtLogin", setStartAtLogin);
    (on ? enableAutostart() : disableAutostart()).then(() => apply(on), ignore);
  }

  async function deleteAccount() {
    try {
      await invoke("delete_account", { password: deletePassword, lang });
    } catch (e) {
      setDeleteError(String(e));
      return;
    }
    onLogout();
  }

  const usage = account?.usage;
  const workspaces = listOf(account?.workspaces);
  const isPro = usage?.plan === "PRO";

  return (
    <main className="pad settings">
      <h1 className="title">{t.settings.title}</h1>

      <section className="card">
        <h2>{t.settings.account}</h2>
        {!account ? (
          <p className="muted small">…</p>
        ) : (
          <>
            <div>
              <b>{account.user?.name}</b>
              <p className="muted small">{account.user?.email}</p>
            </div>
            {workspaces.length > 1 && (
              <label>
                {t.settings.workspace}
                <select
                  value={settings.workspaceId || account.activeWorkspaceId || ""}
                  onChange={(e) => save("workspaceId")(e.target.value)}
                >
                  {workspaces.map((w) => (
                    <option key={w.id} value={w.id}>
                      {`${w.name} · ${w.plan}`}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <div className="plan-row">
              <span className={isPro ? "badge b-PROCESSING" : "badge"}>{`${t.settings.plan}: ${usage?.plan ?? ""}`}</span>
              {!isPro && (
                <button type="button" className="primary small-btn" onClick={() => onOpenWeb("/ayarlar#plan")}>
                  {t.settings.upgrade}
                </button>
              )}
            </div>
            <UsageMeter
              label={t.settings.transcription}
              used={formatHours(usage?.transcribedSec, lang)}
              limit={formatHours(usage?.transcribeLimitSec, lang)}
              ratio={usage?.transcribedSec / usage?.transcribeLimitSec}
            />
            <UsageMeter
              label={t.settings.storage}
              used={formatBytes(usage?.storageBytes, lang)}
              limit={formatBytes(usage?.storageLimitBytes, lang)}
              ratio={usage?.storageBytes / usage?.storageLimitBytes}
            />
            <a className="small" onClick={() => onOpenWeb("/ayarlar")}>
              {t.settings.manage + " →"}
            </a>
          </>
        )}
      </section>

      <section className="card">
        <h2>{t.settings.recording}</h2>
        <label>
          {t.settings.mic}
          <select value={settings.micDevice ?? ""} onChange={(e) => save("micDevice")(e.target.value)}>
            <option value="">{t.settings.micDefault}</option>
            {devices.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <ToggleRow
          label={t.settings.captureSystem}
          hint={t.settings.captureSystemHint}
          checked={Boolean(settings.captureSystem)}
          onChange={save("captureSystem")}
        />
        <ToggleRow
          label={t.settings.autoUpload}
          hint={t.settings.autoUploadHint}
          checked={Boolean(settings.autoUpload)}
          onChange={save("autoUpload")}
        />
        <label>
          {t.settings.defaultKind}
          <select value={settings.defaultKind ?? ""} onChange={(e) => save("defaultKind")(e.target.value)}>
            {MEETING_KINDS.map((kind) => (
              <option key={kind} value={kind}>
                {valueText(t.kinds, kind)}
              </option>
            ))}
          </select>
        </label>
      </section>

      <section className="card">
        <h2>{t.settings.app}</h2>
        <label>
          {t.settings.language}
          <select value={lang} onChange={(e) => onLang(e.target.value)}>
            {LANGUAGES.map(([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <ToggleRow label={t.settings.autostart} checked={startAtLogin} onChange={switchStartAtLogin} />
        <ToggleRow label={t.settings.closeToTray} checked={Boolean(settings.closeToTray)} onChange={save("closeToTray")} />
        <ToggleRow label={t.settings.shortcut} checked={Boolean(settings.globalShortcut)} onChange={save("globalShortcut")} />
        <ToggleRow label={t.settings.notifications} checked={Boolean(settings.notifications)} onChange={save("notifications")} />
      </section>

      <section className="card">
        <h2>{t.settings.about}</h2>
        <p className="small">{fillPlaceholders(t.settings.version, { v: version })}</p>
        <div className="row wrap">
          <button type="button" className="secondary" disabled={updateState === "checking"} onClick={onCheckUpdate}>
            {updateState === "checking" ? t.update.checking : t.update.check}
          </button>
          {updateState === "uptodate" && <span className="muted small">{t.update.upToDate}</span>}
          {/* A failed check is no news that the version is current. */}
          {!updateState && updateError && <span className="error">{updateError}</span>}
        </div>
        <div className="row wrap">
          <button type="button" className="ghost" onClick={onLogout}>
            {t.logout}
          </button>
          <button type="button" className="ghost danger" onClick={() => setDeleteOpen((open) => !open)}>
            {t.settings.deleteAccount}
          </button>
        </div>
        {deleteOpen && (
          <div className="stack">
            <p className="muted small">{t.settings.deleteHint}</p>
            <input
              type="password"
              value={deletePassword}
              placeholder={t.password}
              onChange={(e) => setDeletePassword(e.target.value)}
            />
            {deleteError && <p className="error">{deleteError}</p>}
            <button type="button" className="danger-btn" disabled={deletePassword === ""} onClick={deleteAccount}>
              {t.settings.deleteConfirm}
            </button>
          </div>
        )}
      </section>
    </main>
  );
}
