// The Web UI in a real browser against the daemon in demo configuration: the
// steps a user takes, in order, on one open page. Each step leaves a
// screenshot in screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { accessibilityProblems, launch, screenshot } from './lib/browser.js';
import { Demo } from './lib/demo.js';
import { ui } from './lib/ui.js';

const WAIT = 15_000;
const TUNNEL = 'demo-web';
const TUNNEL_ID = 20;
// Added to the fake service by a test: its frpc complains and exits at once, every time.
const BROKEN = 'demo-broken';
const BROKEN_ID = 30;

let tmp;
let demo;
let browser;
let page;
let phone;
let u;
let failed = false;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tunlab-e2e-'));
  demo = new Demo(tmp);
  await demo.start();
  browser = await launch(tmp);
  page = browser.page;
  u = ui(page);
});

after(async () => {
  await browser?.context.close();
  await demo?.stop();
  if (failed) console.log(`kept ${tmp} for inspection`);
  else fs.rmSync(tmp, { recursive: true, force: true });
});

// Runs one scenario; on failure adds what the daemon and the page said.
function scenario(name, fn, timeout = 60_000) {
  test(name, { timeout }, async () => {
    try {
      await fn();
    } catch (e) {
      failed = true;
      await screenshot(page, `failed-${name.replace(/\W+/g, '-')}`).catch(() => {});
      e.message += `\n--- launcher and daemon output:\n${demo.logTail()}` +
        `\n--- browser console:\n${browser.consoleLines.slice(-30).join('\n')}`;
      throw e;
    }
  });
}

async function eventually(what, check, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not reached within ${timeout} ms${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const visible = (locator, timeout = WAIT) => locator.waitFor({ state: 'visible', timeout });
const appUrl = () => `http://localhost:${demo.facts.webui_port}/`;

const number = async (locator) => Number(/\d+/.exec(await locator.textContent({ timeout: 1000 }))?.[0] ?? NaN);
const clipboard = (tab) => tab.evaluate(() => navigator.clipboard.readText());

scenario('a first visit loads compressed and shows the password screen quickly', async () => {
  // Every response of the visit, the service worker's among them, as the
  // network delivered it: a copy taken from the browser's cache costs nothing.
  const responses = [];
  const count = async (req) => {
    const s = await req.sizes().catch(() => null);
    if (s) responses.push({ name: req.url().split('/').pop() || '/', bytes: Math.max(0, s.responseHeadersSize + s.responseBodySize) });
  };
  browser.context.on('requestfinished', count);
  await page.goto(appUrl());
  await visible(u.passwordField());
  const shown = await page.evaluate(async () => {
    await navigator.serviceWorker?.ready;
    return new Promise((resolve) => {
      new PerformanceObserver((list) => resolve(list.getEntries()[0].renderTime))
        .observe({ type: 'element', buffered: true });
      setTimeout(() => resolve(NaN), 2000);
    });
  });
  // The rest of the app loads once the password screen is painted, and the
  // worker keeps a copy for offline use: the visit is all of it.
  await page.waitForLoadState('networkidle');
  browser.context.off('requestfinished', count);
  const bytes = responses.reduce((n, r) => n + r.bytes, 0);
  console.log(responses.map((r) => `${r.name} ${r.bytes}`).join(', '));
  console.log(`# first visit: ${bytes} bytes on the wire in ${responses.length} responses, password screen painted after ${Math.round(shown)} ms`);
  // The goal for a first visit: under 80 KiB on the wire, all of the app included.
  assert.ok(bytes > 0 && bytes < 81_920, `${bytes} bytes`);
  assert.ok(shown > 0 && shown < 5000, `${shown} ms`);
});

scenario('a mistyped password does not replace the remembered one', async () => {
  await page.goto(appUrl());
  await u.passwordField().fill(demo.facts.password);
  await u.remember().check();
  await u.connectButton().click();
  await visible(u.accessKeyField());
  await u.disconnectButton().click();

  await u.passwordField().fill('not-the-password');
  assert.equal(await u.remember().isChecked(), true);
  await u.connectButton().click();
  await visible(u.wrongPassword());
  await screenshot(page, '01-wrong-password');
  assert.deepEqual(await accessibilityProblems(page), []);
  // Editing the password makes that verdict stale: it goes at once.
  await u.passwordField().fill('another-try');
  await u.wrongPassword().waitFor({ state: 'detached', timeout: WAIT });
  // The next visit still connects with the good one.
  await page.reload();
  await visible(u.accessKeyField());
  await page.evaluate(() => localStorage.removeItem('tunlab.saved'));
});

scenario('the password in the address connects, and a reload stays connected', async () => {
  await page.goto(demo.facts.url);
  await visible(u.accessKeyField());
  assert.ok(!page.url().includes('token'), page.url());
  await page.reload();
  await visible(u.accessKeyField());
  assert.equal(await u.passwordField().count(), 0);
  await screenshot(page, '02-connected');
});

scenario('logging in with the demo access key shows the user', async () => {
  await u.accessKeyField().fill(demo.facts.access_key);
  await u.loginButton().click();
  await visible(u.userName());
  await eventually('user name shown', async () => (await u.userName().textContent()).includes('demo-user'));
  assert.equal(demo.config().token, demo.facts.access_key);
  // Traffic in bytes with units, real-name as a word.
  assert.equal(await page.getByTestId('user-traffic').textContent(), '10.0 KiB / 1.00 MiB');
  assert.equal(await page.getByTestId('user-realname').textContent(), 'Yes');
  // The account's three tunnels of the ten it may have.
  await eventually('tunnels used of the quota', async () =>
    (await page.getByTestId('user-tunnels').textContent()) === '3 / 10');
  await screenshot(page, '03-logged-in');
});

scenario('the demo tunnels are listed with their public addresses', async () => {
  await u.nav('tunnels').click();
  for (const name of ['demo-web', 'demo-ssh', 'demo-game']) await visible(u.tunnelRow(name));
  assert.equal(await u.tunnelStateName(TUNNEL), 'IDLE');
  assert.equal(await u.tunnelAddress(TUNNEL).textContent(), 'node-a.demo.invalid:20080');
  assert.equal(await u.tunnelAddress('demo-ssh').textContent(), 'node-b.demo.invalid:20022');
  // Every row action names its tunnel.
  assert.equal(await u.rowAction('demo-ssh', 'delete').getAttribute('aria-label'), 'Delete: demo-ssh');

  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(appUrl()).origin });
  await u.copyAddress(TUNNEL).click();
  assert.equal(await clipboard(page), 'node-a.demo.invalid:20080');
  assert.equal(await u.copyAddress(TUNNEL).textContent(), 'Copied');
  await screenshot(page, '04-tunnels');
});

