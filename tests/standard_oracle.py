"""The standard syntax against an oracle that shares nothing with its parser.

Random expression trees are made here, printed as standard-syntax text with
only the parentheses that the precedence table needs (and some more at
random), and evaluated here with IEEE doubles and the C library's own
functions through ctypes, so that pow, fmod, fmin, NaN and the signed zeros
behave as in C. The program standard_values evaluates each line on
every backend and call form of the library, checks that they agree, and
prints the bits; here they are compared with the oracle's, bit for bit (any
two NaNs count as the same).

    standard_oracle.py STANDARD_VALUES [lines] [seed] [named]

With "named", the lines are over 1 to 40 variables of names made here
instead of x and y, and the functions made here take the tuple of the
variables' values in place of x (y unused).
"""

import ctypes
import ctypes.util
import math
import random
import struct
import subprocess
import sys

libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
for name in ("pow", "fmod", "fmin", "fmax", "atan2", "hypot", "sqrt", "fabs", "floor",
             "ceil", "sin", "cos", "exp", "log", "tanh", "atan"):
    function = getattr(libm, name)
    function.restype = ctypes.c_double
    function.argtypes = ([ctypes.c_double, ctypes.c_double]
                         if name in ("pow", "fmod", "fmin", "fmax", "atan2", "hypot")
                         else [ctypes.c_double])

# The library's names for the C functions (abs is fabs, min fmin, max fmax).
ONE = {"sqrt": libm.sqrt, "abs": libm.fabs, "floor": libm.floor, "ceil": libm.ceil,
       "sin": libm.sin, "cos": libm.cos, "exp": libm.exp, "log": libm.log,
       "tanh": libm.tanh, "atan": libm.atan}
TWO = {"min": libm.fmin, "max": libm.fmax, "fmod": libm.fmod, "atan2": libm.atan2,
       "hypot": libm.hypot, "pow": libm.pow}
# What Precision::Fast computes exactly: the arithmetic, the comparisons and
# these functions (not pow, so not ^ either).
FAST_EXACT_ONE = ("sqrt", "abs", "floor", "ceil")
FAST_EXACT_TWO = ("min", "max", "fmod")


def divide(u, v):
    """u / v as IEEE division (Python raises where the quotient is infinite or NaN)."""
    if v == 0:
        if u == 0 or math.isnan(u):
            return math.nan
        negative = (math.copysign(1, u) < 0) != (math.copysign(1, v) < 0)
        return -math.inf if negative else math.inf
    return u / v


def truth(u):
    return u != 0  # a NaN is true, as in C


# Binding powers, as the language defines them: ?: 1, || 2, && 3,
# comparisons 4, + - 5, * / % 6, prefix 7, ^ 8, operands 9.
BINARY = {
    "||": (2, lambda u, v: 1.0 if truth(u) or truth(v) else 0.0),
    "&&": (3, lambda u, v: 1.0 if truth(u) and truth(v) else 0.0),
    "==": (4, lambda u, v: 1.0 if u == v else 0.0),
    "!=": (4, lambda u, v: 1.0 if u != v else 0.0),
    "<": (4, lambda u, v: 1.0 if u < v else 0.0),
    "<=": (4, lambda u, v: 1.0 if u <= v else 0.0),
    ">": (4, lambda u, v: 1.0 if u > v else 0.0),
    ">=": (4, lambda u, v: 1.0 if u >= v else 0.0),
    "+": (5, lambda u, v: u + v),
    "-": (5, lambda u, v: u - v),
    "*": (6, lambda u, v: u * v),
    "/": (6, divide),
    "%": (6, lambda u, v: libm.fmod(u, v)),
    "^": (8, lambda u, v: libm.pow(u, v)),
    "**": (8, lambda u, v: libm.pow(u, v)),
}
PREFIX = {"-": lambda v: -v, "+": lambda v: v, "!": lambda v: 1.0 if v == 0 else 0.0}

# Numerals in the forms of the grammar, with their values as Python reads them
# (correctly rounded).
NUMERALS = ["0", "1", "2", "3", "0.5", ".5", "5.", "2.5e0", "25E-1", "1e-3", "1e308",
            "1e400", "4.9e-324", "1e-400", "0.1", "007.25", "5.e-1", "1.5E+2", "7"]


