// The extension module quorlin._quorlin: quorlin::Expression and
// quorlin::FunctionTable for Python, evaluated over NumPy arrays with NumPy's
// broadcasting. Arrays are read where they lie, block by block: a block of an
// operand whose points are not adjacent in memory (a broadcast, strided or
// reversed view) is gathered into a small buffer first, so no operand is ever
// materialised in its broadcast shape. The GIL is released while blocks run,
// and pending signals are checked between rounds of blocks.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Expression.h"

#if QUORLIN_HAVE_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- tables

// A function table as Python sees it: the C++ table, and for each name the
// table it was taken from ("standard" or "global"), which is what a pickle
// holds, since function pointers do not cross processes.
struct Table {
    quorlin::FunctionTable table;
    std::map<std::string, std::string> origin;

    static std::shared_ptr<Table> from(const std::string& which) {
        auto result = std::make_shared<Table>();
        if (which == "standard") {
            result->table = quorlin::FunctionTable::standard();
        } else if (which == "global") {
            result->table = quorlin::FunctionTable::global();
        } else {
            throw py::value_error(
                "functions must be a FunctionTable, \"standard\" or \"global\", not \"" + which +
                "\"");
        }
        for (const std::string& name : result->table.names()) {
            result->origin[name] = which;
        }
        return result;
    }

    // Rebuilds a table from (name, origin) pairs, taking each function from
    // the named table of this process.
    static std::shared_ptr<Table> fromState(
        const std::vector<std::pair<std::string, std::string>>& state) {
        auto result = std::make_shared<Table>();
        std::map<std::string, std::shared_ptr<Table>> sources;
        for (const auto& [name, which] : state) {
            auto& source = sources[which];
            if (!source) {
                source = from(which);
            }
            const auto found = source->table.entries().find(name);
            if (found == source->table.entries().end()) {
                std::string message = "the ";
                message.append(which).append(" table has no function \"").append(name).append("\"");
                throw py::value_error(message);
            }
            const FunctionDescriptor& d = found->second;
            if (d.argCount == 1) {
                result->table.define(name, d.function);
            } else {
                result->table.define(name,
                                     reinterpret_cast<double (*)(double, double)>(
                                         reinterpret_cast<void (*)()>(d.function)));  // NOLINT
            }
            result->origin[name] = which;
        }
        return result;
    }

    std::vector<std::pair<std::string, std::string>> state() const {
        return {origin.begin(), origin.end()};
    }
};

// ---------------------------------------------------------------- expressions

quorlin::Backend backendFrom(const std::string& name) {
    if (name == "jit") {
        return quorlin::Backend::Jit;
    }
    if (name == "interpreter") {
        return quorlin::Backend::Interpreter;
    }
    throw py::value_error("backend must be \"jit\" or \"interpreter\", not \"" + name + "\"");
}

const char* backendName(quorlin::Backend backend) {
    return backend == quorlin::Backend::Jit ? "jit" : "interpreter";
}

quorlin::Precision precisionFrom(const std::string& name) {
    if (name == "exact") {
        return quorlin::Precision::Exact;
    }
    if (name == "fast") {
        return quorlin::Precision::Fast;
    }
    throw py::value_error("precision must be \"exact\" or \"fast\", not \"" + name + "\"");
}

const char* precisionName(quorlin::Precision precision) {
    return precision == quorlin::Precision::Fast ? "fast" : "exact";
}

// quorlin._errors.ParseError, set at import. A handle, never released: a
// static py::object would be released after the interpreter is gone.
py::handle parseErrorType;

struct PyExpression {
    py::str text;  // as given
    std::shared_ptr<Table> functions;
    quorlin::Backend requestedBackend;
    quorlin::Precision requestedPrecision;
    std::shared_ptr<const quorlin::Expression> expression;

    PyExpression(const py::str& line, std::shared_ptr<Table> table, quorlin::Backend backend,
                 quorlin::Precision precision)
        : text(line),
          functions(std::move(table)),
          requestedBackend(backend),
          requestedPrecision(precision) {
        build(line);
    }

