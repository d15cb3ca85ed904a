// The playground page: on every edit the line is parsed here (it takes
// microseconds), and its grids are evaluated in a worker (worker.js), one
// request at a time with only the newest edit waiting, so that typing never
// stalls.
'use strict';

(function () {
  const defaults = {
    expr: 'sin(x)*cos(y)', x: '2', y: '0', xmin: '-5', xmax: '5', ymin: '-5', ymax: '5',
  };
  const keys = Object.keys(defaults);
  const columns = 401;
  const rows = 301;

  const field = {};
  for (const key of keys) {
    field[key] = document.getElementById(key);
  }
  const out = {
    verdict: document.getElementById('verdict'),
    program: document.getElementById('program'),
    value: document.getElementById('value'),
    inputError: document.getElementById('input-error'),
    notice: document.getElementById('notice'),
    status: document.getElementById('status'),
    heatmap: document.getElementById('heatmap'),
    colourbar: document.getElementById('colourbar'),
    heatXAxis: document.getElementById('heat-xaxis'),
    heatYAxis: document.getElementById('heat-yaxis'),
    lineplot: document.getElementById('lineplot'),
    heatRange: document.getElementById('heat-range'),
    lineY: document.getElementById('line-y'),
  };

  // ---- Colours, as the plotting tool has them.

  const viridisAnchors = [0x440154, 0x482878, 0x3e4a89, 0x31688e, 0x26828e, 0x1f9e89, 0x35b779,
    0x6dcd59, 0xb4de2c, 0xfde725];
  const nonFinite = [0x8c, 0x8c, 0x8c];

  function channels(hex) {
    return [(hex >> 16) & 0xff, (hex >> 8) & 0xff, hex & 0xff];
  }

  // Viridis at t in [0, 1] as 8-bit sRGB, straight lines between anchors.
  function viridis(t) {
    if (!(t > 0)) return channels(viridisAnchors[0]);
    if (t >= 1) return channels(viridisAnchors[viridisAnchors.length - 1]);
    const position = t * (viridisAnchors.length - 1);
    const index = Math.floor(position);
    const f = position - index;
    const a = channels(viridisAnchors[index]);
    const b = channels(viridisAnchors[index + 1]);
    return a.map((u, k) => Math.round(u + (b[k] - u) * f));
  }

  const shades = 1024;
  const shadeTable = [];
  for (let k = 0; k < shades; ++k) {
    shadeTable.push(viridis(k / (shades - 1)));
  }

  function css(rgb) {
    return 'rgb(' + rgb.join(',') + ')';
  }

  // ---- Numbers in the fields and in the address.

  // A decimal number as a person types it: optional sign, digits, point,
  // exponent; nothing else (no hex, no "Infinity", no empty text).
  function readNumber(text) {
    const trimmed = text.trim();
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(trimmed)) return null;
    const value = Number(trimmed);
    return Number.isFinite(value) ? value : null;
  }

  // The view in the address: "#expr=2*x%2B1&x=2&y=0..."; each key at most
  // once, values percent-encoded ("+" stays a plus). Returns null for an
  // address that does not hold a view, or a reason for one that is broken.
  function readFragment(hash) {
    const text = hash.replace(/^#/, '');
    if (text === '') return { view: null };
    const view = Object.assign({}, defaults);
    const seen = new Set();
    for (const part of text.split('&')) {
      const equals = part.indexOf('=');
      if (equals < 0) return { error: 'an entry without "=": ' + part };
      const key = part.slice(0, equals);
      if (!keys.includes(key)) return { error: 'unknown entry "' + key + '"' };
      if (seen.has(key)) return { error: 'entry "' + key + '" given twice' };
      seen.add(key);
      let value;
      try {
        value = decodeURIComponent(part.slice(equals + 1));
      } catch (error) {
        return { error: 'entry "' + key + '" is not percent-encoded text' };
      }
      view[key] = value;
    }
    const problem = checkNumbers(view);
    return problem ? { error: problem } : { view };
  }

  function writeFragment(view) {
    return '#' + keys.map((key) => key + '=' + encodeURIComponent(view[key])).join('&');
  }

  // The numbers of a view, or why they cannot be used.
  function checkNumbers(view) {
    for (const key of ['x', 'y', 'xmin', 'xmax', 'ymin', 'ymax']) {
      if (readNumber(view[key]) === null) return key + ' is not a number: "' + view[key] + '"';
    }
    for (const axis of ['x', 'y']) {
      const lo = readNumber(view[axis + 'min']);
      const hi = readNumber(view[axis + 'max']);
      if (!(lo < hi)) return 'the ' + axis + ' range is empty';
      // Cell centres are lo + (hi - lo) * fraction.
      if (!Number.isFinite(hi - lo)) return 'the ' + axis + ' range is too wide';
    }
    return null;
  }

  function currentView() {
    const view = {};
    for (const key of keys) view[key] = field[key].value;
    return view;
  }

  // ---- The worker and its requests: one in flight, the newest one waiting.
  // A worker still busy with an old line after a quarter of a second (a long
  // line with many calls takes seconds) is replaced by a fresh one, so that
  // the newest line does not wait for it; quicker ones are let finish, as a
  // fresh worker first has to load the module.

  const patience = 250;
  let worker = null;
  let workersStarted = 0;
  let nextId = 1;
  let inFlight = null;
  let inFlightSince = 0;
  let waiting = null;
  let shown = null;

  function startWorker() {
    const started = new Worker('worker.js');
    ++workersStarted;
    started.onmessage = (event) => {
      if (started === worker) answered(event.data);
    };
    started.onerror = (event) => {
      if (started !== worker) return;
      out.status.textContent = 'The plots could not be computed: ' +
        (event.message || 'the worker failed');
      out.heatmap.dataset.state = 'failed';
    };
    return started;
  }
  worker = startWorker();

  function request(text, view) {
    const xLow = readNumber(view.xmin);
    const xHigh = readNumber(view.xmax);
    const y = readNumber(view.y);
    waiting = {
      id: nextId++,
      text,
      heat: { xLow, xHigh, columns, yLow: readNumber(view.ymin), yHigh: readNumber(view.ymax),
        rows },
      line: { xLow, xHigh, columns, yLow: y, yHigh: y, rows: 1 },
    };
    out.heatmap.dataset.state = 'computing';
    out.status.textContent = 'computing\u2026';
    if (inFlight && performance.now() - inFlightSince > patience) {
      worker.terminate();
      worker = startWorker();
      inFlight = null;
    }
    send();
  }

  function send() {
    if (inFlight || !waiting) return;
    inFlight = waiting;
    inFlightSince = performance.now();
    waiting = null;
    worker.postMessage(inFlight);
  }

  function answered(answer) {
    const asked = inFlight;
    inFlight = null;
    if (!waiting) {
      if (answer.error) {
        out.status.textContent = 'The plots could not be computed: ' + answer.error;
        out.heatmap.dataset.state = 'failed';
      } else {
        draw(asked, answer);
      }
    }
    send();
  }

  // ---- Drawing.

  function draw(asked, answer) {
    drawHeatMap(answer.heat, answer.heatScale);
    drawColourBar(answer.heatScale);
    drawHeatAxes(asked.heat);
    drawLinePlot(asked.line, answer.line, answer.lineScale);
    const h = asked.heat;
    out.heatRange.textContent = '(x ' + h.xLow + ' to ' + h.xHigh + ', y ' + h.yLow + ' to ' +
      h.yHigh + ')';
    out.lineY.textContent = String(asked.line.yLow);
    out.status.textContent = columns + ' \u00d7 ' + rows + ' points in ' +
      answer.ms.toFixed(1) + ' ms' +
      (answer.heatScale.nonFinite > 0 ? ', ' + answer.heatScale.nonFinite + ' not finite' : '');
    shown = asked;
    out.heatmap.dataset.expr = asked.text;
    out.heatmap.dataset.state = 'done';
  }

  function drawHeatMap(values, scale) {
    const context = out.heatmap.getContext('2d');
    const image = context.createImageData(columns, rows);
    const data = image.data;
    const span = scale.hi - scale.lo;
    for (let k = 0; k < values.length; ++k) {
      const v = values[k];
      let rgb = nonFinite;
      if (Number.isFinite(v)) {
        const t = Math.min(1, Math.max(0, (v - scale.lo) / span));
        rgb = shadeTable[Math.round(t * (shades - 1))];
      }
      data[4 * k] = rgb[0];
      data[4 * k + 1] = rgb[1];
      data[4 * k + 2] = rgb[2];
      data[4 * k + 3] = 255;
    }
    context.putImageData(image, 0, 0);
  }

  // Round tick values between lo and hi, about `count` of them.
  function ticks(lo, hi, count) {
    const raw = (hi - lo) / count;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) || raw;
    const result = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
      result.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    }
    return result;
  }

  function label(v) {
    return Number(v.toPrecision(6)).toString().replace('-', '\u2212');
  }

  // Ticks of the heat map's ranges beside it: x below, y on the left.
  function drawHeatAxes(view) {
    const below = out.heatXAxis.getContext('2d');
    below.clearRect(0, 0, out.heatXAxis.width, out.heatXAxis.height);
    below.fillStyle = '#222';
    below.font = '12px sans-serif';
    below.textAlign = 'center';
    below.textBaseline = 'top';
    for (const x of ticks(view.xLow, view.xHigh, 8)) {
      const px = ((x - view.xLow) / (view.xHigh - view.xLow)) * columns;
      below.fillRect(Math.round(px), 1, 1, 4);
      below.fillText(label(x), px, 7);
    }
    const left = out.heatYAxis.getContext('2d');
    const width = out.heatYAxis.width;
    left.clearRect(0, 0, width, out.heatYAxis.height);
    left.fillStyle = '#222';
    left.font = '12px sans-serif';
    left.textAlign = 'right';
    left.textBaseline = 'middle';
    for (const y of ticks(view.yLow, view.yHigh, 6)) {
      const py = ((view.yHigh - y) / (view.yHigh - view.yLow)) * rows;
      left.fillRect(width - 5, Math.round(py), 4, 1);
      left.fillText(label(y), width - 8, Math.min(rows - 6, Math.max(6, py)));
    }
  }

  // The map from bottom to top, a pointed end where values are clipped to
  // the end colour, ticks, and a grey swatch when some values are not finite.
  function drawColourBar(scale) {
    const canvas = out.colourbar;
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, canvas.width, canvas.height);
    const left = 4;
    const width = 18;
    const point = 10;
    const top = 2 + point;
    const swatch = scale.nonFinite > 0 ? 26 : 0;
    const bottom = canvas.height - 2 - point - swatch;
    for (let py = top; py < bottom; ++py) {
      context.fillStyle = css(viridis((bottom - 1 - py) / (bottom - 1 - top)));
      context.fillRect(left, py, width, 1);
    }
    context.strokeStyle = '#333';
    context.strokeRect(left + 0.5, top + 0.5, width - 1, bottom - top - 1);
    const end = (base, tip, t) => {
      context.beginPath();
      context.moveTo(left + 0.5, base + 0.5);
      context.lineTo(left + width / 2, tip);
      context.lineTo(left + width - 0.5, base + 0.5);
      context.closePath();
      context.fillStyle = css(viridis(t));
      context.fill();
      context.stroke();
    };
    if (scale.clippedHigh) end(top, top - point, 1);
    if (scale.clippedLow) end(bottom - 1, bottom - 1 + point, 0);
    context.fillStyle = '#222';
    context.font = '12px sans-serif';
    context.textBaseline = 'middle';
    for (const v of ticks(scale.lo, scale.hi, 6)) {
      const py = bottom - 1 - ((v - scale.lo) / (scale.hi - scale.lo)) * (bottom - 1 - top);
      context.fillRect(left + width, Math.round(py), 4, 1);
      context.fillText(label(v), left + width + 7, py);
    }
    if (swatch > 0) {
      context.fillStyle = css(nonFinite);
      context.fillRect(left, canvas.height - 2 - 16, width, 16);
      context.fillStyle = '#222';
      context.fillText('not finite', left + width + 7, canvas.height - 2 - 8);
    }
  }

  function drawLinePlot(view, values, scale) {
    const canvas = out.lineplot;
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, canvas.width, canvas.height);
    const plot = { left: 56, top: 8, right: canvas.width - 10, bottom: canvas.height - 28 };
    const xOf = (x) => plot.left + ((x - view.xLow) / (view.xHigh - view.xLow)) *
      (plot.right - plot.left);
    const yOf = (v) => plot.bottom - ((v - scale.lo) / (scale.hi - scale.lo)) *
      (plot.bottom - plot.top);
    context.font = '12px sans-serif';
    context.fillStyle = '#222';
    context.strokeStyle = '#ddd';
    context.lineWidth = 1;
    context.textAlign = 'right';
    context.textBaseline = 'middle';
    for (const v of ticks(scale.lo, scale.hi, 5)) {
      const py = Math.round(yOf(v)) + 0.5;
      context.beginPath();
      context.moveTo(plot.left, py);
      context.lineTo(plot.right, py);
      context.stroke();
      context.fillText(label(v), plot.left - 6, py);
    }
    context.textAlign = 'center';
    context.textBaseline = 'top';
    for (const x of ticks(view.xLow, view.xHigh, 8)) {
      const px = Math.round(xOf(x)) + 0.5;
      context.beginPath();
      context.moveTo(px, plot.top);
      context.lineTo(px, plot.bottom);
      context.stroke();
      context.fillText(label(x), px, plot.bottom + 6);
    }
    context.strokeStyle = '#333';
    context.strokeRect(plot.left + 0.5, plot.top + 0.5, plot.right - plot.left - 1,
      plot.bottom - plot.top - 1);
    // The curve, clipped to the plot, with a gap at every value that is not finite.
    context.save();
    context.beginPath();
    context.rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
    context.clip();
    context.strokeStyle = '#31688e';
    context.lineWidth = 2;
    context.beginPath();
    let drawing = false;
    for (let i = 0; i < values.length; ++i) {
      const v = values[i];
      if (!Number.isFinite(v)) {
        drawing = false;
        continue;
      }
      const x = view.xLow + (view.xHigh - view.xLow) * ((2 * i + 1) / (2 * values.length));
      const px = xOf(x);
      const py = Math.min(plot.bottom + 4, Math.max(plot.top - 4, yOf(v)));
      if (drawing) context.lineTo(px, py);
      else context.moveTo(px, py);
      drawing = true;
    }
    context.stroke();
    context.restore();
    if (scale.finite === 0) {
      context.fillStyle = '#666';
      context.textAlign = 'center';
      context.textBaseline = 'middle';
      context.fillText('no finite values along this line', (plot.left + plot.right) / 2,
        (plot.top + plot.bottom) / 2);
    }
  }

  // ---- The text side, on every edit.

  let quorlin = null;
  // The line on which the module stopped last, not to be tried again at once.
  let stoppedOn = null;

  // The module stopped in the middle of a line: say so, and open it again.
  function stopped(text, error) {
    stoppedOn = text;
    out.verdict.textContent = 'The browser could not parse this line: ' + error.message;
    out.verdict.classList.add('refused');
    out.program.textContent = '';
    out.value.textContent = '';
    quorlin = null;
    openQuorlin().then((instance) => {
      quorlin = instance;
      update();
    }, (reason) => {
      out.status.textContent = 'The WebAssembly module could not be loaded: ' + reason;
    });
  }

  function update() {
    const view = currentView();
    history.replaceState(null, '', writeFragment(view));
    if (!quorlin) return;
    const text = view.expr;
    if (text === stoppedOn) return;
    const problem = checkNumbers(view);
    out.inputError.textContent = problem ? problem + '.' : '';
    let line;
    let value = '';
    try {
      line = quorlin.parse(text);
      if (line.accepted && readNumber(view.x) !== null && readNumber(view.y) !== null) {
        value = '= ' + quorlin.valueString(readNumber(view.x), readNumber(view.y));
      }
    } catch (error) {
      stopped(text, error);
      return;
    }
    out.verdict.textContent = line.verdict;
    out.verdict.classList.toggle('refused', !line.accepted);
    out.program.textContent = line.program.join('\n');
    out.value.textContent = value;
    if (!problem) {
      request(text, view);
    }
  }

  function load(hash) {
    const read = readFragment(hash);
    const view = read.view || defaults;
    if (read.error) {
      out.notice.textContent = 'The address does not hold a view that can be opened (' +
        read.error + '), so the page shows its defaults.';
      out.notice.hidden = false;
    } else {
      out.notice.hidden = true;
      out.notice.textContent = '';
    }
    for (const key of keys) field[key].value = view[key];
  }

  // An edit makes a new view: a notice about the address opened is old news.
  for (const key of keys) {
    field[key].addEventListener('input', () => {
      out.notice.hidden = true;
      update();
    });
  }
  window.addEventListener('hashchange', () => {
    load(location.hash);
    update();
  });

  load(location.hash);
  openQuorlin().then((instance) => {
    quorlin = instance;
    document.body.dataset.ready = 'true';
    update();
  }, (error) => {
    out.status.textContent = 'The WebAssembly module could not be loaded: ' + error;
  });

  // For tests and the curious: the shown request, and the interpreter's speed.
  window.quorlinPlayground = {
    shown: () => shown,
    workersStarted: () => workersStarted,
    timeGrid: (text, cols, rowCount, repeats) => {
      quorlin.parse(text);
      const ns = quorlin.timeGrid({ xLow: -5, xHigh: 5, columns: cols, yLow: -5, yHigh: 5,
        rows: rowCount }, repeats);
      update();
      return ns;
    },
  };
})();
