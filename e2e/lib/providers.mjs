// Loopback stand-ins for the three model-list APIs (Anthropic, OpenAI, Google), each
// answering only its good key.
import { createServer } from 'node:http';

export const GOOD_KEYS = { anthropic: 'sk-ant-e2e-good', openai: 'sk-openai-e2e-good', google: 'AIza-e2e-good' };

const LISTS = {
  anthropic: { data: [{ id: 'claude-sonnet-4-6', display_name: 'Claude Sonnet 4.6' }, { id: 'claude-e2e-preview', display_name: 'Claude E2E Preview' }] },
  openai: { data: [{ id: 'gpt-4o' }, { id: 'gpt-e2e' }, { id: 'whisper-1' }] },
  google: { models: [{ name: 'models/gemini-2.5-flash', displayName: 'Gemini 2.5 Flash' }] },
};

export async function startProviderFakes() {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://fake');
    requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers });
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === '/v1/models' && req.headers['anthropic-version']) {
      return req.headers['x-api-key'] === GOOD_KEYS.anthropic ? send(200, LISTS.anthropic) : send(401, { error: 'invalid x-api-key' });
    }
    if (url.pathname === '/v1/models') {
      return req.headers.authorization === `Bearer ${GOOD_KEYS.openai}` ? send(200, LISTS.openai) : send(401, { error: 'bad key' });
    }
    if (url.pathname === '/v1beta/models') {
      return url.searchParams.get('key') === GOOD_KEYS.google ? send(200, LISTS.google) : send(400, { error: 'API key not valid' });
    }
    send(404, { error: 'not found' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    env: { QUENMARLE_ANTHROPIC_API_BASE: url, QUENMARLE_OPENAI_API_BASE: url, QUENMARLE_GOOGLE_API_BASE: url, QUENMARLE_CHATGPT_API_BASE: `${url}/backend-api` },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
