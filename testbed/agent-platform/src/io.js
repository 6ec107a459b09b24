export function out(text) {
  process.stdout.write(text);
}

export function err(text) {
  process.stderr.write(text);
}