    void build(const py::str& line) {
        // UTF-8 with lone surrogates passed through: every byte of a non-ASCII
        // character is one that starts no token, so the parser stops at the
        // first of them.
        const py::bytes encoded = py::reinterpret_steal<py::bytes>(
            PyUnicode_AsEncodedString(line.ptr(), "utf-8", "surrogatepass"));
        if (!encoded) {
            throw py::error_already_set();
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        PyBytes_AsStringAndSize(encoded.ptr(), &data, &size);
        const std::string_view bytes(data, static_cast<std::size_t>(size));
        try {
            expression = std::make_shared<const quorlin::Expression>(
                bytes, functions->table, requestedBackend, requestedPrecision);
        } catch (const quorlin::ParseError& error) {
            // The byte offset as an index into the str: the characters whose
            // encoding starts before it.
            std::size_t position = 0;
            for (std::size_t i = 0; i < error.position() && i < bytes.size(); ++i) {
                const auto byte = static_cast<unsigned char>(bytes[i]);
                if ((byte & 0xC0U) != 0x80U) {
                    ++position;
                }
            }
            const py::object instance = parseErrorType(error.what(), position, line);
            PyErr_SetObject(parseErrorType.ptr(), instance.ptr());
            throw py::error_already_set();
        }
    }
};

// ---------------------------------------------------------------- operands

constexpr auto doubleSize = static_cast<Py_ssize_t>(sizeof(double));
// NumPy's limit on dimensions (NPY_MAXDIMS).
constexpr int maxDims = 32;

// A shape or its byte strides, without allocating.
struct Dims {
    Py_ssize_t v[maxDims];
    int n = 0;

