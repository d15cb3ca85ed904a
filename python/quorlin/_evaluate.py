"""quorlin.evaluate: a line of the standard syntax over arrays named in the caller's scope, with
numexpr's calling convention and a cache of compiled lines."""

import collections
import sys
import threading

from ._quorlin import Expression, FunctionTable, _names_used

# Compiled lines by (text, precision, functions); at most _CACHE_SIZE of them, the least recently
# used leaving first. A FunctionTable can change after a line is bound to it, so lines of a
# table object are compiled at each call, never kept.
_CACHE_SIZE = 256
_cache = collections.OrderedDict()
_lock = threading.Lock()


def _compiled(text, precision, functions):
    key = (text, precision, functions) if isinstance(functions, str) else None
    if key is not None:
        with _lock:
            entry = _cache.get(key)
            if entry is not None:
                _cache.move_to_end(key)
                return entry
    if not isinstance(text, str):
        raise TypeError(f"the line must be a str, not {type(text).__name__}")
    if not isinstance(functions, (str, FunctionTable)):
        raise TypeError(f'functions must be a FunctionTable, "standard" or "global", not {type(functions).__name__}')
    names = _names_used(text, functions)
    expression = Expression(text, functions, precision=precision, syntax="standard", variables=names)
    entry = (expression, names)
    if key is not None:
        # Two threads may compile the same line at once; either result is the same.
        with _lock:
            _cache[key] = entry
            _cache.move_to_end(key)
            while len(_cache) > _CACHE_SIZE:
                _cache.popitem(last=False)
    return entry


def evaluate(text, local_dict=None, global_dict=None, *, out=None, threads=0, precision="exact",
             functions="standard"):
    """The value of `text`, a line of the standard syntax, over the arrays its names refer to.

    As numexpr.evaluate: each name the line uses as a variable is looked up in local_dict, then
    in global_dict; a dict that is not given is the caller's locals or globals. The arrays
    broadcast together as in Expression calls; out, threads and precision are those of
    Expression. functions is "standard" (the default), "global" or a FunctionTable. Compiled
    lines are kept, by text, precision and table name, so that a loop parses each line once.
    A name found in neither dict is a KeyError that names it; a line the parser refuses is a
    quorlin.ParseError."""
    expression, names = _compiled(text, precision, functions)
    if names and (local_dict is None or global_dict is None):
        frame = sys._getframe(1)
        if local_dict is None:
            local_dict = frame.f_locals
        if global_dict is None:
            global_dict = frame.f_globals
        del frame
    arrays = []
    for name in names:
        try:
            arrays.append(local_dict[name])
        except KeyError:
            try:
                arrays.append(global_dict[name])
            except KeyError:
                raise KeyError(f"quorlin.evaluate: the name {name!r} of {text!r} is in neither the local nor the "
                               "global dict") from None
    return expression(*arrays, out=out, threads=threads)


def _cache_clear():
    with _lock:
        _cache.clear()


def _cache_len():
    with _lock:
        return len(_cache)
