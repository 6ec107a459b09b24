// The Secrets Vault screen and the "Test a Path" panel in real Chromium, against the desktop
// app's browser backend, its real vault file and the real policy service.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { pageInvoke, screenshot } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the secrets vault tests: ${skip}`);
const LIMIT = { timeout: 60_000, skip: skip ?? false };

// An older vault file with plain values: the app must read it and never show them.
const SECRETS = {
  OPENAI_API_KEY: 'sk-e2e-openai-value-0123456789',
  TELEGRAM_BOT_TOKEN: '123456:e2e-telegram-token-value',
};
const VAULT = [
  { env_var: 'OPENAI_API_KEY', value: SECRETS.OPENAI_API_KEY, label: 'OpenAI' },
  { env_var: 'TELEGRAM_BOT_TOKEN', value: SECRETS.TELEGRAM_BOT_TOKEN, label: null },
  { env_var: 'BRAVE_API_KEY', value: '', label: 'Brave Search' },
  { env_var: 'SUPABASE_SESSION', value: '{"session":"e2e"}', label: null },
];

describe('secrets vault and path test', () => {
  let app;
  let browser;
  let page;
  let dataDir;
  let vaultFile;

  before(async () => {
    if (skip) return;
    app = await startApp();
    dataDir = join(app.folders.data, 'dravimor-velmoran');
    mkdirSync(dataDir, { recursive: true });
    vaultFile = join(dataDir, 'vault.json');
    writeFileSync(vaultFile, JSON.stringify(VAULT, null, 2));
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 700 });
    await page.goto(app.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
    // The real service, launched the way the app launches it; its state event shows the screens.
    const launched = await pageInvoke(page, 'launch_service');
    assert.equal(launched.value, true, `the service did not start: ${launched.error ?? ''}`);
    await pageInvoke(page, 'e2e_emit', { event: 'service-status-changed', payload: true });
    await page.locator('.service-indicator.up').waitFor();
  }, { timeout: 90_000 });

  after(async () => {
    await browser?.close();
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await app?.stop();
  });

  test('the vault lists names and whether a value is stored, never a value', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="secrets"]').click();
    const rows = page.locator('.vault-table tbody tr');
    await rows.first().waitFor();
    const shown = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 3).map((td) => td.innerText)));
    assert.deepEqual(shown, [
      ['OpenAI', 'OPENAI_API_KEY', 'Yes'],
      ['TELEGRAM_BOT_TOKEN', 'TELEGRAM_BOT_TOKEN', 'Yes'],
      ['Brave Search', 'BRAVE_API_KEY', 'No'],
    ]);
    assert.match(await page.locator('.privacy-notice').innerText(), /^Privacy notice: Secret values are never displayed\./);
    const html = await page.content();
    for (const value of Object.values(SECRETS)) assert.ok(!html.includes(value), 'a stored value reached the page');
    // A page asking for a value gets its masked form only.
    assert.deepEqual(await pageInvoke(page, 'get_vault_value', { envVar: 'OPENAI_API_KEY' }), { value: 'sk-e...6789' });
    await screenshot(page, 'secrets-vault');
  });

  test('removing an entry asks first, rewrites the file and reloads the list', LIMIT, async () => {
    const row = page.locator('.vault-table tbody tr', { hasText: 'TELEGRAM_BOT_TOKEN' });
    let question = null;
    page.once('dialog', (dialog) => {
      question = dialog.message();
      dialog.dismiss();
    });
    await row.locator('button', { hasText: 'Remove' }).click();
    await page.waitForTimeout(200);
    assert.equal(question, 'Remove vault entry "TELEGRAM_BOT_TOKEN"?');
    assert.ok(readFileSync(vaultFile, 'utf8').includes(SECRETS.TELEGRAM_BOT_TOKEN), 'declining keeps the file');

    page.once('dialog', (dialog) => dialog.accept());
    await row.locator('button', { hasText: 'Remove' }).click();
    await row.waitFor({ state: 'detached' });
    const stored = JSON.parse(readFileSync(vaultFile, 'utf8'));
    assert.deepEqual(
      stored.map((e) => e.env_var),
      ['OPENAI_API_KEY', 'BRAVE_API_KEY', 'SUPABASE_SESSION'],
    );
    // Rewritten by the app: values are now protected at rest.
    assert.ok(!readFileSync(vaultFile, 'utf8').includes(SECRETS.OPENAI_API_KEY));
    assert.equal(await page.locator('.vault-table tbody tr').count(), 2);
  });

  test('the path test shows the service decision for a protected and a workspace path', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="permissions"]').click();
    await page.locator('.inspector-bottom-header').click();
    const form = page.locator('.inspector-form');
    await form.waitFor();

    // The service's own data folder is protected in every mode.
    await form.locator('#test-path-input').fill(join(dataDir, 'config.json'));
    await form.locator('#test-path-input').press('Enter');
    const decision = page.locator('.inspect-result .result-decision');
    await decision.waitFor();
    assert.equal((await decision.innerText()).trim(), '❌ DENY');
    assert.equal(await decision.evaluate((el) => getComputedStyle(el).color), 'rgb(229, 57, 53)');
    await screenshot(page, 'path-test-protected');

    // A file in the agent's workspace is allowed by the default rule.
    const workspaceFile = join(app.folders.data, 'DravimorVelmoran', 'dravimor', 'workspace', 'notes.txt');
    await form.locator('#test-path-input').fill(workspaceFile);
    await form.locator('button', { hasText: 'Test' }).click();
    await page.locator('.inspect-result .result-decision', { hasText: 'ALLOW' }).waitFor();
    assert.equal(await decision.evaluate((el) => getComputedStyle(el).color), 'rgb(56, 142, 60)');
    assert.match(await page.locator('.inspect-result').innerText(), /Matched Rule:\s*workspace-always-allow/);
    await page.locator('.matching-rule', { hasText: 'default-workspace-read' }).waitFor();
    await screenshot(page, 'path-test-workspace');

    // Closing the panel forgets the form and the result.
    await page.locator('.inspector-bottom-header').click();
    await page.locator('.inspector-bottom-header').click();
    assert.equal(await page.locator('#test-path-input').inputValue(), '');
    assert.equal(await page.locator('.inspect-result').count(), 0);
  });
});
