// The live viewer's page in headless Chromium, fed by the real programs:
// vtsend -> vtdispatcher ("Viewer" binding) -> vtliveviewer --web -> page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  counters, openPage, outputFolder, rows, startAll, startViewer, vtsend, waitFor, waitForRows, waitForState,
} from './support.mjs';

describe('live viewer page', () => {
  let setup, folders, viewer, browser;

  before(async () => {
    setup = await startAll(['Web', 'Shop']);
    ({ folders, viewer, browser } = setup);
  });

  after(() => setup?.close());

  const send = (args) => vtsend(folders, args);

  it('shows each message as a row with its fields and its category in its colours', async () => {
    const page = await openPage(browser, viewer.url);
    const cases = [
      { args: ['--id', 'Web', '--type', '3', '--app', 'Shop', '--category', 'Net', '--category-color', '2060C0',
        '--category-font-color', 'FFFF00', 'first <b>row</b> & more'],
      row: ['3', 'Net', 'Shop', 'Web', 'first <b>row</b> & more'], back: 'rgb(32, 96, 192)', font: 'rgb(255, 255, 0)' },
      // A background alone: black text on it, as the terminal shows it.
      { args: ['--id', 'Shop', '--type', '1', '--app', 'Till', '--category', 'Disk', '--category-color', 'FFD0D0', 'second'],
        row: ['1', 'Disk', 'Till', 'Shop', 'second'], back: 'rgb(255, 208, 208)', font: 'rgb(0, 0, 0)' },
      // No colours: the page's own.
      { args: ['--id', 'Web', '--type', '2', '--category', 'Plain', 'third'],
        row: ['2', 'Plain', 'vtsend', 'Web', 'third'], back: 'rgba(0, 0, 0, 0)', font: null },
      { args: ['--id', 'Web', 'no category'], row: ['0', '', 'vtsend', 'Web', 'no category'], back: null, font: null },
    ];
    for (const c of cases) await send(c.args);
    await waitForRows(page, cases.length);
    const shown = await rows(page);
    const styles = await page.$$eval('#rows > .row', (trs) => trs.map((tr) => {
      const span = tr.children[2].querySelector('span');
      if (!span) return null;
      const s = getComputedStyle(span);
      return { back: s.backgroundColor, font: s.color, own: getComputedStyle(document.body).color };
    }));
    cases.forEach((c, i) => {
      assert.match(shown[i][0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
      assert.deepEqual(shown[i].slice(1), c.row);
      if (c.back === null) {
        assert.equal(styles[i], null);
      } else {
        assert.equal(styles[i].back, c.back, c.row[1]);
        assert.equal(styles[i].font, c.font ?? styles[i].own, c.row[1]);
      }
    });
    // A text is text: no markup of a message becomes an element.
    assert.equal(await page.$$eval('#rows b', (b) => b.length), 0);
    assert.deepEqual(await counters(page), { shown: 4, total: 4, dropped: 0, held: 0 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('applies each filter at once', async () => {
    const page = await openPage(browser, viewer.url);
    const messages = [
      ['--type', '1', '--category', 'Net', '--app', 'A', 'alpha One'],
      ['--type', '2', '--category', 'Disk', '--app', 'B', 'beta two'],
      ['--type', '1', '--category', 'Disk', '--app', 'B', 'Gamma ONE'],
      ['--type', '3', '--app', 'A', 'delta'],
    ];
    for (const m of messages) await send(['--id', 'Web', ...m]);
    await waitForRows(page, messages.length);
    const cases = [
      { filter: {}, texts: ['alpha One', 'beta two', 'Gamma ONE', 'delta'] },
      { filter: { type: '=1' }, texts: ['alpha One', 'Gamma ONE'] },
      { filter: { category: '=Disk' }, texts: ['beta two', 'Gamma ONE'] },
      { filter: { category: '=' }, texts: ['delta'] },
      { filter: { app: '=A' }, texts: ['alpha One', 'delta'] },
      { filter: { text: 'one' }, texts: ['alpha One', 'Gamma ONE'] },
      { filter: { text: 'TWO' }, texts: ['beta two'] },
      { filter: { type: '=1', app: '=B' }, texts: ['Gamma ONE'] },
      { filter: { text: 'nothing like it' }, texts: [] },
    ];
    for (const c of cases) {
      await page.evaluate((f) => {
        for (const [id, key] of [['f-type', 'type'], ['f-category', 'category'], ['f-app', 'app'], ['f-text', 'text']]) {
          const el = document.getElementById(id);
          el.value = f[key] ?? '';
          el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input'));
        }
      }, c.filter);
      const texts = (await rows(page)).map((r) => r[5]);
      assert.deepEqual(texts, c.texts, JSON.stringify(c.filter));
      assert.equal((await counters(page)).shown, c.texts.length);
      assert.equal((await counters(page)).total, messages.length);
    }
    // Typed into the text box, a filter also holds for what comes next.
    await page.evaluate(() => {
      const el = document.getElementById('f-text');
      el.value = '';
      el.dispatchEvent(new Event('input'));
    });
    await page.type('#f-text', 'gAmMa');
    assert.deepEqual((await rows(page)).map((r) => r[5]), ['Gamma ONE']);
    await send(['--id', 'Web', 'gamma again']);
    await send(['--id', 'Web', 'not this']);
    await page.waitForFunction(() => document.getElementById('n-total').textContent === '6');
    assert.deepEqual((await rows(page)).map((r) => r[5]), ['Gamma ONE', 'gamma again']);
    // The choices offered are those seen.
    const choices = await page.$$eval('#f-category option', (o) => o.map((x) => x.textContent));
    assert.deepEqual(choices, ['all', 'Net', 'Disk', '(none)']);
    await page.close();
  });

  it('keeps what comes while paused and shows it on resume; clears', async () => {
    const page = await openPage(browser, viewer.url);
    await send(['--id', 'Web', 'before the pause']);
    await waitForRows(page, 1);
    await page.keyboard.press('p');
    assert.equal(await page.$eval('#pause', (b) => b.getAttribute('aria-pressed')), 'true');
    await send(['--id', 'Web', 'while paused 1']);
    await send(['--id', 'Web', 'while paused 2']);
    await page.waitForFunction(() => document.getElementById('n-held').textContent === '2');
    assert.deepEqual((await rows(page)).map((r) => r[5]), ['before the pause']);
    await page.click('#pause');
    await waitForRows(page, 3);
    assert.deepEqual((await rows(page)).map((r) => r[5]), ['before the pause', 'while paused 1', 'while paused 2']);
    assert.deepEqual(await counters(page), { shown: 3, total: 3, dropped: 0, held: 0 });
    await page.keyboard.press('c');
    await waitForRows(page, 0);
    assert.deepEqual(await counters(page), { shown: 0, total: 0, dropped: 0, held: 0 });
    await send(['--id', 'Web', 'after clearing']);
    await waitForRows(page, 1);
    await page.close();
  });

  it('opens the details of a row by click or Enter, with every field, and is usable by keyboard', async () => {
    const page = await openPage(browser, viewer.url);
    await send(['--id', 'Shop', '--type', '2', '--category', 'Net', '--category-color', '102030', '--app', 'Till',
      '--details', 'line 1\nline 2', 'with details']);
    await send(['--id', 'Web', 'second row']);
    await waitForRows(page, 2);

    await page.click('#rows > .row:first-child .c-text');
    await page.waitForSelector('#details[open]');
    const fields = await page.$$eval('#details-list dt', (dts) =>
      Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    for (const key of ['MsgType', 'MsgContent', 'DispatchID', 'MsgText', 'Details', 'TimeStamp', 'LocalTime',
      'ProcessID', 'ThreadName', 'AppName', 'ComputerName', 'TypeName', 'Category', 'CategoryColor',
      'CategoryFontColor', 'Time']) assert.ok(key in fields, key);
    assert.equal(fields.MsgText, 'with details');
    assert.equal(fields.Details, 'line 1\nline 2');
    assert.equal(fields.DispatchID, 'Shop');
    assert.equal(fields.MsgType, '2');
    assert.equal(fields.CategoryColor, String(0x302010));
    await page.keyboard.press('Escape');
    await page.waitForSelector('#details:not([open])');
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#rows > .row')), true);

    // Tab goes through the controls to the rows; arrows move; Enter opens.
    await page.evaluate(() => document.activeElement.blur());
    const order = [];
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(order, ['f-type', 'f-category', 'f-app', 'f-text', 'pause', 'clear', 'rows-box']);
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'focus is visible');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.children[5].textContent), 'second row');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#details[open]');
    assert.equal(await page.$eval('#details-list', (dl) => [...dl.querySelectorAll('dt')]
      .find((dt) => dt.textContent === 'MsgText').nextElementSibling.textContent), 'second row');
    // Its Close button closes it too, the focus back on the row.
    await page.click('#details-close');
    await page.waitForSelector('#details:not([open])');
    assert.equal(await page.evaluate(() => document.activeElement.children[5].textContent), 'second row');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('follows the newest row unless the user has scrolled up', async () => {
    const page = await openPage(browser, viewer.url);
    await page.setViewport({ width: 1000, height: 400 });
    const atBottom = () => page.$eval('#rows-box', (b) => b.scrollTop + b.clientHeight >= b.scrollHeight - 8);
    for (let i = 0; i < 40; i++) await send(['--id', 'Web', `row ${i}`]);
    await waitForRows(page, 40);
    await waitFor(atBottom, 'the newest row in view');
    assert.equal(await page.$eval('#follow', (b) => b.hidden), true);
    // Scrolled up, the view stays where the user put it.
    await page.$eval('#rows-box', (b) => { b.scrollTop = 0; });
    await page.waitForSelector('#follow:not([hidden])');
    for (let i = 40; i < 45; i++) await send(['--id', 'Web', `row ${i}`]);
    await waitForRows(page, 45);
    assert.equal(await page.$eval('#rows-box', (b) => b.scrollTop), 0);
    await page.click('#follow');
    await waitFor(atBottom, 'the newest row in view again');
    await send(['--id', 'Web', 'row 45']);
    await waitForRows(page, 46);
    await waitFor(atBottom, 'following again');
    await page.close();
  });

  it('follows the system\'s light or dark scheme', async () => {
    const page = await openPage(browser, viewer.url);
    const backgrounds = {};
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    }
    assert.equal(backgrounds.light, 'rgb(255, 255, 255)');
    assert.equal(backgrounds.dark, 'rgb(22, 24, 28)');
    await page.close();
  });

  it('feeds several pages at once', async () => {
    const pages = [await openPage(browser, viewer.url), await openPage(browser, viewer.url)];
    const other = await browser.createBrowserContext();
    pages.push(await openPage(other, viewer.url));
    for (let i = 0; i < 20; i++) await send(['--id', 'Web', `to everyone ${i}`]);
    for (const page of pages) {
      await waitForRows(page, 20).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await counters(page))} ${JSON.stringify(page.errors)}`);
      });
      assert.deepEqual((await rows(page)).map((r) => r[5]), Array.from({ length: 20 }, (_, i) => `to everyone ${i}`));
    }
    for (const page of pages) await page.close();
    await other.close();
  });

  it('says when the viewer is gone and connects again when it is back', async () => {
    const page = await openPage(browser, viewer.url);
    await send(['--id', 'Web', 'before the restart']);
    await waitForRows(page, 1);
    const port = viewer.port;
    await viewer.stop();
    await waitForState(page, 'down');
    assert.match(await page.$eval('#status', (s) => s.textContent), /disconnected, reconnecting/);
    viewer = await startViewer(folders, port);
    setup.viewer = viewer;
    await waitForState(page, 'live');
    await send(['--id', 'Web', 'after the restart']);
    await waitForRows(page, 2);
    assert.deepEqual((await rows(page)).map((r) => r[5]), ['before the restart', 'after the restart']);
    await page.close();
  });

  it('leaves a screenshot of itself', async () => {
    const page = await openPage(browser, viewer.url);
    await page.setViewport({ width: 1200, height: 520 });
    const lines = [
      ['--id', 'Shop', '--type', '1', '--app', 'Till', '--category', 'Payment', '--category-color', 'D8F0D8', 'Card accepted: order 10451, 3 items'],
      ['--id', 'Shop', '--type', '2', '--app', 'Till', '--category', 'Payment', '--category-color', 'D8F0D8', 'Receipt printer slow to answer (1.8 s)'],
      ['--id', 'Web', '--type', '3', '--app', 'Storefront', '--category', 'Net', '--category-color', '2060C0', '--category-font-color', 'FFFFFF', 'GET /basket 200 in 41 ms'],
      ['--id', 'Web', '--type', '2', '--app', 'Storefront', '--category', 'Disk', '--category-color', 'F0C040', 'Cache folder at 91 %'],
      ['--id', 'Web', '--type', '3', '--app', 'Storefront', '--category', 'Net', '--category-color', '2060C0', '--category-font-color', 'FFFFFF', '--details', 'connect: timed out after 5 s', 'Payment service unreachable'],
      ['--id', 'Shop', '--type', '1', '--app', 'Stock', 'Nightly stock count started'],
    ];
    for (const l of lines) await send(l);
    await waitForRows(page, lines.length);
    fs.mkdirSync(outputFolder, { recursive: true });
    const file = path.join(outputFolder, 'web-viewer.png');
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 10000);
    await page.close();
  });
});
