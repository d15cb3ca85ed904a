// The range of values that the colours (or the line plot's vertical axis)
// span, chosen as the plotting tool chooses it: the range of the finite
// values, unless the tails lie far out next to the rest (a pole), and then the
// 1st to 99th percentile, with the rest clipped to the end colours. And the
// ticks of an axis over any finite range, however narrow or far from zero.
(function (scope) {
  'use strict';

  // Doubles as ordered integers: neighbouring doubles differ by 1, and -0 and
  // 0 are both 0.
  const bits = new DataView(new ArrayBuffer(8));
  const magnitude = 0x7fffffffffffffffn;
  function ordinal(v) {
    bits.setFloat64(0, v);
    const n = bits.getBigInt64(0);
    return n < 0n ? -(n & magnitude) : n;
  }
  function fromOrdinal(n) {
    bits.setBigUint64(0, n < 0n ? -n | (1n << 63n) : n);
    return bits.getFloat64(0);
  }

  // The shortest labels, of one precision, that tell the values apart,
  // beginning with `digits` significant digits.
  function labelsOf(values, digits) {
    const text = (v, p) => (v === 0 ? '0' : String(Number(v.toPrecision(p))));
    for (let p = Math.min(17, Math.max(1, digits)); ; ++p) {
      const labels = values.map((v) => text(v, p));
      if (p === 17 || new Set(labels).size === labels.length) return labels;
    }
  }

  // At most count + 1 ticks in [lo, hi] (lo < hi, both finite), increasing,
  // each a double: the multiples of 1, 2 or 5 times a power of ten there;
  // every double of the range where it holds only a few; its two ends where
  // no such multiples fall apart. Every loop is bounded by `count`, so that
  // steps below the spacing of the doubles cannot make it run on.
  function chooseTicks(lo, hi, count) {
    count = Math.max(2, Math.floor(count) || 2);
    if (!(lo < hi) || !Number.isFinite(lo) || !Number.isFinite(hi)) {
      return { values: [], labels: [] };
    }
    let values = [];
    let digits = 1;
    const first = ordinal(lo);
    const last = ordinal(hi);
    if (last - first <= BigInt(count)) {
      for (let n = first; n <= last; ++n) values.push(fromOrdinal(n));
      return { values, labels: labelsOf(values, 1) };
    }
    // Halved ends, so that the span cannot overflow.
    const raw = ((hi / 2 - lo / 2) / count) * 2;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    if (power > 0 && Number.isFinite(power)) {
      for (const factor of [1, 2, 5, 10, 20, 50, 100]) {
        const step = factor * power;
        const k0 = Math.ceil(lo / step);
        const k1 = Math.floor(hi / step);
        if (!(k1 - k0 + 1 <= count)) continue;
        for (let i = 0; i < count && k0 + i <= k1; ++i) {
          const v = (k0 + i) * step || 0;
          if (v >= lo && v <= hi && !(values.length > 0 && v <= values[values.length - 1])) {
            values.push(v);
          }
        }
        // Enough digits to tell multiples of the step apart.
        const largest = Math.max(...values.map(Math.abs));
        if (largest > 0) {
          digits = Math.floor(Math.log10(largest)) - Math.floor(Math.log10(power)) + 1;
        }
        break;
      }
    }
    if (values.length < 2) {
      values = [lo, hi];
      digits = 1;
    }
    return { values, labels: labelsOf(values, digits) };
  }

  // How many distinct doubles the n cell centres of [lo, hi] are, placed as
  // the module places them.
  function distinctCentres(lo, hi, n) {
    const seen = new Set();
    for (let i = 0; i < n; ++i) seen.add(lo + (hi - lo) * ((2 * i + 1) / (2 * n)));
    return seen.size;
  }

  // The value at fraction q of sorted values, between neighbours.
  function percentile(sorted, q) {
    const position = q * (sorted.length - 1);
    const below = Math.floor(position);
    const low = sorted[below];
    const high = below + 1 < sorted.length ? sorted[below + 1] : low;
    const f = position - below;
    // Weighted ends, as their difference may overflow.
    return f === 0 ? low : low * (1 - f) + high * f;
  }

  // A usable range around a single value.
  function widen(v) {
    const pad = Math.max(1, Math.abs(v) * 0.1);
    const lo = Number.isFinite(v - pad) ? v - pad : v;
    const hi = Number.isFinite(v + pad) ? v + pad : v;
    return { lo, hi };
  }

  // {lo, hi, min, max, clippedLow, clippedHigh, finite, nonFinite} of a
  // Float64Array: min and max of its finite values (null without any).
  function chooseScale(values) {
    const finite = values.filter(Number.isFinite);
    const result = { lo: 0, hi: 1, min: null, max: null, clippedLow: false, clippedHigh: false,
      finite: finite.length, nonFinite: values.length - finite.length };
    if (finite.length === 0) {
      return result;
    }
    finite.sort();
    let lo = finite[0];
    let hi = finite[finite.length - 1];
    result.min = lo;
    result.max = hi;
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
  scope.chooseTicks = chooseTicks;
  scope.distinctCentres = distinctCentres;
})(self);