class Maker:
    def __init__(self, seed, fast_exact, names=None):
        self.random = random.Random(seed)
        self.fast_exact = fast_exact
        self.names = names

    def space(self):
        return self.random.choice(["", "", "", " ", "\t", "  "])

    def node(self, depth, level=None):
        """A tree: (text, binding power of its top, function of x and y).

        With `level`, half of the trees that have an operator at the top have
        one of that binding power, so that chains of one level, whose
        grouping is the point, are frequent."""
        r = self.random
        if depth == 0 or r.random() < 0.2:
            kind = r.randrange(5)
            if self.names and kind < 2:
                i = r.randrange(len(self.names))
                return self.names[i], 9, lambda x, y: x[i]
            if self.names is not None and kind < 2:
                kind = 2
            if kind == 0:
                name = r.choice(["x", "X"])
                return name, 9, lambda x, y: x
            if kind == 1:
                name = r.choice(["y", "Y"])
                return name, 9, lambda x, y: y
            if kind == 2:
                name, value = r.choice([("pi", math.pi), ("e", math.e)])
                return name, 9, lambda x, y: value
            numeral = r.choice(NUMERALS)
            value = float(numeral)
            return numeral, 9, lambda x, y: value
        kind = r.randrange(10)
        if level is not None and r.random() < 0.5:
            kind = 6 if level == 1 else 0
        if kind < 4:
            ops = [op for op in BINARY if not (self.fast_exact and op in ("^", "**"))]
            if level is not None:
                ops = [op for op in ops if BINARY[op][0] == level] or ops
            op = r.choice(ops)
            power, apply = BINARY[op]
            if power == 8:
                # Right grouping; a prefix operator may stand on the right.
                left = self.operand(depth, 9)
                right = self.operand(depth, 7, level=8)
            elif power == 4:
                # Comparisons do not chain: both operands one level tighter.
                left = self.operand(depth, 5)
                right = self.operand(depth, 5)
            else:
                left = self.operand(depth, power, level=power)
                right = self.operand(depth, power + 1)
            lf, rf = left[2], right[2]
            text = left[0] + self.space() + op + self.space() + right[0]
            return text, power, lambda x, y: apply(lf(x, y), rf(x, y))
        if kind < 6:
            op = r.choice(list(PREFIX))
            operand = self.operand(depth, 8)
            f, apply = operand[2], PREFIX[op]
            # "- -x" and "--x" alike; no "!" before "=", which would read "!=".
            return op + self.space() + operand[0], 7, lambda x, y: apply(f(x, y))
        if kind < 8:
            condition = self.operand(depth, 2)
            then = self.operand(depth, 1)
            otherwise = self.operand(depth, 1, level=1)
            c, a, b = condition[2], then[2], otherwise[2]
            text = (condition[0] + self.space() + "?" + self.space() + then[0] + self.space()
                    + ":" + self.space() + otherwise[0])
            return text, 1, lambda x, y: a(x, y) if truth(c(x, y)) else b(x, y)
        if kind < 9:
            names = FAST_EXACT_ONE if self.fast_exact else tuple(ONE)
            name = r.choice(names)
            argument = self.node(depth - 1)
            f, function = argument[2], ONE[name]
            text = name + self.space() + "(" + self.space() + argument[0] + self.space() + ")"
            return text, 9, lambda x, y: function(f(x, y))
        names = FAST_EXACT_TWO if self.fast_exact else tuple(TWO)
        name = r.choice(names)
        first, second = self.node(depth - 1), self.node(depth - 1)
        f, g, function = first[2], second[2], TWO[name]
        text = (name + "(" + self.space() + first[0] + self.space() + "," + self.space()
                + second[0] + ")")
        return text, 9, lambda x, y: function(f(x, y), g(x, y))

    def operand(self, depth, needed, level=None):
        """A subtree that binds at least as tightly as `needed`, in parentheses if not."""
        text, power, f = self.node(depth - 1, level)
        if power < needed or self.random.random() < 0.1:
            text = "(" + self.space() + text + self.space() + ")"
            power = 9
        return text, power, f


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def from_bits(word):
    return struct.unpack("<d", struct.pack("<Q", word))[0]


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


# Names of variables: letters, digits and '_', not starting with a digit,
# and none a function of the table nor pi or e.
NAME_STARTS = "abcdfghjklmnoqrsuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"
NAME_BYTES = NAME_STARTS + "0123456789e"


STANDARD_NAMES = ("sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "sqrt",
                  "exp", "log", "log10", "log2", "abs", "floor", "ceil", "pow", "atan2",
                  "hypot", "fmod", "min", "max", "pi", "e")


