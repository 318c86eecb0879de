// The Web UI in a real browser against the daemon in demo configuration: the
// steps a user takes, in order, on one open page. Each step leaves a
// screenshot in screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch, screenshot } from './lib/browser.js';
import { Demo } from './lib/demo.js';
import { ui } from './lib/ui.js';

const WAIT = 15_000;
const TUNNEL = 'demo-web';
const TUNNEL_ID = 20;

let tmp;
let demo;
let browser;
let page;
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

scenario('a wrong password shows the wrong-password message', async () => {
  await page.goto(appUrl());
  await u.passwordField().fill('not-the-password');
  await u.connectButton().click();
  await visible(u.wrongPassword());
  await screenshot(page, '01-wrong-password');
});

scenario('the password in the address connects', async () => {
  await page.goto(demo.facts.url);
  await visible(u.accessKeyField());
  await screenshot(page, '02-connected');
});

scenario('logging in with the demo access key shows the user', async () => {
  await u.accessKeyField().fill(demo.facts.access_key);
  await u.loginButton().click();
  await visible(u.userName());
  await eventually('user name shown', async () => (await u.userName().textContent()).includes('demo-user'));
  assert.equal(demo.config().token, demo.facts.access_key);
  await screenshot(page, '03-logged-in');
});

scenario('the demo tunnels are listed', async () => {
  await u.nav('tunnels').click();
  for (const name of ['demo-web', 'demo-ssh', 'demo-game']) await visible(u.tunnelRow(name));
  assert.equal(await u.tunnelState(TUNNEL).textContent(), 'IDLE');
  await screenshot(page, '04-tunnels');
});

scenario('switching a tunnel on runs it and shows its traffic', async () => {
  await u.tunnelSwitch(TUNNEL).click();
  await eventually('tunnel RUNNING', async () => (await u.tunnelState(TUNNEL).textContent()) === 'RUNNING', 30_000);
  assert.deepEqual(demo.config().auto_start_tunnels, [TUNNEL_ID]);
  // The fake frpc reports growing traffic every second.
  const first = await u.tunnelTraffic(TUNNEL).textContent();
  await eventually('traffic grows', async () => {
    const now = await u.tunnelTraffic(TUNNEL).textContent();
    return /[1-9]/.test(now) && now !== first;
  });
  await screenshot(page, '05-tunnel-running');
  await u.nav('overview').click();
  await screenshot(page, '06-overview');
});

scenario('log lines arrive and can be filtered', async () => {
  await u.nav('log').click();
  const lines = u.logLines();
  await eventually('tunnel log lines', async () => (await lines.filter({ hasText: TUNNEL }).count()) > 0);
  const all = await lines.count();

  await u.logSearch().fill(TUNNEL);
  await eventually('search keeps only matching lines', async () => {
    const texts = await lines.allTextContents();
    return texts.length > 0 && texts.length < all && texts.every((t) => t.includes(TUNNEL));
  });
  await screenshot(page, '07-log-search');
  await u.logSearch().fill('');
  await eventually('search cleared', async () => (await lines.count()) >= all);

  // The demo tunnel's frpc writes one line of its own, which is logged at Error.
  await u.logLevelFilter().selectOption('Warn');
  await eventually('level filter keeps only Warn and above', async () => {
    const levels = await lines.evaluateAll((els) => els.map((e) => e.dataset.level));
    return levels.length > 0 && levels.length < all && levels.every((l) => ['Warn', 'Error', 'Fatal'].includes(l));
  });
  await visible(lines.filter({ hasText: '127.0.0.1:8080' }));
  await screenshot(page, '08-log-level');
});

scenario('a changed setting is saved in config.json', async () => {
  await u.nav('settings').click();
  assert.equal(demo.config().frpc_log_level, 'info');
  await u.settingFrpcLogLevel().selectOption('debug');
  await u.saveSettings().click();
  await eventually('frpc_log_level saved', async () => demo.config().frpc_log_level === 'debug');
  await screenshot(page, '09-settings');
});

scenario('the about page shows the daemon and frpc versions', async () => {
  await u.nav('about').click();
  // The daemon's own version string and what the fake frpc answers to -v.
  await eventually('versions shown', async () => /^\d+\.\d+\.\d+/.test(await u.serviceVersion().textContent())
    && (await u.frpcVersion().textContent()) === '0.51.0-orvex-10');
  await screenshot(page, '10-about');
});

scenario('the open app reconnects after the daemon restarts', async () => {
  await page.evaluate(() => { window.e2eSamePage = true; });
  await demo.stopDaemon();
  await visible(u.connectionLost());
  await screenshot(page, '11-disconnected');

  await demo.startDaemon();
  await u.connectionLost().waitFor({ state: 'hidden', timeout: 30_000 });
  assert.equal(await page.evaluate(() => window.e2eSamePage), true, 'the page was reloaded');
  // The restarted daemon logs in with the saved key and starts the saved tunnel.
  await u.nav('tunnels').click();
  await eventually('tunnel RUNNING again', async () => (await u.tunnelState(TUNNEL).textContent()) === 'RUNNING', 30_000);
  // A change through the new connection reaches the daemon.
  await u.tunnelSwitch(TUNNEL).click();
  await eventually('tunnel switched off', async () => demo.config().auto_start_tunnels?.length === 0);
  await screenshot(page, '12-reconnected');
}, 120_000);

scenario('logging out returns to the access key form', async () => {
  await u.logoutButton().click();
  await visible(u.accessKeyField());
  await eventually('saved key removed', async () => demo.config().token === '');
  await screenshot(page, '13-logged-out');
});

// The daemon restarts here: these come last.
scenario('an update downloads with progress, installs, and the open app follows the restarted daemon', async () => {
  await page.evaluate(() => { window.e2eSamePage = true; });
  await u.nav('about').click();
  await eventually('no update yet', async () => (await u.updateState().getAttribute('data-status')) === 'NoUpdate');
  await u.checkUpdate().click();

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
  await screenshot(page, '14-update-downloading');

  await eventually('ready', async () => (await u.updateState().getAttribute('data-status')) === 'Ready', 30_000);
  assert.match(await u.releaseNote().textContent(), /Demo release/);
  await u.updateProgress().waitFor({ state: 'detached', timeout: WAIT });
  assert.equal(await u.confirmUpdate().isEnabled(), true);
  await screenshot(page, '15-update-ready');

  const restarted = demo.restartAfterUpdate();
  await u.confirmUpdate().click();
  await visible(u.updateInstalling());
  await screenshot(page, '16-update-installing');
  await restarted;
  await eventually('reconnected to the updated daemon', async () =>
    (await u.frpcVersion().textContent()) === '0.52.0-orvex-1', 30_000);
  assert.equal(await u.connectionLost().count(), 0);
  assert.equal(await u.updateInstalling().count(), 0);
  assert.equal(await u.updateState().getAttribute('data-status'), 'NoUpdate');
  assert.equal(await page.evaluate(() => window.e2eSamePage), true, 'the page was reloaded');
  await screenshot(page, '17-updated');
}, 120_000);

scenario('a failed check shows the reason the updater logged', async () => {
  await demo.admin('POST', '/admin/state', { updates: { tasks: [], sign: 'bad' } });
  await u.checkUpdate().click();
  await eventually('failed', async () => (await u.updateState().getAttribute('data-status')) === 'Failed');
  await visible(u.updateFailure());
  const reason = await u.updateFailure().textContent();
  assert.match(reason, /^更新检查失败: 更新任务签名校验失败/);
  await screenshot(page, '18-update-failed');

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