    Py_ssize_t operator[](int i) const { return v[i]; }
    Py_ssize_t& operator[](int i) { return v[i]; }
    bool operator==(const Dims& other) const {
        return n == other.n && std::equal(v, v + n, other.v);
    }
    bool operator!=(const Dims& other) const { return !(*this == other); }
};

// One input or the output as the evaluation reads it: a base address, and its
// shape and byte strides as NumPy gives them (no dimensions for a number).
struct Operand {
    py::object keep;  // the array that owns the memory, if any
    char* data = nullptr;
    Dims shape;
    Dims strides;
    bool aligned = true;
    double scalar = 0;  // the value of a Python number
};

std::string shapeText(const Dims& shape) {
    std::string text = "(";
    for (int i = 0; i < shape.n; ++i) {
        text += std::to_string(shape[i]);
        if (shape.n == 1 || i + 1 < shape.n) {
            text += ",";
        }
        if (i + 1 < shape.n) {
            text += " ";
        }
    }
    return text + ")";
}

void fromArray(Operand& operand, py::object array) {
    const auto* proxy = py::detail::array_proxy(array.ptr());
    operand.data = proxy->data;
    operand.shape.n = proxy->nd;
    operand.strides.n = proxy->nd;
    std::copy(proxy->dimensions, proxy->dimensions + proxy->nd, operand.shape.v);
    std::copy(proxy->strides, proxy->strides + proxy->nd, operand.strides.v);
    operand.aligned = (proxy->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
    operand.keep = std::move(array);
}

// True for a float64 array in the machine's byte order.
bool isNativeDouble(PyObject* array) {
    const auto* descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(array)->descr);
    constexpr char foreign = PY_BIG_ENDIAN ? '<' : '>';
    return descr->type_num == py::detail::npy_api::NPY_DOUBLE_ && descr->byteorder != foreign;
}

std::string dtypeName(PyObject* array) {
    return py::str(py::handle(array).attr("dtype")).cast<std::string>();
}

// x or y: a Python number as it is, anything else as NumPy takes it, with
// real dtypes converted to float64 once, in the operand's own shape.
void input(Operand& operand, py::handle value, const char* name) {
    if (PyFloat_Check(value.ptr())) {
        operand.scalar = PyFloat_AS_DOUBLE(value.ptr());
        return;
    }
    if (PyLong_Check(value.ptr())) {
        operand.scalar = PyLong_AsDouble(value.ptr());
        if (operand.scalar == -1.0 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return;
    }
    auto& api = py::detail::npy_api::get();
    py::object array;
    if (api.PyArray_Check_(value.ptr())) {
        array = py::reinterpret_borrow<py::object>(value);
    } else {
        array = py::reinterpret_steal<py::object>(
            api.PyArray_FromAny_(value.ptr(), nullptr, 0, 0, 0, nullptr));
        if (!array) {
            throw py::error_already_set();
        }
    }
    if (!isNativeDouble(array.ptr())) {
        const auto* descr =
            py::detail::array_descriptor_proxy(py::detail::array_proxy(array.ptr())->descr);
        const char kind = descr->kind;
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
            throw py::type_error(std::string(name) +
                                 " must hold real numbers (bool, integer or floating point), not " +
                                 dtypeName(array.ptr()));
        }
        array = py::array_t<double, py::array::forcecast>::ensure(array);
        if (!array) {
            throw py::error_already_set();
        }
    }
    fromArray(operand, std::move(array));
}

// NumPy's broadcasting of two shapes; false where they do not broadcast.
bool broadcast(const Dims& a, const Dims& b, Dims& result) {
    const int n = std::max(a.n, b.n);
    result.n = n;
    for (int i = 0; i < n; ++i) {
        const Py_ssize_t da = i < a.n ? a[a.n - 1 - i] : 1;
        const Py_ssize_t db = i < b.n ? b[b.n - 1 - i] : 1;
        if (da != db && da != 1 && db != 1) {
            return false;
        }
        result[n - 1 - i] = da == 1 ? db : da;
    }
    return true;
}

// The operand's byte strides over `shape`, to which it broadcasts: 0 along
// the dimensions it is repeated in.
Dims stridesOver(const Operand& operand, const Dims& shape) {
    Dims strides;
    strides.n = shape.n;
    const int offset = shape.n - operand.shape.n;
    for (int i = 0; i < shape.n; ++i) {
        const int own = i - offset;
        strides[i] = own >= 0 && operand.shape[own] != 1 ? operand.strides[own] : 0;
    }
    return strides;
}

// The bytes that an operand's elements span, [low, high).
std::pair<const char*, const char*> extent(const Operand& operand) {
    const char* low = operand.data;
    const char* high = operand.data + doubleSize;
    for (int i = 0; i < operand.shape.n; ++i) {
        if (operand.shape[i] == 0) {
            return {operand.data, operand.data};
        }
        const Py_ssize_t reach = operand.strides[i] * (operand.shape[i] - 1);
        if (reach < 0) {
            low += reach;
        } else {
            high += reach;
        }
    }
    return {low, high};
}

bool overlap(const Operand& a, const Operand& b) {
    const auto [aLow, aHigh] = extent(a);
    const auto [bLow, bHigh] = extent(b);
    return aLow < bHigh && bLow < aHigh;
}

// ---------------------------------------------------------------- evaluation

// Points per block where an operand is gathered: small enough that the
// buffers stay in the first-level cache while the block runs.
constexpr std::size_t blockPoints = 1024;
// Points per parallel task: enough that a task outweighs handing it over.
constexpr std::size_t taskPoints = 16384;
// Arrays up to this size are evaluated with the GIL held: releasing it would
// cost more than the evaluation.
constexpr std::size_t pointsWithGil = 4096;

// The evaluation of one call: the broadcast shape with its dimensions of
// length 1 removed and neighbours that all three operands step through
// evenly merged, and each operand's byte strides over it.
struct Plan {
    const quorlin::Expression* expression = nullptr;
    Dims shape;
    Dims strides[3];  // x, y, out
    const char* base[3] = {nullptr, nullptr, nullptr};
    bool aligned[3] = {true, true, true};
    std::size_t total = 1;

