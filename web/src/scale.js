// The range of values that the colours (or the line plot's vertical axis)
// span, chosen as the plotting tool chooses it: the range of the finite
// values, unless the tails lie far out next to the rest (a pole), and then the
// 1st to 99th percentile, with the rest clipped to the end colours.
(function (scope) {
  'use strict';

  // The value at fraction q of sorted values, between neighbours.
  function percentile(sorted, q) {
    const position = q * (sorted.length - 1);
    const below = Math.floor(position);
    const low = sorted[below];
    const high = below + 1 < sorted.length ? sorted[below + 1] : low;
    return low + (high - low) * (position - below);
  }

  // A usable range around a single value.
  function widen(v) {
    const pad = Math.max(1, Math.abs(v) * 0.1);
    const lo = Number.isFinite(v - pad) ? v - pad : v;
    const hi = Number.isFinite(v + pad) ? v + pad : v;
    return { lo, hi };
  }

  // {lo, hi, clippedLow, clippedHigh, finite, nonFinite} of a Float64Array.
  function chooseScale(values) {
    const finite = values.filter(Number.isFinite);
    const result = { lo: 0, hi: 1, clippedLow: false, clippedHigh: false,
      finite: finite.length, nonFinite: values.length - finite.length };
    if (finite.length === 0) {
      return result;
    }
    finite.sort();
    let lo = finite[0];
    let hi = finite[finite.length - 1];
    const p1 = percentile(finite, 0.01);
    const p99 = percentile(finite, 0.99);
    // Halved differences cannot overflow.
    if (p1 < p99 && hi / 2 - lo / 2 > p99 - p1) {
      lo = p1;
      hi = p99;
    }
    if (!(lo < hi)) {
      ({ lo, hi } = widen(lo));
    }
    result.lo = lo;
    result.hi = hi;
    result.clippedLow = finite[0] < lo;
    result.clippedHigh = finite[finite.length - 1] > hi;
    return result;
  }

  scope.chooseScale = chooseScale;
})(self);
