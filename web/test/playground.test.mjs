// The playground in a real browser: the built page (web/build.sh) on a
// loopback server, driven through Debian's Chromium, against the native
// console (Tamblet) and tabulate of the build given by QUORLIN_NATIVE_DIR.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  launch, nativeBits, nativeCaret, serve, shotDir, tabulateValue, tamblet, webDir,
} from './harness.mjs';
import { lines } from './lines.mjs';

let server;
let browser;

before(async () => {
  server = await serve(webDir);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A fresh page at `fragment`, once the module has loaded; errors on the page
// fail the test that made it.
async function open(fragment = '') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.errors = errors;
  await page.goto(server.url + fragment);
  await page.waitForSelector('body[data-ready]');
  return page;
}

// Sets a field as if typed in one go (for texts with tabs, which would move
// the focus, and for long ones).
async function setField(page, id, text) {
  await page.$eval('#' + id, (field, value) => {
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

// Types a line into the expression field key by key.
async function type(page, text) {
  await setField(page, 'expr', '');
  await page.type('#expr', text);
}

async function shown(page) {
  return page.evaluate(() => ({
    verdict: document.getElementById('verdict').textContent,
    program: document.getElementById('program').textContent,
    value: document.getElementById('value').textContent,
  }));
}

// Waits until the plots show `text` and returns the heat map's pixels.
async function plotted(page, text) {
  await page.waitForFunction((expected) => {
    const map = document.getElementById('heatmap');
    return map.dataset.state === 'done' && map.dataset.expr === expected;
  }, { timeout: 60000 }, text);
  return page.$eval('#heatmap', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return { width: canvas.width, height: canvas.height, data: Array.from(data) };
  });
}

function pixel(image, column, row) {
  const k = 4 * (row * image.width + column);
  return image.data.slice(k, k + 3);
}

// Relative luminance of an 8-bit sRGB colour.
function luminance([r, g, b]) {
  const linear = (c) => {
    const u = c / 255;
    return u <= 0.04045 ? u / 12.92 : ((u + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

const grey = [0x8c, 0x8c, 0x8c];

// Viridis at t in [0, 1] as the plotting tool defines it: ten anchors, with
// straight lines between them in 8-bit sRGB.
const viridisAnchors = [0x440154, 0x482878, 0x3e4a89, 0x31688e, 0x26828e, 0x1f9e89, 0x35b779,
  0x6dcd59, 0xb4de2c, 0xfde725].map((hex) => [hex >> 16, (hex >> 8) & 0xff, hex & 0xff]);
function viridisAt(t) {
  const position = Math.min(1, Math.max(0, t)) * (viridisAnchors.length - 1);
  const index = Math.min(viridisAnchors.length - 2, Math.floor(position));
  const f = position - index;
  return viridisAnchors[index].map((u, k) => u + (viridisAnchors[index + 1][k] - u) * f);
}

describe('the page says what the console says', () => {
  const native = tamblet(lines);

  test('for every line of the table, typed or pasted', async () => {
    const page = await open();
    for (const [k, line] of lines.entries()) {
      const name = JSON.stringify(line.length > 40 ? line.slice(0, 40) + '...' : line);
      if (line.length <= 60 && !line.includes('\t')) {
        await type(page, line);
      } else {
        await setField(page, 'expr', line);
      }
      const got = await shown(page);
      const expected = native[k];
      if (expected.verdict.startsWith('Line is parsed successfully!')) {
        assert.equal(got.verdict, expected.verdict, name);
        assert.equal(got.program, expected.program.join('\n'), name);
        assert.equal(got.value, expected.value, name);
      } else {
        // The message, the line as typed, the caret under the position.
        const [message, typed, caret] = got.verdict.split('\n');
        assert.equal(message, expected.verdict, name);
        assert.equal(typed, line, name);
        assert.equal(got.program, '', name);
        assert.equal(got.value, '', name);
        // tabulate marks bytes, the page characters: the same for ASCII.
        const nativeMarker = nativeCaret(line);
        const bytes = await page.evaluate((text) => openQuorlin().then((q) => q.parse(text)),
          line);
        assert.equal(bytes.position, nativeMarker.length - 1, name);
        if (/^[\x01-\x7f]*$/.test(line)) {
          assert.equal(caret, nativeMarker, name);
        }
      }
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a NUL ends the line the parser sees, as on the console', async () => {
    const withNul = ['x\u0000+1', '2*x\u0000 3', '\u0000x', 'x+\u0000'];
    const expected = tamblet(withNul);
    const page = await open();
    for (const [k, line] of withNul.entries()) {
      await setField(page, 'expr', line);
      const got = await shown(page);
      assert.equal(got.verdict.split('\n')[0], expected[k].verdict.split('\n')[0],
        JSON.stringify(line));
      assert.equal(got.program, expected[k].program.join('\n'), JSON.stringify(line));
      assert.equal(got.value, expected[k].value, JSON.stringify(line));
    }
    await page.close();
  });

  test('q, which ends the console, is a line like any other', async () => {
    const page = await open();
    await type(page, 'q');
    assert.equal((await shown(page)).verdict, 'Syntax error\nq\n ^');
    assert.equal(nativeCaret('q'), ' ^');
    await type(page, 'q(x)');
    assert.equal((await shown(page)).value, '= 2');
    await page.close();
  });

  test('a caret after bytes above 0x7F stands under the character', async () => {
    const page = await open();
    await type(page, 'x+\u00e9');
    assert.equal((await shown(page)).verdict, 'Syntax error\nx+\u00e9\n  ^');
    await type(page, '\u20ac\u20ac');
    assert.equal((await shown(page)).verdict, 'Syntax error\n\u20ac\u20ac\n^');
    await page.close();
  });

  test('the value follows the x and y fields as tabulate prints it', async () => {
    const page = await open();
    const points = [
      ['2*x*y+x/3', '1.5', '-4'],
      ['2*x*y+x/3', '-3', '0.25'],
      ['8-4-2*x', '1e3', '2'],
      ['x/y', '1', '0'],
      ['x/y', '-1', '0'],
      ['y/x', '0', '0'],
      ['x*x*x*x*x*x*x*x*x*x', '1e31', '0'],
      ['sin(x)*cos(y)', '0.5', '-0.5'],
      ['cos(x,y)', '7', '0.1'],
      ['1/3+x', '0.000001', '0'],
    ];
    for (const [line, x, y] of points) {
      await setField(page, 'expr', line);
      await setField(page, 'x', x);
      await setField(page, 'y', y);
      const value = tabulateValue(line, Number(x), Number(y));
      assert.equal((await shown(page)).value, '= ' + value, `${line} at (${x}, ${y})`);
    }
    await setField(page, 'x', 'two');
    assert.equal((await shown(page)).value, '');
    assert.match(await page.$eval('#input-error', (e) => e.textContent),
      /^x is not a number: "two"/);
    await page.close();
  });
});

describe('values bit for bit', () => {
  // Cell centres of a 21 x 15 grid over -5..5, as the module places them
  // (a column on x = 0, a row on y = 0), row 0 at the top.
  const view = { xLow: -5, xHigh: 5, columns: 21, yLow: -5, yHigh: 5, rows: 15 };
  const centre = (lo, hi, i, n) => lo + (hi - lo) * ((2 * i + 1) / (2 * n));
  const points = [];
  for (let j = 0; j < view.rows; ++j) {
    for (let i = 0; i < view.columns; ++i) {
      points.push([centre(view.xLow, view.xHigh, i, view.columns),
        centre(view.yLow, view.yHigh, view.rows - 1 - j, view.rows)]);
    }
  }
  const console_ = tamblet(lines);
  const accepted = lines.filter((line, k) => console_[k].program.length > 0);
  const native = nativeBits(accepted, points);
  const isNaN64 = (hex) => (BigInt('0x' + hex) & 0x7fffffffffffffffn) > 0x7ff0000000000000n;
  // sin and cos come from another C library in the module.
  const exact = (line) => !/sin|cos/i.test(line);
  const ulps = (a, b) => {
    const signed = (hex) => {
      const v = BigInt.asIntN(64, BigInt('0x' + hex));
      return v < 0n ? -(v & 0x7fffffffffffffffn) : v;
    };
    const d = signed(a) - signed(b);
    return d < 0n ? -d : d;
  };

  test('the point, grid and pointwise grid values of the module equal the native parser\'s',
    async () => {
      const page = await open();
      const got = await page.evaluate(async (texts, view, points) => {
        const quorlin = await openQuorlin();
        const bits = (v) => {
          const data = new DataView(new ArrayBuffer(8));
          data.setFloat64(0, v);
          return data.getBigUint64(0).toString(16).padStart(16, '0');
        };
        return texts.map((text) => {
          quorlin.parse(text);
          const grid = Array.from(quorlin.grid(view), bits);
          const pointwise = Array.from(quorlin.grid({ ...view, pointwise: true }), bits);
          const single = points.map(([x, y]) => bits(quorlin.value(x, y)));
          return { grid, pointwise, single };
        });
      }, accepted, view, points);
      const inexact = {};
      for (const [k, line] of accepted.entries()) {
        const name = JSON.stringify(line.length > 40 ? line.slice(0, 40) + '...' : line);
        for (const path of ['grid', 'pointwise', 'single']) {
          for (const [p, expected] of native[k].entries()) {
            const value = got[k][path][p];
            const where = `${name} (${path}) at (${points[p]})`;
            if (isNaN64(expected) || isNaN64(value)) {
              assert.ok(isNaN64(expected) && isNaN64(value), `${where}: ${value} vs ${expected}`);
            } else if (exact(line)) {
              assert.equal(value, expected, where);
            } else {
              // Last-bit differences, carried through up to 500 nested calls.
              const d = ulps(value, expected);
              assert.ok(d <= 16n, `${where}: ${d} units in the last place apart`);
              if (d > 0n) inexact[name] = (inexact[name] || 0) + 1;
            }
          }
        }
      }
      for (const [name, count] of Object.entries(inexact)) {
        console.log(`# ${name}: ${count} of ${3 * points.length} values not the native bits`);
      }
      await page.close();
    });
});

describe('the JavaScript interface', () => {
  test('grids sample cell centres, row 0 at the top; bad grids leave the instance usable',
    async () => {
      const page = await open();
      const got = await page.evaluate(async () => {
        const q = await openQuorlin();
        const result = {};
        q.parse('x');
        result.columns = Array.from(q.grid({ xLow: -5, xHigh: 5, columns: 5, yLow: 0, yHigh: 1,
          rows: 1 }));
        q.parse('y');
        result.rows = Array.from(q.grid({ xLow: 0, xHigh: 1, columns: 2, yLow: -3, yHigh: 3,
          rows: 3 }));
        result.line = Array.from(q.grid({ xLow: -1, xHigh: 1, columns: 3, yLow: 0.1,
          yHigh: 0.1, rows: 1 }));
        try {
          q.grid({ xLow: 0, xHigh: 1, columns: 0, yLow: 0, yHigh: 1, rows: 1 });
          result.empty = 'no error';
        } catch (error) {
          result.empty = [error instanceof RangeError, Boolean(error.broken)];
        }
        result.after = q.parse('2*x').accepted && q.valueString(2, 0);
        q.parse('2*x 3');
        result.refused = Array.from(q.grid({ xLow: 0, xHigh: 1, columns: 2, yLow: 0, yHigh: 1,
          rows: 2 })).map(Number.isNaN);
        result.refusedValue = q.valueString(2, 0);
        return result;
      });
      assert.deepEqual(got.columns, [-4, -2, 0, 2, 4]);
      assert.deepEqual(got.rows, [2, 2, 0, 0, -2, -2]);
      assert.deepEqual(got.line, [0.1, 0.1, 0.1]);
      assert.deepEqual(got.empty, [true, false]);
      assert.equal(got.after, '4');
      assert.deepEqual(got.refused, [true, true, true, true]);
      assert.equal(got.refusedValue, '');
      await page.close();
    });
});

describe('deep lines and the browser\'s stack', () => {
  const nest = (depth) => '('.repeat(depth) + 'x' + ')'.repeat(depth);
  const calls = (depth) => 'sin('.repeat(depth) + 'x' + ')'.repeat(depth);

  test('the deepest nesting the parser takes parses with room to spare', async () => {
    const page = await open();
    const got = await page.evaluate(async (texts) => {
      const quorlin = await openQuorlin();
      // Called from under a few thousand frames of script, not from the top.
      const under = (frames, call) => (frames === 0 ? call() : under(frames - 1, call));
      return texts.map((text) => under(4000, () => quorlin.parse(text).verdict.split('\n')[0]));
    }, [nest(1000), calls(1000), nest(1001), calls(1001)]);
    assert.deepEqual(got, ['Line is parsed successfully!', 'Line is parsed successfully!',
      'Nesting too deep (limit is 1000)', 'Nesting too deep (limit is 1000)']);
    await page.close();
  });

  test('a module that runs out of stack says so from then on, and a new one works',
    async () => {
      const page = await open();
      const got = await page.evaluate(async (text) => {
        const quorlin = await openQuorlin();
        // Down to the end of the stack, then up again until the parse gets
        // into the module, where it stops for want of stack.
        const dive = (depth) => {
          try {
            return dive(depth + 1);
          } catch (error) {
            if (error.outcome) throw error;
            let outcome = 'parsed';
            try {
              quorlin.parse(text);
            } catch (failure) {
              if (!failure.broken) throw error;
              outcome = 'stopped: ' + failure.message;
            }
            throw Object.assign(new Error(outcome), { outcome });
          }
        };
        let outcome;
        try {
          dive(0);
        } catch (error) {
          outcome = error.outcome;
        }
        let after;
        try {
          after = quorlin.parse('2*x').verdict;
        } catch (error) {
          after = 'broken: ' + Boolean(error.broken);
        }
        const fresh = await openQuorlin();
        const again = fresh.parse(text).verdict;
        return { outcome, after, again, value: fresh.valueString(2, 0) };
      }, nest(1000));
      assert.match(got.outcome, /^stopped: the WebAssembly module stopped: /);
      assert.equal(got.after, 'broken: true');
      assert.equal(got.again, 'Line is parsed successfully!');
      assert.equal(got.value, '2');
      await page.close();
    });
});

describe('the plots', () => {
  test('the heat map of x gets lighter to the right and is constant down each column',
    async () => {
      const page = await open('#expr=x');
      const image = await plotted(page, 'x');
      assert.equal(image.width % 2, 1);
      assert.equal(image.height % 2, 1);
      const light = [];
      for (let column = 0; column < image.width; ++column) {
        const top = pixel(image, column, 0);
        for (let row = 1; row < image.height; ++row) {
          assert.deepEqual(pixel(image, column, row), top, `column ${column}, row ${row}`);
        }
        light.push(luminance(top));
      }
      // Lighter to the right: never darker beyond the rounding of 8-bit
      // channels from one column to the next, and lighter over every ten.
      for (let column = 1; column < image.width; ++column) {
        assert.ok(light[column] > light[column - 1] - 0.002, `column ${column} is darker`);
        if (column >= 10) {
          assert.ok(light[column] > light[column - 10], `column ${column} is not lighter`);
        }
      }
      // Every column on viridis (as the plotting tool draws it: straight
      // lines between its anchors), further along it from left to right.
      const curve = [];
      for (let k = 0; k <= 4096; ++k) curve.push(viridisAt(k / 4096));
      let along = -1;
      for (let column = 0; column < image.width; ++column) {
        const colour = pixel(image, column, 0);
        let best = Infinity;
        let at = 0;
        for (const [k, point] of curve.entries()) {
          const d = Math.max(...point.map((c, i) => Math.abs(c - colour[i])));
          if (d < best) {
            best = d;
            at = k / 4096;
          }
        }
        assert.ok(best <= 1, `column ${column}: ${colour} is not on viridis`);
        assert.ok(at >= along - 0.002, `column ${column} goes back along viridis`);
        along = Math.max(along, at);
      }
      // The middle column lies on x = 0, the middle of the range.
      const middle = pixel(image, (image.width - 1) / 2, 0);
      assert.ok(viridisAt(0.5).every((c, i) => Math.abs(c - middle[i]) <= 1), `${middle}`);
      // From viridis's dark violet to its yellow.
      assert.deepEqual(pixel(image, 0, 0), [0x44, 0x01, 0x54]);
      assert.deepEqual(pixel(image, image.width - 1, 0), [0xfd, 0xe7, 0x25]);
      assert.ok(luminance(pixel(image, image.width - 1, 0)) >
        10 * luminance(pixel(image, 0, 0)));
      await page.close();
    });

  test('for x/y the middle row, on y = 0, is grey and no other is', async () => {
    const page = await open('#expr=x%2Fy');
    const image = await plotted(page, 'x/y');
    const middle = (image.height - 1) / 2;
    for (let row = 0; row < image.height; ++row) {
      const greys = [];
      for (let column = 0; column < image.width; ++column) {
        greys.push(pixel(image, column, row).every((c, k) => c === grey[k]));
      }
      if (row === middle) {
        assert.ok(greys.every(Boolean), 'the row on y = 0 is grey');
      } else {
        assert.ok(!greys.some(Boolean), `row ${row} has grey in it`);
      }
    }
    await page.close();
  });

  test('the line plot draws f along x at the current y', async () => {
    const page = await open('#expr=x%2Fy&y=0');
    await plotted(page, 'x/y');
    // Nothing finite on y = 0: the plot has no curve colour in it.
    const curve = (await page.$eval('#lineplot', (canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let k = 0; k < data.length; k += 4) {
        if (data[k] === 0x31 && data[k + 1] === 0x68 && data[k + 2] === 0x8e) ++count;
      }
      return count;
    }));
    assert.equal(curve, 0);
    await setField(page, 'y', '1');
    await plotted(page, 'x/y');
    const drawn = (await page.$eval('#lineplot', (canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let k = 0; k < data.length; k += 4) {
        if (data[k] === 0x31 && data[k + 1] === 0x68 && data[k + 2] === 0x8e) ++count;
      }
      return count;
    }));
    assert.ok(drawn > 100, `${drawn} pixels of the curve`);
    assert.equal(await page.$eval('#line-y', (e) => e.textContent), '1');
    await page.close();
  });

  test('fast typing ends with the plots of the last line', async () => {
    const page = await open();
    await type(page, 'sin(x*y)+cos(x/2)*y');
    await plotted(page, 'sin(x*y)+cos(x/2)*y');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a new line does not wait for the plots of a slow one', async () => {
    const page = await open('#expr=x');
    await plotted(page, 'x');
    // Seconds of work for the worker.
    await setField(page, 'expr', 'sin(x)*'.repeat(1400) + 'x');
    await new Promise((resolve) => setTimeout(resolve, 600));
    await setField(page, 'expr', '2*x');
    const image = await plotted(page, '2*x');
    assert.equal(await page.evaluate(() => window.quorlinPlayground.workersStarted()), 2);
    assert.deepEqual(pixel(image, 0, 0), [0x44, 0x01, 0x54]);
    assert.deepEqual(pixel(image, image.width - 1, image.height - 1), [0xfd, 0xe7, 0x25]);
    assert.equal(await page.$eval('#value', (e) => e.textContent), '= 4');
    // The fresh worker takes the next lines as the first one did.
    await setField(page, 'expr', 'x/y');
    await plotted(page, 'x/y');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a line of 10 000 characters is answered and plotted', async () => {
    const page = await open();
    const line = 'x*'.repeat(4999) + 'x';
    assert.equal(line.length, 9999);
    await setField(page, 'expr', line + '+');
    assert.match((await shown(page)).verdict, /^Syntax error\n/);
    await setField(page, 'expr', line);
    const got = await shown(page);
    assert.equal(got.verdict, 'Line is parsed successfully!');
    assert.equal(got.program.split('\n').length, 9999);
    // The page still takes edits while the worker computes.
    await setField(page, 'expr', '2*x');
    assert.equal((await shown(page)).value, '= 4');
    await setField(page, 'expr', line);
    await plotted(page, line);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('the address', () => {
  test('keeps the view, and a link opens it again', async () => {
    const page = await open();
    const view = { expr: '2*x+1 & y # 50% \u00e9', x: '1.5', y: '-2', xmin: '-1', xmax: '3',
      ymin: '0', ymax: '0.5' };
    for (const [id, value] of Object.entries(view)) {
      await setField(page, id, value);
    }
    const hash = await page.evaluate(() => location.hash);
    assert.match(hash, /^#expr=2\*x%2B1%20%26%20y%20%23%2050%25%20%C3%A9&x=1.5&y=-2&/);
    const before = await shown(page);
    const again = await open(hash);
    for (const [id, value] of Object.entries(view)) {
      assert.equal(await again.$eval('#' + id, (field) => field.value), value, id);
    }
    assert.deepEqual(await shown(again), before);
    assert.equal(await again.$eval('#notice', (e) => e.hidden), true);
    await again.close();
    await page.close();
  });

  test('a new address in the same page opens its view', async () => {
    const page = await open('#expr=x');
    await page.evaluate(() => {
      location.hash = '#expr=x*y&y=3';
    });
    await page.waitForFunction(() => document.getElementById('expr').value === 'x*y');
    assert.equal((await shown(page)).value, '= 6');
    await plotted(page, 'x*y');
    await page.evaluate(() => {
      location.hash = '#y=zero';
    });
    await page.waitForFunction(() => !document.getElementById('notice').hidden);
    assert.equal(await page.$eval('#expr', (field) => field.value), 'sin(x)*cos(y)');
    await page.close();
  });

  test('the example link opens its line', async () => {
    const page = await open('#expr=2*x%2B1&x=2&y=0');
    assert.equal(await page.$eval('#expr', (field) => field.value), '2*x+1');
    assert.equal((await shown(page)).value, '= 5');
    await page.close();
  });

  const broken = [
    ['#expr=x%2', 'malformed percent-encoding'],
    ['#expr=x&colour=red', 'an unknown entry'],
    ['#expr=x&expr=y', 'an entry given twice'],
    ['#expr', 'an entry without a value'],
    ['#x=two', 'a coordinate that is no number'],
    ['#x=0x10', 'a hexadecimal coordinate'],
    ['#y=Infinity', 'an infinite coordinate'],
    ['#xmin=5&xmax=1', 'an empty x range'],
    ['#ymin=1&ymax=1', 'an empty y range'],
    ['#xmin=-1e308&xmax=1e308', 'an x range wider than the largest double'],
  ];
  for (const [fragment, what] of broken) {
    test(`with ${what} opens the defaults and says so`, async () => {
      const page = await open(fragment);
      assert.equal(await page.$eval('#notice', (e) => e.hidden), false);
      assert.match(await page.$eval('#notice', (e) => e.textContent), /defaults/);
      assert.equal(await page.$eval('#expr', (field) => field.value), 'sin(x)*cos(y)');
      assert.equal(await page.$eval('#x', (field) => field.value), '2');
      assert.equal((await shown(page)).value, '= 0.909297');
      await setField(page, 'expr', 'x');
      assert.equal(await page.$eval('#notice', (e) => e.hidden), true);
      assert.equal(await page.evaluate(() => location.hash),
        '#expr=x&x=2&y=0&xmin=-5&xmax=5&ymin=-5&ymax=5');
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('a refused line in the address is shown as refused, not as a broken address',
    async () => {
      const page = await open('#expr=2*x%203');
      assert.equal(await page.$eval('#notice', (e) => e.hidden), true);
      assert.equal((await shown(page)).verdict, 'Syntax error\n2*x 3\n    ^');
      await page.close();
    });
});

test('the page asks nothing of any server but its own', async () => {
  const page = await browser.newPage();
  const asked = [];
  page.on('request', (request) => asked.push(request.url()));
  await page.goto(server.url + '#expr=x*y');
  await page.waitForSelector('body[data-ready]');
  await plotted(page, 'x*y');
  const files = asked.filter((url) => !url.startsWith('data:'))
    .map((url) => url.split('#')[0])
    .map((url) => (url.startsWith(server.url) ? url.slice(server.url.length) : url));
  assert.deepEqual([...new Set(files)].sort(), ['', 'playground.js', 'quorlin-api.js',
    'quorlin.js', 'quorlin.wasm', 'scale.js', 'style.css', 'worker.js']);
  await page.close();
});

test('a screenshot of sin(x)*cos(y) is saved', async () => {
  const page = await open('#expr=sin(x)*cos(y)');
  await plotted(page, 'sin(x)*cos(y)');
  mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, 'playground.png');
  await page.screenshot({ path: file, fullPage: true });
  console.log(`# screenshot: ${file}`);
  await page.close();
});

// Waits until the plots have settled on `text` (whatever they show) and
// returns the heat map's state.
async function settled(page, text, timeout = 10000) {
  await page.waitForFunction((expected) => {
    const map = document.getElementById('heatmap');
    return map.dataset.expr === expected && map.dataset.state !== 'computing' &&
      map.dataset.state !== 'failed';
  }, { timeout }, text);
  return page.$eval('#heatmap', (map) => ({ state: map.dataset.state, plot: map.dataset.plot }));
}

// The pixels of a canvas that are not transparent.
async function inked(page, selector) {
  return page.$eval(selector, (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let k = 3; k < data.length; k += 4) if (data[k] !== 0) ++count;
    return count;
  });
}

describe('narrow and far ranges', () => {
  const next = (v) => {
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, v);
    view.setBigUint64(0, view.getBigUint64(0) + (v >= 0 ? 1n : -1n));
    return view.getFloat64(0);
  };
  const far = 1e300 * (1 + 2 ** -52);
  const narrow = [
    ['x from 1e16 to two doubles above', 'sin(x)*cos(y)',
      { xmin: '1e16', xmax: '10000000000000002' }],
    ['x from -5 to -4.999999999999999', 'sin(x)*cos(y)', { xmax: '-4.999999999999999' }],
    ['values a few doubles apart', '10000000000000000+x/4', {}],
    ['y from 1e300 to the next double', 'x*y', { ymin: '1e300', ymax: String(far) }],
    ['x from -5e-324 to 5e-324', 'x', { xmin: '-5e-324', xmax: '5e-324' }],
    ['y across the three doubles around 0', 'y', { ymin: '-5e-324', ymax: '5e-324' }],
  ];
  assert.equal(far, next(1e300));

  for (const [what, line, fields] of narrow) {
    test(`${what}: the page settles, with distinct ticks inside the range`, async () => {
      const page = await open('#expr=' + encodeURIComponent(line));
      await settled(page, line);
      for (const [key, value] of Object.entries(fields)) await setField(page, key, value);
      const started = Date.now();
      await settled(page, line);
      assert.ok(Date.now() - started < 5000, 'settled within 5 s');
      const view = await ranges(page);
      for (const [axis, lo, hi] of [['x', view.xmin, view.xmax], ['y', view.ymin, view.ymax]]) {
        const ticks = JSON.parse(await page.$eval(`#heat-${axis}axis`, (c) => c.dataset.ticks));
        assert.ok(ticks.values.length >= 2 && ticks.values.length <= 12,
          `${axis}: ${ticks.values}`);
        for (const [k, v] of ticks.values.entries()) {
          assert.ok(v >= lo && v <= hi, `${axis} tick ${v} outside [${lo}, ${hi}]`);
          if (k > 0) assert.ok(v > ticks.values[k - 1], `${axis}: ${ticks.values} not increasing`);
        }
        assert.equal(new Set(ticks.labels).size, ticks.labels.length, `${axis}: ${ticks.labels}`);
      }
      assert.ok(await inked(page, '#heat-xaxis') > 0);
      assert.ok(await inked(page, '#lineplot') > 0);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('typing a line whose values lie a few doubles apart settles on its plot', async () => {
    const page = await open();
    const line = '10000000000000000+x/4';
    await type(page, line);
    assert.equal((await settled(page, line)).plot, 'map');
    // The values are 1e16 - 2, 1e16 and 1e16 + 2: the colour bar's ticks among them.
    const ticks = JSON.parse(await page.$eval('#colourbar', (c) => c.dataset.ticks));
    assert.ok(ticks.values.length >= 2, `${ticks.values}`);
    assert.equal(new Set(ticks.labels).size, ticks.labels.length, `${ticks.labels}`);
    assert.ok(ticks.values.every((v) => Math.abs(v - 1e16) <= 2), `${ticks.values}`);
    assert.ok(await inked(page, '#lineplot') > 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a range of fewer doubles than cells is drawn as it is, with a notice', async () => {
    const page = await open('#expr=x&xmin=1e16&xmax=10000000000000002');
    await settled(page, 'x');
    const note = await page.$eval('#plot-note', (e) => e.textContent);
    assert.match(note, /x range holds only 2 distinct/);
    // Two colours across the map: the two doubles of the range.
    const image = await plotted(page, 'x');
    const colours = new Set();
    for (let column = 0; column < image.width; ++column) {
      colours.add(pixel(image, column, 0).join());
    }
    assert.equal(colours.size, 2);
    await page.close();
  });

  test('ticks of the page terminate and stay distinct over random ranges', async () => {
    const page = await open();
    const bad = await page.evaluate(() => {
      const problems = [];
      let seed = 12345;
      const random = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed / 2147483648;
      };
      const cases = [[1e16, 10000000000000002], [-5, -4.999999999999999], [-5e-324, 5e-324],
        [0, 5e-324], [1e300, 1e300 * (1 + 2 ** -52)], [-1.7e308, 1.7e308], [1 - 2 ** -53, 1],
        [-0, 5e-324], [123456.789, 123456.78900000003]];
      for (let k = 0; k < 2000; ++k) {
        const centre = (random() - 0.5) * 10 ** (Math.floor(random() * 600) - 300);
        const width = Math.abs(centre) * 10 ** -(random() * 17) + Number.MIN_VALUE *
          Math.floor(random() * 4);
        if (centre < centre + width) cases.push([centre, centre + width]);
      }
      for (const [lo, hi] of cases) {
        for (const count of [2, 5, 8]) {
          const ticks = chooseTicks(lo, hi, count);
          const where = `[${lo}, ${hi}] by ${count}: ${ticks.values}`;
          if (ticks.values.length < 2 || ticks.values.length > count + 2) problems.push(where);
          if (ticks.values.some((v, i) => !(v >= lo && v <= hi) ||
            (i > 0 && !(v > ticks.values[i - 1])))) problems.push('order ' + where);
          if (new Set(ticks.labels).size !== ticks.labels.length) {
            problems.push(`labels ${where}: ${ticks.labels}`);
          }
        }
      }
      return problems.slice(0, 10);
    });
    assert.deepEqual(bad, []);
    await page.close();
  });
});

describe('what the plots say they show', () => {
  const states = [
    ['a refused line', '#expr=2*x%203', '2*x 3', 'refused', /^no plot: the line is refused$/],
    ['an empty line', '#expr=', '', 'refused', /^no plot: the line is refused$/],
    ['a line that is infinite everywhere', '#expr=1%2F0', '1/0', 'nonfinite',
      /^no finite value in this range$/],
    ['a line that is NaN everywhere', '#expr=0%2F0', '0/0', 'nonfinite',
      /^no finite value in this range$/],
  ];
  for (const [what, fragment, line, plot, note] of states) {
    test(`${what}: an empty frame that says why, and no colour bar`, async () => {
      const page = await open('#expr=x');
      await plotted(page, 'x');
      await page.evaluate((hash) => {
        location.hash = hash;
      }, fragment);
      assert.equal((await settled(page, line)).plot, plot);
      assert.match(await page.$eval('#heat-note', (e) => (e.hidden ? '' : e.textContent)), note);
      assert.equal(await inked(page, '#heatmap'), 0);
      assert.equal(await inked(page, '#colourbar'), 0);
      assert.equal(await page.$eval('#plots', (e) => e.classList.contains('stale')), false);
      assert.equal(await page.$eval('#status', (e) => e.textContent.includes('computing')), false);
      assert.match(await page.$eval('#heatmap', (e) => e.getAttribute('aria-label')),
        plot === 'refused' ? /the line is refused/ : /no finite value/);
      // The same page opened from the link says the same at once.
      const fresh = await open(fragment);
      assert.equal((await settled(fresh, line)).plot, plot);
      assert.equal(await inked(fresh, '#colourbar'), 0);
      assert.deepEqual([...page.errors, ...fresh.errors], []);
      await fresh.close();
      await page.close();
    });
  }

  test('an empty range clears both plots and says so at its fields', async () => {
    const page = await open('#expr=x');
    await plotted(page, 'x');
    await setField(page, 'xmin', '3');
    await setField(page, 'xmax', '1');
    assert.equal((await settled(page, 'x')).plot, 'empty');
    assert.equal(await page.$eval('#heat-note', (e) => e.textContent),
      'no plot: the x range is empty');
    assert.equal(await page.$eval('#line-note', (e) => e.textContent),
      'no plot: the x range is empty');
    assert.equal(await inked(page, '#heatmap'), 0);
    assert.equal(await inked(page, '#colourbar'), 0);
    assert.equal(await page.$eval('#heat-range', (e) => e.textContent), '');
    for (const id of ['xmin', 'xmax']) {
      assert.equal(await page.$eval('#' + id, (e) => e.getAttribute('aria-invalid')), 'true');
    }
    assert.equal(await page.$eval('#ymin', (e) => e.getAttribute('aria-invalid')), null);
    assert.equal(await page.$eval('#input-error', (e) => e.textContent),
      'the x range is empty.');
    // A y that is no number leaves the heat map and takes the line plot.
    await setField(page, 'xmax', '5');
    await setField(page, 'y', 'zero');
    assert.equal((await settled(page, 'x')).plot, 'map');
    assert.equal(await page.$eval('#line-note', (e) => e.textContent),
      'no plot: y is not a number: "zero"');
    assert.equal(await page.$eval('#y', (e) => e.getAttribute('aria-invalid')), 'true');
    await page.close();
  });

  test('a slow plot that comes after a refused line has settled is not shown', async () => {
    const page = await open('#expr=x');
    await plotted(page, 'x');
    const slow = 'sin(x)*'.repeat(700) + 'x';
    await setField(page, 'expr', slow);
    await setField(page, 'expr', 'x*y');
    await setField(page, 'expr', '2*x 3');
    assert.equal((await settled(page, '2*x 3')).plot, 'refused');
    // Long enough for the slow line's plots, and the one after it, to come.
    await page.waitForFunction(() => window.quorlinPlayground.shown().text === '2*x 3');
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(await page.$eval('#heat-note', (e) => e.hidden), false);
    assert.equal(await inked(page, '#heatmap'), 0);
    assert.equal(await page.evaluate(() => window.quorlinPlayground.shown().text), '2*x 3');
    await page.close();
  });

  test('typing through refused lines keeps the last plot, dimmed, not an empty frame',
    async () => {
      const page = await open('#expr=x');
      await plotted(page, 'x');
      await page.evaluate(() => {
        window.notes = [];
        window.dimmed = false;
        new MutationObserver(() => {
          const note = document.getElementById('heat-note');
          if (!note.hidden) window.notes.push(note.textContent);
          if (document.getElementById('plots').classList.contains('stale')) window.dimmed = true;
        }).observe(document.body, { subtree: true, attributes: true, childList: true });
      });
      await type(page, 'sin(x)*cos(y)');
      await plotted(page, 'sin(x)*cos(y)');
      assert.deepEqual(await page.evaluate(() => window.notes), []);
      assert.equal(await page.evaluate(() => window.dimmed), true);
      assert.equal(await page.$eval('#plots', (e) => e.classList.contains('stale')), false);
      await page.close();
    });
});

describe('the layout', () => {
  for (const [width, height] of [[320, 640], [390, 844], [1280, 800]]) {
    test(`nothing is wider than a screen ${width} px wide`, async () => {
      const page = await browser.newPage();
      await page.setViewport({ width, height });
      await page.goto(server.url + '#expr=' + encodeURIComponent('x'.repeat(200)));
      await page.waitForSelector('body[data-ready]');
      await settled(page, 'x'.repeat(200));
      for (const line of ['1'.repeat(300) + '+', 'sin(x)*cos(y)']) {
        await setField(page, 'expr', line);
        await settled(page, line);
        const got = await page.evaluate(() => {
          const room = document.documentElement.clientWidth;
          const wide = [...document.querySelectorAll('body *')]
            .filter((e) => e.getClientRects().length > 0 &&
              e.getBoundingClientRect().right > room + 0.5 && !e.closest('pre'))
            .map((e) => e.id || e.tagName);
          return { room, scroll: document.documentElement.scrollWidth, wide };
        });
        assert.ok(got.scroll <= got.room, `${got.scroll} px wide on ${got.room}`);
        assert.deepEqual(got.wide, []);
      }
      if (width !== 320) {
        // The whole page in a window as tall as it, so that no scroll bar
        // takes from its width.
        const tall = await page.evaluate(() => document.documentElement.scrollHeight);
        await page.setViewport({ width, height: tall });
        await settled(page, 'sin(x)*cos(y)');
        mkdirSync(shotDir, { recursive: true });
        const file = path.join(shotDir, `playground-${width}.png`);
        await page.screenshot({ path: file });
        console.log(`# screenshot: ${file}`);
      }
      await page.close();
    });
  }

  test('the plots stay where they are whatever the verdict says', async () => {
    const page = await open();
    const top = async (line) => {
      await setField(page, 'expr', line);
      return page.$eval('#plots', (e) => e.getBoundingClientRect().top);
    };
    const tops = [];
    for (const line of ['x', '2*x 3', '(x', 'x'.repeat(300), '']) tops.push(await top(line));
    assert.equal(new Set(tops).size, 1, `${tops}`);
    await page.close();
  });

  test('labels stay inside the frame when a range ends on a tick', async () => {
    const page = await open('#expr=x&xmin=-10&xmax=10&ymin=-10&ymax=10');
    await plotted(page, 'x');
    const ticks = JSON.parse(await page.$eval('#heat-xaxis', (c) => c.dataset.ticks));
    assert.deepEqual(ticks.labels.slice(0, 1).concat(ticks.labels.slice(-1)), ['-10', '10']);
    // Ink in the outermost columns of the axis: the end labels drawn, not cut.
    const edges = await page.$eval('#heat-xaxis', (canvas) => {
      const context = canvas.getContext('2d');
      const column = (x) => {
        const data = context.getImageData(x, 6, 1, canvas.height - 6).data;
        let count = 0;
        for (let k = 3; k < data.length; k += 4) if (data[k] > 0) ++count;
        return count;
      };
      let left = 0;
      let right = 0;
      for (let x = 0; x < 4; ++x) {
        left += column(x);
        right += column(canvas.width - 1 - x);
      }
      return { left, right, width: canvas.width };
    });
    assert.ok(edges.left > 0 && edges.right > 0, JSON.stringify(edges));
    await page.close();
  });

  test('every canvas has a backing store of its size times devicePixelRatio', async () => {
    for (const ratio of [2, 1.5]) {
      const page = await browser.newPage();
      await page.setViewport({ width: 390, height: 844, deviceScaleFactor: ratio });
      await page.goto(server.url + '#expr=x');
      await page.waitForSelector('body[data-ready]');
      await plotted(page, 'x');
      const sizes = await page.evaluate(() => [...document.querySelectorAll('canvas')].map((c) => {
        const style = getComputedStyle(c);
        return { id: c.id, width: c.width, height: c.height, ratio: devicePixelRatio,
          cssWidth: parseFloat(style.width), cssHeight: parseFloat(style.height) };
      }));
      assert.equal(sizes.length, 5);
      for (const s of sizes) {
        assert.equal(s.ratio, ratio);
        assert.equal(s.width, Math.round(s.cssWidth * ratio), JSON.stringify(s));
        assert.equal(s.height, Math.round(s.cssHeight * ratio), JSON.stringify(s));
      }
      // The map scaled without smoothing: the left and right columns are the
      // ends of viridis.
      const image = await plotted(page, 'x');
      assert.deepEqual(pixel(image, 0, 0), [0x44, 0x01, 0x54]);
      assert.deepEqual(pixel(image, image.width - 1, image.height - 1), [0xfd, 0xe7, 0x25]);
      // Drawn again when the window changes.
      await page.setViewport({ width: 1280, height: 800, deviceScaleFactor: 2 });
      await page.waitForFunction(() => {
        const map = document.getElementById('heatmap');
        return map.width === 2 * map.clientWidth && map.clientWidth === 401;
      }, { timeout: 5000 });
      await page.close();
    }
  });
});

// The page position of the middle of cell (column, row) of the heat map.
async function cellAt(page, column, row) {
  const box = await page.$eval('#heatmap', (canvas) => {
    const r = canvas.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  return { x: box.left + ((column + 0.5) * box.width) / 401,
    y: box.top + ((row + 0.5) * box.height) / 301 };
}

async function readout(page, which) {
  return page.$eval(`[data-readout="${which}"]`, (e) => ({ visible: !e.hidden &&
    e.getClientRects().length > 0, x: e.dataset.x, y: e.dataset.y, value: e.dataset.value,
  text: e.textContent }));
}

async function ranges(page) {
  return page.evaluate(() => Object.fromEntries(['x', 'y', 'xmin', 'xmax', 'ymin', 'ymax']
    .map((k) => [k, Number(document.getElementById(k).value)])));
}

describe('the pointer on the plots', () => {
  const centre = (lo, hi, i, n) => lo + (hi - lo) * ((2 * i + 1) / (2 * n));

  test('hovering the heat map reads x, y and f at the cell, as tabulate computes it',
    async () => {
      for (const [line, fragment] of [['2*x*y+x/3', '&xmin=-3&xmax=7&ymin=0.5&ymax=2'],
        ['x/y', ''], ['sin(x)*cos(y)', '']]) {
        const page = await open('#expr=' + encodeURIComponent(line) + fragment);
        await plotted(page, line);
        const view = await ranges(page);
        for (const [column, row] of [[0, 0], [200, 150], [400, 300], [17, 255], [333, 42]]) {
          const at = await cellAt(page, column, row);
          await page.mouse.move(at.x, at.y);
          const got = await readout(page, 'heatmap');
          const where = `${line} at cell (${column}, ${row})`;
          assert.ok(got.visible, where);
          assert.equal(got.x, String(centre(view.xmin, view.xmax, column, 401)), where);
          assert.equal(got.y, String(centre(view.ymin, view.ymax, 300 - row, 301)), where);
          assert.equal(got.value, tabulateValue(line, Number(got.x), Number(got.y)), where);
          assert.ok(got.text.includes(got.value), where);
        }
        await page.mouse.move(1, 1);
        assert.equal((await readout(page, 'heatmap')).visible, false);
        await page.close();
      }
    });

  test('the middle cell of x/y reads the console\'s -nan', async () => {
    const page = await open('#expr=x%2Fy');
    await plotted(page, 'x/y');
    const at = await cellAt(page, 200, 150);
    await page.mouse.move(at.x, at.y);
    const got = await readout(page, 'heatmap');
    assert.deepEqual([got.x, got.y, got.value], ['0', '0', tabulateValue('x/y', 0, 0)]);
    assert.equal(got.value, '-nan');
    await page.close();
  });

  test('hovering the line plot reads x and f at the current y', async () => {
    const page = await open('#expr=2*x*y%2Bx%2F3&y=1.5');
    await plotted(page, '2*x*y+x/3');
    const box = await page.$eval('#lineplot', (c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    for (const f of [0.2, 0.5, 0.9]) {
      await page.mouse.move(box.left + box.width * f, box.top + box.height / 2);
      const got = await readout(page, 'lineplot');
      assert.ok(got.visible);
      assert.equal(got.y, '1.5');
      assert.equal(got.value, tabulateValue('2*x*y+x/3', Number(got.x), 1.5));
      assert.ok(got.text.includes('x = ' + got.x) && got.text.includes(got.value));
    }
    await page.close();
  });

  test('a click sets the point; the marker and the value follow', async () => {
    const page = await open('#expr=2*x*y%2Bx%2F3');
    await plotted(page, '2*x*y+x/3');
    const at = await cellAt(page, 300, 100);
    await page.mouse.move(at.x, at.y);
    const hovered = await readout(page, 'heatmap');
    await page.mouse.click(at.x, at.y);
    const view = await ranges(page);
    assert.deepEqual([String(view.x), String(view.y)], [hovered.x, hovered.y]);
    assert.equal(await page.$eval('#value', (e) => e.textContent), '= ' + hovered.value);
    const marker = await page.$eval('#heat-point', (e) => {
      const r = e.getBoundingClientRect();
      return { hidden: e.hidden, x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    assert.equal(marker.hidden, false);
    assert.ok(Math.abs(marker.x - at.x) < 2 && Math.abs(marker.y - at.y) < 2,
      JSON.stringify([marker, at]));
    assert.match(await page.evaluate(() => location.hash), new RegExp('&x=' + hovered.x + '&'));
    await page.close();
  });

  test('the wheel zooms about the pointer, a drag pans, a double click resets', async () => {
    const page = await open('#expr=x*y');
    await plotted(page, 'x*y');
    const before = await page.evaluate(() => location.hash);
    // Zoom in about the cell at (-2.5, 2.5), a quarter of the way in.
    const at = await cellAt(page, 100, 75);
    await page.mouse.move(at.x, at.y);
    const under = await readout(page, 'heatmap');
    await page.mouse.wheel({ deltaY: -300 });
    await page.waitForFunction((hash) => location.hash !== hash, {}, before);
    let view = await ranges(page);
    assert.ok(Math.abs(view.xmax - view.xmin - 5) < 0.01, JSON.stringify(view));
    assert.ok(Math.abs(view.ymax - view.ymin - 5) < 0.01, JSON.stringify(view));
    // The point under the pointer stays there, to a cell.
    await plotted(page, 'x*y');
    await page.mouse.move(at.x + 1, at.y);
    await page.mouse.move(at.x, at.y);
    const still = await readout(page, 'heatmap');
    assert.ok(Math.abs(Number(still.x) - Number(under.x)) < 0.03, `${still.x} ${under.x}`);
    assert.ok(Math.abs(Number(still.y) - Number(under.y)) < 0.03, `${still.y} ${under.y}`);
    const zoomed = await page.evaluate(() => location.hash);
    assert.match(zoomed, /&xmin=-3\.7\d*&xmax=1\.2\d*&/);
    // Drag right and down by a fifth of the map: the ranges move left and up.
    const box = await page.$eval('#heatmap', (c) => c.getBoundingClientRect().toJSON());
    await page.mouse.move(box.left + 200, box.top + 150);
    await page.mouse.down();
    for (let k = 1; k <= 4; ++k) {
      await page.mouse.move(box.left + 200 + (k * box.width) / 20,
        box.top + 150 + (k * box.height) / 20);
    }
    await page.mouse.up();
    const panned = await ranges(page);
    assert.ok(Math.abs(panned.xmin - (view.xmin - 1)) < 1e-3, JSON.stringify(panned));
    assert.ok(Math.abs(panned.ymin - (view.ymin + 1)) < 1e-3, JSON.stringify(panned));
    assert.deepEqual([panned.x, panned.y], [view.x, view.y], 'a drag is not a click');
    await page.mouse.click(box.left + 10, box.top + 10, { clickCount: 2 });
    await page.waitForFunction(() => document.getElementById('xmin').value === '-5');
    view = await ranges(page);
    assert.deepEqual([view.xmin, view.xmax, view.ymin, view.ymax], [-5, 5, -5, 5]);
    await plotted(page, 'x*y');
    // The wheel on the line plot zooms x only.
    const line = await page.$eval('#lineplot', (c) => c.getBoundingClientRect().toJSON());
    await page.mouse.move(line.left + line.width / 2, line.top + line.height / 2);
    await page.mouse.wheel({ deltaY: 300 });
    view = await ranges(page);
    assert.ok(view.xmax - view.xmin > 15, JSON.stringify(view));
    assert.deepEqual([view.ymin, view.ymax], [-5, 5]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('zooming far in stops at a range that still holds doubles, and never hangs',
    async () => {
      const page = await open('#expr=x');
      await plotted(page, 'x');
      const at = await cellAt(page, 123, 45);
      await page.mouse.move(at.x, at.y);
      for (let k = 0; k < 40; ++k) await page.mouse.wheel({ deltaY: -2000 });
      await settled(page, 'x');
      const view = await ranges(page);
      assert.ok(view.xmin < view.xmax && view.ymin < view.ymax, JSON.stringify(view));
      assert.deepEqual(page.errors, []);
      await page.close();
    });
});

describe('history and links', () => {
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  test('each view left for a second is a step for Back and Forward', async () => {
    const page = await open('#expr=x');
    await wait(1500);
    await type(page, 'x*y');
    await wait(1500);
    // Quick edits are one step.
    await setField(page, 'expr', 'x/');
    await setField(page, 'expr', 'x/y');
    await wait(1500);
    await setField(page, 'xmax', '7');
    const expr = () => page.$eval('#expr', (e) => e.value);
    await page.goBack();
    await page.waitForFunction(() => document.getElementById('xmax').value === '5');
    assert.equal(await expr(), 'x/y');
    await page.goBack();
    assert.equal(await expr(), 'x*y');
    await plotted(page, 'x*y');
    await page.goBack();
    assert.equal(await expr(), 'x');
    await page.goForward();
    assert.equal(await expr(), 'x*y');
    assert.equal(await page.$eval('#value', (e) => e.textContent), '= 0');
    assert.equal(await page.$eval('#notice', (e) => e.hidden), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a broken link stays in the address bar beside its notice', async () => {
    const page = await open('#x=two&expr=x');
    assert.equal(await page.evaluate(() => location.hash), '#x=two&expr=x');
    assert.match(await page.$eval('#notice', (e) => e.textContent), /x is not a number/);
    await page.close();
  });

  test('a trailing "&" is not a broken link', async () => {
    const page = await open('#expr=x&');
    assert.equal(await page.$eval('#notice', (e) => e.hidden), true);
    assert.equal(await page.$eval('#expr', (e) => e.value), 'x');
    await plotted(page, 'x');
    await page.close();
  });

  test('the copy button puts the address on the clipboard', async () => {
    const context = browser.defaultBrowserContext();
    await context.overridePermissions(server.url.replace(/\/$/, ''),
      ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    const page = await open('#expr=x*y');
    await page.click('#copy-link');
    await page.waitForFunction(() => document.getElementById('copy-status').textContent !== '');
    assert.equal(await page.$eval('#copy-status', (e) => e.textContent), 'Link copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      await page.evaluate(() => location.href));
    await context.clearPermissionOverrides();
    await page.close();
  });
});

describe('help in view', () => {
  test('the examples open their lines, each showing what it is', async () => {
    const page = await open();
    const examples = await page.$$eval('[data-example]', (buttons) =>
      buttons.map((b) => b.dataset.example));
    assert.deepEqual(examples, ['sin(x)*cos(y)', 'x/y', 'sin(x*y)/(x*x+y*y+1)', '2*x 3']);
    const expected = tamblet(examples);
    for (const [k, line] of examples.entries()) {
      await page.click(`[data-example="${line}"]`);
      assert.equal(await page.$eval('#expr', (e) => e.value), line);
      assert.equal((await shown(page)).verdict.split('\n')[0], expected[k].verdict.split('\n')[0]);
      assert.equal((await settled(page, line)).plot, k === 3 ? 'refused' : 'map');
    }
    await page.close();
  });

  test('the list of functions is the module\'s table, and the field has a placeholder',
    async () => {
      const page = await open();
      assert.equal(await page.$eval('#function-list', (e) => e.textContent), 'cos(a), sin(a)');
      assert.match(await page.$eval('#expr', (e) => e.placeholder), /sin\(x\)\*cos\(y\)/);
      await page.close();
    });

  test('dark mode darkens the page and lightens the ink', async () => {
    const page = await browser.newPage();
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.goto(server.url + '#expr=x');
    await page.waitForSelector('body[data-ready]');
    await plotted(page, 'x');
    const colours = await page.evaluate(() => {
      const parse = (text) => text.match(/\d+/g).slice(0, 3).map(Number);
      return { page: parse(getComputedStyle(document.body).backgroundColor),
        ink: parse(getComputedStyle(document.body).color) };
    });
    assert.ok(luminance(colours.page) < 0.05 && luminance(colours.ink) > 0.5,
      JSON.stringify(colours));
    // The axis labels are drawn in the light ink.
    const light = await page.$eval('#heat-xaxis', (canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let bright = 0;
      for (let k = 0; k < data.length; k += 4) if (data[k + 3] > 200 && data[k] > 180) ++bright;
      return bright;
    });
    assert.ok(light > 20, `${light} light pixels`);
    await page.close();
  });
});

describe('accessibility', () => {
  const axe = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'node_modules',
    'axe-core', 'axe.min.js');

  async function violations(page) {
    await page.addScriptTag({ path: axe });
    return page.evaluate(async () => {
      const result = await window.axe.run(document);
      return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
    });
  }

  for (const [what, fragment, line, light] of [['the defaults', '', 'sin(x)*cos(y)', true],
    ['a refused line and a wrong field', '#expr=2*x%203&y=0', '2*x 3', true],
    ['dark mode', '#expr=x%2Fy', 'x/y', false]]) {
    test(`axe-core finds nothing wrong with ${what}`, async () => {
      const page = await browser.newPage();
      if (!light) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
      }
      await page.goto(server.url + fragment);
      await page.waitForSelector('body[data-ready]');
      if (what.includes('wrong')) await setField(page, 'xmax', '-9');
      await settled(page, line);
      await page.$eval('#help', (e) => {
        e.open = true;
      });
      assert.deepEqual(await violations(page), []);
      await page.close();
    });
  }

  test('canvases say what they show, the verdict is announced, fields have their own names',
    async () => {
      const page = await open('#expr=x*y&xmin=-2&xmax=3');
      await plotted(page, 'x*y');
      const canvases = await page.$$eval('canvas', (list) => list.map((c) =>
        [c.id, c.getAttribute('role'), c.getAttribute('aria-label')]));
      for (const [id, role, label] of canvases) {
        assert.equal(role, 'img', id);
        assert.ok(label && label.length > 5, id);
      }
      const label = (id) => canvases.find((c) => c[0] === id)[2];
      // The extremes of x*y over the cell centres, at the corners.
      const corner = (-2 + 5 * (801 / 802)) * (-5 + 10 * (601 / 602));
      const six = (v) => String(Number(v.toPrecision(6)));
      assert.equal(label('heatmap'), 'Heat map of f(x, y) = x*y for x from -2 to 3 and y from ' +
        `-5 to 5: values from ${six(-corner)} to ${six(corner)}`);
      assert.equal(label('lineplot'),
        'Line plot of f(x, y) = x*y along x from -2 to 3 at y = 0: values from 0 to 0');
      assert.ok(label('colourbar').startsWith(`Colour scale from ${six(-corner)} `));
      assert.equal(await page.$eval('#verdict', (e) => e.getAttribute('aria-live')), 'polite');
      const names = await page.evaluate(() => [...document.querySelectorAll('input')]
        .map((input) => input.labels[0].textContent.trim()));
      assert.equal(new Set(names).size, names.length, `${names}`);
      await page.close();
    });
});

// ---- The two syntaxes.

// The bits of a double as 16 hexadecimal digits, here and in the page.
function bitsOf(v) {
  const data = new DataView(new ArrayBuffer(8));
  data.setFloat64(0, v);
  return data.getBigUint64(0).toString(16).padStart(16, '0');
}
const isNaNBits = (hex) => (BigInt('0x' + hex) & 0x7fffffffffffffffn) > 0x7ff0000000000000n;

// Sets the syntax control as a person does.
async function chooseSyntax(page, syntax) {
  await page.select('#syntax', syntax);
}

describe('the syntax switch', () => {
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  test('is a labelled control, classic by default and left out of the address', async () => {
    const page = await open('#expr=x');
    assert.equal(await page.$eval('#syntax', (e) => e.value), 'classic');
    const names = await page.evaluate(() => [...document.querySelectorAll('input, select')]
      .map((control) => control.labels[0].textContent.replace(/\s+/g, ' ').trim()));
    assert.equal(names.filter((name) => name.startsWith('Syntax ')).length, 1, `${names}`);
    assert.equal(new Set(names).size, names.length, `${names}`);
    const options = await page.$$eval('#syntax option', (list) => list.map((o) => o.value));
    assert.deepEqual(options, ['classic', 'standard']);
    await setField(page, 'x', '3');
    assert.equal(await page.evaluate(() => location.hash),
      '#expr=x&x=3&y=0&xmin=-5&xmax=5&ymin=-5&ymax=5');
    await page.close();
  });

  test('round-trips through the address, Back and Forward', async () => {
    const page = await open('#expr=-x%5E2');
    assert.match((await shown(page)).verdict, /^Syntax error\n/);
    await wait(1500);
    await chooseSyntax(page, 'standard');
    await page.waitForFunction(() => location.hash.endsWith('&syntax=standard'));
    const hash = await page.evaluate(() => location.hash);
    assert.equal(hash, '#expr=-x%5E2&x=2&y=0&xmin=-5&xmax=5&ymin=-5&ymax=5&syntax=standard');
    assert.deepEqual(await shown(page), { verdict: 'Line is parsed successfully!', program: '',
      value: '= -4' });
    await plotted(page, '-x^2');
    const again = await open(hash);
    assert.equal(await again.$eval('#syntax', (e) => e.value), 'standard');
    assert.deepEqual(await shown(again), await shown(page));
    assert.equal(await again.$eval('#notice', (e) => e.hidden), true);
    await again.close();
    await wait(1500);
    await page.goBack();
    await page.waitForFunction(() => document.getElementById('syntax').value === 'classic');
    assert.match((await shown(page)).verdict, /^Syntax error\n/);
    assert.equal(await page.evaluate(() => location.hash),
      '#expr=-x%5E2&x=2&y=0&xmin=-5&xmax=5&ymin=-5&ymax=5');
    await page.goForward();
    await page.waitForFunction(() => document.getElementById('syntax').value === 'standard');
    assert.equal((await shown(page)).value, '= -4');
    // The order of the entries does not matter; classic may be written out.
    const written = await open('#syntax=classic&expr=x');
    assert.equal(await written.$eval('#syntax', (e) => e.value), 'classic');
    assert.equal(await written.$eval('#notice', (e) => e.hidden), true);
    await written.close();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  for (const fragment of ['#expr=x&syntax=modern', '#expr=x&syntax=Standard', '#syntax=']) {
    test(`${fragment} is a broken address`, async () => {
      const page = await open(fragment);
      assert.match(await page.$eval('#notice', (e) => e.textContent), /no syntax.*defaults/);
      assert.equal(await page.$eval('#syntax', (e) => e.value), 'classic');
      assert.equal(await page.$eval('#expr', (e) => e.value), 'sin(x)*cos(y)');
      await page.close();
    });
  }

  test('the copy button copies the syntax with the rest', async () => {
    const context = browser.defaultBrowserContext();
    await context.overridePermissions(server.url.replace(/\/$/, ''),
      ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    const page = await open('#expr=x^2&syntax=standard');
    await page.click('#copy-link');
    await page.waitForFunction(() => document.getElementById('copy-status').textContent !== '');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.endsWith('#expr=x%5E2&x=2&y=0&xmin=-5&xmax=5&ymin=-5&ymax=5&syntax=standard'),
      copied);
    await context.clearPermissionOverrides();
    await page.close();
  });

  test('the help, the examples and the program pane follow the syntax', async () => {
    const page = await open('#expr=x');
    const state = () => page.evaluate(() => ({
      functions: document.getElementById('function-list').textContent,
      examples: [...document.querySelectorAll('.examples')].filter((e) => !e.hidden)
        .map((e) => [...e.querySelectorAll('button')].map((b) => b.dataset.example ||
          b.dataset.standardExample)),
      operators: [...document.querySelectorAll('#functions [data-syntax]')]
        .filter((e) => !e.hidden).map((e) => e.textContent.replace(/\s+/g, ' ').trim()),
      program: document.getElementById('program').hidden,
      note: document.getElementById('program-note').hidden,
    }));
    const classic = await state();
    assert.equal(classic.functions, 'cos(a), sin(a)');
    assert.deepEqual(classic.examples, [['sin(x)*cos(y)', 'x/y', 'sin(x*y)/(x*x+y*y+1)', '2*x 3']]);
    assert.deepEqual(classic.operators, ['operators + - * / and parentheses.']);
    assert.deepEqual([classic.program, classic.note], [false, true]);
    await chooseSyntax(page, 'standard');
    const standard = await state();
    const expected = await page.evaluate(async () => (await openQuorlin()).functions('standard')
      .map((f) => f.name + (f.arguments === 1 ? '(a)' : '(a, b)')).join(', '));
    assert.equal(standard.functions, expected);
    for (const name of ['atan2(a, b)', 'sqrt(a)', 'pow(a, b)', 'fmod(a, b)', 'log10(a)']) {
      assert.ok(standard.functions.includes(name), name);
    }
    assert.equal(standard.examples.length, 1);
    assert.equal(standard.operators.length, 1);
    for (const part of ['c ? a : b', '||', '&&', '== != < <= > >=', '* / %', '^', '**', '1e-3',
      '.5', 'pi', 'e']) {
      assert.ok(standard.operators[0].includes(part), part);
    }
    assert.deepEqual([standard.program, standard.note], [true, false]);
    // Each standard example opens its line, with its verdict and plot.
    for (const line of standard.examples[0]) {
      await page.click(`[data-standard-example="${line}"]`);
      assert.equal(await page.$eval('#expr', (e) => e.value), line);
      const plot = (await settled(page, line)).plot;
      assert.equal(plot, line === 'sinn(x)' ? 'refused' : 'map', line);
    }
    const help = await page.$eval('#help', (e) => e.textContent.replace(/\s+/g, ' '));
    for (const part of ['The classic syntax', 'The standard syntax', 'syntax=standard',
      '-x^2 is -(x^2)', '2^3^2 is 512', '8-4-2 is 2', '8-4-2 is 6', 'pi', '1e-3']) {
      assert.ok(help.includes(part), part);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('standard lines, bit for bit', () => {
  // The values of these need no function of the C library but the exact
  // ones (sqrt, fmod, floor, ceil, abs), so that the module's C library
  // gives the native bits.
  const exactLines = [
    '-x', '0-x', '-0*x', '--x', '+x - -y', 'x - y - 1', '8/x/y', '1 - 2 + 3*x',
    'x < 0 ? -x*x : x*y', 'x > y ? x : y', 'x < 0 ? 0 : x', '0 ? x : y ? 1 : 2',
    '!x || y >= 1 && x != y', '(x < y) == 1', 'x == y', 'x/0 ? 1 : -1', 'y/y <= 1',
    'sqrt(x*x + y*y) % 1.5', 'x % y', '1e-3*x + .5', '2.5E+10/x', '5.e-1*y', '1e400*x',
    '1e-400 + x', 'pi*x - e', 'floor(x) + ceil(y) - abs(x)',
    'sqrt(-1) + x', '1/(x*x + y*y - 4)', '1-'.repeat(3000) + 'x', '-'.repeat(500) + 'x',
  ];
  // And these the others, which may be a few units in the last place apart
  // (min and max, where both are zeros, in the sign of the zero).
  const otherLines = ['min(x, y)*max(x, 1)', 'x < 0 ? -x^2 : sin(x)*y', '2^3^2*x', 'x^-1', 'x**y', '-x^2',
    'exp(-(x^2 + y^2)/2)', 'atan2(y, x)*hypot(x, y)', 'log(x*x + 1)*pow(y, 2)'];
  const all = [...exactLines, ...otherLines];
  const ulps = (a, b) => {
    const signed = (hex) => {
      const v = BigInt.asIntN(64, BigInt('0x' + hex));
      return v < 0n ? -(v & 0x7fffffffffffffffn) : v;
    };
    const d = signed(a) - signed(b);
    return d < 0n ? -d : d;
  };
  const agree = (line, value, expected, where) => {
    if (isNaNBits(expected) || isNaNBits(value)) {
      assert.ok(isNaNBits(expected) && isNaNBits(value), `${where}: ${value} vs ${expected}`);
    } else if (exactLines.includes(line)) {
      assert.equal(value, expected, where);
    } else {
      assert.ok(ulps(value, expected) <= 16n, `${where}: ${value} vs ${expected}`);
    }
  };
  const name = (line) => JSON.stringify(line.length > 40 ? line.slice(0, 40) + '...' : line);

  test('the module\'s points and grids equal the native Expression\'s', async () => {
    const view = { xLow: -5, xHigh: 5, columns: 21, yLow: -5, yHigh: 5, rows: 15 };
    const centre = (lo, hi, i, n) => lo + (hi - lo) * ((2 * i + 1) / (2 * n));
    const points = [];
    for (let j = 0; j < view.rows; ++j) {
      for (let i = 0; i < view.columns; ++i) {
        points.push([centre(view.xLow, view.xHigh, i, view.columns),
          centre(view.yLow, view.yHigh, view.rows - 1 - j, view.rows)]);
      }
    }
    // Special points as well: zeros of both signs, infinities, a NaN, tiny
    // and huge values.
    const special = [0, -0, 1, -1, Infinity, -Infinity, NaN, 5e-324, 1e308, -2.5];
    for (const x of special) for (const y of special) points.push([x, y]);
    const native = nativeBits(all, points, 'standard');
    const page = await open();
    // The points travel as bits: -0, NaN and the infinities do not survive
    // the way into the page as numbers in an array.
    const pointBits = points.map(([x, y]) => [bitsOf(x), bitsOf(y)]);
    const got = await page.evaluate(async (texts, view, pointBits, bitsSource) => {
      const bits = new Function('return ' + bitsSource)();
      const fromBits = (hex) => {
        const data = new DataView(new ArrayBuffer(8));
        data.setBigUint64(0, BigInt('0x' + hex));
        return data.getFloat64(0);
      };
      const points = pointBits.map(([x, y]) => [fromBits(x), fromBits(y)]);
      const quorlin = await openQuorlin();
      return texts.map((text) => {
        const line = quorlin.parse(text, 'standard');
        if (!line.accepted) return null;
        return {
          program: line.program,
          grid: Array.from(quorlin.grid(view), bits),
          pointwise: Array.from(quorlin.grid({ ...view, pointwise: true }), bits),
          single: points.map(([x, y]) => bits(quorlin.value(x, y))),
        };
      });
    }, all, view, pointBits, bitsOf.toString());
    for (const [k, line] of all.entries()) {
      assert.ok(native[k] && got[k], `${name(line)} refused`);
      assert.deepEqual(got[k].program, [], name(line));
      for (const path of ['grid', 'pointwise']) {
        for (let p = 0; p < view.columns * view.rows; ++p) {
          agree(line, got[k][path][p], native[k][p], `${name(line)} (${path}) at (${points[p]})`);
        }
      }
      for (const [p, expected] of native[k].entries()) {
        agree(line, got[k].single[p], expected, `${name(line)} (single) at (${points[p]})`);
      }
    }
    await page.close();
  });

  test('the page\'s heat map and value are the native values', async () => {
    const columns = 401;
    const rows = 301;
    const centre = (lo, hi, i, n) => lo + (hi - lo) * ((2 * i + 1) / (2 * n));
    const lines = ['x < 0 ? -x*x : x*y', '1e-3*x - y - 1', '-x^2 + (y > x)', '!x || y >= 1'];
    const ranges = { xmin: -3, xmax: 7, ymin: -2, ymax: 0.5 };
    const points = [];
    for (let j = 0; j < rows; ++j) {
      for (let i = 0; i < columns; ++i) {
        points.push([centre(ranges.xmin, ranges.xmax, i, columns),
          centre(ranges.ymin, ranges.ymax, rows - 1 - j, rows)]);
      }
    }
    points.push([1.5, -0.25]);
    const native = nativeBits(lines, points, 'standard');
    for (const [k, line] of lines.entries()) {
      const page = await open('#expr=' + encodeURIComponent(line) +
        '&x=1.5&y=-0.25&xmin=-3&xmax=7&ymin=-2&ymax=0.5&syntax=standard');
      await plotted(page, line);
      const heat = await page.evaluate((bitsSource) => {
        const bits = new Function('return ' + bitsSource)();
        const values = window.quorlinPlayground.heatValues();
        return values && Array.from(values, bits);
      }, bitsOf.toString());
      assert.equal(heat.length, columns * rows);
      for (let p = 0; p < heat.length; ++p) {
        agree(line, heat[p], native[k][p], `${name(line)} (heat map) at (${points[p]})`);
      }
      const value = await page.$eval('#value', (e) => e.textContent);
      const expected = await page.evaluate(async (hex) => {
        const data = new DataView(new ArrayBuffer(8));
        data.setBigUint64(0, BigInt('0x' + hex));
        return '= ' + (await openQuorlin()).format(data.getFloat64(0));
      }, native[k][points.length - 1]);
      assert.equal(value, expected, name(line));
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});

describe('a refused line and the other syntax', () => {
  // A classic line that the classic parser refuses and the standard syntax
  // accepts, and the reason the hint gives.
  const hinted = [
    ['sqrt(-1)', 'has no unary minus'],
    ['-x', 'has no unary minus'],
    ['x*-1', 'has no unary minus'],
    ['sqrt(+x)', 'has no unary plus'],
    ['2^3', "has no power operator ('^' or '**')"],
    ['2**x', "has no power operator ('^' or '**')"],
    ['1e-3', 'has no exponent in numerals'],
    ['1E5*x', 'has no exponent in numerals'],
    ['1.e5', 'has no exponent in numerals'],
    ['x < 0', 'has no comparisons'],
    ['x == y', 'has no comparisons'],
    ['x != y', 'has no comparisons'],
    ['x&&y', 'has no logical operators'],
    ['!x', 'has no logical operators'],
    ['x ? 1 : 2', 'has no conditional operator'],
    ['x%2', 'has no remainder operator'],
    ['.5', 'has no numerals that begin with a point'],
    ['pi*x', 'has no constants pi and e'],
    ['2*e', 'has no constants pi and e'],
    ['sqrt(x)\t+ -y', 'has no unary minus'],
  ];

  test('a classic line that the standard syntax takes says why and switches', async () => {
    const page = await open();
    const hint = () => page.evaluate(() => ({
      text: document.getElementById('hint-text').textContent,
      button: !document.getElementById('switch-syntax').hidden,
    }));
    const top = await page.$eval('#plots', (e) => e.getBoundingClientRect().top);
    for (const [line, reason] of hinted) {
      await setField(page, 'expr', line);
      assert.match((await shown(page)).verdict, /^Syntax error\n/, line);
      assert.deepEqual(await hint(), { text: `The classic syntax ${reason}; switch to standard, ` +
        'which accepts this line.', button: true }, line);
      assert.equal(await page.$eval('#plots', (e) => e.getBoundingClientRect().top), top, line);
    }
    // Refused by both, or accepted: no hint.
    for (const line of ['2*x 3', '(x', '', 'sinn(x)', 'x # y', 'x', 'foo(x)']) {
      await setField(page, 'expr', line);
      assert.deepEqual(await hint(), { text: '', button: false }, line);
    }
    // Another fault, which the standard syntax takes: the generic hint (a
    // numeral beyond the largest double is inf there).
    await setField(page, 'expr', '1'.repeat(400));
    assert.match((await shown(page)).verdict, /^Number out of range\n/);
    assert.deepEqual(await hint(), {
      text: 'The standard syntax accepts this line; switch to standard.', button: true });
    // The button switches, and the line is computed in the standard syntax.
    await setField(page, 'expr', 'sqrt(-(-4)) + x^2');
    await page.click('#switch-syntax');
    await page.waitForFunction(() => document.getElementById('syntax').value === 'standard');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'syntax');
    assert.deepEqual(await shown(page), { verdict: 'Line is parsed successfully!', program: '',
      value: '= 6' });
    assert.deepEqual(await hint(), { text: '', button: false });
    assert.ok((await page.evaluate(() => location.hash)).endsWith('&syntax=standard'));
    await plotted(page, 'sqrt(-(-4)) + x^2');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the hint\'s reason names the first fault, whatever follows it', async () => {
    const page = await open();
    for (const [line, reason] of [['-x^2', 'unary minus'], ['x^-2', 'power operator'],
      ['1e3 < x', 'exponent'], ['x < -1', 'comparisons'], ['pi*x^2', 'constants']]) {
      await setField(page, 'expr', line);
      assert.match(await page.$eval('#hint-text', (e) => e.textContent),
        new RegExp('has no ' + reason.replace('^', '\\^')), line);
    }
    await page.close();
  });

  // The standard parser's message and position, with the caret under the
  // character (also after characters of several bytes).
  const refusedStandard = [
    ['sinn(x)', "unknown function 'sinn'", 0],
    ['z + 1', "unknown name 'z'", 0],
    ['(1 + 2', "expected ')' to close '(' at 0", 6],
    ['x < y == 1', "comparisons do not chain: '==' after '<'; put one of them in parentheses", 6],
    ['atan2(1)', "'atan2' takes 2 arguments, not 1", 0],
    ['2x', "implicit multiplication: write '*' before 'x'", 1],
    ['x # y', "unexpected character '#'", 2],
    ['x = 1', "unexpected character '='; equality is '=='", 2],
    ['1 +', 'expected an operand, found the end of the line', 3],
    ['\tx ? 1', "expected ':' to go with '?' at 3", 6],
    ['1.2.3', "malformed numeral '1.2.3'", 0],
    ['', 'empty line', 0],
    ['   ', 'empty line', 3],
    ['\u00e9 + 1', null, 0],
    ['x + \u00e9\u00e9 * y', null, 4],
    ['2*x 3', "implicit multiplication: write '*' before '3'", 4],
    ['x !', "expected an operator or the end of the line, found '!'", 2],
  ];

  test('a refused standard line shows the standard message and position', async () => {
    const page = await open('#syntax=standard');
    for (const [line, message, column] of refusedStandard) {
      await setField(page, 'expr', line);
      const got = await shown(page);
      const [said, text, caret] = got.verdict.split('\n');
      if (message !== null) assert.equal(said, message, JSON.stringify(line));
      else assert.match(said, /^unexpected character/, JSON.stringify(line));
      assert.equal(text, line);
      const marker = [...line.slice(0, column)].map((c) => (c === '\t' ? '\t' : ' ')).join('');
      assert.equal(caret, marker + '^', JSON.stringify(line));
      assert.equal(got.program, '');
      assert.equal(got.value, '');
      assert.equal(await page.$eval('#hint-text', (e) => e.textContent), '');
      assert.equal((await settled(page, line)).plot, 'refused', JSON.stringify(line));
    }
    // The module sees the whole line: a NUL is refused where it stands.
    await setField(page, 'expr', 'x\u0000+1');
    assert.equal((await shown(page)).verdict.split('\n')[0], "unexpected character '\\x00'");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('every line of the console\'s table gets the standard verdict the native library gives',
    async () => {
      const native = nativeBits(lines, [[2, 0]], 'standard');
      const page = await open();
      const got = await page.evaluate(async (texts) => {
        const quorlin = await openQuorlin();
        return texts.map((text) => quorlin.parse(text, 'standard').accepted);
      }, lines);
      for (const [k, line] of lines.entries()) {
        assert.equal(got[k], native[k] !== null, JSON.stringify(line.slice(0, 40)));
      }
      await page.close();
    });

  const axe = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'node_modules',
    'axe-core', 'axe.min.js');
  for (const [what, fragment, line, dark] of [
    ['a hint to switch', '#expr=sqrt(-1)', 'sqrt(-1)', false],
    ['a standard line', '#expr=x%20%3C%200%20%3F%20-x%5E2%20%3A%20y&syntax=standard',
      'x < 0 ? -x^2 : y', false],
    ['a refused standard line in dark mode', '#expr=sinn(x)&syntax=standard', 'sinn(x)', true],
  ]) {
    test(`axe-core finds nothing wrong with ${what}`, async () => {
      const page = await browser.newPage();
      if (dark) await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
      await page.goto(server.url + fragment);
      await page.waitForSelector('body[data-ready]');
      await settled(page, line);
      await page.$eval('#help', (e) => {
        e.open = true;
      });
      await page.addScriptTag({ path: axe });
      const found = await page.evaluate(async () => {
        const result = await window.axe.run(document);
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
      });
      assert.deepEqual(found, []);
      await page.close();
    });
  }
});

// ---- Further variables of a standard line.

describe('further variables of a standard line', () => {
  const centre = (lo, hi, i, n) => lo + (hi - lo) * ((2 * i + 1) / (2 * n));
  const columns = 401;
  const rows = 301;
  // The heat map's cell centres over the default ranges, then the point of
  // the x and y fields (2, 0).
  const points = [];
  for (let j = 0; j < rows; ++j) {
    for (let i = 0; i < columns; ++i) {
      points.push([centre(-5, 5, i, columns), centre(-5, 5, rows - 1 - j, rows)]);
    }
  }
  points.push([2, 0]);
  const heatBits = (page) => page.evaluate((bitsSource) => {
    const bits = new Function('return ' + bitsSource)();
    const values = window.quorlinPlayground.heatValues();
    return values && Array.from(values, bits);
  }, bitsOf.toString());
  const formatted = (page, hex) => page.evaluate(async (bits) => {
    const data = new DataView(new ArrayBuffer(8));
    data.setBigUint64(0, BigInt('0x' + bits));
    return '= ' + (await openQuorlin()).format(data.getFloat64(0));
  }, hex);
  const sliders = (page) => page.$$eval('#further .variable', (elements) => elements.map((e) => {
    const slider = e.querySelector('input[type="range"]');
    const number = e.querySelector('input[type="number"]');
    return { name: e.dataset.name, slider: slider.value, number: number.value,
      sliderLabel: slider.labels[0].textContent, numberLabel: number.labels[0].textContent,
      min: slider.min, max: slider.max };
  }));
  // The heat map and the value under the fields equal the native library's
  // with the further variables at `further`, bit for bit: the lines here
  // are arithmetic alone, which WebAssembly computes as the processor does.
  async function agrees(page, line, further) {
    const native = nativeBits([line], points, 'standard', further)[0];
    const heat = await heatBits(page);
    assert.equal(heat.length, columns * rows);
    let differ = 0;
    for (let p = 0; p < heat.length; ++p) {
      if (heat[p] !== native[p] && !(isNaNBits(heat[p]) && isNaNBits(native[p]))) ++differ;
    }
    assert.equal(differ, 0, `${line} with ${JSON.stringify(further)}`);
    assert.equal(await page.$eval('#value', (e) => e.textContent),
      await formatted(page, native[points.length - 1]));
  }
  const plottedWith = (page, line, fragmentPart) => page.waitForFunction((text, part) => {
    const map = document.getElementById('heatmap');
    return map.dataset.state === 'done' && map.dataset.expr === text &&
      location.hash.includes(part);
  }, { timeout: 60000 }, line, fragmentPart);

  test('the module names them, in the order of the line, only when asked', async () => {
    const page = await open();
    const got = await page.evaluate(async () => {
      const quorlin = await openQuorlin();
      const names = (text) => {
        const line = quorlin.parse(text, 'standard', { further: true });
        return line.accepted ? line.further : line.message;
      };
      return {
        table: ['a*x + b*y', 'k*sin(w*x + phi) + k', 'x + y', 'pi*r^2', 'X + 1', 'x + a_1',
          'z + a', 'a*X', 'sinn(a)', 'a +', 'e*alpha + sqrt(beta)'].map(names),
        plain: quorlin.parse('a*x', 'standard').message,
        plainFurther: quorlin.parse('a*x', 'standard').further,
        classic: quorlin.parse('a*x', 'classic', { further: true }).further,
        valued: (() => {
          quorlin.parse('a*x + b', 'standard', { further: true });
          quorlin.setFurther([3, -0.5]);
          return quorlin.value(2, 7);
        })(),
      };
    });
    assert.deepEqual(got.table, [['a', 'b'], ['k', 'w', 'phi'], [], ['r'], [], ['a_1'],
      "unknown name 'z'", "unknown name 'X'", "unknown function 'sinn'",
      'expected an operand, found the end of the line', ['alpha', 'beta']]);
    assert.equal(got.plain, "unknown name 'a'");
    assert.deepEqual(got.plainFurther, []);
    assert.deepEqual(got.classic, []);
    assert.equal(got.valued, 5.5);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a line with two further variables shows two labelled sliders at 1', async () => {
    const page = await open('#expr=' + encodeURIComponent('a*x + b*y') + '&syntax=standard');
    const line = 'a*x + b*y';
    await plotted(page, line);
    assert.deepEqual(await sliders(page), [
      { name: 'a', slider: '1', number: '1', sliderLabel: 'a', numberLabel: 'a value',
        min: '-5', max: '5' },
      { name: 'b', slider: '1', number: '1', sliderLabel: 'b', numberLabel: 'b value',
        min: '-5', max: '5' },
    ]);
    assert.equal(await page.$eval('#further', (e) => e.hidden), false);
    const names = await page.evaluate(() => [...document.querySelectorAll('input, select')]
      .map((input) => input.labels[0].textContent.trim()));
    assert.equal(new Set(names).size, names.length, `${names}`);
    await agrees(page, line, { a: 1, b: 1 });
    assert.ok(!(await page.evaluate(() => location.hash)).includes('v.'));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('moving a slider redraws with its value, the native library\'s bits', async () => {
    const line = 'a*x + b*y';
    const page = await open('#expr=' + encodeURIComponent(line) + '&syntax=standard');
    await plotted(page, line);
    const before = await heatBits(page);
    // By keys, as a person moves it: to the top end, then three steps down.
    await page.focus('#v-a');
    await page.keyboard.press('End');
    await plottedWith(page, line, 'v.a=5');
    assert.equal(await page.$eval('#v-a-value', (e) => e.value), '5');
    await agrees(page, line, { a: 5, b: 1 });
    for (let k = 0; k < 3; ++k) await page.keyboard.press('ArrowLeft');
    await plottedWith(page, line, 'v.a=4.97');
    await agrees(page, line, { a: 4.97, b: 1 });
    assert.notDeepEqual(await heatBits(page), before);
    // The number field sets it too, beyond the slider's range.
    await setField(page, 'v-b-value', '-12.25');
    await plottedWith(page, line, 'v.b=-12.25');
    await agrees(page, line, { a: 4.97, b: -12.25 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  for (const [line, further] of [
    ['a*x + b*y', { a: 2, b: -0.5 }],
    ['k*(w*x + phi)*(w*x - phi) + k/y', { k: 0.25, w: 3, phi: -1.5 }],
    ['x < c ? lo : hi + y', { c: 0.5, lo: -2, hi: 4 }],
  ]) {
    test(`the address keeps the values of ${line}, and a link reproduces the view`, async () => {
      const fragment = '#expr=' + encodeURIComponent(line) + '&x=2&y=0&xmin=-5&xmax=5' +
        '&ymin=-5&ymax=5&syntax=standard' + Object.entries(further)
        .map(([name, value]) => '&v.' + name + '=' + value).join('');
      const page = await open(fragment);
      await plotted(page, line);
      assert.equal(await page.evaluate(() => location.hash), fragment);
      assert.deepEqual((await sliders(page)).map((s) => [s.name, Number(s.number)]),
        Object.entries(further));
      await agrees(page, line, further);
      // An edit, then the address it writes opened afresh.
      const name = Object.keys(further)[0];
      await setField(page, 'v-' + name + '-value', '3.5');
      await plottedWith(page, line, 'v.' + name + '=3.5');
      const written = await page.evaluate(() => location.hash);
      const again = await open(written);
      await plotted(again, line);
      assert.equal(await again.evaluate(() => location.hash), written);
      assert.deepEqual(await heatBits(again), await heatBits(page));
      await agrees(again, line, Object.assign({}, further, { [name]: 3.5 }));
      assert.deepEqual([...page.errors, ...again.errors], []);
      await page.close();
      await again.close();
    });
  }

  test('classic lines and lines of x and y alone have no sliders', async () => {
    const page = await open('#expr=a*x&v.a=2');
    await plotted(page, 'a*x');
    assert.equal(await page.$eval('#further', (e) => e.hidden), true);
    assert.deepEqual(await sliders(page), []);
    await chooseSyntax(page, 'standard');
    await page.waitForSelector('#v-a');
    assert.equal(await page.$eval('#v-a-value', (e) => e.value), '2');
    await setField(page, 'expr', 'x*y');
    await plotted(page, 'x*y');
    assert.deepEqual(await sliders(page), []);
    assert.equal(await page.$eval('#further', (e) => e.hidden), true);
    assert.ok(!(await page.evaluate(() => location.hash)).includes('v.'));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('an address with a further value that is no number opens the defaults', async () => {
    const page = await open('#expr=a*x&syntax=standard&v.a=two');
    assert.equal(await page.$eval('#notice', (e) => e.hidden), false);
    assert.match(await page.$eval('#notice', (e) => e.textContent), /a is not a number: "two"/);
    await page.close();
  });

  test('axe-core finds nothing wrong with sliders', async () => {
    const page = await browser.newPage();
    const line = 'k*sin(w*x + phi) + y';
    await page.goto(server.url + '#expr=' + encodeURIComponent(line) + '&syntax=standard&v.w=2');
    await page.waitForSelector('body[data-ready]');
    await settled(page, line);
    await page.addScriptTag({ path: path.join(path.dirname(new URL(import.meta.url).pathname),
      '..', 'node_modules', 'axe-core', 'axe.min.js') });
    const found = await page.evaluate(async () => {
      const result = await window.axe.run(document);
      return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
    });
    assert.deepEqual(found, []);
    await page.close();
  });
});
