// Loopback fakes of the outside services the channel screens use: the Telegram Bot API
// (getMe, getUpdates) and the web-search API. Their base addresses go to the app and the
// stand-in gateway as settings.
import http from 'node:http';

function listen(handler) {
  const server = http.createServer(handler);
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${server.address().port}`;
      resolve({ url, close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }) });
    });
  });
}

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

// `token`: the one bot token the fake accepts. `send(fromId, username)` queues a message
// to the bot, as a user tapping Start in Telegram.
export async function fakeTelegram({ token, username = 'quenmarle_test_bot' }) {
  const updates = [];
  let nextId = 1;
  const requests = [];
  const server = await listen((req, res) => {
    const url = new URL(req.url, 'http://fake');
    const m = /^\/bot([^/]+)\/(getMe|getUpdates)$/.exec(url.pathname);
    requests.push(m ? m[2] : url.pathname);
    if (!m) return json(res, 404, { ok: false, error_code: 404, description: 'Not Found' });
    if (decodeURIComponent(m[1]) !== token) return json(res, 401, { ok: false, error_code: 401, description: 'Unauthorized' });
    if (m[2] === 'getMe') {
      return json(res, 200, { ok: true, result: { id: 7001, is_bot: true, first_name: 'Quenmarle Test', username } });
    }
    const offset = Number(url.searchParams.get('offset') ?? 0);
    return json(res, 200, { ok: true, result: updates.filter((u) => u.update_id >= offset) });
  });
  return {
    ...server,
    requests,
    send(fromId, fromUsername, text = '/start') {
      updates.push({
        update_id: nextId++,
        message: { message_id: nextId, from: { id: fromId, is_bot: false, username: fromUsername }, chat: { id: fromId, type: 'private' }, text },
      });
    },
  };
}

// Accepts `key` only; anything else is 401 as the real service answers a wrong key.
export async function fakeWebSearch({ key }) {
  const seen = [];
  const server = await listen((req, res) => {
    const url = new URL(req.url, 'http://fake');
    seen.push({ path: url.pathname, query: url.search, key: req.headers['x-subscription-token'] });
    if (url.pathname !== '/res/v1/web/search') return json(res, 404, { error: 'not found' });
    if (req.headers['x-subscription-token'] !== key) return json(res, 401, { type: 'ErrorResponse', error: { code: 'SUBSCRIPTION_TOKEN_INVALID' } });
    return json(res, 200, { type: 'search', web: { results: [{ title: 'Open source', url: 'https://example.org/' }] } });
  });
  return { ...server, seen };
}