scenario('the tunnel list sorts and filters, and starts or stops several tunnels at once', async () => {
  const names = async () => (await page.getByTestId('tunnel-name').allTextContents()).join();
  const sort = page.getByTestId('tunnel-sort');
  await sort.selectOption('name');
  await eventually('sorted by name', async () => (await names()) === 'demo-game,demo-ssh,demo-web');
  await sort.selectOption('id');
  await eventually('sorted by number', async () => (await names()) === 'demo-web,demo-ssh,demo-game');
  const search = page.getByTestId('tunnel-search');
  await search.fill('SSH');
  await eventually('only the match', async () => (await names()) === 'demo-ssh');
  await search.fill('no-such-tunnel');
  await visible(page.getByTestId('no-tunnel-match'));
  await search.fill('');

  // Two at once: both run and both are saved to start with the daemon.
  for (const name of ['demo-ssh', 'demo-game']) await u.tunnelRow(name).getByTestId('tunnel-select').check();
  await page.getByTestId('bulk-start').click();
  await eventually('both RUNNING', async () =>
    (await u.tunnelStateName('demo-ssh')) === 'RUNNING' && (await u.tunnelStateName('demo-game')) === 'RUNNING', 30_000);
  assert.deepEqual([...demo.config().auto_start_tunnels].sort(), [21, 22]);
  const only = page.getByTestId('tunnel-only');
  await only.selectOption('on');
  await eventually('only the switched-on ones', async () => (await names()) === 'demo-ssh,demo-game');
  await only.selectOption('off');
  await eventually('only the switched-off one', async () => (await names()) === 'demo-web');
  await only.selectOption('');
  await screenshot(page, '04b-tunnels-bulk');
  // Stopping all of them leaves the one that was off as it was.
  await page.getByTestId('select-all').check();
  await page.getByTestId('bulk-stop').click();
  await eventually('none saved to start', async () => (demo.config().auto_start_tunnels ?? []).length === 0);
  await eventually('none running', async () =>
    (await u.tunnelStateName('demo-ssh')) !== 'RUNNING' && (await u.tunnelStateName('demo-game')) !== 'RUNNING', 30_000);
  assert.equal(await page.getByTestId('bulk-actions').count(), 0, 'the selection is done with');
});

