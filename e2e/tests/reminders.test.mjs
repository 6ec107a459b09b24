// Reminders across the two windows: the main window's due check and its Reminders screen
// hand reminders to the reminder overlay page through page events; the overlay's own
// actions reach the shared store and, from there, the screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, keepShot as shot, pageInvoke } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the reminder tests: ${skip}`);
const LIMIT = { timeout: 40_000 };
const KEY = 'quenmarle-reminders';

// The drawn look of a button: colours, weight and line height as the browser computed them.
const look = (button) =>
  button.evaluate((el) => {
    const s = getComputedStyle(el);
    return { color: s.color, background: s.backgroundColor, image: s.backgroundImage, border: s.borderTopColor, weight: s.fontWeight, lineHeight: s.lineHeight };
  });
// The small variants of the reminder sheet: a green tint (not the filled gradient) and a quiet muted one.
const SMALL_SUCCESS = { color: 'rgb(102, 187, 106)', background: 'rgba(56, 142, 60, 0.15)', image: 'none', border: 'rgba(56, 142, 60, 0.4)', weight: '500', lineHeight: '14.3px' };
const SMALL_MUTED = { color: 'rgb(138, 132, 116)', background: 'rgb(34, 31, 20)', image: 'none', border: 'rgb(46, 43, 31)', weight: '500', lineHeight: '14.3px' };

const stored = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? '[]'), KEY);

