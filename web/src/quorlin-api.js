// The JavaScript interface of the Quorlin WebAssembly module, for pages and
// workers alike (a classic script: load quorlin.js first). openQuorlin()
// resolves to an object that parses one line at a time:
//
//   const q = await openQuorlin();
//   const line = q.parse('2*x+1');      // {accepted, message, position, ...}
//   q.parse('-x^2', 'standard');        // the standard syntax
//   q.parse('a*x + b', 'standard', {further: true});  // .further ['a', 'b']
//   q.setFurther([2, -1]);              // a = 2, b = -1 for value() and grid()
//   q.acceptsStandard('x < 0');         // true; the line parsed last stays
//   q.value(2, 0);                      // 5, the console's value at (2, 0)
//   q.valueString(2, 0);                // "5", as the console prints it
//   q.format(0.1);                      // "0.1", the console's number format
//   q.grid({xLow: -5, xHigh: 5, columns: 401, yLow: -5, yHigh: 5, rows: 301});
//   q.functions();                      // [{name: 'cos', arguments: 1}, ...]
//   q.functions('standard');            // the standard syntax's table
//
// Each instance keeps the line parsed last; value() and grid() work on it.
// Should the module stop in the middle of a call (the browser's stack or
// memory runs out), that call and every later one throw an Error whose
// `broken` is true: open another instance.
(function (scope) {
  'use strict';

  // A call that the module was not asked to run: the instance stays usable.
  class ArgumentError extends RangeError {}

  // Bytes of one code point in UTF-8, as the module sees the text.
  function utf8Length(codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
  }

  // The index in the JavaScript string (UTF-16 units) of a byte offset of
  // its UTF-8 form.
  function unitIndexOfByte(text, byteOffset) {
    let bytes = 0;
    let index = 0;
    while (index < text.length && bytes < byteOffset) {
      const codePoint = text.codePointAt(index);
      bytes += utf8Length(codePoint);
      index += codePoint > 0xffff ? 2 : 1;
    }
    return index;
  }

  // The console's way of marking a position: the text before it with every
  // character but a tab turned into a space, then a caret.
  function caretLine(text, unitIndex) {
    let marker = '';
    for (const c of text.slice(0, unitIndex)) {
      marker += c === '\t' ? '\t' : ' ';
    }
    return marker + '^';
  }

  async function openQuorlin(moduleOptions) {
    const module = await scope.createQuorlin(moduleOptions || {});
    const parseLine = module.cwrap('quorlin_parse', 'number', ['number']);
    const message = module.cwrap('quorlin_message', 'string', []);
    const position = module.cwrap('quorlin_position', 'number', []);
    const listing = module.cwrap('quorlin_listing', 'string', []);
    const valueAt = module.cwrap('quorlin_value', 'number', ['number', 'number']);
    const format = module.cwrap('quorlin_format', 'string', ['number']);
    const valueText = module.cwrap('quorlin_value_text', 'string', ['number', 'number']);
    const functionList = module.cwrap('quorlin_functions', 'string', []);
    const parseStandard = module.cwrap('quorlin_parse_standard', 'number', ['number', 'number']);
    const standardAccepts = module.cwrap('quorlin_standard_accepts', 'number',
      ['number', 'number']);
    const standardFunctionList = module.cwrap('quorlin_standard_functions', 'string', []);
    const parseFurther = module.cwrap('quorlin_parse_standard_further', 'number',
      ['number', 'number']);
    const furtherList = module.cwrap('quorlin_further', 'string', []);
    const setFurtherAt = module.cwrap('quorlin_set_further', null, ['number', 'number']);
    const gridInto = module.cwrap('quorlin_grid', null,
      ['number', 'number', 'number', 'number', 'number', 'number', 'number', 'number']);

    let accepted = false;

    // Calls `call` with the UTF-8 form of `text` in the module's memory and
    // its length in bytes (a NUL character is a byte like any other).
    function withText(text, call) {
      const length = module.lengthBytesUTF8(text);
      const buffer = module._malloc(length + 1);
      try {
        module.stringToUTF8(text, buffer, length + 1);
        return call(buffer, length);
      } finally {
        module._free(buffer);
      }
    }

    // Parses `text` in `syntax`: 'classic' (the default), where the parser
    // sees the text up to a NUL character, as the console does, or
    // 'standard', where it sees all of it. For an accepted line: the
    // success line and the program, one token per entry (none for the
    // standard syntax, which has no token program); for a refused one the
    // parser's message, the byte offset where it gave up and that offset as
    // an index into `text`, and the console-style verdict of three lines.
    // With `options.further` a standard line may name variables other than
    // x and y (not z, Z, X or Y): `further` lists them in the order the line
    // first uses them, each 1 until setFurther() says otherwise.
    function parse(text, syntax, options) {
      const further = Boolean(options && options.further);
      const standard = syntax === 'standard';
      if (!standard && syntax !== undefined && syntax !== 'classic') {
        throw new ArgumentError('no syntax ' + JSON.stringify(syntax));
      }
      accepted = withText(text, (buffer, length) =>
        (!standard ? parseLine(buffer)
          : further ? parseFurther(buffer, length) : parseStandard(buffer, length))) === 1;
      if (accepted) {
        const program = standard ? [''] : listing().split('\n');
        program.pop();
        return {
          accepted: true,
          verdict: 'Line is parsed successfully!',
          message: '',
          position: -1,
          column: -1,
          program,
          further: standard && further ? furtherList().split('\n').slice(0, -1) : [],
        };
      }
      const offset = position();
      const column = unitIndexOfByte(text, offset);
      const why = message();
      return {
        accepted: false,
        verdict: why + '\n' + text + '\n' + caretLine(text, column),
        message: why,
        position: offset,
        column,
        program: [],
        further: [],
      };
    }

    // The values of the further variables of the line parsed last, in the
    // order of its `further`.
    function setFurther(values) {
      (values || []).forEach((value, index) => setFurtherAt(index, Number(value)));
    }

    // True when the standard syntax accepts `text`; the line parsed last
    // stays the one that value() and grid() compute.
    function acceptsStandard(text) {
      return withText(text, standardAccepts) === 1;
    }

    // The value of the line parsed last at (x, y); NaN when it was refused.
    // A NaN's sign may be lost on its way into JavaScript.
    function value(x, y) {
      return accepted ? valueAt(x, y) : NaN;
    }

    // The same value as the console prints it ("4", "0.333333", "-nan"),
    // formatted before it leaves the module; empty when the line was refused.
    function valueString(x, y) {
      return valueText(x, y);
    }

    // The line parsed last over a grid of cell centres (odd counts put a row
    // and a column on the middles of the ranges): entry j * columns + i is
    // the value at column i from the left and row j from the top. NaN
    // everywhere for a refused line. With `pointwise` set in the view the
    // module evaluates point by point instead of row by row: the same values.
    function grid(view) {
      const columns = view.columns | 0;
      const rows = view.rows | 0;
      if (columns <= 0 || rows <= 0) {
        throw new ArgumentError('a grid needs at least one row and one column');
      }
      const count = columns * rows;
      const result = new Float64Array(count);
      if (!accepted) {
        result.fill(NaN);
        return result;
      }
      const buffer = module._malloc(count * 8);
      if (buffer === 0) {
        throw new ArgumentError('no memory for a grid of ' + count + ' points');
      }
      try {
        gridInto(view.xLow, view.xHigh, columns, view.yLow, view.yHigh, rows, buffer,
          view.pointwise ? 1 : 0);
        result.set(module.HEAPF64.subarray(buffer / 8, buffer / 8 + count));
      } finally {
        module._free(buffer);
      }
      return result;
    }

    // Nanoseconds per point of the module's grid evaluation for the line
    // parsed last (the values stay in the module's memory; grid() copies
    // them out as well): the fastest of `repeats` runs, each of as many
    // grids as take 20 ms or more, since the page's clock may be coarse.
    function timeGrid(view, repeats) {
      const columns = view.columns | 0;
      const rows = view.rows | 0;
      if (!accepted || columns <= 0 || rows <= 0) {
        throw new ArgumentError('timeGrid needs an accepted line and a grid');
      }
      const buffer = module._malloc(columns * rows * 8);
      if (buffer === 0) {
        throw new ArgumentError('no memory for a grid of ' + columns * rows + ' points');
      }
      const run = (count) => {
        const start = performance.now();
        for (let k = 0; k < count; ++k) {
          gridInto(view.xLow, view.xHigh, columns, view.yLow, view.yHigh, rows, buffer,
            view.pointwise ? 1 : 0);
        }
        return performance.now() - start;
      };
      let best = Infinity;
      try {
        let count = 1;
        while (run(count) < 20) {
          count *= 2;
        }
        for (let k = 0; k < (repeats || 5); ++k) {
          best = Math.min(best, run(count) / count);
        }
      } finally {
        module._free(buffer);
      }
      return (best * 1e6) / (columns * rows);
    }

    // The function table's entries by name: {name, arguments}; the
    // console's table, or with 'standard' the one the standard syntax binds.
    function functions(syntax) {
      const list = syntax === 'standard' ? standardFunctionList() : functionList();
      return list.split('\n').filter((entry) => entry !== '').map((entry) => {
        const [name, count] = entry.split(' ');
        return { name, arguments: Number(count) };
      });
    }

    // Every call into the module; after one that the module did not finish,
    // its state cannot be trusted any more.
    let broken = null;
    function guarded(call) {
      return (...args) => {
        if (broken) throw broken;
        try {
          return call(...args);
        } catch (error) {
          if (error instanceof ArgumentError) throw error;
          broken = new Error('the WebAssembly module stopped: ' + error.message);
          broken.broken = true;
          throw broken;
        }
      };
    }

    return {
      parse: guarded(parse),
      setFurther: guarded(setFurther),
      acceptsStandard: guarded(acceptsStandard),
      value: guarded(value),
      valueString: guarded(valueString),
      format: guarded(format),
      grid: guarded(grid),
      timeGrid: guarded(timeGrid),
      functions: guarded(functions),
    };
  }

  scope.openQuorlin = openQuorlin;
})(self);