scenario('switching a tunnel on runs it and shows its traffic', async () => {
  await u.tunnelSwitch(TUNNEL).click();
  await eventually('tunnel RUNNING', async () => (await u.tunnelStateName(TUNNEL)) === 'RUNNING', 30_000);
  assert.equal(await u.tunnelHealth(TUNNEL), 'running');
  assert.deepEqual(demo.config().auto_start_tunnels, [TUNNEL_ID]);
  // The fake frpc reports growing traffic every second.
  const first = await u.tunnelTraffic(TUNNEL).textContent();
  await eventually('traffic grows', async () => {
    const now = await u.tunnelTraffic(TUNNEL).textContent();
    return /[1-9]/.test(now) && now !== first;
  });
  await screenshot(page, '05-tunnel-running');
  await u.nav('overview').click();
  await visible(page.getByTestId('chart-traffic'));
  await screenshot(page, '06-overview');
});

scenario('a tunnel that never comes up shows as failing with its reason, then that the service gave up', async () => {
  const model = await demo.adminState();
  model.tunnels.push({ id: BROKEN_ID, node: 2, name: BROKEN, type: 'tcp', note: '', extra: '', local_ip: '127.0.0.1',
    local_port: 9, remote: '20009', status: 1, owner: demo.facts.access_key });
  model.configs[String(BROKEN_ID)] = '#fake: stderr 演示: 无法连接到节点\n#fake: exit 2\n';
  await demo.admin('POST', '/admin/state', { tunnels: model.tunnels, configs: model.configs });
  await u.nav('tunnels').click();
  await u.reloadTunnels().click();
  await visible(u.tunnelRow(BROKEN));
  await u.tunnelSwitch(BROKEN).click();

  await eventually('failing on its second attempt, with the reason', async () =>
    (await u.tunnelHealth(BROKEN)) === 'failing' && /Attempt 2\./.test(await u.tunnelProblem(BROKEN).textContent()), 40_000);
  assert.match(await u.tunnelProblem(BROKEN).textContent(), /frpc exited abnormally|无法连接到节点/);
  assert.equal(await u.tunnelSwitch(BROKEN).getAttribute('aria-checked'), 'true');
  assert.notEqual(await u.tunnelState(BROKEN).textContent(), 'Starting');
  await screenshot(page, '07-tunnel-failing');
  // The Overview lists it beside the running one, with nothing sent.
  await u.nav('overview').click();
  const brokenRow = page.getByTestId('stats-table').locator('tr', { hasText: BROKEN });
  await visible(brokenRow);
  assert.match(await brokenRow.textContent(), /^demo-broken0 B.*0 B.*0$/);
  await visible(page.getByTestId('stats-table').locator('tr', { hasText: TUNNEL }));
  await u.nav('tunnels').click();

  await eventually('given up', async () => (await u.tunnelHealth(BROKEN)) === 'gave-up', 60_000);
  // The supervisor's reason, and what frpc itself said before it.
  // The supervisor's words in English, the original kept in the tooltip; frpc's own words as it wrote them.
  assert.match(await u.tunnelProblem(BROKEN).textContent(),
    /after 3 failed attempt.*frpc exited abnormally\s*frpc: 演示: 无法连接到节点/);
  assert.equal(await u.tunnelProblem(BROKEN).locator('.err').first().getAttribute('title'), 'frpc 异常退出');
  assert.equal(await u.tunnelSwitch(BROKEN).getAttribute('aria-checked'), 'false');
  await screenshot(page, '08-tunnel-gave-up');

  // Its detail view tells the same, with its own log.
  await page.getByTestId('tunnel-name').getByText(BROKEN, { exact: true }).click();
  await visible(page.getByTestId('tunnel-detail'));
  // The daemon's history, newest first: its crashes too, which the tunnel
  // stream never shows (the same tick puts the tunnel back to wait).
  const history = () => page.getByTestId('state-history').locator('li').allTextContents();
  await eventually('the history the daemon kept', async () =>
    (await history()).filter((x) => x.endsWith('Crashed')).length === 3);
  const kept = await history();
  assert.ok(kept[0].endsWith('Idle') && kept.at(-1).endsWith('Idle'), kept.join(' | '));
  assert.ok(kept.every((x) => /^\d{1,2}:\d{2}:\d{2}\s[AP]M /.test(x)), kept.join(' | '));
  // The daemon's own count and times, not the page's.
  await eventually('the restarts the daemon counted', async () =>
    (await number(page.getByTestId('restarts'))) >= 2);
  assert.match(await page.getByTestId('state-since').textContent(), /\d/);
  assert.equal(await page.getByTestId('running-since').count(), 0, 'it is not running');
  const sources = await page.getByTestId('tunnel-detail').getByTestId('log-source').allTextContents();
  assert.ok(sources.length > 0 && sources.every((x) => x === BROKEN || x === `Tunnel/${BROKEN}`), sources.join());
  const detailLog = page.getByTestId('tunnel-detail').getByTestId('log-box');
  const said = () => detailLog.allTextContents().then((x) => x.join('\n'));
  assert.match(await said(), /The tunnel kept failing to start and was switched off/);
  assert.match(await said(), /演示: 无法连接到节点/, "frpc's line is left as it came");
  assert.doesNotMatch(await said(), /隧道持续启动失败/);
  await page.getByTestId('tunnel-detail').getByTestId('log-original').check();
  assert.match(await said(), /隧道持续启动失败, 已关闭该隧道/);
  await page.getByTestId('tunnel-detail').getByTestId('log-original').uncheck();
  await screenshot(page, '09-tunnel-detail');
  await page.getByTestId('back-to-list').click();
}, 150_000);