    void make(const Dims& fullShape, const Dims (&full)[3]) {
        for (int d = 0; d < fullShape.n; ++d) {
            if (fullShape[d] == 1) {
                continue;
            }
            if (shape.n > 0) {
                const int last = shape.n - 1;
                bool merge = true;
                for (int k = 0; k < 3; ++k) {
                    merge = merge && strides[k][last] == full[k][d] * fullShape[d];
                }
                if (merge) {
                    shape[last] *= fullShape[d];
                    for (int k = 0; k < 3; ++k) {
                        strides[k][last] = full[k][d];
                    }
                    continue;
                }
            }
            shape[shape.n] = fullShape[d];
            for (int k = 0; k < 3; ++k) {
                strides[k][shape.n] = full[k][d];
                strides[k].n = shape.n + 1;
            }
            ++shape.n;
        }
        if (shape.n == 0) {
            shape.n = 1;
            shape[0] = 1;
            for (Dims& s : strides) {
                s.n = 1;
                s[0] = 0;
            }
        }
        total = 1;
        for (int d = 0; d < shape.n; ++d) {
            total *= static_cast<std::size_t>(shape[d]);
        }
    }

    bool direct(int k) const { return strides[k][shape.n - 1] == doubleSize && aligned[k]; }

    // Points [begin, end) in C order of the shape. Rows where all three
    // operands are contiguous run in one call; others run in blocks, with
    // the operands that are not gathered into buffers.
    void run(std::size_t begin, std::size_t end) const {
        const int dims = shape.n;
        const auto inner = static_cast<std::size_t>(shape[dims - 1]);
        const bool allDirect = direct(0) && direct(1) && direct(2);
        std::unique_ptr<double[]> buffers;
        std::size_t filled[2] = {0, 0};  // points of a repeated value in each buffer
        std::uint64_t filledBits[2] = {0, 0};
        Py_ssize_t index[maxDims] = {};
        std::size_t row = begin / inner;
        std::size_t column = begin % inner;
        for (int d = dims - 1; d-- > 0;) {
            const auto n = static_cast<std::size_t>(shape[d]);
            index[d] = static_cast<Py_ssize_t>(row % n);
            row /= n;
        }
        std::size_t at = begin;
        while (at < end) {
            std::size_t count = std::min(inner - column, end - at);
            if (!allDirect) {
                count = std::min(count, blockPoints);
            }
            const char* start[3];
            for (int k = 0; k < 3; ++k) {
                Py_ssize_t offset = strides[k][dims - 1] * static_cast<Py_ssize_t>(column);
                for (int d = 0; d + 1 < dims; ++d) {
                    offset += strides[k][d] * index[d];
                }
                start[k] = base[k] + offset;
            }
            if (!allDirect && !buffers) {
                buffers.reset(new double[3 * blockPoints]);
            }
            const double* in[2];
            for (int k = 0; k < 2; ++k) {
                if (direct(k)) {
                    in[k] = reinterpret_cast<const double*>(start[k]);
                    continue;
                }
                const Py_ssize_t step = strides[k][dims - 1];
                double* buffer = buffers.get() + static_cast<std::size_t>(k) * blockPoints;
                if (step == 0) {
                    // One value along the whole row: the buffer is filled
                    // once for the row's blocks.
                    std::uint64_t bits;
                    std::memcpy(&bits, start[k], sizeof bits);
                    if (filled[k] < count || bits != filledBits[k]) {
                        double value;
                        std::memcpy(&value, &bits, sizeof value);
                        filled[k] = std::min(inner, blockPoints);
                        filledBits[k] = bits;
                        std::fill(buffer, buffer + filled[k], value);
                    }
                } else {
                    const char* p = start[k];
                    for (std::size_t i = 0; i < count; ++i, p += step) {
                        std::memcpy(buffer + i, p, sizeof(double));
                    }
                }
                in[k] = buffer;
            }
            // The output is the one operand written to.
            char* target =
                const_cast<char*>(start[2]);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            if (direct(2)) {
                expression->evaluate(in[0], in[1], reinterpret_cast<double*>(target), count);
            } else {
                const Py_ssize_t step = strides[2][dims - 1];
                double* buffer = buffers.get() + 2 * blockPoints;
                expression->evaluate(in[0], in[1], buffer, count);
                for (std::size_t i = 0; i < count; ++i, target += step) {
                    std::memcpy(target, buffer + i, sizeof(double));
                }
            }
            at += count;
            column += count;
            if (column == inner) {
                column = 0;
                for (int d = dims - 1; d-- > 0;) {
                    if (++index[d] < shape[d]) {
                        break;
                    }
                    index[d] = 0;
                }
            }
        }
    }

