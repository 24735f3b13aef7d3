// Turns values from the native side and the meeting service into display
// text. Pure functions: they depend on their arguments alone.

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// One left-to-right pass: text brought in by a value is never scanned again,
// and a name without a value becomes the empty text.
export function fillPlaceholders(text, values = {}) {
  return text.replace(PLACEHOLDER, (_, name) => {
    const v = Object.hasOwn(values, name) ? values[name] : undefined;
    return v === undefined || v === null ? "" : String(v);
  });
}

// The service reports a stage either as "key:a:b" or as free text; free text
// always holds white space, a stage key never does.
export function stageText(t, stage) {
  if (stage === undefined || stage === null || stage === "") return t.stage.queued;
  if (/\p{White_Space}/u.test(stage)) return stage;
  const [key, a = "", b = ""] = stage.split(":");
  if (!Object.hasOwn(t.stage, key)) return t.stage.queued;
  return fillPlaceholders(t.stage[key], { a, b });
}

export function processingErrorText(t, error) {
  if (error === undefined || error === null || error === "") return "";
  if (error.startsWith("err:")) {
    const code = error.slice(4);
    return Object.hasOwn(t.errors, code) ? t.errors[code] : error;
  }
  return error;
}

// Text of a status or kind value; a value without a text is shown as itself.
export function valueText(group, value) {
  if (value === undefined || value === null) return "";
  return Object.hasOwn(group, value) ? group[value] : String(value);
}

const two = (n) => String(n).padStart(2, "0");

export function formatDuration(seconds) {
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${two(m)}:${two(r)}`;
}

const localeOf = (lang) => (lang === "tr" ? "tr-TR" : "en-US");

function formatDateWith(value, lang, withYear) {
  const date = value instanceof Date ? value : new Date(value);
  // A text that is no date-time is shown as it came.
  if (Number.isNaN(date.getTime())) return String(value ?? "");
  const options = { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" };
  if (withYear) options.year = "numeric";
  return new Intl.DateTimeFormat(localeOf(lang), options).format(date);
}

// Takes the ISO 8601 text the service sends, or a Date for "now".
export function formatDate(value, lang) {
  return formatDateWith(value, lang, false);
}

export function formatDateWithYear(value, lang) {
  return formatDateWith(value, lang, true);
}

// toFixed rounds the exact binary value of the number with halves going up,
// which is the rounding wanted here: 35,820 s are 9.9499… h and give 9.9,
// while 900 s are exactly 0.25 h and give 0.3.
function localDecimal(text, lang) {
  return lang === "tr" ? text.replace(".", ",") : text;
}

export function formatHours(seconds, lang) {
  const hours = seconds / 3600;
  const text = hours < 10 ? hours.toFixed(1) : hours.toFixed(0);
  return localDecimal(text, lang) + (lang === "tr" ? " sa" : " h");
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function formatBytes(bytes, lang) {
  if (bytes >= GIB) return localDecimal((bytes / GIB).toFixed(1), lang) + " GB";
  if (bytes >= MIB) return (bytes / MIB).toFixed(0) + " MB";
  return (bytes / KIB).toFixed(0) + " KB";
}

export const speakerColors = Object.freeze(["#5040D8", "#0F6E5C", "#8A4B9E", "#1F5C99", "#7A5B2E", "#B4472A"]);

// Colour of each speaker label, by the order in which the labels first speak.
export function speakerColorMap(segments) {
  const colours = new Map();
  for (const seg of segments ?? []) {
    const label = seg?.speaker;
    if (label && !colours.has(label)) colours.set(label, speakerColors[colours.size % speakerColors.length]);
  }
  return colours;
}
