// The page under a fast stream: 5 000 messages a second through the real
// dispatcher (TCP, pipelined) for VT_BROWSER_LOAD_SECONDS (10 by default, to
// keep the suite short; 30 is the full case). The page must keep answering,
// keep the newest 10 000 rows and count the ones it dropped. No speed is
// asserted beyond a bound that only a page that stopped answering would miss.
import assert from 'node:assert/strict';
import { after, before, it } from 'node:test';
import {
  counters, openPage, sleep, startAll, vtsend, waitFor,
} from './support.mjs';

const seconds = Number(process.env.VT_BROWSER_LOAD_SECONDS ?? 10);
const perSecond = 5000;
const maxRows = 10000;

let setup, folders, dispatcher, viewer, browser;

before(async () => {
  setup = await startAll(['Load']);
  ({ folders, dispatcher, viewer, browser } = setup);
});

after(() => setup?.close());

it(`keeps answering at ${perSecond} messages a second for ${seconds} s and keeps the newest ${maxRows} rows`, async (t) => {
  const page = await openPage(browser, viewer.url);
  const text = 'load message with a text of a usual length: order 10451 paid, 3 items, 41 ms';
  let sent = 0;
  let slowest = 0;
  let sending = true;
  // Meanwhile the page is asked something once a second; each answer comes
  // within a generous bound.
  const prober = (async () => {
    while (sending) {
      const start = Date.now();
      await page.click('#pause');
      await page.click('#pause');
      await page.evaluate(() => document.querySelectorAll('#rows > .row').length);
      slowest = Math.max(slowest, Date.now() - start);
      await sleep(1000);
    }
  })();
  const start = Date.now();
  for (let s = 0; s < seconds; s++) {
    const due = start + (s + 1) * 1000;
    await vtsend(folders, ['--tcp', `127.0.0.1:${dispatcher.tcpPort}`, '--id', 'Load', '--type', '1',
      '--category', 'Load', '--category-color', 'FFE0A0', '--count', String(perSecond), text]);
    sent += perSecond;
    if (Date.now() < due) await sleep(due - Date.now());
  }
  sending = false;
  await prober;

  const sendingTook = Date.now() - start;
  // Everything the viewer had has arrived once the count stays put. A page
  // that fell more than the viewer's bound behind was cut off and connected
  // again, losing what came meanwhile: then fewer than were sent arrive.
  let last = -1;
  let still = 0;
  await waitFor(async () => {
    const { total, held } = await counters(page);
    still = total === last && held === 0 ? still + 1 : 0;
    last = total;
    return total === sent || still >= 30;
  }, 'the stream to settle', 180000);
  const c = await counters(page);
  const inDom = await page.$$eval('#rows > .row', (rs) => rs.length);
  t.diagnostic(`sent ${sent} in ${sendingTook} ms, the page got ${c.total}; slowest answer ${slowest} ms`);
  assert.ok(c.total > maxRows, `only ${c.total} of ${sent} arrived`);
  assert.equal(inDom, maxRows);
  assert.equal(c.shown, inDom);
  assert.equal(c.dropped, c.total - inDom);
  // The newest message is the last row.
  assert.equal(await page.$eval('#rows > .row:last-child .c-text', (e) => e.textContent), text);
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'live', { polling: 100 });
  assert.ok(slowest < 30000, `the page took ${slowest} ms to answer`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
