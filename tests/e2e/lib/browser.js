// Debian's chromium, headless, with a fresh profile, driven by playwright-core
// (which downloads no browser of its own).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { ROOT } from './demo.js';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Keeps the browser from reaching anywhere but the pages under test.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
export const SCREENSHOTS = path.join(ROOT, 'tests', 'e2e', 'screenshots');
export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };
const AXE = fileURLToPath(new URL('../node_modules/axe-core/axe.min.js', import.meta.url));

export async function launch(dir) {
  const profile = fs.mkdtempSync(path.join(dir, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: ARGS, viewport: DESKTOP, locale: 'en-US',
  });
  const page = context.pages()[0] ?? await context.newPage();
  const consoleLines = [];
  const watch = (p, tag) => {
    p.on('console', (m) => consoleLines.push(`${tag}${m.type()}: ${m.text()}`));
    p.on('pageerror', (e) => consoleLines.push(`${tag}pageerror: ${e.message}`));
  };
  watch(page, '');
  // Another tab of the same browser at a phone's size: its own session storage, the same device storage.
  const phoneTab = async () => {
    const p = await context.newPage();
    await p.setViewportSize(PHONE);
    watch(p, 'phone ');
    return p;
  };
  return { context, page, consoleLines, phoneTab };
}

// The serious and critical findings of axe-core on the page as it is now.
export async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => ['serious', 'critical'].includes(v.impact))
      .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found;
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}
