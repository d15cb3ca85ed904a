// Evaluates the page's grids away from its main thread, so that typing never
// waits for them. A request {id, text, heat, line} names the line and two
// views (see quorlin-api.js, grid()); the answer {id, heat, line, heatScale,
// lineScale, ms} carries the values and their scales (scale.js), or
// {id, error} when they could not be computed.
'use strict';
importScripts('quorlin.js', 'quorlin-api.js', 'scale.js');

let ready = openQuorlin();

self.onmessage = async (event) => {
  const request = event.data;
  const quorlin = await ready;
  try {
    const start = performance.now();
    quorlin.parse(request.text);
    const heat = quorlin.grid(request.heat);
    const line = quorlin.grid(request.line);
    const ms = performance.now() - start;
    const heatScale = chooseScale(heat);
    const lineScale = chooseScale(line);
    self.postMessage({ id: request.id, heat, line, heatScale, lineScale, ms },
      [heat.buffer, line.buffer]);
  } catch (error) {
    // A module that stopped in the middle of a call is replaced.
    if (error.broken) ready = openQuorlin();
    self.postMessage({ id: request.id, error: error.message || String(error) });
  }
};
