// The playground page: on every edit the line is parsed here (it takes
// microseconds), and its grids are evaluated in a worker (worker.js), one
// request at a time with only the newest edit waiting, so that typing never
// stalls. What the plots show is one `picture` at a time, drawn again from it
// whenever the page's size, resolution or colours change.
'use strict';

(function () {
  // The view: the line, its syntax and its numbers, each one key of the
  // address; the syntax is left out of the address while it is classic.
  const defaults = {
    expr: 'sin(x)*cos(y)', x: '2', y: '0', xmin: '-5', xmax: '5', ymin: '-5', ymax: '5',
    syntax: 'classic',
  };
  const keys = Object.keys(defaults);
  // A standard line may name further variables: each gets a slider over
  // this range, starts at this value, and is the key "v.name" of the address
  // while its value is another.
  const furtherRange = { min: -5, max: 5, step: 0.01, value: '1' };
  const furtherPrefix = 'v.';
  const furtherName = /^[A-Za-z_][A-Za-z0-9_]*$/;
  const syntaxes = ['classic', 'standard'];
  const leftOutWhenDefault = ['syntax'];
  const numberKeys = ['x', 'y', 'xmin', 'xmax', 'ymin', 'ymax'];
  const columns = 401;
  const rows = 301;
  // How long a view without a plot (a refused line, an empty range) waits
  // before it replaces the last plot, so that typing through refused lines
  // does not flash empty frames.
  const blankDelay = 250;
  // A view unchanged for this long is an entry of the browser's history.
  const historyDelay = 1000;

  const field = {};
  for (const key of keys) {
    field[key] = document.getElementById(key);
  }
  const byId = (id) => document.getElementById(id);
  const out = {
    verdict: byId('verdict'),
    program: byId('program'),
    value: byId('value'),
    inputError: byId('input-error'),
    notice: byId('notice'),
    status: byId('status'),
    plots: byId('plots'),
    plotNote: byId('plot-note'),
    heatmap: byId('heatmap'),
    heatNote: byId('heat-note'),
    heatPoint: byId('heat-point'),
    heatSlice: byId('heat-slice'),
    heatReadout: document.querySelector('[data-readout="heatmap"]'),
    colourbar: byId('colourbar'),
    heatXAxis: byId('heat-xaxis'),
    heatYAxis: byId('heat-yaxis'),
    lineplot: byId('lineplot'),
    lineNote: byId('line-note'),
    lineReadout: document.querySelector('[data-readout="lineplot"]'),
    heatRange: byId('heat-range'),
    lineY: byId('line-y'),
    functionList: byId('function-list'),
    copyLink: byId('copy-link'),
    copyStatus: byId('copy-status'),
    hint: byId('hint-text'),
    switchSyntax: byId('switch-syntax'),
    programNote: byId('program-note'),
  };

  // ---- Colours: the map as the plotting tool has it, the rest from the
  // style sheet (light or dark).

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

  function theme() {
    const style = getComputedStyle(document.documentElement);
    const get = (name) => style.getPropertyValue(name).trim();
    return { ink: get('--ink'), muted: get('--muted'), frame: get('--frame'), grid: get('--grid'),
      curve: get('--curve'), marker: get('--marker') };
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
  // once, values percent-encoded ("+" stays a plus), empty entries (a
  // trailing "&") passed over. Returns null for an address that does not
  // hold a view, or a reason for one that is broken.
  function readFragment(hash) {
    const text = hash.replace(/^#/, '');
    if (text === '') return { view: null };
    const view = Object.assign({}, defaults);
    const further = {};
    const seen = new Set();
    for (const part of text.split('&')) {
      if (part === '') continue;
      const equals = part.indexOf('=');
      if (equals < 0) return { error: 'an entry without "=": ' + part };
      const key = part.slice(0, equals);
      const named = key.startsWith(furtherPrefix) &&
        furtherName.test(key.slice(furtherPrefix.length));
      if (!named && !keys.includes(key)) return { error: 'unknown entry "' + key + '"' };
      if (seen.has(key)) return { error: 'entry "' + key + '" given twice' };
      seen.add(key);
      let value;
      try {
        value = decodeURIComponent(part.slice(equals + 1));
      } catch (error) {
        return { error: 'entry "' + key + '" is not percent-encoded text' };
      }
      if (named) {
        if (readNumber(value) === null) {
          return { error: key.slice(furtherPrefix.length) + ' is not a number: "' + value + '"' };
        }
        further[key.slice(furtherPrefix.length)] = value;
      } else {
        view[key] = value;
      }
    }
    view.further = further;
    if (!syntaxes.includes(view.syntax)) {
      return { error: 'no syntax "' + view.syntax + '" (classic or standard)' };
    }
    const problem = problems(view)[0];
    return problem ? { error: problem.message } : { view };
  }

  // Further variables follow the other keys, in the order of the line, those
  // at their starting value left out.
  function writeFragment(view) {
    const further = view.further || {};
    return '#' + keys.filter((key) => !leftOutWhenDefault.includes(key) ||
      view[key] !== defaults[key]).map((key) => key + '=' + encodeURIComponent(view[key]))
      .concat(Object.keys(further).filter((name) => further[name] !== furtherRange.value)
        .map((name) => furtherPrefix + name + '=' + encodeURIComponent(further[name])))
      .join('&');
  }

  // What is wrong with the numbers of a view: [{keys, message}], the fields
  // in the order of the page.
  function problems(view) {
    const found = [];
    for (const key of numberKeys) {
      if (readNumber(view[key]) === null) {
        found.push({ keys: [key], message: key + ' is not a number: "' + view[key] + '"' });
      }
    }
    for (const axis of ['x', 'y']) {
      const lo = readNumber(view[axis + 'min']);
      const hi = readNumber(view[axis + 'max']);
      if (lo === null || hi === null) continue;
      const range = [axis + 'min', axis + 'max'];
      if (!(lo < hi)) {
        found.push({ keys: range, message: 'the ' + axis + ' range is empty' });
      } else if (!Number.isFinite(hi - lo)) {
        // Cell centres are lo + (hi - lo) * fraction.
        found.push({ keys: range, message: 'the ' + axis + ' range is too wide' });
      }
    }
    return found;
  }

  // The first problem that concerns any of `names`, or null.
  function problemOf(found, names) {
    return found.find((problem) => problem.keys.some((key) => names.includes(key))) || null;
  }

  // The values of further variables by name, as typed or set by a slider;
  // a name keeps its value while the line changes around it.
  let furtherValues = {};

  // The names the line may use as further variables, in the order of the
  // line: each identifier once, as far as the text shows it.
  function namesIn(text) {
    return [...new Set(text.match(/[A-Za-z_][A-Za-z0-9_]*/g) || [])];
  }

  function currentView() {
    const view = {};
    for (const key of keys) view[key] = field[key].value;
    view.further = {};
    if (view.syntax === 'standard') {
      for (const name of namesIn(view.expr)) {
        if (name in furtherValues) view.further[name] = furtherValues[name];
      }
    }
    return view;
  }

  // A number for a field after a zoom or a pan: as few digits as keep it
  // exact to a ten-thousandth of the range's span.
  function tidy(v, span) {
    if (v === 0 || !(span > 0)) return String(v);
    const digits = Math.ceil(Math.log10(Math.abs(v) / span)) + 5;
    return String(Number(v.toPrecision(Math.min(17, Math.max(1, digits)))));
  }

  // Display form of a label: a true minus sign.
  function shownLabel(text) {
    return text.replace('-', '\u2212');
  }

  function short(v) {
    return String(Number(v.toPrecision(6)));
  }

  // ---- Parsing, in one place for the page and its worker alike.

  // Why the classic parser may have refused a line that the standard syntax
  // accepts, from what stands where it gave up (`column`, an index into
  // `text`); null when nothing there says.
  function classicShortcoming(text, column) {
    const at = text.slice(column);
    const before = text.slice(0, column).replace(/[ \t]+$/, '');
    const operandAhead = before === '' || /[-+*/(,]$/.test(before);
    if (/^[eE][+-]?\d/.test(at) && /\d\.?$/.test(before)) return 'no exponent in numerals';
    if ((at[0] === '-' || at[0] === '+') && operandAhead) {
      return at[0] === '-' ? 'no unary minus' : 'no unary plus';
    }
    if (at[0] === '^' || (at[0] === '*' && before.endsWith('*'))) {
      return 'no power operator (\'^\' or \'**\')';
    }
    if (/^([<>]|[=!]=)/.test(at)) return 'no comparisons';
    if (/^(&&|\|\||!)/.test(at)) return 'no logical operators';
    if (at[0] === '?' || at[0] === ':') return 'no conditional operator';
    if (at[0] === '%') return 'no remainder operator';
    if (at[0] === '.' && /^\.\d/.test(at)) return 'no numerals that begin with a point';
    if (/(^|[^A-Za-z0-9_])(pi|e)$/.test(before) && at[0] !== '(') return 'no constants pi and e';
    return null;
  }

  // The line in `syntax`; a refused classic line that the standard syntax
  // accepts gets a `hint` that says so.
  function parseLine(instance, text, syntax) {
    const line = instance.parse(text, syntax, { further: syntax === 'standard' });
    if (!line.accepted && syntax !== 'standard' && instance.acceptsStandard(text)) {
      const reason = classicShortcoming(text, line.column);
      line.hint = reason ? 'The classic syntax has ' + reason +
        '; switch to standard, which accepts this line.'
        : 'The standard syntax accepts this line; switch to standard.';
    }
    return line;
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
  // The newest plan: what the plots are to show for the fields as they are.
  let latest = { id: 0, key: null };
  let blankTimer = null;
  // What the plots show, and the request it answers.
  let picture = null;
  let shown = null;

  function startWorker() {
    const started = new Worker('worker.js');
    ++workersStarted;
    started.onmessage = (event) => {
      if (started === worker) answered(event.data);
    };
    started.onerror = (event) => {
      if (started !== worker) return;
      failed(event.message || 'the worker failed');
    };
    return started;
  }
  worker = startWorker();

  function send() {
    if (inFlight || !waiting) return;
    inFlight = waiting;
    inFlightSince = performance.now();
    waiting = null;
    worker.postMessage({ id: inFlight.id, text: inFlight.text, syntax: inFlight.syntax,
      further: inFlight.further, heat: inFlight.heat, line: inFlight.line });
  }

  function failed(message) {
    inFlight = null;
    waiting = null;
    out.status.textContent = 'The plots could not be computed: ' + message;
    out.heatmap.dataset.state = 'failed';
    out.plots.classList.remove('stale');
    // The same view asked again is computed again.
    latest = { id: latest.id, key: null };
  }

  function answered(answer) {
    const asked = inFlight;
    // An answer after a failure: nothing waits for it.
    if (!asked) return;
    inFlight = null;
    if (answer.error) {
      if (asked.id === latest.id) failed(answer.error);
    } else if (asked.id === latest.id) {
      show(asked, answer);
      settle(asked);
    } else if (waiting) {
      // An older view on the way to a newer one (a drag, fast typing): shown,
      // still dimmed, while the newer one is computed.
      show(asked, answer);
    }
    send();
  }

  // The plan for a view: which plots can be computed, and why not the others.
  function schedule(text, syntax, accepted, view, found, further) {
    const number = (key) => readNumber(view[key]);
    const heatProblem = problemOf(found, ['xmin', 'xmax', 'ymin', 'ymax']);
    const lineProblem = problemOf(found, ['xmin', 'xmax', 'y']);
    const refused = 'no plot: the line is refused';
    const heat = accepted && !heatProblem ? { xLow: number('xmin'), xHigh: number('xmax'),
      columns, yLow: number('ymin'), yHigh: number('ymax'), rows } : null;
    const line = accepted && !lineProblem ? { xLow: number('xmin'), xHigh: number('xmax'),
      columns, yLow: number('y'), yHigh: number('y'), rows: 1 } : null;
    const plan = {
      text,
      syntax,
      further: syntax === 'standard' ? further : undefined,
      heat,
      line,
      heatReason: !accepted ? refused : heatProblem && 'no plot: ' + heatProblem.message,
      lineReason: !accepted ? refused : lineProblem && 'no plot: ' + lineProblem.message,
      // The ranges of a plot that is not drawn, for its axes where they are valid.
      heatRanges: heatProblem ? null : { xLow: number('xmin'), xHigh: number('xmax'),
        yLow: number('ymin'), yHigh: number('ymax') },
      lineRanges: problemOf(found, ['xmin', 'xmax']) ? null
        : { xLow: number('xmin'), xHigh: number('xmax'), yLow: number('y') },
    };
    const key = JSON.stringify([text, syntax, plan.further, heat, line, plan.heatReason, plan.lineReason,
      plan.heatRanges, plan.lineRanges]);
    if (key === latest.key) {
      render();
      return;
    }
    plan.id = nextId++;
    plan.key = key;
    latest = plan;
    clearTimeout(blankTimer);
    // The markers follow the fields at once, over the last plot.
    render();
    out.heatmap.dataset.state = 'computing';
    if (picture) out.plots.classList.add('stale');
    if (heat || line) {
      waiting = plan;
      out.status.textContent = 'computing\u2026';
      if (inFlight && performance.now() - inFlightSince > patience) {
        worker.terminate();
        worker = startWorker();
        inFlight = null;
      }
      send();
    } else {
      // Nothing to compute: an older view waiting for the worker is not
      // wanted any more, nor shown when it comes.
      waiting = null;
      blankTimer = setTimeout(() => {
        show(plan, null);
        settle(plan);
      }, picture ? blankDelay : 0);
    }
  }

  // What a plan and its answer (null when nothing was computed) show.
  function show(asked, answer) {
    const part = (view, values, scale, reason, ranges) => {
      if (view && values) return { view, values, scale };
      return { view: ranges, reason };
    };
    picture = {
      text: asked.text,
      heat: part(asked.heat, answer && answer.heat, answer && answer.heatScale, asked.heatReason,
        asked.heatRanges),
      line: part(asked.line, answer && answer.line, answer && answer.lineScale, asked.lineReason,
        asked.lineRanges),
      ms: answer ? answer.ms : 0,
    };
    for (const plot of [picture.heat, picture.line]) {
      if (plot.values && plot.scale.finite === 0) plot.reason = 'no finite value in this range';
    }
    if (picture.heat.values) paintCells(picture.heat.values, picture.heat.scale);
    shown = asked;
    render();
  }

  function settle(plan) {
    const heat = picture.heat;
    out.heatmap.dataset.expr = plan.text;
    out.heatmap.dataset.plot = heat.values && heat.scale.finite > 0 ? 'map'
      : !plan.heat && plan.heatReason === 'no plot: the line is refused' ? 'refused'
        : heat.values ? 'nonfinite' : 'empty';
    out.heatmap.dataset.state = 'done';
    out.plots.classList.remove('stale');
    if (heat.values) {
      out.status.textContent = columns + ' \u00d7 ' + rows + ' points in ' +
        picture.ms.toFixed(1) + ' ms' +
        (heat.scale.nonFinite > 0 ? ', ' + heat.scale.nonFinite + ' not finite' : '');
    } else {
      out.status.textContent = '';
    }
    const now = performance.now();
    if (out.heatmap.dataset.plot === 'map' && timings.firstPlot === null) {
      timings.firstPlot = now;
    }
    timings.settled.push({ text: plan.text, plot: out.heatmap.dataset.plot,
      ms: now - timings.editAt });
    if (timings.settled.length > 200) timings.settled.shift();
  }

  // ---- Drawing. Every canvas is sized in whole CSS pixels with a backing
  // store of that size times devicePixelRatio, and drawn in CSS pixels.

  const cells = document.createElement('canvas');
  cells.width = columns;
  cells.height = rows;

  function paintCells(values, scale) {
    const context = cells.getContext('2d');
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

  function prepare(canvas, width, height) {
    const ratio = window.devicePixelRatio || 1;
    canvas.style.width = width + 'px';
    canvas.style.height = height + 'px';
    const w = Math.max(1, Math.round(width * ratio));
    const h = Math.max(1, Math.round(height * ratio));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    const context = canvas.getContext('2d');
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, w, h);
    context.setTransform(w / width, 0, 0, h / height, 0, 0);
    context.font = font;
    return context;
  }

  const font = '12px system-ui, sans-serif';
  const measurer = document.createElement('canvas').getContext('2d');
  function textWidth(text) {
    measurer.font = font;
    return Math.ceil(measurer.measureText(text).width);
  }

  // Ticks of [lo, hi] over `room` pixels: as many as `most`, fewer while
  // their labels would not fit side by side (across) or one above another.
  function fitTicks(lo, hi, room, most, across) {
    for (let count = Math.max(2, most); ; --count) {
      const ticks = chooseTicks(lo, hi, count);
      const need = ticks.labels.reduce((sum, label) =>
        sum + (across ? textWidth(shownLabel(label)) + 12 : 18), 0);
      if (count <= 2 || need <= room) return ticks;
    }
  }

  function widest(ticks) {
    return Math.max(0, ...ticks.labels.map((label) => textWidth(shownLabel(label))));
  }

  function describeTicks(canvas, name, ticks) {
    canvas.dataset.ticks = JSON.stringify(ticks);
    canvas.setAttribute('aria-label', ticks.values.length === 0 ? name + ': no range'
      : name + ' with ticks at ' + ticks.labels.join(', '));
  }

  let renderQueued = false;
  function renderSoon() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(() => {
      renderQueued = false;
      render();
    });
  }

  function render() {
    const colours = theme();
    const room = Math.max(160, Math.floor(out.plots.clientWidth));
    renderHeat(room, colours);
    renderLine(room, colours);
    renderNotes();
  }

  function renderHeat(room, colours) {
    const heat = picture ? picture.heat : { reason: '', view: null };
    const view = heat.view;
    const drawn = Boolean(heat.values) && heat.scale.finite > 0;
    const gap = 12;
    // The map is as wide as there is room for, up to a pixel per cell; the
    // y axis and the colour bar are as wide as their labels.
    let mapWidth = Math.min(columns, room - 44 - 64 - gap);
    let mapHeight = Math.round((mapWidth * rows) / columns);
    const yTicks = view ? fitTicks(view.yLow, view.yHigh, mapHeight, 6, false) : null;
    const barTicks = drawn ? fitTicks(heat.scale.lo, heat.scale.hi, mapHeight - 48, 6, false)
      : null;
    const yWidth = Math.max(44, 30 + (yTicks ? widest(yTicks) : 0));
    const barWidth = Math.max(64, 30 + (barTicks ? widest(barTicks) : 0));
    mapWidth = Math.max(40, Math.min(columns, room - yWidth - barWidth - gap));
    mapHeight = Math.round((mapWidth * rows) / columns);

    const map = prepare(out.heatmap, mapWidth, mapHeight);
    if (drawn) {
      map.setTransform(1, 0, 0, 1, 0, 0);
      map.imageSmoothingEnabled = false;
      map.drawImage(cells, 0, 0, out.heatmap.width, out.heatmap.height);
    }
    out.heatNote.hidden = drawn;
    out.heatNote.textContent = drawn ? '' : heat.reason || '';

    // x below the map.
    const below = prepare(out.heatXAxis, mapWidth, 36);
    if (view) {
      const xTicks = fitTicks(view.xLow, view.xHigh, mapWidth, 8, true);
      describeTicks(out.heatXAxis, 'x axis from ' + view.xLow + ' to ' + view.xHigh, xTicks);
      drawAcross(below, xTicks, view.xLow, view.xHigh, mapWidth, colours);
      below.fillStyle = colours.muted;
      below.textAlign = 'center';
      below.fillText('x', mapWidth / 2, 22);
    } else {
      describeTicks(out.heatXAxis, 'x axis', { values: [], labels: [] });
    }

    // y on the left.
    const left = prepare(out.heatYAxis, yWidth, mapHeight);
    if (view) {
      describeTicks(out.heatYAxis, 'y axis from ' + view.yLow + ' to ' + view.yHigh, yTicks);
      left.fillStyle = colours.ink;
      left.textAlign = 'right';
      left.textBaseline = 'middle';
      for (const [k, y] of yTicks.values.entries()) {
        const py = ((view.yHigh - y) / (view.yHigh - view.yLow)) * mapHeight;
        left.fillRect(yWidth - 5, Math.min(mapHeight - 1, Math.round(py)), 4, 1);
        left.fillText(shownLabel(yTicks.labels[k]), yWidth - 8,
          Math.min(mapHeight - 7, Math.max(7, py)));
      }
      left.save();
      left.translate(8, mapHeight / 2);
      left.rotate(-Math.PI / 2);
      left.textAlign = 'center';
      left.fillStyle = colours.muted;
      left.fillText('y', 0, 0);
      left.restore();
    } else {
      describeTicks(out.heatYAxis, 'y axis', { values: [], labels: [] });
    }

    drawColourBar(barWidth, mapHeight, drawn ? heat.scale : null, barTicks, colours);

    // The text alternative: what the map shows.
    if (drawn) {
      const s = heat.scale;
      out.heatmap.setAttribute('aria-label', 'Heat map of f(x, y) = ' + picture.text +
        ' for x from ' + view.xLow + ' to ' + view.xHigh + ' and y from ' + view.yLow +
        ' to ' + view.yHigh + ': values from ' + short(s.min) + ' to ' + short(s.max) +
        (s.nonFinite > 0 ? ', ' + s.nonFinite + ' cells not finite' : ''));
      out.heatRange.textContent = '(x ' + view.xLow + ' to ' + view.xHigh + ', y ' +
        view.yLow + ' to ' + view.yHigh + ')';
    } else {
      out.heatmap.setAttribute('aria-label', 'Heat map of ' + (picture ? picture.text : '') +
        ': ' + (heat.reason || 'not computed yet'));
      out.heatRange.textContent = view ? '(x ' + view.xLow + ' to ' + view.xHigh + ', y ' +
        view.yLow + ' to ' + view.yHigh + ')' : '';
    }
    placeMarkers(drawn ? view : null, mapWidth, mapHeight);
  }

  // Ticks and labels along the top edge of `context`, each label kept
  // inside the canvas.
  function drawAcross(context, ticks, lo, hi, width, colours) {
    context.fillStyle = colours.ink;
    context.textAlign = 'center';
    context.textBaseline = 'top';
    for (const [k, x] of ticks.values.entries()) {
      const px = ((x - lo) / (hi - lo)) * width;
      context.fillRect(Math.min(width - 1, Math.round(px)), 1, 1, 4);
      const text = shownLabel(ticks.labels[k]);
      const half = textWidth(text) / 2;
      context.fillText(text, Math.min(width - half, Math.max(half, px)), 7);
    }
  }

  // The map from bottom to top, a pointed end where values are clipped to
  // the end colour, ticks, and a grey swatch when some values are not
  // finite; nothing at all without values.
  function drawColourBar(width, height, scale, ticks, colours) {
    const canvas = out.colourbar;
    const context = prepare(canvas, width, height);
    canvas.dataset.ticks = JSON.stringify(ticks || { values: [], labels: [] });
    if (!scale) {
      canvas.setAttribute('aria-label', 'Colour scale: none, as nothing is plotted');
      return;
    }
    canvas.setAttribute('aria-label', 'Colour scale from ' + short(scale.lo) +
      ' (dark violet) to ' + short(scale.hi) + ' (yellow)' + (scale.nonFinite > 0 ? '; grey: not finite' : ''));
    const left = 4;
    const barWidth = 14;
    const point = 8;
    const top = 2 + point;
    const swatch = scale.nonFinite > 0 ? 24 : 0;
    const bottom = height - 2 - point - swatch;
    for (let py = top; py < bottom; ++py) {
      context.fillStyle = css(viridis((bottom - 1 - py) / (bottom - 1 - top)));
      context.fillRect(left, py, barWidth, 1);
    }
    context.strokeStyle = colours.frame;
    context.lineWidth = 1;
    context.strokeRect(left + 0.5, top + 0.5, barWidth - 1, bottom - top - 1);
    const end = (base, tip, t) => {
      context.beginPath();
      context.moveTo(left + 0.5, base + 0.5);
      context.lineTo(left + barWidth / 2, tip);
      context.lineTo(left + barWidth - 0.5, base + 0.5);
      context.closePath();
      context.fillStyle = css(viridis(t));
      context.fill();
      context.stroke();
    };
    if (scale.clippedHigh) end(top, top - point, 1);
    if (scale.clippedLow) end(bottom - 1, bottom - 1 + point, 0);
    context.fillStyle = colours.ink;
    context.textBaseline = 'middle';
    context.textAlign = 'left';
    for (const [k, v] of ticks.values.entries()) {
      const py = bottom - 1 - ((v - scale.lo) / (scale.hi - scale.lo)) * (bottom - 1 - top);
      context.fillRect(left + barWidth, Math.round(py), 4, 1);
      context.fillText(shownLabel(ticks.labels[k]), left + barWidth + 7,
        Math.min(height - 7, Math.max(7, py)));
    }
    if (swatch > 0) {
      context.fillStyle = css(nonFinite);
      context.fillRect(left, height - 2 - 14, barWidth, 14);
      context.fillStyle = colours.ink;
      context.fillText('not finite', left + barWidth + 7, height - 2 - 7);
    }
  }

  // Where the point (x, y) and the line plot's y lie on the map.
  function placeMarkers(view, width, height) {
    const x = readNumber(field.x.value);
    const y = readNumber(field.y.value);
    const inside = (v, lo, hi) => v !== null && v >= lo && v <= hi;
    const showY = Boolean(view) && inside(y, view.yLow, view.yHigh);
    const showPoint = showY && inside(x, view.xLow, view.xHigh);
    out.heatSlice.hidden = !showY;
    out.heatPoint.hidden = !showPoint;
    if (showY) {
      const top = ((view.yHigh - y) / (view.yHigh - view.yLow)) * height;
      out.heatSlice.style.top = top + 'px';
      out.heatSlice.style.width = width + 'px';
      out.heatPoint.style.top = top + 'px';
    }
    if (showPoint) {
      out.heatPoint.style.left = ((x - view.xLow) / (view.xHigh - view.xLow)) * width + 'px';
    }
  }

  // The line plot's frame, for the pointer.
  let lineFrame = null;

  function renderLine(room, colours) {
    const line = picture ? picture.line : { reason: '', view: null };
    const view = line.view;
    const drawn = Boolean(line.values) && line.scale.finite > 0;
    const width = Math.min(500, room);
    const height = Math.max(200, Math.min(301, Math.round(width * 0.6)));
    const context = prepare(out.lineplot, width, height);
    const top = 8;
    const bottom = height - 40;
    const yTicks = drawn ? fitTicks(line.scale.lo, line.scale.hi, bottom - top, 5, false) : null;
    const plot = { left: 24 + (yTicks ? widest(yTicks) + 8 : 16), top, right: width - 10, bottom };
    lineFrame = view ? { plot, view } : null;
    context.lineWidth = 1;
    const xOf = (x) => plot.left + ((x - view.xLow) / (view.xHigh - view.xLow)) *
      (plot.right - plot.left);
    const yOf = (v) => plot.bottom - ((v - line.scale.lo) / (line.scale.hi - line.scale.lo)) *
      (plot.bottom - plot.top);
    if (yTicks) {
      context.strokeStyle = colours.grid;
      context.fillStyle = colours.ink;
      context.textAlign = 'right';
      context.textBaseline = 'middle';
      for (const [k, v] of yTicks.values.entries()) {
        const py = Math.round(yOf(v)) + 0.5;
        context.beginPath();
        context.moveTo(plot.left, py);
        context.lineTo(plot.right, py);
        context.stroke();
        context.fillText(shownLabel(yTicks.labels[k]), plot.left - 6,
          Math.min(height - 7, Math.max(7, py)));
      }
    }
    if (view) {
      const xTicks = fitTicks(view.xLow, view.xHigh, plot.right - plot.left, 8, true);
      context.strokeStyle = colours.grid;
      for (const x of xTicks.values) {
        const px = Math.round(xOf(x)) + 0.5;
        context.beginPath();
        context.moveTo(px, plot.top);
        context.lineTo(px, plot.bottom);
        context.stroke();
      }
      context.save();
      context.translate(plot.left, plot.bottom + 1);
      drawAcross(context, xTicks, view.xLow, view.xHigh, plot.right - plot.left, colours);
      context.restore();
      context.fillStyle = colours.muted;
      context.textAlign = 'center';
      context.textBaseline = 'top';
      context.fillText('x', (plot.left + plot.right) / 2, plot.bottom + 22);
      context.save();
      context.translate(9, (plot.top + plot.bottom) / 2);
      context.rotate(-Math.PI / 2);
      context.textBaseline = 'middle';
      context.fillText('f', 0, 0);
      context.restore();
    }
    context.strokeStyle = colours.frame;
    context.strokeRect(plot.left + 0.5, plot.top + 0.5, plot.right - plot.left - 1,
      plot.bottom - plot.top - 1);
    out.lineNote.hidden = drawn;
    out.lineNote.textContent = drawn ? '' : (line.reason === 'no finite value in this range'
      ? 'no finite value along this line' : line.reason || '');
    const note = out.lineNote.style;
    note.left = plot.left + 'px';
    note.top = plot.top + 'px';
    note.right = width - plot.right + 'px';
    note.bottom = height - plot.bottom + 'px';
    out.lineY.textContent = view ? String(view.yLow) : field.y.value;
    if (!drawn) {
      out.lineplot.setAttribute('aria-label', 'Line plot of f along x: ' +
        out.lineNote.textContent);
      return;
    }
    out.lineplot.setAttribute('aria-label', 'Line plot of f(x, y) = ' + picture.text +
      ' along x from ' + view.xLow + ' to ' + view.xHigh + ' at y = ' + view.yLow +
      ': values from ' + short(line.scale.min) + ' to ' + short(line.scale.max));
    // The curve, clipped to the plot, with a gap at every value that is not finite.
    context.save();
    context.beginPath();
    context.rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
    context.clip();
    context.strokeStyle = colours.curve;
    context.lineWidth = 2;
    context.beginPath();
    let drawing = false;
    const values = line.values;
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
    // The point's x, and f there.
    const x = readNumber(field.x.value);
    if (x !== null && x >= view.xLow && x <= view.xHigh) {
      const px = Math.round(xOf(x)) + 0.5;
      context.strokeStyle = colours.marker;
      context.lineWidth = 1;
      context.setLineDash([4, 3]);
      context.beginPath();
      context.moveTo(px, plot.top);
      context.lineTo(px, plot.bottom);
      context.stroke();
      context.setLineDash([]);
      const v = lineValue(x, view.yLow);
      if (Number.isFinite(v)) {
        context.fillStyle = colours.marker;
        context.beginPath();
        context.arc(px, Math.min(plot.bottom, Math.max(plot.top, yOf(v))), 4, 0, 2 * Math.PI);
        context.fill();
      }
    }
    context.restore();
  }

  function lineValue(x, y) {
    return quorlin && lineAccepted ? quorlin.value(x, y) : NaN;
  }

  // Below the plots: ranges that hold fewer doubles than their cells.
  function renderNotes() {
    const view = picture && picture.heat.values ? picture.heat.view : null;
    const notes = [];
    if (view) {
      for (const [axis, lo, hi, n, what] of [['x', view.xLow, view.xHigh, columns, 'columns'],
        ['y', view.yLow, view.yHigh, rows, 'rows']]) {
        const distinct = distinctCentres(lo, hi, n);
        if (distinct < n) {
          notes.push('The ' + axis + ' range holds only ' + distinct +
            ' distinct doubles for its ' + n + ' ' + what + ', so neighbouring ' + what + ' share them.');
        }
      }
    }
    out.plotNote.textContent = notes.join(' ');
  }

  // ---- The pointer on the plots: read, set the point, zoom, pan, reset.

  function centre(lo, hi, i, n) {
    return lo + (hi - lo) * ((2 * i + 1) / (2 * n));
  }

  // The cell under the pointer and the fractions of the map across and down.
  function heatCell(event) {
    const view = picture && picture.heat.view;
    if (!view) return null;
    const rect = out.heatmap.getBoundingClientRect();
    const fx = (event.clientX - rect.left) / rect.width;
    const fy = (event.clientY - rect.top) / rect.height;
    const column = Math.min(columns - 1, Math.max(0, Math.floor(fx * columns)));
    const row = Math.min(rows - 1, Math.max(0, Math.floor(fy * rows)));
    return { view, fx, fy, rect, x: centre(view.xLow, view.xHigh, column, columns),
      y: centre(view.yLow, view.yHigh, rows - 1 - row, rows) };
  }

  function lineSample(event) {
    if (!lineFrame) return null;
    const { plot, view } = lineFrame;
    const rect = out.lineplot.getBoundingClientRect();
    const fx = (event.clientX - rect.left - plot.left) / (plot.right - plot.left);
    const i = Math.min(columns - 1, Math.max(0, Math.floor(fx * columns)));
    return { view, fx: Math.min(1, Math.max(0, fx)), fy: 0.5, rect,
      x: centre(view.xLow, view.xHigh, i, columns), y: view.yLow };
  }

  function valueText(x, y) {
    return quorlin && lineAccepted ? quorlin.valueString(x, y) : '';
  }

  function showReadout(element, event, point, withY) {
    if (!point) {
      element.hidden = true;
      return;
    }
    const value = valueText(point.x, point.y);
    element.dataset.x = String(point.x);
    element.dataset.y = String(point.y);
    element.dataset.value = value;
    element.textContent = '';
    const lines = ['x = ' + point.x];
    if (withY) lines.push('y = ' + point.y);
    lines.push('f = ' + (value === '' ? 'none: the line is refused' : value));
    for (const text of lines) {
      const div = document.createElement('div');
      div.textContent = text;
      element.appendChild(div);
    }
    element.hidden = false;
    const frame = element.parentElement.getBoundingClientRect();
    const px = event.clientX - frame.left;
    const py = event.clientY - frame.top;
    element.style.maxWidth = frame.width + 'px';
    const w = element.offsetWidth;
    const h = element.offsetHeight;
    let left = px + 14;
    if (left + w > frame.width) left = px - 14 - w;
    let top = py + 14;
    if (top + h > frame.height) top = py - 14 - h;
    element.style.left = Math.max(0, Math.min(frame.width - w, left)) + 'px';
    element.style.top = Math.max(0, top) + 'px';
  }

  // Sets a range's fields, as tidy as the span allows; false when the range
  // would be empty or too wide.
  function setRange(axis, lo, hi) {
    if (!(lo < hi) || !Number.isFinite(hi - lo)) return false;
    let a = tidy(lo, hi - lo);
    let b = tidy(hi, hi - lo);
    if (!(Number(a) < Number(b))) {
      a = String(lo);
      b = String(hi);
    }
    field[axis + 'min'].value = a;
    field[axis + 'max'].value = b;
    return true;
  }

  function rangeOf(axis) {
    const lo = readNumber(field[axis + 'min'].value);
    const hi = readNumber(field[axis + 'max'].value);
    return lo !== null && hi !== null && lo < hi ? { lo, hi } : null;
  }

  // An edit: from a field, a button or the pointer on a plot; its time is
  // that of the event that made it (a keystroke's, for the keystroke-to-plot
  // time).
  function edited(event, source) {
    out.notice.hidden = true;
    timings.editAt = event && event.timeStamp > 0 ? event.timeStamp : performance.now();
    update(source || 'edit');
  }

  // The pointer on one plot: `locate` gives the point under it, `axes` the
  // ranges it zooms and pans ('y' runs up the plot).
  function interact(canvas, readout, locate, axes) {
    let press = null;
    canvas.addEventListener('pointermove', (event) => {
      if (press) {
        const dx = event.clientX - press.clientX;
        const dy = event.clientY - press.clientY;
        if (!press.dragging && Math.hypot(dx, dy) > 4) press.dragging = true;
        if (press.dragging) {
          readout.hidden = true;
          let changed = false;
          for (const axis of axes) {
            const r = press.ranges[axis];
            const span = r.hi - r.lo;
            const shift = axis === 'x' ? -(dx / press.width) * span : (dy / press.height) * span;
            changed = setRange(axis, r.lo + shift, r.hi + shift) || changed;
          }
          if (changed) edited(event, 'pointer');
          return;
        }
      }
      showReadout(readout, event, locate(event), axes.includes('y'));
    });
    canvas.addEventListener('pointerleave', () => {
      readout.hidden = true;
    });
    canvas.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      const ranges = {};
      for (const axis of axes) {
        ranges[axis] = rangeOf(axis);
        if (!ranges[axis]) return;
      }
      const frame = axes.includes('y') ? canvas.getBoundingClientRect()
        : { width: lineFrame.plot.right - lineFrame.plot.left, height: 1 };
      press = { clientX: event.clientX, clientY: event.clientY, ranges, dragging: false,
        width: frame.width, height: frame.height };
      canvas.setPointerCapture(event.pointerId);
    });
    const release = (event, cancelled) => {
      if (!press) return;
      const wasDrag = press.dragging;
      press = null;
      if (cancelled || wasDrag) return;
      const point = locate(event);
      if (!point) return;
      field.x.value = String(point.x);
      if (axes.includes('y')) field.y.value = String(point.y);
      edited();
    };
    canvas.addEventListener('pointerup', (event) => release(event, false));
    canvas.addEventListener('pointercancel', (event) => release(event, true));
    canvas.addEventListener('wheel', (event) => {
      const point = locate(event);
      if (!point) return;
      event.preventDefault();
      const lines = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? 400 : 1;
      const factor = Math.pow(2, (event.deltaY * lines) / 300);
      let changed = false;
      for (const axis of axes) {
        const r = rangeOf(axis);
        if (!r) continue;
        const f = axis === 'x' ? point.fx : 1 - point.fy;
        // About the pointer: the value under it stays where it is.
        const c = r.lo + (r.hi - r.lo) * f;
        changed = setRange(axis, c - (c - r.lo) * factor, c + (r.hi - c) * factor) || changed;
      }
      if (changed) edited(event, 'pointer');
    }, { passive: false });
    canvas.addEventListener('dblclick', () => {
      for (const axis of axes) {
        field[axis + 'min'].value = defaults[axis + 'min'];
        field[axis + 'max'].value = defaults[axis + 'max'];
      }
      edited();
    });
  }

  interact(out.heatmap, out.heatReadout, heatCell, ['x', 'y']);
  interact(out.lineplot, out.lineReadout, lineSample, ['x']);

  // ---- The address and the browser's history: the address always shows
  // the view (or the broken link that was opened, until an edit); a view
  // left unchanged for a second becomes an entry, so Back steps through them.

  let written = location.hash;
  let entrySettled = false;
  let entryTimer = null;
  let brokenAddress = false;

  function settleEntrySoon() {
    entrySettled = false;
    clearTimeout(entryTimer);
    entryTimer = setTimeout(() => {
      entrySettled = true;
    }, historyDelay);
  }

  // Writes the view into the address. Edits by the pointer come many a
  // second, more than the browser takes history changes for, so they are
  // written at most every `pointerWrites` ms, the last one always.
  const pointerWrites = 100;
  let lastWrite = -Infinity;
  let writeTimer = null;
  function remember(view, fromPointer) {
    clearTimeout(writeTimer);
    const now = performance.now();
    if (fromPointer && now - lastWrite < pointerWrites) {
      writeTimer = setTimeout(() => remember(view, false), lastWrite + pointerWrites - now);
      return;
    }
    const fragment = writeFragment(view);
    if (fragment === written && fragment === location.hash) return;
    if (entrySettled) history.pushState(null, '', fragment);
    else history.replaceState(null, '', fragment);
    lastWrite = now;
    written = fragment;
    brokenAddress = false;
    settleEntrySoon();
  }

  function load(hash) {
    const read = readFragment(hash);
    const view = read.view || defaults;
    brokenAddress = Boolean(read.error);
    if (read.error) {
      out.notice.textContent = 'The address does not hold a view that can be opened (' +
        read.error + '), so the page shows its defaults; the link stays in the address bar ' +
        'until you edit the view.';
      out.notice.hidden = false;
    } else {
      out.notice.hidden = true;
      out.notice.textContent = '';
    }
    for (const key of keys) field[key].value = view[key];
    furtherValues = Object.assign({}, view.further || {});
  }

  function addressChanged() {
    if (location.hash === written) return;
    clearTimeout(writeTimer);
    written = location.hash;
    load(location.hash);
    entrySettled = true;
    clearTimeout(entryTimer);
    update('address');
  }

  // ---- The text side, on every edit.

  let quorlin = null;
  let lineAccepted = false;
  // The line on which the module stopped last, not to be tried again at once.
  let stoppedOn = null;

  // The module stopped in the middle of a line: say so, and open it again.
  function stopped(line, error) {
    stoppedOn = line;
    lineAccepted = false;
    out.verdict.textContent = 'The browser could not parse this line: ' + error.message;
    out.verdict.classList.add('refused');
    out.program.textContent = '';
    out.value.textContent = '';
    showHint(null);
    quorlin = null;
    openQuorlin().then((instance) => {
      quorlin = instance;
      update('load');
    }, (reason) => {
      out.status.textContent = 'The WebAssembly module could not be loaded: ' + reason;
    });
  }

  // The verdict as the console prints it; a message of a refused line
  // wraps, the line and its caret stay aligned and scroll.
  function showVerdict(line) {
    out.verdict.textContent = '';
    out.verdict.classList.toggle('refused', !line.accepted);
    const end = line.verdict.indexOf('\n');
    if (line.accepted || end < 0) {
      out.verdict.textContent = line.verdict;
      return;
    }
    const message = document.createElement('span');
    message.className = 'message';
    message.textContent = line.verdict.slice(0, end);
    out.verdict.append(message, line.verdict.slice(end));
  }

  // The hint under the verdict, with its switch to the standard syntax;
  // the room for it stays, so that nothing below moves.
  function showHint(text) {
    out.hint.textContent = text || '';
    out.switchSyntax.hidden = !text;
  }

  // What the page says about the language follows the syntax: the
  // examples, the operators, the functions and the program pane.
  let functionLists = null;
  function showSyntax(syntax) {
    for (const element of document.querySelectorAll('[data-syntax]')) {
      element.hidden = element.dataset.syntax !== syntax;
    }
    if (functionLists) out.functionList.textContent = functionLists[syntax];
    const standard = syntax === 'standard';
    out.program.hidden = standard;
    out.programNote.hidden = !standard;
  }

  // A slider and a number field for each further variable of the line, in
  // its order; controls of names the line still uses are kept as they are,
  // so that one being dragged is not replaced under the pointer.
  const furtherBox = byId('further');
  function showFurther(names) {
    const wanted = new Set(names);
    for (const element of [...furtherBox.children]) {
      if (!wanted.has(element.dataset.name)) element.remove();
    }
    names.forEach((name, index) => {
      let element = furtherBox.querySelector('[data-name="' + name + '"]');
      if (!element) element = furtherControl(name);
      if (furtherBox.children[index] !== element) {
        furtherBox.insertBefore(element, furtherBox.children[index] || null);
      }
      const value = furtherValues[name];
      const number = element.querySelector('input[type="number"]');
      const slider = element.querySelector('input[type="range"]');
      if (document.activeElement !== number && number.value !== value) number.value = value;
      if (readNumber(value) !== null && slider.value !== String(Number(value))) {
        slider.value = value;
      }
    });
    furtherBox.hidden = names.length === 0;
  }

  function furtherControl(name) {
    const element = document.createElement('span');
    element.className = 'variable';
    element.dataset.name = name;
    const label = document.createElement('label');
    label.htmlFor = 'v-' + name;
    label.textContent = name;
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.id = 'v-' + name;
    slider.min = furtherRange.min;
    slider.max = furtherRange.max;
    slider.step = furtherRange.step;
    const number = document.createElement('input');
    number.type = 'number';
    number.id = 'v-' + name + '-value';
    number.step = 'any';
    const numberLabel = document.createElement('label');
    numberLabel.htmlFor = number.id;
    numberLabel.className = 'unseen';
    numberLabel.textContent = name + ' value';
    slider.addEventListener('input', (event) => {
      furtherValues[name] = slider.value;
      number.value = slider.value;
      edited(event);
    });
    number.addEventListener('input', (event) => {
      if (readNumber(number.value) === null) return;
      furtherValues[name] = number.value.trim();
      slider.value = number.value;
      edited(event);
    });
    element.append(label, slider, numberLabel, number);
    return element;
  }

  function markFields(found) {
    const wrong = new Set(found.flatMap((problem) => problem.keys));
    for (const key of numberKeys) {
      if (wrong.has(key)) {
        field[key].setAttribute('aria-invalid', 'true');
        field[key].setAttribute('aria-errormessage', 'input-error');
      } else {
        field[key].removeAttribute('aria-invalid');
        field[key].removeAttribute('aria-errormessage');
      }
    }
    out.inputError.textContent = found.map((problem) => problem.message + '.').join(' ');
  }

  // source: 'edit' (typed, clicked), 'pointer' (a zoom or a pan), 'address'
  // (a link opened in the page) or 'load' (the module is ready).
  function update(source) {
    const view = currentView();
    if (source === 'edit' || source === 'pointer') {
      remember(view, source === 'pointer');
    } else if (source === 'load' && !brokenAddress) {
      const fragment = writeFragment(view);
      if (fragment !== location.hash) history.replaceState(null, '', fragment);
      written = fragment;
    }
    const found = problems(view);
    markFields(found);
    showSyntax(view.syntax);
    if (!quorlin) return;
    const text = view.expr;
    const syntax = view.syntax;
    if (stoppedOn && stoppedOn.text === text && stoppedOn.syntax === syntax) return;
    let line;
    let value = '';
    let further = [];
    try {
      line = parseLine(quorlin, text, syntax);
      for (const name of line.further || []) {
        if (!(name in furtherValues)) furtherValues[name] = furtherRange.value;
      }
      further = (line.further || []).map((name) => Number(furtherValues[name]));
      if (line.accepted) quorlin.setFurther(further);
      if (line.accepted && readNumber(view.x) !== null && readNumber(view.y) !== null) {
        value = '= ' + quorlin.valueString(readNumber(view.x), readNumber(view.y));
      }
    } catch (error) {
      stopped({ text, syntax }, error);
      return;
    }
    lineAccepted = line.accepted;
    field.expr.toggleAttribute('aria-invalid', !line.accepted);
    if (!line.accepted) field.expr.setAttribute('aria-errormessage', 'verdict');
    else field.expr.removeAttribute('aria-errormessage');
    showVerdict(line);
    showHint(line.hint || null);
    out.program.textContent = line.program.join('\n');
    out.value.textContent = value;
    if (line.accepted || syntax !== 'standard') showFurther(line.further || []);
    schedule(text, syntax, line.accepted, view, found, further);
  }

  // An edit makes a new view: a notice about the address opened is old news.
  for (const key of keys) {
    field[key].addEventListener('input', edited);
  }
  for (const button of document.querySelectorAll('[data-example], [data-standard-example]')) {
    button.addEventListener('click', (event) => {
      field.expr.value = button.dataset.example || button.dataset.standardExample;
      edited(event);
    });
  }
  out.switchSyntax.addEventListener('click', (event) => {
    field.syntax.value = 'standard';
    edited(event);
    field.syntax.focus();
  });
  out.copyLink.addEventListener('click', () => {
    const url = location.href;
    const said = (text) => {
      out.copyStatus.textContent = text;
      setTimeout(() => {
        if (out.copyStatus.textContent === text) out.copyStatus.textContent = '';
      }, 4000);
    };
    const copied = navigator.clipboard && navigator.clipboard.writeText(url);
    if (!copied) {
      said('Copy the address from the address bar.');
      return;
    }
    copied.then(() => said('Link copied.'),
      () => said('The browser did not allow copying: copy the address from the address bar.'));
  });
  window.addEventListener('popstate', addressChanged);
  window.addEventListener('hashchange', addressChanged);

  // Drawn again for another width, resolution or colour scheme.
  new ResizeObserver(renderSoon).observe(out.plots);
  window.addEventListener('resize', renderSoon);
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', renderSoon);
  (function watchResolution() {
    const query = window.matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)');
    query.addEventListener('change', () => {
      renderSoon();
      watchResolution();
    }, { once: true });
  })();

  const timings = { firstPlot: null, editAt: 0, settled: [] };

  load(location.hash);
  showSyntax(field.syntax.value);
  settleEntrySoon();
  render();
  openQuorlin().then((instance) => {
    quorlin = instance;
    const listed = (syntax) => quorlin.functions(syntax).map((entry) => entry.name + '(' +
      ['a', 'b', 'c', 'd'].slice(0, entry.arguments).join(', ') + ')').join(', ');
    functionLists = { classic: listed('classic'), standard: listed('standard') };
    document.body.dataset.ready = 'true';
    update('load');
  }, (error) => {
    out.status.textContent = 'The WebAssembly module could not be loaded: ' + error;
  });

  // For tests and the curious: the shown request, the interpreter's speed,
  // and when plots were ready (performance.now() times).
  window.quorlinPlayground = {
    shown: () => shown,
    // The values of the heat map shown, as the worker computed them.
    heatValues: () => (picture && picture.heat.values) || null,
    workersStarted: () => workersStarted,
    timings: () => JSON.parse(JSON.stringify(timings)),
    timeGrid: (text, cols, rowCount, repeats) => {
      quorlin.parse(text);
      const ns = quorlin.timeGrid({ xLow: -5, xHigh: 5, columns: cols, yLow: -5, yHigh: 5,
        rows: rowCount }, repeats);
      update('load');
      return ns;
    },
  };
})();