scenario('desktop notifications, once switched on, tell of a failing tunnel while the tab is in the background', async () => {
  // The browser's notifications stand in: what the app shows is recorded, the tab reads as hidden.
  await page.evaluate(() => {
    window.e2eNotes = [];
    window.Notification = class {
      static permission = 'granted';
      static requestPermission() { return Promise.resolve('granted'); }
      constructor(title, opts) { this.title = title; Object.assign(this, opts); window.e2eNotes.push(this); }
      close() {}
    };
  });
  await u.nav('settings').click();
  await page.locator('#b-notify').check();
  assert.equal(await page.evaluate(() => localStorage.getItem('tunlab.desktopNotify')), '1');
  await u.nav('tunnels').click();
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await u.tunnelSwitch(BROKEN).click();
  await eventually('a notification of the failing tunnel', async () =>
    (await page.evaluate(() => window.e2eNotes.map((n) => n.title))).includes(`Tunnel ${BROKEN} is failing`), 30_000);
  await u.tunnelSwitch(BROKEN).click();
  // A click brings the tab to that tunnel.
  await page.evaluate(() => window.e2eNotes.find((n) => n.tag === 'tunnel-demo-broken').onclick());
  await visible(page.getByTestId('tunnel-detail'));
  assert.ok(page.url().endsWith(`#/tunnels/${BROKEN_ID}`), page.url());
  await page.evaluate(() => { delete document.hidden; localStorage.removeItem('tunlab.desktopNotify'); });
  await page.getByTestId('back-to-list').click();
});

scenario('forms offer the valid choices and say next to the field what is wrong', async () => {
  const model = await demo.adminState();
  model.nodes['3'].vip = 2; // above the demo user's level 1
  await demo.admin('POST', '/admin/state', { nodes: model.nodes });

  await u.createTunnel().click();
  const dlg = u.createDialog();
  await visible(dlg);
  assert.deepEqual(await dlg.locator('#tf-type option').evaluateAll((os) => os.map((o) => o.value)),
    ['tcp', 'udp', 'http', 'https', 'stcp', 'xtcp']);
  await dlg.getByTestId('reload-nodes').click();
  await eventually('the VIP node cannot be chosen', () => dlg.locator('#tf-node option[data-node-id="3"]').isDisabled());
  assert.equal(await dlg.locator('#tf-node option[data-node-id="1"]').isDisabled(), false);
  assert.match(await dlg.locator('#tf-node option[data-node-id="2"]').textContent(), /演示节点 B · 1G/);

  await dlg.getByTestId('tf-save').click();
  for (const field of ['tf-name', 'tf-node', 'tf-port']) await visible(dlg.locator(`#${field}-err`));
  await screenshot(page, '10-create-errors');

  await dlg.getByTestId('tf-name').fill('demo-site');
  await dlg.locator('#tf-type').selectOption('http');
  await dlg.locator('#tf-node').selectOption('1');
  await dlg.getByTestId('tf-port').fill('8081');
  await dlg.getByTestId('tf-remote').fill('20081');
  await dlg.getByTestId('tf-save').click();
  await visible(dlg.locator('#tf-remote-err'));
  assert.equal(await dlg.locator('#tf-name-err').count(), 0);
  await dlg.getByTestId('tf-remote').fill('www.demo.invalid');
  await dlg.getByTestId('tf-save').click();
  await dlg.waitFor({ state: 'detached', timeout: WAIT });
  await visible(u.tunnelRow('demo-site'));
  assert.equal(await u.tunnelAddress('demo-site').textContent(), 'http://www.demo.invalid');

  await u.tunnelRow('demo-ssh').getByTestId('row-menu').locator('summary').click();
  await u.rowAction('demo-ssh', 'auth').click();
  const auth = u.authDialog();
  await auth.getByTestId('auth-ip').fill('203.0.113.300');
  await auth.getByTestId('auth-save').click();
  await visible(auth.locator('#auth-ip-err'));
  await auth.getByTestId('auth-ip').fill('203.0.113.7');
  await auth.getByTestId('auth-save').click();
  await auth.waitFor({ state: 'detached', timeout: WAIT });
  const ssh = (await demo.adminState()).tunnels.find((x) => x.name === 'demo-ssh');
  assert.deepEqual(ssh.authorized, ['203.0.113.7']);
});

