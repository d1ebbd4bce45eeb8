// Headless Chromium to open the panel of the real agent (started by agente.mjs).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export { agentBin, freePort, repo, startAgent, waitFor } from './agente.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = path.join(here, 'artifacts');

export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.VANTO_CHROMIUM || '/usr/bin/chromium', headless: true, args });
}

// Opens the panel in a new page that accepts every confirmation and keeps the console's errors.
export async function openPanel(browser, agent) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(agent.base() + '/');
  // The first state has arrived once the version note is written.
  await page.waitForFunction(() => /herramientas activas/.test(document.getElementById('version').textContent));
  return { page, errors };
}

export async function showGroup(page, name) {
  await page.locator('#grupos button', { hasText: name }).first().click();
}

// One JSON-RPC call to /mcp with a bearer key; returns the HTTP status and the parsed body.
export async function mcpCall(agent, key, method, params = {}) {
  const r = await fetch(agent.base() + '/mcp', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: 'Bearer ' + key },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const text = await r.text();
  let body = null;
  try { body = JSON.parse(text); } catch { body = text; }
  return { status: r.status, body };
}
