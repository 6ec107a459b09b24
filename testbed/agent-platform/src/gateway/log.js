// Gateway log lines go to stdout; the supervisor appends them to gateway.log.
export function log(scope, message) {
  process.stdout.write(`${new Date().toISOString()} [${scope}] ${message}\n`);
}

export function scoped(scope) {
  return {
    info: (m) => log(scope, m),
    warn: (m) => log(scope, `warn: ${m}`),
    error: (m) => log(scope, `error: ${m}`),
    debug: (m) => {
      if (process.env.DRAVIMOR_DEBUG) log(scope, `debug: ${m}`);
    },
  };
}
