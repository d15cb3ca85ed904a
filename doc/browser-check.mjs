// The built manual in a real browser: its HTML (the target doc) served on
// the loopback, opened in Debian's Chromium through the puppeteer-core of
// web/ (cd web && npm ci). A page must load with its title and without
// script errors, and the search page must find a word of the C++ reference
// and one of the Python reference.
//
//   node doc/browser-check.mjs build/doc/html
import assert from 'node:assert/strict';
import path from 'node:path';

import { launch, serve } from '../web/test/harness.mjs';

const dir = path.resolve(process.argv[2] || 'build/doc/html');
const server = await serve(dir);
const browser = await launch();
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(server.url + 'index.html', { waitUntil: 'load' });
  assert.match(await page.title(), /Quorlin/);
  const toc = await page.$$eval('a.reference.internal', (links) => links.map((a) => a.textContent));
  assert.ok(toc.some((text) => text.includes('C++ guide and reference')), `toctree: ${toc}`);

  for (const [word, where] of [['FunctionTable', 'cpp.html'], ['pickle', 'python.html']]) {
    await page.goto(server.url + 'search.html?q=' + encodeURIComponent(word), { waitUntil: 'load' });
    await page.waitForSelector('#search-results ul.search li', { timeout: 30000 });
    const hits = await page.$$eval('#search-results ul.search li a', (links) => links.map((a) => a.href));
    assert.ok(hits.some((href) => href.includes(where)), `search for ${word}: ${hits}`);
    console.log(`search for ${word}: ${hits.length} results, ${where} among them`);
  }
  assert.deepEqual(errors, []);
  console.log('the manual loads and its search works');
} finally {
  await browser.close();
  await server.close();
}
