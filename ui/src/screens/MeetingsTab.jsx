// The meetings tab: the list screen with search and the open meeting.
// Not built yet: both screens draw an empty main area until then.

// Props: t, lang, meetingList, searchText, onSearchText, searchResults,
// onSearchResults, errorText, onOpenMeeting, onError.
export function MeetingList() {
  return <main className="pad" />;
}

// Props: id, t, lang, onBack, onOpenWeb, onError. The shell keys it by id,
// so a newly opened meeting starts with fresh state.
export function MeetingDetail() {
  return <main className="pad detail" />;
}
