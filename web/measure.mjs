// Prints how long the WebAssembly interpreter takes per point of a grid, in
// headless Chromium, for the benchmark suite's lines: the fastest of several
// runs of the module's grid evaluation (quorlin::Expression on the
// interpreter, the values left in the module's memory), one row at a time
// through the batch evaluation and point by point. Then the page as a visitor
// meets it: the time from opening it to its first heat map, and from a
// keystroke to the heat map of the line it made (the page's own clock, from
// the input event to the plots drawn), as medians and ranges.
//
//   node web/measure.mjs [COLUMNS ROWS REPEATS]     (defaults 401 301 15)
//
// Needs the built page (web/build.sh) in QUORLIN_WEB_DIR or build-web.
import { launch, serve, webDir } from './test/harness.mjs';

const [columns, rows, repeats] = process.argv.slice(2).map(Number);
const view = { columns: columns || 401, rows: rows || 301, repeats: repeats || 15 };
const lines = [
  ['one-operator', 'x+y'],
  ['short', '(x+1)*(y-2)'],
  ['medium', 'x*y+(x-y)/(x+(y+1))'],
  ['long', '((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))'],
  ['divisions', 'x/(y+1)+(y/(x+2)+x/(x+(y+3)))'],
  ['sin-cos', 'sin(x)*cos(y)'],
  ['sin-cos-arith', 'sin(x*0.5+y)*cos(x-y*0.25)+x*y'],
  ['nested-calls', 'cos(sin(cos(x)*y)+x)'],
  ['constant-only', '(1.5+2.25)*4'],
];

const server = await serve(webDir);
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready]');
  const results = await page.evaluate(async (lines, view) => {
    const quorlin = await openQuorlin();
    const grid = { xLow: -5, xHigh: 5, columns: view.columns, yLow: -5, yHigh: 5,
      rows: view.rows };
    return lines.map(([id, line]) => {
      quorlin.parse(line);
      const pointwise = { ...grid, pointwise: true };
      quorlin.timeGrid(grid, 3); // warm up the engine's tiers
      quorlin.timeGrid(pointwise, 3);
      return [id, line, quorlin.timeGrid(grid, view.repeats),
        quorlin.timeGrid(pointwise, view.repeats)];
    });
  }, lines, view);
  console.log(`ns per point, ${view.columns} x ${view.rows} grid, best of ${view.repeats}:`);
  console.log('| id | line | rows (batch) | point by point |\n|---|---|---:|---:|');
  for (const [id, line, batch, single] of results) {
    console.log(`| ${id} | \`${line}\` | ${batch.toFixed(1)} | ${single.toFixed(1)} |`);
  }

  // Opening the page: navigation start to the first settled heat map.
  const firsts = [];
  for (let k = 0; k < 7; ++k) {
    const fresh = await browser.newPage();
    await fresh.goto(server.url + '#expr=sin(x)*cos(y)');
    await fresh.waitForFunction(() => window.quorlinPlayground?.timings().firstPlot !== null,
      { timeout: 60000 });
    firsts.push(await fresh.evaluate(() => window.quorlinPlayground.timings().firstPlot));
    await fresh.close();
  }
  // Typing: each keystroke appends a digit, so every line on the way is
  // accepted and plotted.
  const typing = await browser.newPage();
  await typing.goto(server.url + '#expr=sin(x)*cos(y)%2B0');
  await typing.waitForSelector('body[data-ready]');
  const keystrokes = [];
  let line = 'sin(x)*cos(y)+0';
  for (let k = 0; k < 30; ++k) {
    await typing.waitForFunction((text) => {
      const map = document.getElementById('heatmap');
      return map.dataset.state === 'done' && map.dataset.expr === text;
    }, { timeout: 60000 }, line);
    if (k > 0) {
      const settled = await typing.evaluate(() => window.quorlinPlayground.timings().settled);
      keystrokes.push(settled[settled.length - 1].ms);
    }
    const digit = String((k * 7) % 10);
    line += digit;
    await typing.focus('#expr');
    await typing.keyboard.press('End');
    await typing.keyboard.type(digit);
  }
  const summary = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    return `median ${median.toFixed(1)} ms (${sorted[0].toFixed(1)} to ` +
      `${sorted[sorted.length - 1].toFixed(1)} ms, ${sorted.length} runs)`;
  };
  console.log(`\nfirst heat map after opening the page: ${summary(firsts)}`);
  console.log(`keystroke to redrawn heat map: ${summary(keystrokes)}`);
} finally {
  await browser.close();
  await server.close();
}
