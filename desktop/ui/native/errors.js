// The text of a failure, whatever form it came in: a native command rejects with a string,
// the service client throws an Error.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
