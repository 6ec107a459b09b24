// The main window at 1280 x 800, the size of a small laptop screen: what a new user must be
// able to see and reach without hunting. The first-run wizard's action, an empty table,
// long folder paths, and the folded Advanced group of the sidebar.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { keepShot } from '../lib/page.mjs';
import { openApp } from '../lib/policy-app.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the window layout tests: ${skip}`);
const LIMIT = { timeout: 60_000 };
const WINDOW = { width: 1280, height: 800 };

// The element's box, and whether it lies wholly inside the window with `margin` to spare.
async function placed(locator, margin = 0) {
  const box = await locator.boundingBox();
  assert.ok(box, 'drawn');
  const inside =
    box.x >= margin && box.y >= margin && box.x + box.width <= WINDOW.width - margin && box.y + box.height <= WINDOW.height - margin;
  return { box, inside };
}

describe('first run at 1280 x 800', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;

  before(async () => {
    app = await startApp({ firstRun: true });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize(WINDOW);
    await page.goto(app.loginUrl);
  }, { timeout: 90_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the wizard shows all seven steps and "Start Setup" clear of the bottom edge', LIMIT, async () => {
    await page.locator('.wizard-accept-row input[type="checkbox"]').check();
    await page.locator('.wizard-actions button').click();
    await page.locator('.wizard-title', { hasText: 'Welcome to Quenmarle' }).waitFor();
    await page.locator('.precheck-row').first().waitFor();
    await page.waitForTimeout(350); // the card fades in
    const start = page.locator('.wizard-actions button', { hasText: 'Start Setup' });
    const { box, inside } = await placed(start, 13);
    assert.ok(inside, `"Start Setup" at ${JSON.stringify(box)}`);
    assert.ok((await placed(page.locator('.wizard'))).inside, 'the whole card is in the window');
    assert.equal(await page.locator('.wizard-step').count(), 7);
    await keepShot(page, 'layout-1280-wizard');
  });
});

describe('main window at 1280 x 800', { skip: skip ?? false }, () => {
  let opened;
  let page;

  before(async () => {
    opened = await openApp();
    page = opened.page;
    await page.setViewportSize(WINDOW);
  }, { timeout: 90_000 });

  after(async () => {
    await opened?.browser.close();
    await opened?.app.stop();
  });

  test('the empty Secrets Vault table stays inside its frame and its message is read whole', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="secrets"]').click();
    const message = page.locator('.data-table td.empty-state');
    await message.waitFor();
    const frame = page.locator('.table-wrapper');
    const [scroll, client] = await frame.evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(scroll <= client, `the table is ${scroll}px wide in a ${client}px frame`);
    const frameBox = await frame.boundingBox();
    const textBox = await message.boundingBox();
    assert.ok(textBox.x + textBox.width <= frameBox.x + frameBox.width, 'the message ends inside the frame');
    assert.match(await message.innerText(), /those are managed separately and will not appear here\.$/);
    await keepShot(page, 'layout-1280-secrets-empty');
  });

  test('Folder Access shows a long folder path whole, wrapped in its column', LIMIT, async () => {
    const glob = '/home/someone/Documents/Projects/client-work/2026/quarterly-reports/drafts-and-reviews/**';
    const created = await opened.service.call('POST', '/api/rules', {
      effect: 'allow',
      action_type: 'fs_read',
      precedence: 100,
      target_spec: { path_glob: glob },
      notes: 'long path',
    });
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    await page.locator('.nav-item[data-screen="folders"]').click();
    const path = page.locator('.folder-table td span', { hasText: 'quarterly-reports' });
    await path.waitFor();
    assert.equal(await path.innerText().then((t) => t.replace(/\s+/g, '')), glob, 'the whole path is drawn');
    const [scroll, client] = await path.evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(scroll <= client, 'nothing of the path is cut off');
    assert.equal(await path.getAttribute('title'), glob);
    const [tableScroll, tableClient] = await page.locator('.table-wrapper').evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(tableScroll <= tableClient, 'the table fits its frame');
    await keepShot(page, 'layout-1280-folder-access');
    await opened.service.call('DELETE', `/api/rules/${created.id ?? created.rule?.id}`);
  });

  test('with Advanced open, Backup and Legal come into sight and the service indicator stays', LIMIT, async () => {
    await page.locator('.advanced-toggle').click();
    await page.locator('.advanced-section.open').waitFor();
    // Seen: the item's middle is inside the window and nothing (its scrolled or folded
    // container included) hides it there.
    const seen = async (id) => {
      const { box, inside } = await placed(page.locator(`.nav-item[data-screen="${id}"]`));
      const hit = await page.evaluate(
        ({ x, y }) => document.elementFromPoint(x, y)?.closest('.nav-item')?.dataset.screen,
        { x: box.x + box.width / 2, y: box.y + box.height / 2 },
      );
      return { box, visible: inside && hit === id };
    };
    // Chat, the first item, stays in sight too: opening the group scrolls nothing away.
    for (const id of ['identity', 'legal', 'chat']) {
      // Settles once the group has unfolded and was scrolled into sight.
      let where;
      for (let i = 0; i < 40; i += 1) {
        where = await seen(id);
        if (where.visible) break;
        await page.waitForTimeout(50);
      }
      assert.ok(where.visible, `${id} at ${JSON.stringify(where.box)} is out of sight`);
    }
    assert.ok((await placed(page.locator('.service-indicator'))).inside, 'the footer stays in the window');
    await keepShot(page, 'layout-1280-advanced-open');
    await page.locator('.nav-item[data-screen="legal"]').click();
    await page.locator('.screen-title', { hasText: 'Legal' }).waitFor();
  });
});
