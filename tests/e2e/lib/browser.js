// Debian's chromium, headless, with a fresh profile, driven by playwright-core
// (which downloads no browser of its own).
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { ROOT } from './demo.js';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Keeps the browser from reaching anywhere but the pages under test.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
export const SCREENSHOTS = path.join(ROOT, 'tests', 'e2e', 'screenshots');

export async function launch(dir) {
  const profile = fs.mkdtempSync(path.join(dir, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: ARGS, viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  return { context, page, consoleLines };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}