describe('reminders: store, screen and overlay', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let main;
  let overlay;

  before(async () => {
    app = await startApp({ env: { VELMORAN_PORT: String(await freePort()) } });
    browser = await launchBrowser();
    // Signs the browser in (its cookie) without starting a main window yet.
    await browser.context.request.get(app.loginUrl);
    overlay = await browser.context.newPage();
    await overlay.setViewportSize({ width: 380, height: 420 });
    await overlay.goto(`${app.origin}/reminder-overlay.html`);
    main = await browser.context.newPage();
    await main.setViewportSize({ width: 1080, height: 760 });
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the main window hands a due reminder to the overlay, once; a snooze takes it away', LIMIT, async () => {
    const now = Date.now();
    const due = {
      id: 'rem_1_due',
      type: 'reminder',
      title: 'Water the plants',
      description: 'the big one too',
      priority: 'high',
      dueAt: new Date(now - 3_600_000).toISOString(),
      createdAt: new Date(now - 7_200_000).toISOString(),
      status: 'pending',
      recurrence: 'daily',
      sound: true,
    };
    const later = { ...due, id: 'rem_2_later', title: 'Not yet', dueAt: new Date(now + 86_400_000).toISOString() };
    const store = (list) => overlay.evaluate(({ key, list }) => localStorage.setItem(key, JSON.stringify(list)), { key: KEY, list });
    // The overlay page starts knowing only the reminder that is not due; the due one is
    // stored after that, so the overlay can learn of it only by event.
    await store([later]);
    await overlay.reload();
    await overlay.locator('.reminder-overlay-empty', { hasText: 'No active reminders' }).waitFor();
    await store([later, due]);
    await main.goto(app.loginUrl);

    assert.match(await app.waitForWindow('reminder-overlay', { timeout: 15_000 }), /\/reminder-overlay\.html$/);
    const card = overlay.locator('.reminder-overlay-card[data-reminder-id="rem_1_due"]');
    await card.waitFor({ timeout: 10_000 });
    assert.equal(await overlay.locator('.reminder-overlay-card').count(), 1);
    assert.equal(await card.locator('.reminder-overlay-title-line').textContent(), 'Water the plants (daily)');
    assert.equal(await card.locator('.reminder-due').textContent(), 'Overdue');
    assert.equal(await overlay.locator('.reminder-count-badge').textContent(), '1');
    assert.equal(await overlay.locator('.reminder-overlay-hint').textContent(), '1 pending');
    await shot(overlay, 'reminder-overlay');

    await card.locator('button', { hasText: 'Snooze ▾' }).click();
    await shot(overlay, 'reminder-overlay-snooze-menu');
    await card.locator('.snooze-option', { hasText: '15 min' }).click();
    await overlay.locator('.reminder-overlay-empty').waitFor();
    const after = await stored(overlay);
    const snoozed = after.find((r) => r.id === 'rem_1_due');
    assert.equal(snoozed.status, 'snoozed');
    const left = Date.parse(snoozed.snoozeUntil) - Date.now();
    assert.ok(left > 14 * 60_000 && left <= 15 * 60_000, `snoozed for ${left} ms`);
    assert.equal(after.length, 2, 'a snooze makes no follow-up');
  });

  test('the Reminders screen creates, syncs to the overlay, and sees what the overlay did', LIMIT, async () => {
    assert.equal((await pageInvoke(main, 'launch_service')).error, undefined);
    await main.locator('.service-indicator.up').waitFor({ timeout: 30_000 });
    await main.locator('.nav-item[data-screen="reminders"]').click();
    await main.locator('.screen-title', { hasText: 'Reminders & Tasks' }).waitFor();
    assert.equal(await main.locator('.reminders-summary').textContent(), '1 pending, 1 snoozed');

    // A daily task due an hour ago, in the browser's own time zone.
    const { date, time } = await main.evaluate(() => {
      const d = new Date(Date.now() - 3_600_000);
      const p = (n) => String(n).padStart(2, '0');
      return { date: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`, time: `${p(d.getHours())}:${p(d.getMinutes())}` };
    });
    await main.locator('button', { hasText: '+ New Reminder' }).click();
    const create = main.locator('.reminder-form button', { hasText: 'Create' });
    assert.equal(await create.isDisabled(), true);
    await main.locator('#reminder-title').fill('  Submit the report  ');
    await main.locator('#reminder-type').selectOption('task');
    await main.locator('#reminder-date').fill(date);
    await main.locator('#reminder-time').fill(time);
    await main.locator('.reminder-recurring input[type="checkbox"]').check();
    await shot(main, 'reminders-form');
    await create.click();

    const record = (await stored(main)).find((r) => r.title === 'Submit the report');
    assert.ok(record, 'stored');
    assert.match(record.id, /^rem_\d+_[0-9a-z]{1,6}$/);
    assert.deepEqual(
      { type: record.type, status: record.status, recurrence: record.recurrence, priority: record.priority, sound: record.sound },
      { type: 'task', status: 'pending', recurrence: 'daily', priority: 'medium', sound: true },
    );
    assert.equal('description' in record, false);
    const screenCard = main.locator(`.reminder-card[data-reminder-id="${record.id}"]`);
    assert.equal(await screenCard.locator('.reminder-pill').textContent(), 'Overdue');

    // "reminders-sync" made the overlay adopt the list: the new task is due there.
    const overlayCard = overlay.locator(`.reminder-overlay-card[data-reminder-id="${record.id}"]`);
    await overlayCard.waitFor({ timeout: 5000 });
    for (const [page, button, want] of [
      [overlay, overlayCard.locator('button', { hasText: 'Mark Done' }), SMALL_SUCCESS],
      [overlay, overlayCard.locator('button', { hasText: 'Dismiss' }), SMALL_MUTED],
      [overlay, overlay.locator('.reminder-overlay-footer button', { hasText: 'Handle Later' }), SMALL_MUTED],
      [main, screenCard.locator('button', { hasText: 'Mark Done' }), SMALL_SUCCESS],
    ]) {
      await page.mouse.move(0, 0);
      assert.deepEqual(await look(button), want, await button.textContent());
    }
    await overlayCard.locator('button', { hasText: 'Mark Done' }).click();

    // The overlay stored "done" and the follow-up; the screen shows both at its next reload.
    await screenCard.locator('.reminder-pill', { hasText: 'Done' }).waitFor({ timeout: 8000 });
    const list = await stored(main);
    const followUp = list.find((r) => r.title === 'Submit the report' && r.id !== record.id);
    assert.equal(followUp.status, 'pending');
    assert.equal(Date.parse(followUp.dueAt), Date.parse(record.dueAt) + 86_400_000);
    await main.locator(`.reminder-card[data-reminder-id="${followUp.id}"] .reminder-pill`, { hasText: 'Pending' }).waitFor();
    await shot(main, 'reminders-screen');

    // Filters count the whole list.
    const options = await main.locator('select[aria-label="Status filter"] option').allTextContents();
    assert.deepEqual(options, ['All (4)', 'Pending (2)', 'Snoozed (1)', 'Done (1)', 'Dismissed (0)']);
  });

  test('"Test Fire" of a reminder that is not due brings nothing into the overlay', LIMIT, async () => {
    const card = main.locator('.reminder-card[data-reminder-id="rem_2_later"]');
    await card.locator('button', { hasText: 'Test Fire' }).click();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await overlay.locator('.reminder-overlay-card[data-reminder-id="rem_2_later"]').count(), 0);
  });
});