    // Points [begin, end) on up to `threads` threads (0: all).
    void runParallel(std::size_t begin, std::size_t end, unsigned threads) const {
#if QUORLIN_HAVE_TBB
        if (threads != 1 && end - begin > taskPoints) {
            const tbb::blocked_range<std::size_t> all(begin, end, taskPoints);
            const auto task = [this](const tbb::blocked_range<std::size_t>& range) {
                run(range.begin(), range.end());
            };
            if (threads == 0) {
                tbb::parallel_for(all, task);
            } else {
                // More slots than the pool has threads would add nothing.
                const int slots = std::min(static_cast<int>(std::min<unsigned>(threads, 1U << 16U)),
                                           tbb::this_task_arena::max_concurrency());
                tbb::task_arena arena(slots);
                arena.execute([&] { tbb::parallel_for(all, task); });
            }
            return;
        }
#else
        static_cast<void>(threads);
#endif
        run(begin, end);
    }
};

unsigned concurrency(unsigned threads) {
#if QUORLIN_HAVE_TBB
    // One thread never asks oneTBB, whose pool takes its size from the
    // calling thread's affinity when it is first asked.
    if (threads == 1) {
        return 1;
    }
    const auto pool = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
    return threads == 0 ? pool : std::min(threads, pool);
#else
    static_cast<void>(threads);
    return 1;
#endif
}

// Runs the plan in rounds without the GIL, checking for signals between
// them. A round is sized to take about 50 ms, so that Ctrl-C is seen soon
// whatever an expression costs per point.
void execute(const Plan& plan, unsigned threads) {
    if (plan.total <= pointsWithGil) {
        plan.run(0, plan.total);
        return;
    }
    const std::size_t lanes = concurrency(threads);
    // Four tasks per lane to begin with, so that the end of a round, where
    // threads wait for the last task, is rare.
    std::size_t round = 4 * taskPoints * lanes;
    constexpr double roundSeconds = 0.05;
    std::size_t at = 0;
    while (at < plan.total) {
        const std::size_t end = std::min(plan.total, at + round);
        const auto started = std::chrono::steady_clock::now();
        {
            const py::gil_scoped_release unlocked;
            plan.runParallel(at, end, threads);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double points = static_cast<double>(end - at);
        at = end;
        if (at < plan.total && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        // The next round: about roundSeconds at the rate just seen, growing at
        // most fourfold, and never below one task per lane.
        const double wanted = seconds > 0 ? points * roundSeconds / seconds : points * 4;
        const double next = std::min(wanted, points * 4);
        round = std::max<std::size_t>(taskPoints * lanes, static_cast<std::size_t>(next));
    }
}

py::object newDoubleArray(const Dims& shape) {
    auto& api = py::detail::npy_api::get();
    PyObject* array = api.PyArray_NewFromDescr_(
        api.PyArray_Type_, api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_), shape.n,
        shape.v, nullptr, nullptr, 0, nullptr);
    if (array == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(array);
}

double valueAt(const Operand& operand) {
    if (!operand.keep) {
        return operand.scalar;
    }
    double value;
    std::memcpy(&value, operand.data, sizeof value);
    return value;
}

py::object call(const PyExpression& self, py::handle x, py::handle y, py::handle out,
                long long threads) {
    if (threads < 0) {
        throw py::value_error("threads must be 0 (all cores) or more, not " +
                              std::to_string(threads));
    }
    const auto threadCount = static_cast<unsigned>(std::min<long long>(threads, 1LL << 16));
    const quorlin::Expression& expression = *self.expression;
    const bool given = !out.is_none();
    Operand operands[3];
    input(operands[0], x, "x");
    input(operands[1], y, "y");
    Dims shape;
    if (!broadcast(operands[0].shape, operands[1].shape, shape)) {
        throw py::value_error("x and y do not broadcast together: x has shape " +
                              shapeText(operands[0].shape) + ", y has shape " +
                              shapeText(operands[1].shape));
    }
    py::object result;
    if (!given) {
        if (shape.n == 0) {
            return py::float_(expression(valueAt(operands[0]), valueAt(operands[1])));
        }
        result = newDoubleArray(shape);
    } else {
        if (!py::detail::npy_api::get().PyArray_Check_(out.ptr())) {
            throw py::type_error(
                "out must be a NumPy array, not " +
                py::str(py::type::handle_of(out).attr("__name__")).cast<std::string>());
        }
        if (!isNativeDouble(out.ptr())) {
            throw py::type_error("out must be a float64 array in the machine's byte order, not " +
                                 dtypeName(out.ptr()));
        }
        if ((py::detail::array_proxy(out.ptr())->flags &
             py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0) {
            throw py::value_error("out is read-only");
        }
        result = py::reinterpret_borrow<py::object>(out);
    }
    fromArray(operands[2], result);
    for (Operand& operand : operands) {
        if (!operand.keep) {
            operand.data = reinterpret_cast<char*>(&operand.scalar);
        }
    }
    if (given) {
        Dims all;
        if (!broadcast(shape, operands[2].shape, all) || all != operands[2].shape) {
            throw py::value_error("out has shape " + shapeText(operands[2].shape) +
                                  ", but x of shape " + shapeText(operands[0].shape) +
                                  " and y of shape " + shapeText(operands[1].shape) +
                                  " do not broadcast to it");
        }
        shape = all;
        for (int d = 0; d < shape.n; ++d) {
            if (shape[d] > 1 && operands[2].strides[d] == 0) {
                throw py::value_error("out repeats its elements (a stride of 0)");
            }
        }
        // An input that shares memory with out otherwise than element for
        // element is read into a copy first, as NumPy does.
        const Dims outStrides = stridesOver(operands[2], shape);
        for (int k = 0; k < 2; ++k) {
            if (!operands[k].keep || !overlap(operands[k], operands[2])) {
                continue;
            }
            const bool same = operands[k].data == operands[2].data &&
                              stridesOver(operands[k], shape) == outStrides;
            if (!same) {
                PyObject* copy =
                    py::detail::npy_api::get().PyArray_NewCopy_(operands[k].keep.ptr(), 0);
                if (copy == nullptr) {
                    throw py::error_already_set();
                }
                fromArray(operands[k], py::reinterpret_steal<py::object>(copy));
            }
        }
    }
    for (int d = 0; d < shape.n; ++d) {
        if (shape[d] == 0) {
            return result;
        }
    }
    Plan plan;
    plan.expression = &expression;
    Dims full[3];
    for (int k = 0; k < 3; ++k) {
        full[k] = stridesOver(operands[k], shape);
        plan.base[k] = operands[k].data;
        plan.aligned[k] = operands[k].aligned;
    }
    plan.make(shape, full);
    execute(plan, threadCount);
    return result;
}

// __call__ as a method of the fast calling convention: the scalar call is
// the one a Python loop makes, so its arguments are taken without the
// general machinery.
PyObject* fastCall(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    try {
        const PyExpression& e = py::cast<const PyExpression&>(py::handle(self));
        if (names == nullptr && count == 2 && PyFloat_CheckExact(args[0]) &&
            PyFloat_CheckExact(args[1])) {
            return PyFloat_FromDouble(
                (*e.expression)(PyFloat_AS_DOUBLE(args[0]), PyFloat_AS_DOUBLE(args[1])));
        }
        if (count != 2) {
            throw py::type_error("Expression takes x and y (and the keywords out and threads), " +
                                 std::to_string(count) + " positional arguments given");
        }
        py::handle out = Py_None;
        long long threads = 0;
        const Py_ssize_t keywords = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyObject* name = PyTuple_GET_ITEM(names, i);
            const py::handle value = args[count + i];
            if (PyUnicode_CompareWithASCIIString(name, "out") == 0) {
                out = value;
            } else if (PyUnicode_CompareWithASCIIString(name, "threads") == 0) {
                if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
                    throw py::type_error("threads must be an int");
                }
                threads = value.cast<long long>();
            } else {
                throw py::type_error("Expression got an unexpected keyword argument " +
                                     py::repr(name).cast<std::string>());
            }
        }
        return call(e, args[0], args[1], out, threads).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

constexpr const char* callDoc = R"doc(
__call__(x, y, *, out=None, threads=0)

The value of the line at (x, y). Two numbers (or 0-d arrays) give a float;
otherwise x and y are converted to float64 arrays (real dtypes only), broadcast
together as NumPy does, and the result is a new float64 array, or `out`
(a writeable float64 array of the broadcast shape), which is returned.
`out` may be x or y itself. threads: 0 for all cores, n for at most n; the
values never depend on it. The GIL is released while arrays are evaluated, and
Ctrl-C interrupts a long evaluation with KeyboardInterrupt.
)doc";

PyMethodDef callMethod = {"__call__",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastCall)),
                          METH_FASTCALL | METH_KEYWORDS, callDoc};

std::vector<std::string> programListing(const quorlin::Expression& expression) {
    std::vector<std::string> listing;
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    for (const Token& token : expression.program()) {
        stream.str("");
        stream << token;
        listing.push_back(stream.str());
    }
    return listing;
}

std::shared_ptr<Table> tableArgument(const py::object& functions) {
    if (py::isinstance<py::str>(functions)) {
        return Table::from(functions.cast<std::string>());
    }
    if (py::isinstance<Table>(functions)) {
        return functions.cast<std::shared_ptr<Table>>();
    }
    throw py::type_error("functions must be a FunctionTable, \"standard\" or \"global\"");
}

std::string repr(const py::str& text) { return py::repr(text).cast<std::string>(); }

}  // namespace

