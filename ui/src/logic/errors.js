// The text of a failure, whatever was thrown or rejected: a string as it is, an error's message,
// anything else in its string form. The one place the page turns a failure into words.

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