scenario('on a phone the create dialog fits and each tunnel row names its values', async () => {
  phone = await browser.phoneTab();
  const pu = ui(phone);
  await phone.goto(demo.facts.url);
  await pu.nav('tunnels').click();
  await visible(pu.tunnelRow(TUNNEL));
  const cells = await pu.tunnelRow(TUNNEL).locator('td[data-label]').evaluateAll((tds) =>
    tds.map((td) => [td.dataset.label, getComputedStyle(td, '::before').content, td.getBoundingClientRect().width]));
  assert.ok(cells.length >= 6);
  for (const [label, before, width] of cells) {
    assert.equal(before, JSON.stringify(label));
    assert.ok(width > 300, `${label} is ${width} px wide`);
  }
  assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);
  await screenshot(phone, '21-phone-tunnels');

  await pu.createTunnel().click();
  const dlg = pu.createDialog();
  await visible(dlg);
  const outside = await dlg.evaluate((d) => {
    const box = d.getBoundingClientRect();
    return [...d.querySelectorAll('button, input, select, textarea')]
      .filter((e) => { const r = e.getBoundingClientRect(); return r.left < box.left || r.right > box.right; })
      .map((e) => e.id || e.textContent)
      .concat(box.right > innerWidth ? ['the dialog itself'] : []);
  });
  assert.deepEqual(outside, []);
  await screenshot(phone, '22-phone-create');
  await phone.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached', timeout: WAIT });
});

scenario('log lines arrive and can be filtered, copied and cleared after confirming', async () => {
  await u.nav('log').click();
  const lines = u.logLines();
  await eventually('tunnel log lines', async () => (await lines.filter({ hasText: TUNNEL }).count()) > 0);
  const all = await lines.count();

  await u.logSearch().fill(TUNNEL);
  await eventually('search keeps only matching lines', async () => {
    const texts = await lines.allTextContents();
    return texts.length > 0 && texts.length < all && texts.every((t) => t.includes(TUNNEL));
  });
  // The filter is still there after a visit to another page.
  await u.nav('overview').click();
  await u.nav('log').click();
  assert.equal(await u.logSearch().inputValue(), TUNNEL);
  await screenshot(page, '11-log-search');
  await u.logSearch().fill('no-such-text-anywhere');
  await visible(u.logNoMatch());
  await u.logSearch().fill('');
  await eventually('search cleared', async () => (await lines.count()) >= all);

  // One tunnel: its supervisor's records and its frpc's lines, nothing else.
  await u.logTunnelFilter().selectOption(BROKEN);
  await eventually('only the broken tunnel', async () => {
    const sources = await lines.getByTestId('log-source').allTextContents();
    return sources.length > 0 && sources.every((x) => x === BROKEN || x === `Tunnel/${BROKEN}`);
  });
  await u.logTunnelFilter().selectOption('');

  // The demo tunnel's frpc writes one line of its own, which is logged at Error.
  await u.logLevelFilter().selectOption(String(2));
  await eventually('level filter keeps only Warn and above', async () => {
    const levels = await lines.evaluateAll((els) => els.map((e) => e.dataset.level));
    return levels.length > 0 && levels.length < all && levels.every((l) => ['Warn', 'Error', 'Fatal'].includes(l));
  });
  await visible(lines.filter({ hasText: '127.0.0.1:8080' }));
  await page.getByTestId('log-copy').click();
  const copied = await clipboard(page);
  assert.match(copied, /\[Error\] demo-web: 演示: 本地服务 127\.0\.0\.1:8080 未响应\n/);
  assert.ok(!/\[Info\]/.test(copied), 'only the shown lines are copied');
  await screenshot(page, '12-log-level');
  await u.logLevelFilter().selectOption(String(0));

  // Paused, the view stays as it is while records arrive (here from the phone
  // switching a tunnel on and off), and says how many are waiting.
  const before = await lines.count();
  const ssh = lines.filter({ hasText: 'demo-ssh' });
  const sshBefore = await ssh.count();
  await u.logPause().click();
  await visible(page.getByTestId('log-paused'));
  const pu = ui(phone);
  await pu.nav('tunnels').click();
  await pu.tunnelSwitch('demo-ssh').click();
  await eventually('records waiting', async () => (await number(page.getByTestId('log-paused'))) > 0, 30_000);
  assert.equal(await lines.count(), before, 'nothing new shown while paused');
  assert.equal(await ssh.count(), sshBefore);
  await u.logPause().click();
  await eventually('the waiting records shown', async () => (await ssh.count()) > sshBefore);
  await pu.tunnelSwitch('demo-ssh').click();
  await eventually('demo-ssh off again', async () => !demo.config().auto_start_tunnels?.includes(21));

  // Clearing empties the daemon's log for everyone: it asks first.
  await u.clearLog().click();
  await visible(page.getByTestId('confirm-clear-log'));
  await screenshot(page, '13-confirm-clear-log');
  await u.confirmCancel().click();
  assert.ok(await lines.count() > 0);
  await u.clearLog().click();
  await u.confirmOk().click();
  await eventually('log emptied', async () => (await lines.count()) === 0);
});

