// The overlay windows in the browser backend: the show command opens the overlay as a page of
// its own, closing it from that page hides it without using up the main window's background
// notice, and the next show brings the same window back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { pageInvoke } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the overlay window tests: ${skip}`);

describe('overlay windows', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let main;

  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
    main = await browser.context.newPage();
    await main.goto(app.loginUrl);
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  for (const [label, show, close, path] of [
    ['prompt-overlay', 'show_prompt_overlay', 'close_prompt_overlay', '/prompt-overlay.html'],
    ['reminder-overlay', 'show_reminder_overlay', 'close_reminder_overlay', '/reminder-overlay.html'],
  ]) {
    test(`${label}: shown, closed from its page, shown again`, { timeout: 60_000 }, async () => {
      assert.equal(app.window(label), undefined);
      assert.deepEqual(await pageInvoke(main, close), { value: null }, 'closing one never made does nothing');
      assert.deepEqual(await pageInvoke(main, show), { value: null });
      const url = await app.waitForWindow(label);
      assert.equal(new URL(url).pathname, path);

      const overlay = await browser.context.newPage();
      await overlay.goto(url);
      assert.equal(await overlay.evaluate(() => document.title), label === 'prompt-overlay' ? 'Quenmarle — Approval' : 'Quenmarle — Reminders');
      assert.deepEqual(await pageInvoke(overlay, close), { value: null });
      await waitFor(() => app.window(label)?.visible === false);
      assert.deepEqual(await pageInvoke(main, 'should_show_background_notice'), { value: true });

      assert.deepEqual(await pageInvoke(main, show), { value: null });
      assert.equal(await app.waitForWindow(label), url);
      await overlay.close();
    });
  }
});

async function waitFor(predicate, timeout = 10_000) {
  const end = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}
