// The Memory screen from an empty home (add, edit, pin, search, delete), then a System Backup
// of that home restored into a fresh one, where the memories come back and the running agent
// is guarded with the restored token. Real Chromium against the app's browser backend, the real
// service and the stand-in agent platform with the real plugin; file dialogs are answered
// through the e2e command.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { STANDIN_DIR, installStandIn, writeAgentConfig } from '../lib/agent.mjs';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, pageInvoke, screenshot } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the memory and backup tests: ${skip}`);
const LIMIT = { timeout: 60_000 };

async function openScreen(page, id) {
  if (id === 'identity' && !(await page.locator('.nav-item[data-screen="identity"]').isVisible())) {
    await page.locator('.advanced-toggle').click();
  }
  // The folded section slides open; the item is pressed once it is there.
  const item = page.locator(`.nav-item[data-screen="${id}"]`);
  await item.waitFor();
  await item.evaluate((el) => el.click());
}

// The screens show once the policy service answers.
async function startService(page) {
  const launched = await pageInvoke(page, 'launch_service');
  assert.equal(launched.value, true, `the service did not start: ${launched.error ?? ''}`);
  await page.locator('.service-indicator.up').waitFor();
}

async function openApp(browser, env = {}) {
  const app = await startApp({ env: { VELMORAN_PORT: String(await freePort()), ...env } });
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1180, height: 800 });
  await page.goto(app.loginUrl);
  await page.locator('.sidebar .nav-item').first().waitFor();
  await startService(page);
  return { app, page };
}

const cards = (page) => page.locator('[data-testid="memory-card"]');
const titles = async (page) => cards(page).locator('.memory-title').allInnerTexts();

async function addMemory(page, { category, title, content, tags }) {
  await page.locator('button', { hasText: '+ Add' }).click();
  const editor = page.locator('.memory-editor');
  await editor.locator('h3', { hasText: 'Add Memory' }).waitFor();
  if (category) await editor.locator('select').first().selectOption(category);
  await editor.getByPlaceholder('Short name for this memory').fill(title);
  await editor.getByPlaceholder('The full memory — this is the source your AI relies on').fill(content);
  if (tags) await editor.getByPlaceholder('e.g. work, important').fill(tags);
  await editor.locator('button', { hasText: 'Save' }).click();
  await editor.waitFor({ state: 'detached' });
  await cards(page).locator('.memory-title', { hasText: title }).waitFor();
}