scenario('a changed setting is saved in config.json; an interval the service would change is refused at the field', async () => {
  await u.nav('settings').click();
  assert.equal(demo.config().frpc_log_level, 'info');
  await page.getByTestId('setting-update_every').selectOption('custom');
  await u.updateInterval().fill('-5');
  await visible(page.locator('#s-interval-err'));
  assert.equal(await u.saveSettings().isDisabled(), true);
  // Under a day the service would store a day: said next to the field, not sent.
  await u.updateInterval().fill('5');
  assert.match(await page.locator('#s-interval-err').textContent(), /at most once a day/);
  assert.equal(await u.saveSettings().isDisabled(), true);
  await screenshot(page, '14-settings-error');
  // Cancel brings the daemon's values back; nothing was sent.
  await page.locator('form.settings').getByRole('button', { name: 'Cancel' }).click();
  await page.locator('#s-interval-err').waitFor({ state: 'detached', timeout: WAIT });
  await u.settingFrpcLogLevel().selectOption('debug');
  await u.saveSettings().click();
  await eventually('frpc_log_level saved', async () => demo.config().frpc_log_level === 'debug');
  await screenshot(page, '15-settings');
});

scenario('the about page shows the versions; a failed folder opening is told in words', async () => {
  await u.nav('about').click();
  // The daemon's own version string and what the fake frpc answers to -v.
  await eventually('versions shown', async () => /^\d+\.\d+\.\d+/.test(await u.serviceVersion().textContent())
    && (await u.frpcVersion().textContent()) === '0.51.0-orvex-10');
  await screenshot(page, '16-about');
  // Where the daemon keeps its files, from the daemon itself.
  await eventually('the working directory', async () =>
    (await page.getByTestId('working-dir').textContent()) === path.join(tmp, 'wd'));
  // No check has ended since the daemon started (it found nothing or was not asked): the page says so.
  assert.equal(await page.getByTestId('update-checked').textContent(), 'Not checked yet');
  // The page and the daemon share this machine (localhost), so the folder is offered; opening it
  // fails on a machine without a desktop.
  await u.openCwd().click();
  const toast = page.getByTestId('toast-error').filter({ hasText: 'Could not open the working directory' });
  await visible(toast, 30_000);
  assert.doesNotMatch(await toast.textContent(), /exit status|exec|signal/);
  await screenshot(page, '17-open-cwd-failed');
  await toast.getByRole('button').click();
});

scenario('the notice badge counts unread notices and clears once they are seen, for this browser', async () => {
  await u.nav('tunnels').click();
  await page.evaluate(() => localStorage.removeItem('tunlab.seenNotices'));
  await page.reload();
  const badge = u.nav('overview').getByTestId('notice-badge');
  await visible(badge);
  assert.equal(await badge.textContent(), '1');
  await u.nav('overview').click();
  await visible(page.getByTestId('notifications'));
  await badge.waitFor({ state: 'detached', timeout: WAIT });
  await u.nav('tunnels').click();
  await page.reload();
  await visible(u.nav('tunnels'));
  await visible(page.getByTestId('tunnel-row').first());
  assert.equal(await badge.count(), 0, 'seen notices stay seen after a reload');
});

