// The records the interface reads from command replies and events, as the
// screens use them. Only the fields listed here are read; the service may
// send more. An absent field and a JSON null are treated alike.

/** @typedef {"DONE" | "PROCESSING" | "ERROR" | "IDLE"} MeetingStatus */
/** @typedef {"general" | "sales" | "one_on_one" | "standup" | "interview" | "client"} MeetingKind */

/** Meeting kinds in the order every kind choice offers them. */
export const MEETING_KINDS = Object.freeze(["general", "sales", "one_on_one", "standup", "interview", "client"]);

/** Statuses under which the service is still working on a meeting. */
export const IN_PROGRESS_STATUSES = Object.freeze(["PROCESSING", "IDLE"]);

/**
 * Native settings record; the interface always sends it back whole.
 * @typedef {object} Settings
 * @property {string} lang "tr", "en" or empty
 * @property {string} micDevice empty: the default input
 * @property {boolean} captureSystem
 * @property {boolean} autoUpload
 * @property {string} defaultKind
 * @property {boolean} closeToTray
 * @property {boolean} notifications
 * @property {boolean} globalShortcut
 * @property {string} workspaceId
 */

/**
 * @typedef {object} RecordingStatus
 * @property {boolean} recording
 * @property {boolean} paused
 * @property {number} seconds active time, pauses excluded
 * @property {number} micLevel linear RMS, full scale 1.0
 * @property {number} systemLevel linear RMS, full scale 1.0
 * @property {boolean} hasMic
 * @property {boolean} hasSystem
 */

/**
 * @typedef {object} FinishedRecording
 * @property {string} path what upload and discard take
 * @property {number} seconds
 * @property {number} bytes
 */

/**
 * @typedef {object} PendingRecording
 * @property {string} path
 * @property {string} name file name without extension
 * @property {number} bytes
 * @property {number} seconds
 */

/**
 * @typedef {object} MeetingListItem
 * @property {string} id
 * @property {string} [title]
 * @property {string} date ISO 8601
 * @property {MeetingStatus | string} [status]
 * @property {MeetingKind | string} [kind]
 */

/** @typedef {{ data: MeetingListItem[] }} MeetingListReply */

/**
 * @typedef {object} SearchHit
 * @property {string} meetingId
 * @property {string} [title]
 * @property {string} [snippet]
 */

/** @typedef {{ data?: SearchHit[] }} SearchReply */

/**
 * @typedef {object} ActionItem
 * @property {number} index sent back unchanged to set_action
 * @property {string} [what]
 * @property {string} [who]
 * @property {string} [due]
 * @property {boolean} [done]
 */

/**
 * @typedef {object} DecisionConflict
 * @property {string} [newDecision]
 * @property {string} [oldDecision]
 * @property {string} [oldMeeting]
 */

/**
 * @typedef {object} Insight
 * @property {string} [title]
 * @property {string[]} items
 */

/**
 * @typedef {object} TranscriptSegment
 * @property {string} [speaker]
 * @property {string | null} [name]
 * @property {number} start seconds from the start of the recording
 * @property {string} [text]
 */

/**
 * @typedef {object} Meeting
 * @property {string} id
 * @property {string} [title]
 * @property {string} date
 * @property {MeetingKind | string} [kind]
 * @property {number} durationSec
 * @property {MeetingStatus | string} status
 * @property {string} [stage] "key:a:b" or free text
 * @property {string} [error] "err:code" or free text
 * @property {{ name: string }[]} participants
 * @property {string} [shortSummary]
 * @property {string[]} [decisions]
 * @property {DecisionConflict[]} [conflicts]
 * @property {Insight[]} [insights]
 * @property {ActionItem[]} actionItems
 * @property {TranscriptSegment[]} [segments]
 * @property {string} [transcript]
 */

/** @typedef {{ id: string, name: string, email: string }} User */
/** @typedef {{ id: string, name: string, plan: string }} Workspace */

/**
 * @typedef {object} Usage
 * @property {string} [plan]
 * @property {number} transcribedSec
 * @property {number} transcribeLimitSec
 * @property {number} storageBytes
 * @property {number} storageLimitBytes
 */

/**
 * @typedef {object} AccountInfo
 * @property {User} user
 * @property {Workspace[]} workspaces
 * @property {string} [activeWorkspaceId]
 * @property {Usage} usage
 */

/** @typedef {{ id: string, name: string }} Member */
/** @typedef {{ data: Member[] }} MembersReply */

/** @typedef {{ n: number, meetingId: string, title?: string }} AskSource */
/** @typedef {{ answer?: string, sources: AskSource[] }} AskAnswer */

/** @typedef {{ meeting?: { id?: string } }} UploadReply */

/**
 * Id of the meeting an upload created, or null when the reply names none.
 * @param {UploadReply | null | undefined} reply
 */
export function uploadedMeetingId(reply) {
  const id = reply?.meeting?.id;
  return typeof id === "string" && id !== "" ? id : null;
}
