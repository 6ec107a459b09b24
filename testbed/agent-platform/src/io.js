export function out(text) {
  process.stdout.write(text);
}

export function err(text) {
  process.stderr.write(text);
}

// Prints without end, as fast as the reader takes it; only a signal ends it.
export function flood(line = "flood ".repeat(20) + "\n") {
  const block = line.repeat(Math.max(1, Math.floor(65536 / line.length)));
  const more = () => {
    while (process.stdout.write(block)) {}
    process.stdout.once("drain", more);
  };
  more();
  return new Promise(() => {});
}

// Writes `text` and resolves once the pipe took it (before the process ends with a code).
export function outAndWait(text) {
  return new Promise((resolve) => process.stdout.write(text, () => resolve()));
}
