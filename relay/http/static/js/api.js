// Same-origin calls to the relay. The session travels in the HttpOnly cookie,
// so no token of a signed-in user is ever handled here.

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// The text of an error answer: `detail` when it is text, else the first
// `msg` of a validation list.
export function errorText(status, body) {
  if (body && typeof body.detail === 'string') return body.detail;
  if (body && Array.isArray(body.detail) && body.detail.length && typeof body.detail[0].msg === 'string') {
    return body.detail[0].msg;
  }
  return `HTTP ${status}`;
}

export async function request(method, path, { body, headers = {}, raw = false, credentials = 'same-origin' } = {}) {
  const init = { method, credentials, headers: { ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  if (raw && response.ok) return response;
  const text = await response.text();
  let parsed = null;
  if (text) {
    try { parsed = JSON.parse(text); } catch { parsed = null; }
  }
  if (!response.ok) throw new ApiError(response.status, errorText(response.status, parsed), parsed);
  return parsed;
}

export const get = (path, options) => request('GET', path, options);
export const post = (path, body, options = {}) => request('POST', path, { ...options, body });
export const put = (path, body, options = {}) => request('PUT', path, { ...options, body });
export const patch = (path, body, options = {}) => request('PATCH', path, { ...options, body });
export const del = (path, options) => request('DELETE', path, options);

// Saves a downloaded answer under the given name without a page change.
export async function download(path, filename, options = {}) {
  const response = await request('GET', path, { ...options, raw: true });
  const blob = await response.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.append(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}
