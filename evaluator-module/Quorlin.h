// The evaluator module Quorlin.o: tokens (without COMMA: ENDLINE is 10 and
// ILLEGAL 11), the scanner, the postfix program with a non-const
// Rpn::evaluate that throws RunError for an unknown function, and the global
// table `functions`. It has no parser. Link Quorlin.o into a program, never
// together with the Quorlin library, which defines the same names.
#ifndef QUORLIN_EVALUATOR_MODULE_H
#define QUORLIN_EVALUATOR_MODULE_H

#if defined(QUORLIN_H) && !defined(QUORLIN_EVALUATOR_MODULE)
#error "The library's Quorlin.h was included before the evaluator module's; use one of the two."
#endif

#ifndef QUORLIN_EVALUATOR_MODULE
#define QUORLIN_EVALUATOR_MODULE 1
#endif
#include "../Quorlin/Quorlin.h"

#endif  // QUORLIN_EVALUATOR_MODULE_H