describe('memory screen and identity backup', { skip: skip ?? false }, () => {
  let browser;
  let first;
  let second;
  const out = mkdtempSync(join(tmpdir(), 'qm-e2e-backup-'));
  // The second machine's data folder, where its agent platform is installed.
  const otherData = join(out, 'other-data');
  let packagePath;

  before(async () => {
    browser = await launchBrowser();
    first = await openApp(browser);
  }, { timeout: 90_000 });

  after(async () => {
    if (second) await pageInvoke(second.page, 'stop_gateway').catch(() => {});
    for (const side of [first, second]) {
      if (side) await pageInvoke(side.page, 'stop_service').catch(() => {});
    }
    await browser?.close();
    await first?.app.stop();
    await second?.app.stop();
    rmSync(out, { recursive: true, force: true });
  });

  test('add, edit, pin, search and delete memories', LIMIT, async () => {
    const { page } = first;
    await openScreen(page, 'memory');
    await page.locator('.memory-empty', { hasText: 'No memories yet. Click + Add to create one.' }).waitFor();
    await screenshot(page, 'memory-empty');

    await addMemory(page, { category: 'people', title: 'Ana', content: 'My sister, likes tea', tags: 'family, , tea,' });
    await addMemory(page, { title: 'Wifi', content: 'The router is in the hall' });
    await addMemory(page, { category: 'decisions', title: 'Holiday', content: 'Lisbon in May' });
    assert.deepEqual(await titles(page), ['Holiday', 'Wifi', 'Ana']);
    assert.equal(await page.locator('.memory-count').innerText(), '3 items');

    // Edit the content: the old text shows as the previous value.
    const ana = cards(page).filter({ hasText: 'Ana' });
    await ana.locator('.memory-card-header').click();
    assert.deepEqual(await ana.locator('.memory-tags .badge').allInnerTexts(), ['family', 'tea']);
    await ana.locator('button', { hasText: 'Edit' }).click();
    const editor = page.locator('.memory-editor');
    await editor.locator('h3', { hasText: 'Edit Memory' }).waitFor();
    await editor.getByPlaceholder('The full memory — this is the source your AI relies on').fill('My sister, likes coffee now');
    await editor.locator('button', { hasText: 'Update' }).click();
    await editor.waitFor({ state: 'detached' });
    // The card stays open and shows the old content as the previous value.
    await ana.locator('.memory-previous', { hasText: 'My sister, likes tea' }).waitFor();
    assert.match(await ana.locator('.memory-content').innerText(), /likes coffee now/);
    await screenshot(page, 'memory-edited');

    // Pin the oldest: it moves to the top.
    await ana.locator('button', { hasText: 'Pin' }).click();
    await cards(page).first().locator('[title="Pinned"]').waitFor();
    assert.deepEqual(await titles(page), ['Ana', 'Holiday', 'Wifi']);

    // Search matches a tag; the category filter applies the typed text too.
    await page.getByPlaceholder('Search memories...').fill('coffee');
    await page.locator('.memory-search button', { hasText: 'Search' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-card"]').length === 1);
    assert.deepEqual(await titles(page), ['Ana']);
    await page.getByPlaceholder('Search memories...').fill('zzz');
    await page.locator('select[aria-label="Category"]').selectOption('decisions');
    await page.locator('.memory-empty', { hasText: 'No memories match your filter.' }).waitFor();
    await page.getByPlaceholder('Search memories...').fill('');
    await page.locator('select[aria-label="Category"]').selectOption('');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-card"]').length === 3);
    await screenshot(page, 'memory-list');

    // Delete asks first; dismissing keeps the memory.
    const wifi = cards(page).filter({ hasText: 'Wifi' });
    await wifi.locator('.memory-card-header').click();
    let question = '';
    page.once('dialog', (d) => {
      question = d.message();
      d.dismiss();
    });
    await wifi.locator('button', { hasText: 'Delete' }).click();
    assert.equal(question, 'Delete "Wifi"?\n\nThis cannot be undone.');
    assert.equal(await cards(page).count(), 3);
    page.once('dialog', (d) => d.accept());
    await wifi.locator('button', { hasText: 'Delete' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-card"]').length === 2);
    assert.deepEqual(await titles(page), ['Ana', 'Holiday']);

    // The agent reads the store from its workspace.
    const mirror = join(first.app.folders.data, 'DravimorVelmoran', 'dravimor', 'workspace', 'memory', 'quenmarle-memory.md');
    assert.ok(existsSync(mirror), 'the workspace mirror is written');
  });

  test('an inbox that cannot be read: the Memory screen says why nothing came in', LIMIT, async () => {
    const { page, app } = first;
    const memoryDir = join(app.folders.data, 'DravimorVelmoran', 'dravimor', 'workspace', 'memory');
    const inbox = join(memoryDir, 'assistant-memory-inbox.md');
    mkdirSync(memoryDir, { recursive: true });
    rmSync(inbox, { force: true });
    symlinkSync('/dev/zero', inbox);
    try {
      await openScreen(page, 'memory');
      await page.locator('button', { hasText: 'Import from assistant' }).click();
      const banner = page.locator('.error-banner', { hasText: 'Nothing came in from your assistant' });
      await banner.waitFor();
      assert.match(await banner.innerText(), /memory inbox could not be read \(.*assistant-memory-inbox\.md is a link\)/);
      await screenshot(page, 'memory-inbox-unreadable');
    } finally {
      rmSync(inbox, { force: true });
    }
    // With a readable inbox again, the import says so plainly.
    await page.locator('button', { hasText: 'Import from assistant' }).click();
    await page.locator('.info-banner', { hasText: 'Nothing new from your assistant right now.' }).waitFor();
    assert.equal(await page.locator('.error-banner').count(), 0);
  });

  test('an Immortality Backup with an extra folder previews and restores into the workspace', LIMIT, async () => {
    const { page, app } = first;
    const workspace = join(app.folders.data, 'DravimorVelmoran', 'dravimor', 'workspace');
    mkdirSync(join(workspace, 'notes'), { recursive: true });
    writeFileSync(join(workspace, 'IDENTITY.md'), '- **Name:** Tovik\n');
    writeFileSync(join(workspace, 'notes', 'trip.md'), 'Lisbon\n');
    // A checkout inside the folder: its git folder is left out, and the screen says so.
    mkdirSync(join(workspace, 'notes', 'app', '.git'), { recursive: true });
    writeFileSync(join(workspace, 'notes', 'app', '.git', 'HEAD'), 'ref: refs/heads/main\n');
    await openScreen(page, 'identity');
    const flow = page.locator('[data-flow="immortality"]');
    const extra = flow.locator('.backup-extra', { hasText: 'notes/' });
    await extra.waitFor();
    assert.match(await extra.innerText(), /\(1 file\)/);
    await extra.locator('input').check();
    await screenshot(page, 'backup-immortality-idle');
    await pageInvoke(page, 'e2e_dialog_answer', { answer: join(out, 'ignored-name.zip') });
    await flow.locator('button', { hasText: 'Save Who I Am' }).click();
    await flow.locator('h3', { hasText: 'Backup Created Successfully' }).waitFor();
    assert.match(await flow.locator('.detail-row', { hasText: 'Extras' }).innerText(), /notes \(1 file\)/);
    const leftOut = flow.locator('[data-testid="backup-left-out"]');
    assert.match(await leftOut.innerText(), /One item was left out of this backup/);
    assert.match(await leftOut.innerText(), /notes\/app\/\.git\/ — the folder '\.git' is never restored/);
    // In a browser the download waits until the user has seen that.
    await flow.locator('button', { hasText: 'Download the backup' }).waitFor();
    const zip = (await flow.locator('.detail-row', { hasText: 'File' }).first().locator('.mono').innerText()).trim();
    assert.match(zip, /dravimor-immortality-\d{8}-\d{6}\.zip$/);
    await screenshot(page, 'backup-immortality-exported');
    await flow.locator('button', { hasText: 'Download the backup' }).click();
    await flow.locator('button', { hasText: 'Download the backup' }).waitFor({ state: 'detached' });
    await flow.locator('button', { hasText: 'Done' }).click();

    writeFileSync(join(workspace, 'notes', 'trip.md'), 'changed\n');
    await pageInvoke(page, 'e2e_dialog_answer', { answer: zip });
    await flow.locator('button', { hasText: 'Restore Who I Am' }).click();
    await flow.locator('.effect-badge', { hasText: 'VERIFIED' }).waitFor();
    await flow.locator('summary', { hasText: 'Destination mapping' }).click();
    await screenshot(page, 'backup-immortality-preview');
    await flow.locator('button', { hasText: 'Restore' }).first().click();
    await flow.locator('h3', { hasText: 'Restore Complete' }).waitFor();
    assert.equal(readFileSync(join(workspace, 'notes', 'trip.md'), 'utf8'), 'Lisbon\n');
    assert.equal(readFileSync(join(workspace, 'notes', 'trip.md.bak'), 'utf8'), 'changed\n');
    await screenshot(page, 'backup-immortality-restored');
    await flow.locator('button', { hasText: 'Done' }).click();
  });

  test('a System Backup, confirmed twice, names the token and lists the stores', LIMIT, async () => {
    const { page } = first;
    await openScreen(page, 'identity');
    await page.locator('button', { hasText: 'Show System Backup (deprecated)' }).click();
    const flow = page.locator('[data-flow="system"]');
    await flow.locator('.backup-token-notice', { hasText: 'access token' }).waitFor();
    await flow.locator('button', { hasText: 'Save System State' }).click();
    const dialog = page.locator('[role="dialog"][aria-label="System Backup Confirmation"]');
    await dialog.locator('button', { hasText: 'I Understand — Continue' }).click();
    const field = dialog.getByPlaceholder('Type CONFIRM');
    await field.fill('confirm');
    assert.equal(await dialog.locator('button', { hasText: 'Export System Backup' }).isDisabled(), true);
    await field.press('Enter');
    await dialog.locator('.error-banner', { hasText: 'Please type CONFIRM exactly to proceed.' }).waitFor();
    await field.fill('CONFIRM');
    await screenshot(page, 'backup-system-confirm');
    // The save dialog's answer: a name typed by the user, whose folder receives the package.
    await pageInvoke(page, 'e2e_dialog_answer', { answer: join(out, 'my-name.zip') });
    await dialog.locator('button', { hasText: 'Export System Backup' }).click();
    await flow.locator('h3', { hasText: 'Backup Created Successfully' }).waitFor();
    const fileRow = flow.locator('.detail-row', { hasText: 'File' }).first();
    packagePath = (await fileRow.locator('.mono').innerText()).trim();
    assert.match(packagePath, /dravimor-velmoran-identity-\d{8}-\d{6}\.zip$/);
    assert.ok(packagePath.startsWith(out));
    const files = await flow.locator('.detail-row', { hasText: 'Files (' }).innerText();
    assert.match(files, /memory\.db/);
    assert.match(files, /setup_complete/);
    await screenshot(page, 'backup-system-exported');
  });

  test('restored into a fresh home, the memories come back and the agent is asked about with the restored token', { timeout: 240_000 }, async () => {
    // Another machine, whose gateway runs under the plugin with that machine's plugin token.
    installStandIn(otherData);
    writeAgentConfig(otherData, 'backup-gateway-token');
    const gatewayPort = await freePort();
    second = await openApp(browser, { XDG_DATA_HOME: otherData, QUENMARLE_GATEWAY_PORT: String(gatewayPort) });
    const { page } = second;
    const serviceConfig = () => JSON.parse(readFileSync(join(otherData, 'dravimor-velmoran', 'config.json'), 'utf8'));
    const started = await pageInvoke(page, 'start_gateway');
    assert.equal(started.error, undefined, `start_gateway: ${started.error}`);
    const ownToken = serviceConfig().plugin_token;
    await openScreen(page, 'memory');
    await page.locator('.memory-empty').waitFor();

    await openScreen(page, 'identity');
    await page.locator('button', { hasText: 'Show System Backup (deprecated)' }).click();
    const flow = page.locator('[data-flow="system"]');
    await pageInvoke(page, 'e2e_dialog_answer', { answer: packagePath });
    await flow.locator('button', { hasText: 'Restore System State' }).click();
    await flow.locator('h3', { hasText: 'Backup Preview' }).waitFor();
    await flow.locator('.effect-badge', { hasText: 'VERIFIED' }).waitFor();
    await screenshot(page, 'backup-system-preview');
    await flow.locator('button', { hasText: 'Restore' }).first().click();
    // The gateway is restarted on the restored token before the restore answers.
    await flow.locator('h3', { hasText: 'Restore Complete' }).waitFor({ timeout: 90_000 });
    const restored = await flow.locator('.detail-row', { hasText: 'Restored' }).innerText();
    assert.match(restored, /memory\.db/);
    const safety = await flow.locator('.detail-row', { hasText: 'Safety Backup' }).innerText();
    assert.match(safety, /pre-restore-backup/);
    assert.match(
      await flow.locator('.detail-row', { hasText: 'Gateway' }).innerText(),
      /Restarted to use the access token from the backup/,
    );
    await screenshot(page, 'backup-system-restored');

    // The agent's next action reaches the service with the restored token: it is decided and
    // audited, not refused at the door.
    const service = serviceConfig();
    assert.notEqual(service.plugin_token, ownToken, 'the package came from another machine');
    const { GatewayClient } = await import(join(STANDIN_DIR, 'testing', 'client.js'));
    const agent = new GatewayClient(`ws://127.0.0.1:${gatewayPort}/ws`);
    try {
      await agent.open();
      const connected = await agent.connect({ token: (await pageInvoke(page, 'get_gateway_token')).value });
      assert.equal(connected.ok, true, JSON.stringify(connected.error));
      const run = await agent.runTool('exec', { command: 'echo guarded-after-restore' });
      const res = await fetch(`http://127.0.0.1:${service.port}/api/audit?limit=200`, {
        headers: { Authorization: `Bearer ${service.token}` },
      });
      const { entries } = await res.json();
      assert.ok(
        entries.some((e) => e.request_json?.command === 'echo guarded-after-restore'),
        `the service never heard of the agent's action: ${run.text}`,
      );
    } finally {
      agent.close();
    }

    // As after a restart: the service comes back with the restored configuration.
    await pageInvoke(page, 'stop_service');
    await startService(page);
    await openScreen(page, 'memory');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="memory-card"]').length === 2);
    assert.deepEqual(await titles(page), ['Ana', 'Holiday']);
    await screenshot(page, 'memory-restored');
  });
});
