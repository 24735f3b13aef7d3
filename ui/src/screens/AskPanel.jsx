// The ask tab: questions across all meetings. Not built yet: it draws an
// empty main area until then.

// Props: t, lang, onOpenMeeting.
export default function AskPanel() {
  return <main className="pad ask" />;
}