scenario('every page in both languages and on both screens: one heading, its own title, no serious accessibility problem', async () => {
  const problems = [];
  for (const [tab, screen] of [[page, 'desktop'], [phone, 'phone']]) {
    const tu = ui(tab);
    for (const lang of ['en', 'zh']) {
      if ((await tab.evaluate(() => document.documentElement.lang)) !== (lang === 'zh' ? 'zh-CN' : 'en')) {
        await tu.langSwitch().first().click();
      }
      const titles = new Set();
      for (const name of ['overview', 'tunnels', 'log', 'settings', 'about']) {
        await tu.nav(name).click();
        await eventually(`${name} shown`, async () => (await tu.nav(name).getAttribute('aria-current')) === 'page');
        await tab.waitForTimeout(300);
        assert.equal(await tab.locator('h1').count(), 1, `${screen} ${lang} ${name}: one h1`);
        titles.add(await tab.title());
        await screenshot(tab, `p-${screen}-${lang}-${name}`);
        for (const x of await accessibilityProblems(tab)) problems.push(`${screen} ${lang} ${name}: ${x}`);
      }
      assert.equal(titles.size, 5, [...titles].join(' | '));
      await tab.evaluate((id) => { location.hash = `#/tunnels/${id}`; }, TUNNEL_ID);
      await visible(tab.getByTestId('tunnel-detail'));
      // Times in the app's language, whatever the browser's own is.
      const times = () => tab.getByTestId('state-history').locator('time').allTextContents();
      await eventually('the history shown', async () => (await times()).length > 0);
      for (const x of await times()) {
        assert.match(x, lang === 'zh' ? /^\d{2}:\d{2}:\d{2}$/ : /^\d{1,2}:\d{2}:\d{2}\s[AP]M$/, `${screen} ${lang}`);
      }
      await tab.waitForTimeout(300);
      await screenshot(tab, `p-${screen}-${lang}-tunnel-detail`);
      for (const x of await accessibilityProblems(tab)) problems.push(`${screen} ${lang} detail: ${x}`);
      await tab.getByTestId('back-to-list').click();
    }
  }
  // The language is remembered: a new tab in this browser starts in the last one chosen.
  assert.equal(await page.evaluate(() => localStorage.getItem('tunlab.lang')), 'zh');
  await ui(page).langSwitch().first().click();
  await phone.close();
  assert.deepEqual(problems, []);
}, 240_000);

scenario('while the daemon is away the app counts down, greys out, and retries as soon as the tab is shown or the network returns', async () => {
  await page.evaluate(() => { window.e2eSamePage = true; });
  await u.nav('tunnels').click();
  await demo.stopDaemon();
  await visible(u.connectionLost());
  await eventually('nothing current and nothing to press', async () =>
    (await u.tunnelStateName(TUNNEL)) === 'UNKNOWN' && await u.tunnelSwitch(TUNNEL).isDisabled());
  assert.equal(await u.tunnelTraffic(TUNNEL).textContent(), '-');
  assert.equal(await u.createTunnel().isDisabled(), true);
  assert.equal(await u.logoutButton().isDisabled(), true);
  const seen = new Set();
  await eventually('the countdown moves', async () => { seen.add(await number(u.countdown())); return seen.size >= 3; }, 20_000);
  await screenshot(page, '18-disconnected');

  // A tab that comes back into view tries at once instead of waiting its turn.
  await eventually('a long wait ahead', async () => (await number(u.countdown())) >= 4, 30_000);
  const attempts = [];
  const onSocket = () => attempts.push(Date.now());
  page.on('websocket', onSocket);
  const shown = Date.now();
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await eventually('an attempt right away', async () => attempts.length > 0, 3000);
  page.off('websocket', onSocket);
  assert.ok(attempts[0] - shown < 1500, `tried ${attempts[0] - shown} ms after the tab was shown`);

  // With the network gone the daemon's return goes unnoticed until the network is back.
  await browser.context.setOffline(true);
  await demo.startDaemon();
  await eventually('a long wait ahead', async () => (await number(u.countdown())) >= 5, 30_000);
  const left = await number(u.countdown());
  const back = Date.now();
  await browser.context.setOffline(false);
  await u.connectionLost().waitFor({ state: 'hidden', timeout: 30_000 });
  assert.ok(Date.now() - back < (left - 2) * 1000, `reconnected ${Date.now() - back} ms after the network returned, ${left} s before its turn`);
  assert.equal(await page.evaluate(() => window.e2eSamePage), true, 'the page was reloaded');
  // The restarted daemon logs in with the saved key and starts the saved tunnel.
  await eventually('tunnel RUNNING again', async () => (await u.tunnelStateName(TUNNEL)) === 'RUNNING', 30_000);
  // A change through the new connection reaches the daemon.
  await u.tunnelSwitch(TUNNEL).click();
  await eventually('tunnel switched off', async () => !demo.config().auto_start_tunnels?.includes(TUNNEL_ID));
  await screenshot(page, '19-reconnected');
}, 120_000);