PYBIND11_MODULE(_quorlin, m) {
    m.doc() =
        "Compiled expressions in x and y over NumPy arrays (the extension module of quorlin).";
    parseErrorType =
        py::object(py::module_::import("quorlin._errors").attr("ParseError")).release();

    py::class_<Table, std::shared_ptr<Table>>(m, "FunctionTable", R"doc(
Named functions of one or two arguments that an Expression binds when it is
built. Tables come from FunctionTable.standard() or FunctionTable.global_table();
an Expression keeps what its table held when it was built.

    >>> "hypot" in quorlin.FunctionTable.standard()
    True
)doc")
        .def_static(
            "standard", [] { return Table::from("standard"); },
            R"doc(sin cos tan asin acos atan sinh cosh tanh sqrt exp log log10 log2 abs floor
ceil (one argument) and pow atan2 hypot fmod min max (two), each the C
library's function of that name (abs is fabs, min fmin, max fmax).)doc")
        .def_static(
            "global_table", [] { return Table::from("global"); },
            "A copy of the library's global table as it stands now (sin and cos).")
        .def(
            "names", [](const Table& t) { return t.table.names(); },
            "The names in the table, sorted.")
        .def(
            "argument_count",
            [](const Table& t, const std::string& name) { return t.table.argumentCount(name); },
            py::arg("name"), "1 or 2 for a name in the table, 0 otherwise.")
        .def("__contains__",
             [](const Table& t, const std::string& name) { return t.table.contains(name); })
        .def("__len__", [](const Table& t) { return t.table.entries().size(); })
        .def("__iter__", [](const Table& t) { return py::iter(py::cast(t.table.names())); })
        .def("__eq__",
             [](const Table& a, const py::object& other) -> py::object {
                 if (!py::isinstance<Table>(other)) {
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 }
                 return py::bool_(a.origin == other.cast<const Table&>().origin);
             })
        .def("__repr__",
             [](const Table& t) {
                 std::string text = "quorlin.FunctionTable([";
                 const auto names = t.table.names();
                 for (std::size_t i = 0; i < names.size(); ++i) {
                     text += (i > 0 ? ", " : "") + repr(py::str(names[i]));
                 }
                 return text + "])";
             })
        .def(py::pickle([](const Table& t) { return py::make_tuple(t.state()); },
                        [](const py::tuple& state) {
                            return Table::fromState(
                                state[0].cast<std::vector<std::pair<std::string, std::string>>>());
                        }));
    m.attr("FunctionTable").attr("__hash__") = py::none();

    py::class_<PyExpression> expressionClass(m, "Expression", R"doc(
Expression(text, functions="global", backend="jit", precision="exact")

A line in x and y, parsed once and compiled: calling it evaluates the line at
points given as Python numbers or NumPy arrays, with NumPy's broadcasting.

text       the line, e.g. "sin(x)*cos(y) + x/(y+1)"
functions  a FunctionTable, or "global" (sin, cos) or "standard"
backend    "jit" (machine code where the platform allows it) or "interpreter"
precision  "exact" (every value bit for bit that of the C++ library) or
           "fast" (vector functions where the library has them)

Raises quorlin.ParseError (a ValueError) for a line the parser refuses.
An Expression is immutable; it can be used from many threads at once, and
pickles as its text, backend, precision and the names of its functions.
)doc");
    expressionClass
        .def(py::init([](const py::str& text, const py::object& functions,
                         const std::string& backend, const std::string& precision) {
                 return PyExpression(text, tableArgument(functions), backendFrom(backend),
                                     precisionFrom(precision));
             }),
             py::arg("text"), py::arg("functions") = "global", py::arg("backend") = "jit",
             py::arg("precision") = "exact")

        .def_property_readonly(
            "text", [](const PyExpression& e) { return e.text; }, "The line, as given.")
        .def_property_readonly(
            "program", [](const PyExpression& e) { return programListing(*e.expression); },
            "The postfix program, one str per token as the console lists it (\"NUMBER: 2\", \"X\", "
            "\"MUL\", ...).")
        .def_property_readonly(
            "backend", [](const PyExpression& e) { return backendName(e.expression->backend()); },
            "What runs: \"jit\" or \"interpreter\".")
        .def_property_readonly(
            "precision",
            [](const PyExpression& e) { return precisionName(e.expression->precision()); },
            "The precision that runs: \"exact\" or \"fast\" (a build without vector functions runs "
            "\"fast\" as "
            "\"exact\").")
        .def_property_readonly(
            "functions", [](const PyExpression& e) { return e.functions; },
            "The table the line was bound to.")
        .def("__repr__",
             [](const PyExpression& e) {
                 return "quorlin.Expression(" + repr(e.text) + ", backend='" +
                        backendName(e.requestedBackend) + "', precision='" +
                        precisionName(e.requestedPrecision) + "')";
             })
        .def("__copy__", [](const PyExpression& e) { return PyExpression(e); })
        .def(
            "__deepcopy__",
            [](const PyExpression& e, const py::object&) { return PyExpression(e); },
            py::arg("memo"))
        .def(py::pickle(
            [](const PyExpression& e) {
                return py::make_tuple(e.text, backendName(e.requestedBackend),
                                      precisionName(e.requestedPrecision), e.functions->state());
            },
            [](const py::tuple& state) {
                if (state.size() != 4) {
                    throw py::value_error("not the state of a quorlin.Expression");
                }
                return PyExpression(
                    state[0].cast<py::str>(),
                    Table::fromState(
                        state[3].cast<std::vector<std::pair<std::string, std::string>>>()),
                    backendFrom(state[1].cast<std::string>()),
                    precisionFrom(state[2].cast<std::string>()));
            }));
    // The fast entry, as a method descriptor of the class.
    PyObject* method =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(expressionClass.ptr()), &callMethod);
    if (method == nullptr) {
        throw py::error_already_set();
    }
    expressionClass.attr("__call__") = py::reinterpret_steal<py::object>(method);
}
