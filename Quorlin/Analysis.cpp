/*
 * Turns a postfix token list into a list of steps by simulating the stack with operand
 * descriptions, so no x or y values are needed. Constants and variables are only pushed; an
 * operator or call pops its operands, records a step and pushes a slot operand, through which
 * later steps find the result. The first overload hands a fresh result and stack to the second,
 * which resets both before it reads a token.
 */
#include "Analysis.h"

#include <algorithm>
#include <cassert>

namespace quorlin::detail {

namespace {

Step::Op operatorOf(int lex) {
    switch (lex) {
        case Token::PLUS: return Step::Add;
        case Token::MINUS: return Step::Subtract;
        case Token::MUL: return Step::Multiply;
        case Token::DIV: return Step::Divide;
        default: break;
    }
    assert(false && "not an operator token");
    return Step::Divide;
}

}  // namespace

Analysis analyse(const std::vector<Token>& program,
                 const std::map<std::string, FunctionDescriptor>& functions) {
    Analysis out;
    std::vector<Operand> stack;
    analyse(program, functions, out, stack);
    return out;
}

// Runs the program once over the kinds of its values instead of the values.
void analyse(const std::vector<Token>& program,
             const std::map<std::string, FunctionDescriptor>& functions, Analysis& out,
             std::vector<Operand>& stack) {
    // Stays false until the last line, so each early return leaves the program marked invalid.
    out.valid = false;
    out.steps.clear();
    out.result = Operand();
    out.slots = 0;
    out.variables = 2;
    stack.clear();
    // Invalid: every point gives NaN.
    const auto invalid = [&out] {
        out.steps.clear();
        out.slots = 0;
    };
    const auto push = [&stack](const Operand& operand) { stack.push_back(operand); };
    const auto pop = [&stack] {
        const Operand operand = stack.back();
        stack.pop_back();
        return operand;
    };
    const auto addStep = [&](Step step) {
        // The operands must already be popped, so that the stack size is the deepest one's
        // position. For "x 3 y * +", the product goes to slot 1 and the sum to slot 0, which makes
        // slots 2.
        step.slot = stack.size();
        out.slots = std::max(out.slots, step.slot + 1);
        out.steps.push_back(step);
        Operand result;
        result.kind = Operand::Slot;
        result.slot = step.slot;
        // The result lands at index step.slot, so a slot operand's number equals its own stack
        // index. Later steps therefore cannot overwrite a slot that is still waiting on the stack
        // below them.
        push(result);
    };
    for (const Token& token : program) {
        switch (token.lex) {
            case Token::NUMBER: {
                Operand constant;
                constant.value = token.number;
                push(constant);
                break;
            }
            case Token::X:
            case Token::Y: {
                Operand variable;
                variable.kind = token.lex == Token::X ? Operand::X : Operand::Y;
                push(variable);
                break;
            }
            case Token::PLUS:
            case Token::MINUS:
            case Token::MUL:
            case Token::DIV: {
                if (stack.size() < 2) {
                    return invalid();
                }
                Step step;
                step.op = operatorOf(token.lex);
                // The top of the stack is the right-hand operand, so v is popped before u: "x y -"
                // gives u = x and v = y.
                step.v = pop();
                step.u = pop();
                if (step.u.kind == Operand::Constant && step.v.kind == Operand::Constant) {
                    Operand folded;
                    folded.value = applyOperator(step.op, step.u.value, step.v.value, 0);
                    // Pushed as a constant without a step, so folding carries on: "2 3 + 4 *"
                    // becomes 5, then 20, and uses no slot.
                    push(folded);
                } else {
                    addStep(step);
                }
                break;
            }
            case Token::NAME: {
                const auto entry = functions.find(token.name);
                if (entry == functions.end()) {
                    break;  // unknown names are passed over
                }
                const FunctionDescriptor& fDsc = entry->second;
                Step step;
                if (fDsc.argCount == 1) {
                    if (stack.empty()) {
                        return invalid();
                    }
                    step.op = Step::Call1;
                    step.function1 = fDsc.function;
                    step.v = pop();
                } else if (fDsc.argCount == 2) {
                    if (stack.size() < 2) {
                        return invalid();
                    }
                    step.op = Step::Call2;
                    step.function2 = twoArgumentFunction(fDsc);
                    step.v = pop();
                    step.u = pop();
                } else {
                    assert(!"function table entry with an argument count other than 1 or 2");
                    break;
                }
                addStep(step);
                break;
            }
            default: break;  // parentheses, commas, ENDLINE, ILLEGAL
        }
    }
    if (stack.empty()) {
        return invalid();
    }
    // Only the top value counts; values left below it are ignored, though their steps stay in the
    // list.
    out.result = stack.back();
    out.valid = true;
}

}  // namespace quorlin::detail
