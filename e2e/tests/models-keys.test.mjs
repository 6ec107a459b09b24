// Provider keys on the Models screen, in real Chromium against the app's browser backend and
// loopback fakes of the providers' model-list APIs: a key is "Connected" only once its
// provider accepted it, a refused key is said to be refused and is not kept, and a saved key
// lands where the key dialog says it does.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { agentHome, writeAgentConfig } from '../lib/agent.mjs';
import { appSkipReason } from '../lib/app.mjs';
import { browserSkipReason } from '../lib/browser.mjs';
import { keepShot, pageInvoke } from '../lib/page.mjs';
import { openApp } from '../lib/policy-app.mjs';
import { GOOD_KEYS, startProviderFakes } from '../lib/providers.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the provider key tests: ${skip}`);
const LIMIT = { timeout: 90_000 };

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

describe('provider keys on the Models screen', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;
  let fakes;
  let home;

  const card = (id) => page.locator(`.provider-card[data-provider="${id}"]`);
  const vaultNames = async () => {
    const listed = await pageInvoke(page, 'list_vault_entries');
    assert.equal(listed.error, undefined);
    return listed.value.map((e) => e.env_var);
  };
  const openModels = async () => {
    await page.locator('.nav-item[data-screen="models"]').click();
    await page.locator('.screen-title', { hasText: 'Model Providers' }).waitFor();
  };

  before(async () => {
    fakes = await startProviderFakes();
    ({ app, browser, page } = await openApp({ env: fakes.env }));
    home = agentHome(app.folders.data);
    writeAgentConfig(app.folders.data, 'gateway-token-e2e');
    await page.setViewportSize({ width: 1280, height: 800 });
    // Restart questions are declined (nothing here needs the agent running); a disconnect is
    // confirmed.
    page.on('dialog', (d) => (d.message().startsWith('Disconnect ') ? d.accept() : d.dismiss()).catch(() => {}));
    await openModels();
  }, LIMIT);

  after(async () => {
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await browser?.close();
    await app?.stop();
    await fakes?.close();
  });

  test('a key the provider refuses is not saved and the card does not say Connected', LIMIT, async () => {
    const anthropic = card('anthropic');
    await anthropic.locator('.badge', { hasText: 'Not Configured' }).waitFor();
    await anthropic.locator('button', { hasText: 'Enter API Key' }).click();
    const dialog = page.locator('.modal', { hasText: 'Enter API Key -- Anthropic (Claude)' });
    await dialog.locator('input[type="password"]').fill('sk-ant-wrong-key');
    await dialog.locator('button', { hasText: 'Save Key' }).click();
    await dialog
      .locator('.models-key-problem', { hasText: 'Anthropic (Claude) refused this key (answered 401 Unauthorized). It was not saved.' })
      .waitFor();
    await keepShot(page, 'models-key-refused-dialog');
    assert.ok(!(await vaultNames()).includes('ANTHROPIC_API_KEY'));
    await dialog.locator('button', { hasText: 'Cancel' }).click();
    assert.equal(await anthropic.locator('.badge').innerText(), 'Not Configured');
    await page.locator('.connected-models', { hasText: 'No providers connected yet.' }).waitFor();
  });

  test('an accepted key is Connected and lands where the dialog says', LIMIT, async () => {
    const anthropic = card('anthropic');
    await anthropic.locator('button', { hasText: 'Enter API Key' }).click();
    const dialog = page.locator('.modal', { hasText: 'Enter API Key -- Anthropic (Claude)' });
    await dialog.locator('input[type="password"]').fill(GOOD_KEYS.anthropic);
    await dialog.locator('button', { hasText: 'Save Key' }).click();
    await anthropic.locator('.badge', { hasText: /^Connected/ }).waitFor();
    assert.equal(await page.locator('.modal').count(), 0);
    assert.ok((await vaultNames()).includes('ANTHROPIC_API_KEY'));
    // Not in the agent's configuration file; in both copies of its auth profiles.
    assert.ok(!readFileSync(join(home, 'config.json'), 'utf8').includes(GOOD_KEYS.anthropic));
    for (const copy of [join(home, 'state'), join(home, '.dravimor')]) {
      const profiles = join(copy, 'agents', 'main', 'agent', 'auth-profiles.json');
      assert.ok(existsSync(profiles), profiles);
      assert.equal(readJson(profiles).profiles['anthropic:default'].key, GOOD_KEYS.anthropic);
    }
  });

  test('a saved key the provider refuses shows as refused after a reload', LIMIT, async () => {
    // A key kept from before, now refused by its provider.
    const saved = await pageInvoke(page, 'save_vault_entry', { envVar: 'GOOGLE_API_KEY', value: 'AIza-revoked-key' });
    assert.equal(saved.error, undefined);
    await page.reload();
    await openModels();
    const google = card('google');
    await google.locator('.badge', { hasText: 'Key Refused' }).waitFor();
    await google.locator('.provider-key-problem', { hasText: 'The saved key was refused (answered 400 Bad Request). Enter a new key to connect.' }).waitFor();
    await card('anthropic').locator('.badge', { hasText: /^Connected/ }).waitFor();
    const connected = await page.locator('.connected-models').innerText();
    assert.match(connected, /Anthropic/);
    assert.doesNotMatch(connected, /Google/);
    await keepShot(page, 'models-saved-key-refused');
    // A refused key can still be removed.
    await google.locator('button', { hasText: 'Disconnect' }).click();
    await google.locator('.badge', { hasText: 'Not Configured' }).waitFor();
    assert.ok(!(await vaultNames()).includes('GOOGLE_API_KEY'));
  });
});
