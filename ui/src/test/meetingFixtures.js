// Meetings as the service sends them, for the meetings screens' page tests
// and screenshots.

export const LIST = [
  {
    id: "m1",
    title: "Quarterly planning with the whole product, design and engineering group, part two",
    date: "2025-03-07T06:05:00Z",
    kind: "sales",
    status: "DONE",
  },
  { id: "m2", title: "Customer call", date: "2025-03-06T13:30:00Z", kind: "client", status: "PROCESSING" },
  { id: "m3", title: "Stand-up", date: "2025-03-06T07:00:00Z", kind: "standup", status: "ERROR" },
  { id: "m4", title: "Interview: backend engineer", date: "2025-03-05T11:00:00Z", kind: "interview", status: "IDLE" },
  { id: "m5", title: "Board sync", date: "2025-03-01T07:00:00Z", kind: "offsite", status: "ARCHIVED" },
];

export const HITS = [
  {
    meetingId: "m1",
    title: "Quarterly planning with the whole product, design and engineering group, part two",
    snippet:
      "…we agreed that the pricing page goes live with the annual plan first, and the monthly plan follows once billing supports proration for upgrades in the middle of a cycle…",
  },
  { meetingId: "m2", title: "Customer call", snippet: "…their pricing question was about seats…" },
  { meetingId: "m3", title: "Stand-up", snippet: "…see https://docs.example.com/pricing/launch?plan=annual&owner=burak.demir&review=thursday_design_weekly…" },
];

export const DONE_MEETING = {
  id: "m1",
  title: "Quarterly planning with the whole product, design and engineering group",
  date: "2025-03-07T06:05:00Z",
  kind: "sales",
  durationSec: 3725.6,
  status: "DONE",
  participants: [{ name: "Ayşe Yılmaz" }, { name: "Burak Demir" }, { name: "Cem Kaya" }],
  shortSummary:
    "The team fixed the scope of the spring release, moved the pricing page launch to April and agreed on who owns the migration of the old workspaces.",
  decisions: [
    "The pricing page goes live on 1 April with the annual plan only.",
    "Old workspaces are migrated in two waves; the second wave waits for the billing fix.",
    "Design reviews move to Thursdays.",
    "The launch checklist lives at https://docs.example.com/pricing/launch?plan=annual&owner=burak.demir&review=thursday_design_weekly",
  ],
  conflicts: [
    {
      newDecision: "Design reviews move to Thursdays.",
      oldDecision: "Design reviews stay on Mondays until the summer.",
      oldMeeting: "Design weekly",
    },
  ],
  insights: [
    { title: "Risks", items: ["Billing proration is not ready.", "Two engineers are out in March."] },
    { title: "Open questions", items: ["Do trial workspaces count towards the first wave?"] },
  ],
  actionItems: [
    { index: 0, what: "Draft the annual plan copy for the pricing page", who: "Burak Demir", due: "Friday", done: false },
    { index: 1, what: "Send the migration plan to support", who: "", due: "", done: true },
    { index: 4, what: "Book the Thursday design review slot", who: "Cem Kaya", done: false },
  ],
  segments: [
    { speaker: "A", name: "Ayşe Yılmaz", start: 0, text: "Let's start with the release scope." },
    { speaker: "A", name: "Ayşe Yılmaz", start: 6.4, text: "Pricing first, then the migration." },
    { speaker: "B", name: null, start: 15.2, text: "Billing cannot do proration before April, so the monthly plan has to wait." },
    { speaker: "", start: 31, text: "[crosstalk]" },
    { speaker: "B", name: null, start: 33.9, text: "So annual only at launch." },
    { speaker: "C", name: "Cem Kaya", start: 3661, text: "I will book Thursdays for the design review from next week on." },
    { speaker: "C", name: "Cem Kaya", start: 3680, text: "Notes: https://docs.example.com/design/reviews?day=thursday&from=2025-03-13_weekly_slot" },
  ],
  transcript: "Let's start with the release scope. Pricing first, then the migration.",
};

export const PROCESSING_MEETING = {
  id: "m2",
  title: "Customer call",
  date: "2025-03-06T13:30:00Z",
  kind: "client",
  durationSec: 1830,
  status: "PROCESSING",
  stage: "transcribing_parts:2:5",
  participants: [],
  actionItems: [],
};

export const ERROR_MEETING = {
  id: "m3",
  title: "Stand-up",
  date: "2025-03-06T07:00:00Z",
  kind: "standup",
  durationSec: 2.4,
  status: "ERROR",
  error: "err:no_speech",
  participants: [{ name: "Ayşe Yılmaz" }],
  actionItems: [],
};