def variable_names(r, count):
    names = []
    while len(names) < count:
        name = r.choice(NAME_STARTS) + "".join(
            r.choice(NAME_BYTES) for _ in range(r.randrange(4)))
        if name not in names and name not in STANDARD_NAMES:
            names.append(name)
    return names


def compare(printer, request, lines, point):
    """Sends `request` to the library's printer and compares its answer for
    each of `lines` (request line, text, the oracle's values) bit for bit;
    `point(i)` names point i in a message. The number of failing lines (the
    first 21 at most), or None where the printer's answers do not match the
    lines."""
    done = subprocess.run([printer], input=request.encode(), stdout=subprocess.PIPE, check=True)
    answers = done.stdout.decode().splitlines()
    if len(answers) != len(lines):
        print("standard_values answered %d lines of %d" % (len(answers), len(lines)))
        return None
    failures = 0
    for (request_line, _, values), answer in zip(lines, answers):
        words = answer.split(" ")
        if words[0] != "ok":
            print("%r: %s" % (request_line, answer))
            failures += 1
            continue
        got = [from_bits(int(word, 16)) for word in words[1:]]
        for i, (want, value) in enumerate(zip(values, got)):
            if not same(want, value):
                print("%r at %s: library %r (%x), oracle %r (%x)"
                      % (request_line, point(i), value, bits(value), want, bits(want)))
                failures += 1
                break
        if failures > 20:
            break
    return failures


def named_main(printer, count, seed):
    """Lines of 1 to 40 named variables, at points of special and random values."""
    r = random.Random(seed)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -2.5, 3.0, math.inf, -math.inf, math.nan,
               1e308, -1e308, 1e-310, -5e-324, 7.0, 0.1, 100.0, -0.125]
    widest = 40
    points = 40
    columns = []
    for v in range(widest):
        column = special[v % len(special):] + special[:v % len(special)]
        column += [r.uniform(-4, 4) if r.random() < 0.7 else float(r.randint(-3, 3))
                   for _ in range(points - len(column))]
        columns.append(column)
    lines = []
    for n in range(count):
        fast = n % 3 == 0
        variables = 1 + r.randrange(widest) if n % 2 == 0 else 1 + r.randrange(4)
        names = variable_names(r, variables)
        maker = Maker(seed * 100003 + n, fast, names)
        text, _, f = maker.node(r.randint(1, 6))
        request = "%s %d %s ; %s" % ("F" if fast else "E", variables, " ".join(names), text)
        values = [f(tuple(columns[v][i] for v in range(variables)), None)
                  for i in range(points)]
        lines.append((request, text, values))
    request = "named %d %d\n" % (widest, points)
    request += "".join(" ".join("%x" % bits(columns[v][i]) for v in range(widest)) + "\n"
                       for i in range(points))
    request += "".join(line[0] + "\n" for line in lines)
    failures = compare(printer, request, lines, lambda i: "point %d" % i)
    if failures is None:
        return 1
    print("%d lines of named variables, %d points each, %d failures"
          % (len(lines), points, failures))
    return 1 if failures else 0


def main():
    printer = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    if len(sys.argv) > 4 and sys.argv[4] == "named":
        return named_main(printer, count, seed)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -2.5, 3.0, math.inf, -math.inf, math.nan,
               1e308, -1e308, 1e-310, -5e-324, 7.0, 0.1, 100.0, -0.125]
    r = random.Random(seed)
    xs = special + [r.uniform(-4, 4) for _ in range(24)] + [float(r.randint(-3, 3)) for _ in range(8)]
    ys = special[5:] + special[:5] + [r.uniform(-4, 4) for _ in range(24)] + \
        [float(r.randint(-3, 3)) for _ in range(8)]
    lines = []
    for n in range(count):
        fast = n % 3 == 0
        maker = Maker(seed * 100003 + n, fast)
        text, _, f = maker.node(r.randint(1, 6))
        lines.append(("F " if fast else "E ") + text)
        # The oracle's values; a Python exception would mean an oracle bug.
        values = [f(x, y) for x, y in zip(xs, ys)]
        lines[-1] = (lines[-1], text, values)
    request = "%d\n" % len(xs)
    request += "".join("%x %x\n" % (bits(x), bits(y)) for x, y in zip(xs, ys))
    request += "".join(line[0] + "\n" for line in lines)
    failures = compare(printer, request, lines, lambda i: "(%r, %r)" % (xs[i], ys[i]))
    if failures is None:
        return 1
    print("%d lines, %d points each, %d failures" % (len(lines), len(xs), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
