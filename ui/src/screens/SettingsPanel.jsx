// The settings tab: account, recording and application settings, about.
// Not built yet: it draws an empty main area until then.

// Props: t, lang, settings, onChange, onLang, onLogout, onOpenWeb,
// onCheckUpdate, updateState.
export default function SettingsPanel() {
  return <main className="pad settings" />;
}
