// An "Always" answer decides the prompt its confirmation was opened for, whatever the list
// shows by the time the user presses Confirm: in the main window's pending view and in the
// approval overlay. The prompts come from the real service (a prompt rule for commands); the
// list changes under the open confirmation because other prompts are decided elsewhere and
// new ones arrive. The app, its service and its browser profile belong to this file alone,
// and every prompt left over is answered before they go.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { appSkipReason } from '../lib/app.mjs';
import { browserSkipReason } from '../lib/browser.mjs';
import { keepShot } from '../lib/page.mjs';
import { openApp } from '../lib/policy-app.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the always-binding tests: ${skip}`);
const LIMIT = { timeout: 90_000 };
const GONE = 'That request is no longer waiting for an answer; nothing was decided.';

describe('an always-confirmation is bound to its own prompt', { skip: skip ?? false }, () => {
  let opened;
  let page;
  let overlay;
  let service;

  const pending = async () => (await service.call('GET', '/api/prompts/pending')).prompts;
  const isPending = async (id) => (await pending()).some((p) => p.id === id);

  // A new prompt for `touch <marker>`, once the service lists it.
  const ask = async (marker) => {
    const answer = await service.authorize('main', `touch ${marker}`);
    assert.equal(answer.decision, 'prompt', JSON.stringify(answer));
    for (;;) {
      const hit = (await pending()).find((p) => p.request?.params?.command === `touch ${marker}`);
      if (hit) return hit;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // Decided elsewhere (as by the other window), not through the page under test.
  const decideElsewhere = (prompt) => service.call('POST', `/api/prompts/${prompt.id}/decide`, { decision: 'deny', scope: 'once' });

  // Resolves once `target` has finished a read of the pending list that it began after now.
  const freshRead = (target) =>
    target.waitForResponse(
      (res) => res.url().endsWith('/__bridge/invoke') && (res.request().postData() ?? '').includes('/api/prompts/pending'),
      { timeout: 15_000 },
    );

  // Changes the list under an open confirmation: `gone` is decided elsewhere and a new prompt
  // for `marker` arrives; resolves with the new prompt once `target` has read the new list.
  const changeUnder = async (target, gone, marker) => {
    await decideElsewhere(gone);
    const arrived = await ask(marker);
    await freshRead(target);
    await freshRead(target);
    return arrived;
  };
  // Whether `check` comes true within 5 s (the page sends its answers one after another).
  const eventually = async (check) => {
    for (let i = 0; i < 100; i += 1) {
      if (await check()) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  };
  const decidedSoon = (id) => eventually(async () => !(await isPending(id)));
  const oneDenyRuleSoon = () => eventually(async () => (await denyRules()).length === 1);

  // The main window announces a new prompt with a toast; a click on it opens the pending view.
  const openView = async () => {
    const view = page.locator('.pending-approvals');
    if ((await view.count()) === 0) await page.locator('.prompt-toast').click({ timeout: 15_000 });
    await view.waitFor();
    return view;
  };

  const permanentGrants = async () =>
    (await service.call('GET', '/api/grants')).grants.filter((g) => g.rule_like_spec?.action_type === 'exec');
  const denyRules = async () =>
    (await service.rules()).filter((r) => r.effect === 'deny' && r.target_spec?.tool_name === 'exec');

  before(async () => {
    opened = await openApp();
    ({ page, service } = opened);
    await page.setViewportSize({ width: 1280, height: 800 });
    await service.call('POST', '/api/rules', { effect: 'prompt', action_type: 'exec', precedence: 100, notes: 'ask before commands' });
  }, { timeout: 90_000 });

  // Each case starts clean, whatever the last one left: no prompt waiting, no permanent
  // answer stored.
  afterEach(async () => {
    if (!service) return;
    for (const p of (await pending().catch(() => [])) ?? []) await decideElsewhere(p).catch(() => {});
    for (const r of await denyRules().catch(() => [])) await service.call('DELETE', `/api/rules/${r.id}`).catch(() => {});
    for (const g of await permanentGrants().catch(() => [])) await service.call('DELETE', `/api/grants/${g.id}`).catch(() => {});
  });

  after(async () => {
    await opened?.browser.close();
    await opened?.app.stop();
  });

  test('pending view: the confirmation decides its prompt even when another one is shown by Confirm time', LIMIT, async () => {
    const first = await ask('view-first');
    const mine = await ask('view-mine');
    const view = await openView();
    await view.locator(`.pending-prompt[data-prompt-id="${first.id}"]`).waitFor({ timeout: 15_000 });
    await view.locator('.prompt-nav button', { hasText: 'Next →' }).click();
    await view.locator(`.pending-prompt[data-prompt-id="${mine.id}"]`).waitFor();
    await view.locator('button[data-choice="always_deny"]').click();
    const confirm = page.locator('.modal', { hasText: 'Confirm Always Deny' });
    // It names what it is about.
    assert.equal(await confirm.locator('.prompt-command-block').textContent(), 'touch view-mine');

    // Under the open confirmation the first prompt goes and a newer one takes the second place,
    // where the view stood.
    const other = await changeUnder(page, first, 'view-other');
    await keepShot(page, 'pending-approvals-always-bound');
    await confirm.locator('button', { hasText: 'Confirm' }).click();

    assert.ok(await decidedSoon(mine.id), 'the prompt the confirmation was opened for is decided');
    assert.equal(await isPending(other.id), true, 'the prompt shown at Confirm time is untouched');
    assert.ok(await oneDenyRuleSoon(), 'the deny rule of the confirmed choice');
  });

  test('pending view: when its prompt is gone by Confirm time, nothing is decided', LIMIT, async () => {
    const mine = await ask('view-gone');
    const view = await openView();
    await view.locator(`.pending-prompt[data-prompt-id="${mine.id}"]`).waitFor({ timeout: 15_000 });
    await view.locator('button[data-choice="always_allow"]').click();
    const confirm = page.locator('.modal', { hasText: 'Confirm Always Allow' });
    await confirm.waitFor();

    const other = await changeUnder(page, mine, 'view-after-gone');
    await confirm.locator('button', { hasText: 'Confirm' }).click();

    await view.locator('.error-banner', { hasText: GONE }).waitFor();
    await view.locator(`.pending-prompt[data-prompt-id="${other.id}"]`).waitFor();
    assert.equal(await isPending(other.id), true, 'the prompt shown at Confirm time is untouched');
    assert.deepEqual(await permanentGrants(), [], 'no permanent allow was stored');
  });

  test('overlay: the confirmation decides its prompt, or nothing when it is gone', LIMIT, async () => {
    overlay = await opened.browser.context.newPage();
    await overlay.setViewportSize({ width: 420, height: 360 });
    await overlay.goto(`${opened.app.origin}/prompt-overlay.html`);
    const frame = overlay.locator('.approval-frame');
    const bar = frame.locator('.approval-confirm');

    // Bound while its prompt waits: the list [first, mine] becomes [mine, other] under the bar,
    // so the place the overlay stood on now holds another prompt.
    const first = await ask('overlay-first');
    const mine = await ask('overlay-mine');
    await overlay.locator('.approval-counter', { hasText: '1 / 2' }).waitFor({ timeout: 15_000 });
    await overlay.locator('.approval-nav button', { hasText: '→' }).click();
    assert.equal(await frame.getAttribute('data-prompt-id'), mine.id);
    await frame.locator('button[data-choice="always_deny"]').click();
    await bar.waitFor();
    const other = await changeUnder(overlay, first, 'overlay-other');
    // The bar stays with its own prompt on screen.
    assert.equal(await frame.getAttribute('data-prompt-id'), mine.id);
    await keepShot(overlay, 'approval-overlay-always-bound');
    await bar.locator('button', { hasText: 'Confirm' }).click();
    assert.ok(await decidedSoon(mine.id), 'the prompt the confirmation was opened for is decided');
    assert.equal(await isPending(other.id), true, 'the other prompt is untouched');
    assert.ok(await oneDenyRuleSoon(), 'the deny rule of the confirmed choice');
    await service.call('DELETE', `/api/rules/${(await denyRules())[0].id}`);

    // Gone by Confirm time: the only prompt left is another one, and it stays undecided.
    await overlay.locator(`.approval-frame[data-prompt-id="${other.id}"]`).waitFor({ timeout: 15_000 });
    await frame.locator('button[data-choice="always_allow"]').click();
    await bar.waitFor();
    const late = await changeUnder(overlay, other, 'overlay-late');
    await bar.locator('button', { hasText: 'Confirm' }).click();
    await frame.locator('.approval-error', { hasText: GONE }).waitFor();
    assert.equal(await frame.getAttribute('data-prompt-id'), late.id);
    assert.equal(await isPending(late.id), true, 'the prompt shown at Confirm time is untouched');
    assert.deepEqual(await permanentGrants(), [], 'no permanent allow was stored');
    await overlay.close();
  });
});
