// QUORLIN_API marks the classes, functions and variables that the shared
// library exports. The library's objects are compiled with hidden visibility
// in a shared build, so whatever lacks the mark stays internal to it.
//
// The mark is the same for the library's own sources and for its clients, and
// for the shared and the static library: on ELF default visibility on a
// declaration both exports a definition and lets a reference bind to the
// shared library, while objects without -fvisibility=hidden (the static
// library) have that visibility anyway. In the evaluator module it expands to
// nothing, so the module's object stays as it is.
#ifndef QUORLIN_EXPORT_H
#define QUORLIN_EXPORT_H

#if defined(QUORLIN_EVALUATOR_MODULE) || !defined(__GNUC__)
#define QUORLIN_API
#else
#define QUORLIN_API __attribute__((visibility("default")))
#endif

#endif  // QUORLIN_EXPORT_H
