// What the meetings screens work out from the service's records, and the
// player operation they share. Plain functions, so tests can take them alone.

/** Quiet time after the last keystroke before a search goes out. */
export const SEARCH_DELAY_MS = 350;
/** Reload period of an open meeting that the service is still processing. */
export const MEETING_POLL_MS = 4000;
/** Wait between a newly known audio address and the jump to a position. */
export const PLAY_DELAY_MS = 300;

// The text a search sends, or null when the trimmed text is shorter than two
// UTF-16 code units (JavaScript string length counts exactly those).
export function searchQuery(text) {
  const q = String(text ?? "").trim();
  return q.length < 2 ? null : q;
}

export const listOf = (value) => (Array.isArray(value) ? value : []);

/** Action items still open: those whose `done` is not true. */
export function openActionCount(meeting) {
  return listOf(meeting?.actionItems).filter((item) => item?.done !== true).length;
}

/**
 * Consecutive segments of one (non-empty) speaker joined into one run that
 * keeps the `speaker`, `name` and `start` of its first segment. A segment
 * without a speaker always stands alone.
 */
export function transcriptRuns(segments) {
  const runs = [];
  for (const seg of listOf(segments)) {
    const speaker = seg?.speaker ?? "";
    const last = runs[runs.length - 1];
    if (speaker !== "" && last && last.speaker === speaker) {
      last.text += " " + (seg.text ?? "");
    } else {
      runs.push({ speaker, name: seg?.name, start: seg?.start ?? 0, text: seg?.text ?? "" });
    }
  }
  return runs;
}

/**
 * Sets the player's position and starts playback. A player that has no
 * metadata yet (readyState 0) ignores or loses an early position in WebKit
 * and can stay stuck, so the jump waits for "loadedmetadata" then. Returns a
 * function that drops a jump still waiting.
 */
export function seekAndPlay(player, seconds) {
  const go = () => {
    player.currentTime = seconds;
    // A refused or interrupted start is the player's to show, not ours.
    Promise.resolve(player.play()).catch(() => {});
  };
  if (player.readyState > 0) {
    go();
    return () => {};
  }
  player.addEventListener("loadedmetadata", go, { once: true });
  return () => player.removeEventListener("loadedmetadata", go);
}
