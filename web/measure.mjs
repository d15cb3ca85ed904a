// Prints how long the WebAssembly interpreter takes per point of a grid, in
// headless Chromium, for the benchmark suite's lines: the fastest of several
// runs of the module's grid evaluation (quorlin::Expression on the
// interpreter, the values left in the module's memory), one row at a time
// through the batch evaluation and point by point.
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
} finally {
  await browser.close();
  await server.close();
}
