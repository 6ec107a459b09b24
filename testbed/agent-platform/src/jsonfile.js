import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";

// Returns {exists:false} for a missing file, {exists:true, value} when it parses,
// and {exists:true, error} when it does not; callers decide how strict to be.
export function readJson(file) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch (err) {
    if (err.code === "ENOENT") return { exists: false };
    return { exists: true, error: err.message };
  }
  try {
    return { exists: true, value: JSON.parse(text) };
  } catch (err) {
    return { exists: true, error: err.message };
  }
}

// Temp file + rename so a reader never sees half a document.
export function writeJsonAtomic(file, value, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString("hex")}.tmp`;
  const fd = fs.openSync(tmp, "w", mode ?? 0o644);
  try {
    fs.writeSync(fd, JSON.stringify(value, null, 2));
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, file);
}

export function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Dotted path lookup; a segment may itself hold dots when quoted with [".."].
export function splitPath(dotted) {
  const parts = [];
  const re = /\["([^"]*)"\]|([^.[\]]+)/g;
  let m;
  while ((m = re.exec(dotted)) !== null) parts.push(m[1] ?? m[2]);
  return parts;
}

export function getPath(root, dotted) {
  let cur = root;
  for (const key of splitPath(dotted)) {
    if (Array.isArray(cur) && /^\d+$/.test(key)) {
      cur = cur[Number(key)];
    } else if (isObject(cur) && Object.prototype.hasOwnProperty.call(cur, key)) {
      cur = cur[key];
    } else {
      return undefined;
    }
  }
  return cur;
}
