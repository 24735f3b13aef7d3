// Records as the native side and the service send them, for page tests.
import { err, ok } from "./scriptedBridge.js";

export const SETTINGS = {
  lang: "",
  micDevice: "",
  captureSystem: true,
  autoUpload: false,
  defaultKind: "general",
  closeToTray: true,
  notifications: true,
  globalShortcut: true,
  workspaceId: "",
};

export const IDLE_STATUS = {
  recording: false,
  paused: false,
  seconds: 0,
  micLevel: 0,
  systemLevel: 0,
  hasMic: false,
  hasSystem: false,
};

export const RUNNING_STATUS = {
  recording: true,
  paused: false,
  seconds: 65,
  micLevel: 0.1,
  systemLevel: 0.01,
  hasMic: true,
  hasSystem: true,
};

export const ACCOUNT = {
  user: { id: "u1", name: "Ayşe Yılmaz", email: "ayse@example.com" },
  workspaces: [{ id: "w1", name: "Ekip", plan: "FREE" }],
  activeWorkspaceId: "w1",
  usage: { plan: "FREE", transcribedSec: 900, transcribeLimitSec: 36000, storageBytes: 0, storageLimitBytes: 1 },
};

export const MEMBERS = {
  data: [
    { id: "u1", name: "Ayşe Yılmaz" },
    { id: "u2", name: "Burak Demir" },
    { id: "u3", name: "Cem Kaya" },
  ],
};

export const FINISHED = { path: "/data/recordings/kasmo-20250307-090500.wav", seconds: 754.4, bytes: 24140844 };

export const meeting = (id, status, title = `Meeting ${id}`) => ({
  id,
  title,
  status,
  date: "2025-03-07T06:05:00Z",
  kind: "general",
});

// A signed-in page with nothing recorded; tests override what they need.
export function baseAnswers(overrides = {}) {
  return {
    get_settings: ok(SETTINGS),
    recording_status: ok(IDLE_STATUS),
    has_session: ok(true),
    me: ok(ACCOUNT),
    list_meetings: ok({ data: [] }),
    pending_recordings: ok([]),
    members: ok(MEMBERS),
    set_settings: (args) => ok(args.settings),
    set_server_locale: err("unauthorized"),
    open_web: ok(null),
    logout: ok(null),
    "plugin:updater|check": err("plugin:updater|check: not available in this build"),
    "plugin:notification|is_permission_granted": ok(true),
    "plugin:notification|request_permission": ok("granted"),
    "plugin:notification|notify": ok(null),
    ...overrides,
  };
}