scenario('logging out asks first, then returns to the access key form', async () => {
  await u.logoutButton().click();
  await visible(page.getByTestId('confirm-logout'));
  await u.confirmCancel().click();
  assert.equal(demo.config().token, demo.facts.access_key);
  await u.logoutButton().click();
  await u.confirmOk().click();
  await visible(u.accessKeyField());
  await eventually('saved key removed', async () => demo.config().token === '');
  await screenshot(page, '20-logged-out');
});

// The daemon restarts here: these come last.
scenario('an update downloads with progress, installs, and the open app follows the restarted daemon', async () => {
  await page.evaluate(() => { window.e2eSamePage = true; });
  await u.nav('about').click();
  await eventually('no update yet', async () => (await u.updateState().getAttribute('data-status')) === 'NoUpdate');
  await u.checkUpdate().click();
  // The check is told with its time; what it started is not called done while it downloads.
  await eventually('the check is told with its time', async () =>
    /^Last checked .+/.test(await page.getByTestId('update-checked').textContent()));
  for (const text of await page.getByTestId('update-answer').allTextContents()) assert.doesNotMatch(text, /Done/);

  // About 1 MB at about 250 KB/s, reported every 500 ms: the bar is seen part-way.
  await eventually('the bar part-way with its percentage', async () => {
    // One read of both, so that no progress report falls between them.
    const bar = await page.evaluate(() => {
      const el = document.querySelector('[data-testid=update-progress]');
      return el && { value: el.value, max: el.max, percent: document.querySelector('[data-testid=update-percent]').textContent };
    });
    if (!bar) return false;
    const { percent } = bar;
    assert.ok(bar.max > 900_000, `max ${bar.max}`);
    assert.equal(percent, `${Math.floor((bar.value * 100) / bar.max)}%`);
    return bar.value > 0 && bar.value < bar.max;
  });
  await screenshot(page, '23-update-downloading');

  await eventually('ready', async () => (await u.updateState().getAttribute('data-status')) === 'Ready', 30_000);
  assert.match(await u.releaseNote().textContent(), /Demo release/);
  await u.updateProgress().waitFor({ state: 'detached', timeout: WAIT });
  assert.equal(await u.confirmUpdate().isEnabled(), true);
  await screenshot(page, '24-update-ready');

  const restarted = demo.restartAfterUpdate();
  await u.confirmUpdate().click();
  await visible(u.updateInstalling());
  await screenshot(page, '25-update-installing');
  await restarted;
  await eventually('reconnected to the updated daemon', async () =>
    (await u.frpcVersion().textContent()) === '0.52.0-orvex-1', 30_000);
  assert.equal(await u.connectionLost().count(), 0);
  assert.equal(await u.updateInstalling().count(), 0);
  assert.equal(await u.updateState().getAttribute('data-status'), 'NoUpdate');
  assert.equal(await page.evaluate(() => window.e2eSamePage), true, 'the page was reloaded');
  await screenshot(page, '26-updated');
}, 120_000);

scenario('a failed check shows the reason the updater logged', async () => {
  await demo.admin('POST', '/admin/state', { updates: { tasks: [], sign: 'bad' } });
  await u.checkUpdate().click();
  await eventually('failed', async () => (await u.updateState().getAttribute('data-status')) === 'Failed');
  await visible(u.updateFailure());
  const reason = await u.updateFailure().textContent();
  // In English, nested texts and all; the daemon's own words stay in the tooltip.
  assert.match(reason, /^Update check failed: Update task signature check failed: /);
  assert.match(await u.updateFailure().getAttribute('title'), /^更新检查失败: 更新任务签名校验失败: /);
  assert.doesNotMatch(await page.locator('main').textContent(), /Unimplemented/);
  await screenshot(page, '27-update-failed');

  // It is the updater's latest complaint in the log.
  await u.nav('log').click();
  await eventually('the same text in the log', async () => {
    const lines = await u.logLines().evaluateAll((els) => els.map((e) => ({
      level: e.dataset.level, source: e.querySelector('[data-testid=log-source]').textContent,
      text: e.querySelector('.msg').textContent,
    })));
    const complaints = lines.filter((l) => l.source === 'Updater' && ['Warn', 'Error', 'Fatal'].includes(l.level));
    return complaints.at(-1)?.text === reason;
  });
});
