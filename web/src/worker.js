// Evaluates the page's grids away from its main thread, so that typing never
// waits for them. A request {id, text, syntax, heat, line} names the line,
// its syntax ('classic' or 'standard') and two views (see quorlin-api.js,
// grid()), either of which may be null; the answer {id, heat, line,
// heatScale, lineScale, ms} carries the values and their scales (scale.js),
// null for a view not asked for, or {id, error} when they could not be
// computed.
'use strict';
importScripts('quorlin.js', 'quorlin-api.js', 'scale.js');

let ready = openQuorlin();

self.onmessage = async (event) => {
  const request = event.data;
  const quorlin = await ready;
  try {
    const start = performance.now();
    const further = Array.isArray(request.further);
    quorlin.parse(request.text, request.syntax || 'classic', { further });
    if (further) quorlin.setFurther(request.further);
    const heat = request.heat ? quorlin.grid(request.heat) : null;
    const line = request.line ? quorlin.grid(request.line) : null;
    const ms = performance.now() - start;
    const heatScale = heat && chooseScale(heat);
    const lineScale = line && chooseScale(line);
    self.postMessage({ id: request.id, heat, line, heatScale, lineScale, ms },
      [heat, line].filter(Boolean).map((values) => values.buffer));
  } catch (error) {
    // A module that stopped in the middle of a call is replaced.
    if (error.broken) ready = openQuorlin();
    self.postMessage({ id: request.id, error: error.message || String(error) });
  }
};
