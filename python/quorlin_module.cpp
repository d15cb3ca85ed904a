// The extension module quorlin._quorlin: quorlin::Expression and
// quorlin::FunctionTable for Python, evaluated over NumPy arrays with NumPy's
// broadcasting. Arrays are read where they lie, block by block: a block of an
// operand whose points are not adjacent in memory (a broadcast, strided or
// reversed view) is gathered into a small buffer first, so no operand is ever
// materialised in its broadcast shape. The GIL is released while blocks run,
// and pending signals are checked between rounds of blocks. Expression.ufunc
// is the same evaluation as a numpy.ufunc, made at run time.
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
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Expression.h"

// NumPy's own C API, for the ufunc; this is its one translation unit.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#if QUORLIN_HAVE_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- tables

// A function table as Python sees it: the C++ table, and for each name the
// table it was taken from ("standard" or "global"; empty for a function of
// the user's own, defined by its address), which is what a pickle holds,
// since function pointers do not cross processes.
struct Table {
    quorlin::FunctionTable table;
    std::map<std::string, std::string> origin;
    // The objects that own the code of the user's functions (ctypes
    // pointers, numba cfuncs), never dropped: an Expression built before a
    // name was redefined still calls the old function.
    std::vector<py::object> keep;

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
            result->copyEntry(name, found->second);
            result->origin[name] = which;
        }
        return result;
    }

    void copyEntry(const std::string& name, const FunctionDescriptor& d) {
        if (d.argCount == 1) {
            table.define(name, d.function);
        } else {
            table.define(name, reinterpret_cast<double (*)(double, double)>(
                                   reinterpret_cast<void (*)()>(d.function)));  // NOLINT
        }
    }

    // The names of the user's own functions, sorted.
    std::vector<std::string> ownNames() const {
        std::vector<std::string> names;
        for (const auto& [name, which] : origin) {
            if (which.empty()) {
                names.push_back(name);
            }
        }
        return names;
    }

    std::vector<std::pair<std::string, std::string>> state() const {
        const auto own = ownNames();
        if (!own.empty()) {
            std::string names;
            for (const std::string& name : own) {
                names += (names.empty() ? "" : ", ") + name;
            }
            throw py::type_error(
                "cannot pickle a FunctionTable that holds functions defined by address (" + names +
                "): addresses do not cross processes; define them again in each process, or use "
                "the functions of FunctionTable.standard() or FunctionTable.global_table()");
        }
        return {origin.begin(), origin.end()};
    }

    // "standard" or "global" when the table is exactly that table of this
    // process, else empty.
    std::string sameAs() const {
        for (const char* which : {"standard", "global"}) {
            if (ownNames().empty() && origin == from(which)->origin) {
                return which;
            }
        }
        return "";
    }

    bool operator==(const Table& other) const {
        if (origin != other.origin) {
            return false;
        }
        for (const auto& [name, which] : origin) {
            if (which.empty() &&
                table.entries().at(name).function != other.table.entries().at(name).function) {
                return false;
            }
        }
        return true;
    }

    // The table as Python source that rebuilds it, or a description in angle
    // brackets where none does (functions of the user's own).
    std::string repr() const {
        const std::string same = sameAs();
        if (same == "standard") {
            return "quorlin.FunctionTable.standard()";
        }
        if (same == "global") {
            return "quorlin.FunctionTable.global_table()";
        }
        if (origin.empty()) {
            return "quorlin.FunctionTable()";
        }
        std::string text = "<quorlin.FunctionTable of ";
        std::string names;
        for (const auto& [name, which] : origin) {
            names += (names.empty() ? "" : ", ") + name;
        }
        text += names;
        const auto own = ownNames();
        if (!own.empty()) {
            std::string ownText;
            for (const std::string& name : own) {
                ownText += (ownText.empty() ? "" : ", ") + name;
            }
            text += "; defined by address: " + ownText;
        }
        return text + ">";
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

quorlin::Syntax syntaxFrom(const std::string& name) {
    if (name == "classic") {
        return quorlin::Syntax::Classic;
    }
    if (name == "standard") {
        return quorlin::Syntax::Standard;
    }
    throw py::value_error("syntax must be \"classic\" or \"standard\", not \"" + name + "\"");
}

const char* syntaxName(quorlin::Syntax syntax) {
    return syntax == quorlin::Syntax::Standard ? "standard" : "classic";
}

// quorlin._errors.ParseError, set at import. A handle, never released: a
// static py::object would be released after the interpreter is gone.
py::handle parseErrorType;

// The most variables an expression takes (the library's limit).
constexpr std::size_t maxVariables = 255;

bool isDefaultVariables(const std::vector<std::string>& names) {
    return names.size() == 2 && names[0] == "x" && names[1] == "y";
}

// The names that a line of the standard syntax uses as variables, sorted by
// code point (std::set orders bytes, and names are ASCII): its identifiers (letters, digits and
// `_`, not starting with a digit; a numeral's exponent is part of the numeral) other than functions
// of `table`, names followed by `(` (calls, which the parser then names if
// the table lacks them) and the constants pi and e.
std::set<std::string> identifiersUsed(std::string_view text, const quorlin::FunctionTable& table) {
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::set<std::string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (digit(c) || c == '.') {
            while (i < text.size() && (digit(text[i]) || text[i] == '.')) {
                ++i;
            }
            if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
                std::size_t j = i + 1;
                if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
                    ++j;
                }
                if (j < text.size() && digit(text[j])) {
                    i = j;
                    while (i < text.size() && digit(text[i])) {
                        ++i;
                    }
                }
            }
            continue;
        }
        if (!letter(c)) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < text.size() && (letter(text[i]) || digit(text[i]))) {
            ++i;
        }
        std::string name(text.substr(begin, i - begin));
        std::size_t next = i;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                      text[next] == '\n' || text[next] == '\r')) {
            ++next;
        }
        const bool called = next < text.size() && text[next] == '(';
        if (!called && !table.contains(name) && name != "pi" && name != "e") {
            found.insert(std::move(name));
        }
    }
    return found;
}

// The variables of a line for which none are named: x and y where it uses no
// others (the default pair and the classic convention), otherwise the names
// it uses.
std::vector<std::string> namesUsed(std::string_view text, const quorlin::FunctionTable& table) {
    const std::set<std::string> found = identifiersUsed(text, table);
    const bool classic = std::all_of(found.begin(), found.end(), [](const std::string& name) {
        return name == "x" || name == "y" || name == "X" || name == "Y";
    });
    if (classic) {
        return {"x", "y"};
    }
    return {found.begin(), found.end()};
}

struct PyExpression {
    py::str text;  // as given
    // A copy of the table as it was when the line was bound, so that later
    // definitions in the caller's table change neither repr nor pickle.
    std::shared_ptr<const Table> functions;
    quorlin::Backend requestedBackend;
    quorlin::Precision requestedPrecision;
    quorlin::Syntax syntax;
    std::vector<std::string> variables;  // the names asked for, in order
    std::shared_ptr<const quorlin::Expression> expression;
    // Expression.ufunc, made when first asked for; a copy starts without it.
    mutable py::object ufunc;

    PyExpression(const py::str& line, const std::shared_ptr<Table>& table, quorlin::Backend backend,
                 quorlin::Precision precision, quorlin::Syntax language,
                 std::vector<std::string> names = {"x", "y"})
        : text(line),
          functions(std::make_shared<const Table>(*table)),
          requestedBackend(backend),
          requestedPrecision(precision),
          syntax(language),
          variables(std::move(names)) {
        build(line);
    }
    PyExpression(const PyExpression& other)
        : text(other.text),
          functions(other.functions),
          requestedBackend(other.requestedBackend),
          requestedPrecision(other.requestedPrecision),
          syntax(other.syntax),
          variables(other.variables),
          expression(other.expression) {}
    PyExpression& operator=(const PyExpression&) = delete;
    ~PyExpression() = default;

    // The number of the line's variables, the ufunc's inputs.
    int inputs() const { return static_cast<int>(expression->variables().size()); }

    std::vector<std::pair<std::string, std::string>> state() const { return functions->state(); }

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
                bytes, functions->table,
                quorlin::Options{requestedBackend, requestedPrecision, syntax, variables});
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

// The C++ object of a Python instance of class T, or TypeError for an object
// that is not one, or that T.__new__ made without __init__ (pybind11 would
// otherwise hand out uninitialised memory).
template <class T>
T& checked(py::handle self) {
    // The class is registered when the module is imported, before any object
    // of it exists, and never again: its record is looked up once (a lookup
    // hashes the C++ type's name, a good part of a call on a few points).
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(T));
    if (type == nullptr || !PyObject_TypeCheck(self.ptr(), type->type)) {
        throw py::type_error("not a quorlin object of the expected type");
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    auto holder = instance->get_value_and_holder(type);
    if (!holder.holder_constructed()) {
        std::string name = type->type->tp_name;
        name = "quorlin." + name.substr(name.rfind('.') + 1);
        throw py::type_error("this " + name +
                             " was made by __new__ and never initialised; make one by calling " +
                             name + "(...)");
    }
    return *holder.template value_ptr<T>();
}

// ---------------------------------------------------------------- operands

constexpr auto doubleSize = static_cast<Py_ssize_t>(sizeof(double));
// NumPy's limit on dimensions (NPY_MAXDIMS).
constexpr int maxDims = 32;

// A shape or its byte strides, without allocating. A copy takes the n
// values in use, not all maxDims of them: a call copies shapes and strides
// several times, and most have one or two dimensions.
struct Dims {
    Py_ssize_t v[maxDims];
    int n = 0;

    Dims() = default;
    Dims(const Dims& other) : n(other.n) { std::copy(other.v, other.v + other.n, v); }
    Dims& operator=(const Dims& other) {
        if (this != &other) {
            n = other.n;
            std::copy(other.v, other.v + other.n, v);
        }
        return *this;
    }
    ~Dims() = default;

    Py_ssize_t operator[](int i) const { return v[i]; }
    Py_ssize_t& operator[](int i) { return v[i]; }
    bool operator==(const Dims& other) const {
        return n == other.n && std::equal(v, v + n, other.v);
    }
    bool operator!=(const Dims& other) const { return !(*this == other); }
};

// A fixed number of elements, held in place up to Inline of them and on the
// heap beyond: a call's operands are mostly two inputs and the output, and
// a call on a few points must not pay for allocations.
template <class T, std::size_t Inline = 3>
class Few {
public:
    // Elements default-initialised, as in an array of T (a Dims holds no
    // dimensions and leaves its values unset).
    explicit Few(std::size_t count) : size_(count) {
        if (count > Inline) {
            heap_ = std::make_unique<T[]>(count);
            data_ = heap_.get();
        }
    }
    Few(std::size_t count, const T& value) : Few(count) { std::fill(data_, data_ + count, value); }
    Few(const Few&) = delete;
    Few& operator=(const Few&) = delete;
    ~Few() = default;

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    std::size_t size() const { return size_; }

private:
    T local_[Inline];
    std::unique_ptr<T[]> heap_;
    T* data_ = local_;
    std::size_t size_;
};

// The same interface over exactly N elements, all in place, for a number of
// operands known when compiling: the loops over them are unrolled and
// nothing is checked for the heap.
template <class T, std::size_t N>
class Fixed {
public:
    explicit Fixed(std::size_t /*count*/) {}
    Fixed(std::size_t /*count*/, const T& value) { std::fill(data_, data_ + N, value); }
    Fixed(const Fixed&) = delete;
    Fixed& operator=(const Fixed&) = delete;
    ~Fixed() = default;

    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + N; }
    static constexpr std::size_t size() { return N; }

private:
    T data_[N];
};

// The number of a call's inputs: fixed when compiling (Inputs > 0) or taken
// at run time (Inputs == 0), with the storage of `count` operands that goes
// with it.
template <std::size_t Inputs>
struct InputCount {
    static constexpr std::size_t inputs = Inputs;
    template <class T>
    using Operands = Fixed<T, Inputs + 1>;
    explicit InputCount(std::size_t /*count*/) {}
};

template <>
struct InputCount<0> {
    std::size_t inputs;
    template <class T>
    using Operands = Few<T>;
    explicit InputCount(std::size_t count) : inputs(count) {}
};

// One input or the output as the evaluation reads it: a base address, and its
// shape and byte strides as NumPy gives them (no dimensions for a number).
struct Operand {
    py::object keep;  // the array that owns the memory, if any
    char* data = nullptr;
    Dims shape;
    Dims strides;
    bool aligned = true;
    bool single = false;  // float32 elements, read as they are and widened
    double scalar = 0;    // the value of a Python number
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

// True for an array of `type` (NPY_DOUBLE, NPY_FLOAT) in the machine's byte
// order.
bool isNative(PyObject* array, int type) {
    const auto* descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(array)->descr);
    constexpr char foreign = PY_BIG_ENDIAN ? '<' : '>';
    return descr->type_num == type && descr->byteorder != foreign;
}

bool isNativeDouble(PyObject* array) { return isNative(array, NPY_DOUBLE); }

std::string dtypeName(PyObject* array) {
    return py::str(py::handle(array).attr("dtype")).cast<std::string>();
}

// numpy.ma.MaskedArray, looked up when first needed.
bool isMasked(py::handle value) {
    static PyObject* masked = [] {
        return py::object(py::module_::import("numpy.ma").attr("MaskedArray")).release().ptr();
    }();
    return PyObject_IsInstance(value.ptr(), masked) == 1;
}

// An array of another dtype as float64, converted once. Where the array is a
// broadcast view (a stride of 0 along a dimension longer than 1), only one
// element along each such dimension is converted, and the result is read
// with a stride of 0 there: the conversion takes the size of what the view
// holds, not of its shape.
void converted(Operand& operand, const py::object& array) {
    auto& api = py::detail::npy_api::get();
    const auto* proxy = py::detail::array_proxy(array.ptr());
    const int dims = proxy->nd;
    py::object compact = array;
    bool repeated = false;
    for (int d = 0; d < dims; ++d) {
        repeated = repeated || (proxy->strides[d] == 0 && proxy->dimensions[d] > 1);
    }
    if (repeated) {
        py::tuple index(dims);
        for (int d = 0; d < dims; ++d) {
            const bool once = proxy->strides[d] == 0 && proxy->dimensions[d] > 1;
            index[static_cast<std::size_t>(d)] =
                once ? py::slice(0, 1, 1) : py::slice(py::none(), py::none(), py::none());
        }
        compact = array[index];
    }
    // PyArray_FromAny keeps NumPy's own error (MemoryError for a conversion
    // that cannot be allocated).
    PyObject* result = api.PyArray_FromAny_(
        compact.ptr(), api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_), 0, 0,
        py::detail::npy_api::NPY_ARRAY_FORCECAST_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_,
        nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    fromArray(operand, py::reinterpret_steal<py::object>(result));
    for (int d = 0; d < dims; ++d) {
        if (proxy->strides[d] == 0 && proxy->dimensions[d] > 1) {
            operand.shape[d] = proxy->dimensions[d];
            operand.strides[d] = 0;
        }
    }
}

// x or y: a Python number as it is, a float64 or float32 array read where it
// lies, anything else as NumPy takes it, with real dtypes converted to
// float64 once, in the operand's own shape.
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
    if (isNativeDouble(array.ptr())) {
        fromArray(operand, std::move(array));
        return;
    }
    if (isNative(array.ptr(), NPY_FLOAT)) {
        fromArray(operand, std::move(array));
        operand.single = true;
        return;
    }
    const auto* descr =
        py::detail::array_descriptor_proxy(py::detail::array_proxy(array.ptr())->descr);
    const char kind = descr->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        throw py::type_error(std::string(name) +
                             " must hold real numbers (bool, integer or floating point), not " +
                             dtypeName(array.ptr()));
    }
    if (kind == 'f' && descr->elsize > static_cast<int>(sizeof(double))) {
        const std::string message = std::string(name) + " is " + dtypeName(array.ptr()) +
                                    ": converted to float64, precision is lost";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
            throw py::error_already_set();
        }
    }
    converted(operand, array);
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
// length 1 removed and neighbours that all operands step through evenly
// merged, and each operand's byte strides over it. The operands are the
// inputs in the order of the expression's variables, then the output.
// Plan<2> is the common call of x and y, its operands fixed in number;
// Plan<0> takes any number.
template <std::size_t Inputs>
struct Plan : InputCount<Inputs> {
    using InputCount<Inputs>::inputs;
    template <class T>
    using Operands = typename InputCount<Inputs>::template Operands<T>;

    const quorlin::Expression* expression = nullptr;
    Dims shape;
    Operands<Dims> strides;
    Operands<const char*> base;
    Operands<bool> aligned;
    Operands<bool> single;  // float32 elements
    std::size_t total = 1;

    explicit Plan(std::size_t count)
        : InputCount<Inputs>(count),
          strides(count + 1),
          base(count + 1, nullptr),
          aligned(count + 1, true),
          single(count + 1, false) {}

    std::size_t operands() const { return inputs + 1; }

    void make(const Dims& fullShape, const Operands<Dims>& full) {
        const std::size_t all = operands();
        for (int d = 0; d < fullShape.n; ++d) {
            if (fullShape[d] == 1) {
                continue;
            }
            if (shape.n > 0) {
                const int last = shape.n - 1;
                bool merge = true;
                for (std::size_t k = 0; k < all; ++k) {
                    merge = merge && strides[k][last] == full[k][d] * fullShape[d];
                }
                if (merge) {
                    shape[last] *= fullShape[d];
                    for (std::size_t k = 0; k < all; ++k) {
                        strides[k][last] = full[k][d];
                    }
                    continue;
                }
            }
            shape[shape.n] = fullShape[d];
            for (std::size_t k = 0; k < all; ++k) {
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

    bool direct(std::size_t k) const {
        return strides[k][shape.n - 1] == doubleSize && aligned[k] && !single[k];
    }

    double read(std::size_t k, const char* p) const {
        if (single[k]) {
            float value;
            std::memcpy(&value, p, sizeof value);
            return value;
        }
        double value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }

    // count results from the inputs' columns: two variables through the
    // two-column overload, as before there were more, any other number
    // through the columns.
    void evaluate(const double* const* in, double* out, std::size_t count) const {
        if (inputs == 2) {
            expression->evaluate(in[0], in[1], out, count);
        } else {
            expression->evaluate(in, out, count, 1);
        }
    }

    // Points [begin, end) in C order of the shape. Rows where all operands
    // are contiguous run in one call; others run in blocks, with the
    // operands that are not gathered into buffers.
    void run(std::size_t begin, std::size_t end) const {
        const int dims = shape.n;
        const auto inner = static_cast<std::size_t>(shape[dims - 1]);
        const std::size_t all = operands();
        bool allDirect = true;
        for (std::size_t k = 0; k < all; ++k) {
            allDirect = allDirect && direct(k);
        }
        // Gathered operands: the inputs and the result, a block each; on the
        // stack for up to two inputs.
        constexpr std::size_t stackOperands = 3;
        std::vector<double> heap;
        double local[stackOperands * blockPoints];
        double* buffers = local;
        if (!allDirect && all > stackOperands) {
            heap.resize(all * blockPoints);
            buffers = heap.data();
        }
        // Per input: a buffer that holds one value repeated, and that value.
        Operands<bool> filled(inputs, false);
        Operands<double> filledValue(inputs, 0.0);
        Operands<const char*> start(all, nullptr);
        Operands<const double*> in(inputs == 0 ? 1 : inputs, nullptr);
        Py_ssize_t index[maxDims];  // of the dimensions but the last, set here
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
            for (std::size_t k = 0; k < all; ++k) {
                Py_ssize_t offset = strides[k][dims - 1] * static_cast<Py_ssize_t>(column);
                for (int d = 0; d + 1 < dims; ++d) {
                    offset += strides[k][d] * index[d];
                }
                start[k] = base[k] + offset;
            }
            for (std::size_t k = 0; k < inputs; ++k) {
                if (direct(k)) {
                    in[k] = reinterpret_cast<const double*>(start[k]);
                    continue;
                }
                const Py_ssize_t step = strides[k][dims - 1];
                double* buffer = buffers + k * blockPoints;
                if (step == 0) {
                    // One value along the whole row: the buffer is filled
                    // once for all the blocks that repeat it (compared by
                    // bits, so that NaN and -0.0 refill nothing or right).
                    const double value = read(k, start[k]);
                    if (!filled[k] || std::memcmp(&value, &filledValue[k], sizeof value) != 0) {
                        filled[k] = true;
                        filledValue[k] = value;
                        std::fill(buffer, buffer + blockPoints, value);
                    }
                } else {
                    filled[k] = false;
                    const char* p = start[k];
                    for (std::size_t i = 0; i < count; ++i, p += step) {
                        buffer[i] = read(k, p);
                    }
                }
                in[k] = buffer;
            }
            // The output is the one operand written to.
            char* target =
                const_cast<char*>(start[inputs]);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            if (direct(inputs)) {
                evaluate(in.data(), reinterpret_cast<double*>(target), count);
            } else {
                const Py_ssize_t step = strides[inputs][dims - 1];
                double* buffer = buffers + inputs * blockPoints;
                evaluate(in.data(), buffer, count);
                if (single[inputs]) {
                    for (std::size_t i = 0; i < count; ++i, target += step) {
                        const auto value = static_cast<float>(buffer[i]);
                        std::memcpy(target, &value, sizeof value);
                    }
                } else {
                    for (std::size_t i = 0; i < count; ++i, target += step) {
                        std::memcpy(target, buffer + i, sizeof(double));
                    }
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

    // Points [begin, end) on up to `threads` threads (0: all), in tasks of
    // `grain` points or more.
    void runParallel(std::size_t begin, std::size_t end, unsigned threads,
                     std::size_t grain) const {
#if QUORLIN_HAVE_TBB
        if (threads != 1 && end - begin > grain) {
            const tbb::blocked_range<std::size_t> all(begin, end, grain);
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
        static_cast<void>(grain);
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
// them. A round is sized by the time per point measured so far to take about
// 50 ms, so that Ctrl-C is seen soon whatever a point costs: the first round
// is a few points per lane, and each round at most four times the last.
template <std::size_t Inputs>
void execute(const Plan<Inputs>& plan, unsigned threads) {
    if (plan.total <= pointsWithGil) {
        plan.run(0, plan.total);
        return;
    }
    const std::size_t lanes = concurrency(threads);
    constexpr double roundSeconds = 0.05;
    constexpr std::size_t firstPoints = 16;
    std::size_t round = firstPoints * lanes;
    std::size_t at = 0;
    while (at < plan.total) {
        const std::size_t end = std::min(plan.total, at + round);
        // Four tasks per lane, so that the end of a round, where threads wait
        // for the last task, costs little; never more than taskPoints each
        // unless the round is that large.
        const std::size_t grain =
            std::max<std::size_t>(1, std::min(taskPoints, (end - at) / (4 * lanes)));
        const auto started = std::chrono::steady_clock::now();
        {
            const py::gil_scoped_release unlocked;
            plan.runParallel(at, end, threads, grain);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double points = static_cast<double>(end - at);
        at = end;
        if (at < plan.total && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        const double wanted = seconds > 0 ? points * roundSeconds / seconds : points * 4;
        const double next = std::min(wanted, points * 4);
        round = std::max<std::size_t>(lanes, static_cast<std::size_t>(next));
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
    if (operand.single) {
        float value;
        std::memcpy(&value, operand.data, sizeof value);
        return value;
    }
    double value;
    std::memcpy(&value, operand.data, sizeof value);
    return value;
}

// threads= as a count: any integer (int, NumPy integers, anything with
// __index__) but bool; 0 means all cores, and counts beyond the pool's size
// mean the pool.
unsigned threadsFrom(py::handle value) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(
            "threads must be an integer, not " +
            py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long threads = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || threads < 0) {
        const std::string shown = py::repr(index).cast<std::string>();
        if (overflow > 0) {
            PyErr_SetString(
                PyExc_OverflowError,
                ("threads must be at most 2**63 - 1 (0 for all cores), not " + shown).c_str());
            throw py::error_already_set();
        }
        throw py::value_error("threads must be 0 (all cores) or more, not " + shown);
    }
    if (threads == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return static_cast<unsigned>(std::min<long long>(threads, 1LL << 16));
}

// "x and y", "a, b and c": names joined as a sentence lists them.
std::string listed(const std::vector<std::string>& names, const std::string& each = "") {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " and " : ", ";
        }
        text += names[i] + each;
    }
    return text;
}

std::string shapesText(const std::vector<std::string>& names, const Operand* operands,
                       const char* between) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " and " : ", ";
        }
        text += names[i] + between + shapeText(operands[i].shape);
    }
    return text;
}

// The call with one argument per variable, in the order of variables():
// Inputs of them (exactly as many as the expression has), or with Inputs 0
// any number.
template <std::size_t Inputs>
py::object call(const PyExpression& self, const py::handle* args, py::handle out,
                unsigned threadCount) {
    using Operands = typename InputCount<Inputs>::template Operands<Operand>;
    const quorlin::Expression& expression = *self.expression;
    const std::vector<std::string>& names = expression.variables();
    const std::size_t inputs = Inputs > 0 ? Inputs : names.size();
    const bool given = !out.is_none();
    Operands operands(inputs + 1);
    Dims shape;
    for (std::size_t k = 0; k < inputs; ++k) {
        input(operands[k], args[k], names[k].c_str());
    }
    for (std::size_t k = 0; k < inputs; ++k) {
        Dims joined;
        if (!broadcast(shape, operands[k].shape, joined)) {
            throw py::value_error(listed(names) + " do not broadcast together: " +
                                  shapesText(names, operands.data(), " has shape "));
        }
        shape = joined;
    }
    py::object result;
    Operand& output = operands[inputs];
    if (!given) {
        if (shape.n == 0) {
            if (inputs == 2) {
                return py::float_(expression(valueAt(operands[0]), valueAt(operands[1])));
            }
            std::vector<double> values(inputs);
            for (std::size_t k = 0; k < inputs; ++k) {
                values[k] = valueAt(operands[k]);
            }
            return py::float_(expression(values.data()));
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
    fromArray(output, result);
    for (Operand& operand : operands) {
        if (!operand.keep) {
            operand.data = reinterpret_cast<char*>(&operand.scalar);
        }
    }
    if (given) {
        Dims all;
        if (!broadcast(shape, output.shape, all) || all != output.shape) {
            const std::string inputsText = inputs == 0
                                               ? std::string("no variables")
                                               : shapesText(names, operands.data(), " of shape ") +
                                                     (inputs == 1 ? " does" : " do");
            throw py::value_error("out has shape " + shapeText(output.shape) + ", but " +
                                  inputsText + " not broadcast to it");
        }
        shape = all;
        // NumPy gives an array of no elements strides of 0, and such an
        // array repeats nothing.
        const bool empty = std::find(shape.v, shape.v + shape.n, 0) != shape.v + shape.n;
        for (int d = 0; d < shape.n && !empty; ++d) {
            if (shape[d] > 1 && output.strides[d] == 0) {
                throw py::value_error("out repeats its elements (a stride of 0)");
            }
        }
        // An input that shares memory with out otherwise than element for
        // element is read into a copy first, as NumPy does.
        const Dims outStrides = stridesOver(output, shape);
        for (std::size_t k = 0; k < inputs; ++k) {
            if (!operands[k].keep || !overlap(operands[k], output)) {
                continue;
            }
            const bool same =
                operands[k].data == output.data && stridesOver(operands[k], shape) == outStrides;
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
    Plan<Inputs> plan(inputs);
    plan.expression = &expression;
    typename Plan<Inputs>::template Operands<Dims> full(inputs + 1);
    for (std::size_t k = 0; k <= inputs; ++k) {
        full[k] = stridesOver(operands[k], shape);
        plan.base[k] = operands[k].data;
        plan.aligned[k] = operands[k].aligned;
        plan.single[k] = operands[k].single;
    }
    plan.make(shape, full);
    execute(plan, threadCount);
    return result;
}

// ---------------------------------------------------------------- ufunc

// What a ufunc of an Expression holds: a copy of the Expression (sharing its
// compiled form and its table, which keeps the user's functions alive), and
// the arrays that NumPy reads the loops, their types and its name from but
// does not copy. Owned by a capsule in the ufunc's `obj`, released with it.
struct UfuncData {
    PyExpression expression;
    std::string name;
    PyUFuncGenericFunction loops[2];
    void* data[2];
    std::vector<char> types;  // the float32 loop's, then the float64 loop's

    explicit UfuncData(const PyExpression& e) : expression(e) {}
};

constexpr const char* ufuncCapsule = "quorlin.ufunc";

// Whether out, read over n elements with `outStep`, overlaps `in` otherwise
// than element for element, as it does when NumPy feeds the output back in
// (reduce, accumulate).
bool feedsBack(const char* in, npy_intp inStep, const char* out, npy_intp outStep, npy_intp n,
               std::size_t inSize, std::size_t outSize) {
    if (in == out && inStep == outStep && (outStep != 0 || n == 1)) {
        return false;  // element for element, as an in-place call
    }
    const auto span = [n](const char* p, npy_intp step, std::size_t size) {
        const npy_intp reach = step * (n - 1);
        const char* low = reach < 0 ? p + reach : p;
        const char* high = (reach < 0 ? p : p + reach) + size;
        return std::make_pair(low, high);
    };
    const auto [inLow, inHigh] = span(in, inStep, inSize);
    const auto [outLow, outHigh] = span(out, outStep, outSize);
    return inLow < outHigh && outLow < inHigh;
}

// The inner loop over one run of elements: float64 (Single false) or float32
// in and out (computed in double, rounded once when stored). Runs without
// the GIL; blocks are gathered as in Plan::run, or, where the output feeds
// back into an input, the points run one by one in order.
template <bool Single>
void ufuncLoop(char** args, const npy_intp* dimensions, const npy_intp* steps, void* data) {
    using Element = std::conditional_t<Single, float, double>;
    const auto& e = static_cast<const UfuncData*>(data)->expression;
    const npy_intp n = dimensions[0];
    if (n <= 0) {
        return;
    }
    constexpr std::size_t size = sizeof(Element);
    const auto inputs = static_cast<std::size_t>(e.inputs());
    bool sequential = false;
    for (std::size_t k = 0; k < inputs; ++k) {
        sequential =
            sequential || feedsBack(args[k], steps[k], args[inputs], steps[inputs], n, size, size);
    }
    if (sequential) {
        const quorlin::Expression& expression = *e.expression;
        std::vector<double> values(inputs);
        for (npy_intp i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < inputs; ++k) {
                Element in;
                std::memcpy(&in, args[k] + i * steps[k], size);
                values[k] = in;
            }
            const auto value = static_cast<Element>(inputs == 2 ? expression(values[0], values[1])
                                                                : expression(values.data()));
            std::memcpy(args[inputs] + i * steps[inputs], &value, size);
        }
        return;
    }
    Plan<0> plan(inputs);
    plan.expression = e.expression.get();
    plan.shape.n = 1;
    plan.shape[0] = n;
    for (std::size_t k = 0; k <= inputs; ++k) {
        plan.strides[k].n = 1;
        plan.strides[k][0] = steps[k];
        plan.base[k] = args[k];
        plan.aligned[k] = reinterpret_cast<std::uintptr_t>(args[k]) % alignof(Element) == 0 &&
                          steps[k] % static_cast<npy_intp>(alignof(Element)) == 0;
        plan.single[k] = Single;
    }
    plan.total = static_cast<std::size_t>(n);
    plan.run(0, plan.total);
}

void releaseUfuncData(PyObject* capsule) {
    delete static_cast<UfuncData*>(PyCapsule_GetPointer(capsule, ufuncCapsule));
}

// A numpy.ufunc of the expression: one input per variable, one output, loops
// for float32 (first, so that float32 inputs keep their type) and float64;
// no identity. Its name and docstring are the line.
py::object makeUfunc(const PyExpression& e) {
    auto owned = std::make_unique<UfuncData>(e);
    UfuncData& u = *owned;
    const py::bytes encoded = py::reinterpret_steal<py::bytes>(
        PyUnicode_AsEncodedString(e.text.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) {
        throw py::error_already_set();
    }
    u.name = encoded.cast<std::string>();
    // NumPy keeps the name as a C string: a NUL byte would end it early.
    std::replace(u.name.begin(), u.name.end(), '\0', ' ');
    u.loops[0] = &ufuncLoop<true>;
    u.loops[1] = &ufuncLoop<false>;
    u.data[0] = &u;
    u.data[1] = &u;
    const auto operands = static_cast<std::size_t>(e.inputs()) + 1;
    u.types.assign(operands, NPY_FLOAT);
    u.types.insert(u.types.end(), operands, NPY_DOUBLE);
    py::object capsule =
        py::reinterpret_steal<py::object>(PyCapsule_New(&u, ufuncCapsule, &releaseUfuncData));
    if (!capsule) {
        throw py::error_already_set();
    }
    static_cast<void>(owned.release());  // the capsule owns it now
    PyObject* ufunc = PyUFunc_FromFuncAndData(u.loops, u.data, u.types.data(), 2, e.inputs(), 1,
                                              PyUFunc_None, u.name.c_str(), u.name.c_str(), 0);
    if (ufunc == nullptr) {
        throw py::error_already_set();
    }
    reinterpret_cast<PyUFuncObject*>(ufunc)->obj = capsule.release().ptr();
    return py::reinterpret_steal<py::object>(ufunc);
}

const py::object& ufuncOf(const PyExpression& e) {
    if (!e.ufunc) {
        e.ufunc = makeUfunc(e);
    }
    return e.ufunc;
}

// The Expression a ufunc was made from, or None for any other ufunc.
py::object expressionOfUfunc(py::handle ufunc) {
    if (!PyObject_TypeCheck(ufunc.ptr(), &PyUFunc_Type)) {
        return py::none();
    }
    PyObject* obj = reinterpret_cast<PyUFuncObject*>(ufunc.ptr())->obj;
    if (obj == nullptr || !PyCapsule_IsValid(obj, ufuncCapsule)) {
        return py::none();
    }
    const auto* u = static_cast<const UfuncData*>(PyCapsule_GetPointer(obj, ufuncCapsule));
    return py::cast(PyExpression(u->expression));
}

// An argument that e(...) hands to the ufunc: one that is neither a Python
// number nor a NumPy array or scalar, but takes part in NumPy's dispatch
// (__array_ufunc__ other than ndarray's: Dask, xarray, pandas), and masked
// arrays, whose mask NumPy's ufunc machinery carries over.
bool wantsUfunc(py::handle value) {
    PyObject* object = value.ptr();
    if (PyFloat_Check(object) || PyLong_Check(object) || PyArray_CheckExact(object) ||
        PyArray_IsAnyScalar(object) || PyList_Check(object) || PyTuple_Check(object)) {
        return false;
    }
    static PyObject* own = [] {
        return py::object(py::module_::import("numpy").attr("ndarray").attr("__array_ufunc__"))
            .release()
            .ptr();
    }();
    if (isMasked(value)) {
        return true;
    }
    PyObject* method =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__array_ufunc__");
    if (method == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool other = method != own && method != Py_None;
    Py_DECREF(method);
    return other;
}

// __call__ as a method of the fast calling convention: the scalar call is
// the one a Python loop makes, so its arguments are taken without the
// general machinery.
PyObject* fastCall(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    try {
        const PyExpression& e = checked<PyExpression>(self);
        // The common calls, e(x, y) of two numbers or two arrays with no
        // keywords, go straight to the evaluation of two inputs.
        if (names == nullptr && count == 2 && e.inputs() == 2) {
            if (PyFloat_CheckExact(args[0]) && PyFloat_CheckExact(args[1])) {
                return PyFloat_FromDouble(
                    (*e.expression)(PyFloat_AS_DOUBLE(args[0]), PyFloat_AS_DOUBLE(args[1])));
            }
            if (!wantsUfunc(args[0]) && !wantsUfunc(args[1])) {
                const py::handle values[2] = {args[0], args[1]};
                return call<2>(e, values, Py_None, 0).release().ptr();
            }
        }
        const std::vector<std::string>& variables = e.expression->variables();
        const auto inputs = static_cast<Py_ssize_t>(variables.size());
        if (count > inputs) {
            throw py::type_error("Expression takes " +
                                 (inputs == 0 ? std::string("no variables") : listed(variables)) +
                                 " (and the keywords out and threads), " + std::to_string(count) +
                                 " positional arguments given");
        }
        Few<py::handle> values(variables.size());
        for (Py_ssize_t i = 0; i < count; ++i) {
            values[static_cast<std::size_t>(i)] = args[i];
        }
        py::handle out = Py_None;
        unsigned threads = 0;
        const Py_ssize_t keywords = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyObject* name = PyTuple_GET_ITEM(names, i);
            const py::handle value = args[count + i];
            if (PyUnicode_CompareWithASCIIString(name, "out") == 0) {
                out = value;
                continue;
            }
            if (PyUnicode_CompareWithASCIIString(name, "threads") == 0) {
                threads = threadsFrom(value);
                continue;
            }
            // x and y, the default pair, are positional only, as they were
            // before variables had names.
            const std::string key = py::str(name).cast<std::string>();
            const auto found = isDefaultVariables(variables)
                                   ? variables.end()
                                   : std::find(variables.begin(), variables.end(), key);
            if (found == variables.end()) {
                throw py::type_error("Expression got an unexpected keyword argument " +
                                     py::repr(name).cast<std::string>());
            }
            py::handle& slot = values[static_cast<std::size_t>(found - variables.begin())];
            if (slot) {
                throw py::type_error("Expression got multiple values for the variable " +
                                     py::repr(name).cast<std::string>());
            }
            slot = value;
        }
        bool dispatch = !out.is_none() && wantsUfunc(out);
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (!values[k]) {
                throw py::type_error("Expression is missing the variable '" + variables[k] + "'");
            }
            dispatch = dispatch || wantsUfunc(values[k]);
        }
        if (dispatch) {
            const py::object& ufunc = ufuncOf(e);
            py::tuple positional(values.size());
            for (std::size_t k = 0; k < values.size(); ++k) {
                positional[k] = py::reinterpret_borrow<py::object>(values[k]);
            }
            if (out.is_none()) {
                return ufunc(*positional).release().ptr();
            }
            return ufunc(*positional, py::arg("out") = out).release().ptr();
        }
        return (inputs == 2 ? call<2>(e, values.data(), out, threads)
                            : call<0>(e, values.data(), out, threads))
            .release()
            .ptr();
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

constexpr const char* callDoc = R"doc(__call__($self, x, y, /, *, out=None, threads=0)
--

The value of the line at (x, y), or for other variables at the values
given in the order of self.variables, then by name (e(t=t, v0=v0, a=a);
x and y, the default pair, are positional only). A variable given twice,
missing or unknown is a TypeError; all the arguments broadcast together.
Two numbers (or 0-d arrays) give a float;
otherwise x and y are taken as NumPy arrays of real dtypes, broadcast
together as NumPy does, and the result is a new float64 array, or `out`
(a writeable float64 array of the broadcast shape), which is returned.
`out` may be x or y itself. float64 and float32 arrays, and broadcast views
of any dtype, are read where they lie; longdouble is converted with a
RuntimeWarning (precision is lost). threads: 0 for all cores, n for at most
n; the values never depend on it. The GIL is released while arrays are
evaluated, and Ctrl-C interrupts a long evaluation with KeyboardInterrupt
within a fraction of a second.

An argument that is not a NumPy array or number but takes part in NumPy's
dispatch (a Dask array, an xarray DataArray, a pandas Series: anything with
its own __array_ufunc__), or a masked array, is handed to self.ufunc, so the
result is lazy, labelled or masked as that type makes it; threads is then
not used.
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

// The variables of Expression(text, variables=...): a sequence of names (a
// str other than "auto" is refused, being a sequence of its letters), or
// None (and "auto", its older spelling) for the names the line uses: in the
// standard syntax those of namesUsed, in the classic one, which takes no
// other list, x and y. The line is then parsed with the names found, once,
// by the constructor: whatever else the parser refuses it still refuses, at
// the same place.
std::vector<std::string> variablesArgument(const py::str& text, const py::object& variables,
                                           quorlin::Syntax syntax,
                                           const std::shared_ptr<Table>& table) {
    std::vector<std::string> names;
    const bool inferred = variables.is_none() || (py::isinstance<py::str>(variables) &&
                                                  variables.cast<std::string>() == "auto");
    if (inferred) {
        if (syntax == quorlin::Syntax::Classic) {
            return {"x", "y"};
        }
        const py::bytes encoded = py::reinterpret_steal<py::bytes>(
            PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        if (!encoded) {
            throw py::error_already_set();
        }
        names = namesUsed(encoded.cast<std::string>(), table->table);
        if (names.size() > maxVariables) {
            // Too many names, unless the parser refuses the line before it
            // meets one beyond the limit: then that fault is the error.
            const std::string tooMany = "the line uses " + std::to_string(names.size()) +
                                        " names as variables, and an expression takes at most " +
                                        std::to_string(maxVariables);
            names.resize(maxVariables);
            try {
                const PyExpression probe(text, table, quorlin::Backend::Interpreter,
                                         quorlin::Precision::Exact, syntax, names);
            } catch (py::error_already_set& error) {
                if (!error.matches(parseErrorType) || py::str(error.value().attr("message"))
                                                              .cast<std::string>()
                                                              .rfind("unknown name ", 0) == 0) {
                    throw py::value_error(tooMany);
                }
                throw;
            }
            throw py::value_error(tooMany);
        }
        return names;
    }
    if (py::isinstance<py::str>(variables) || py::isinstance<py::bytes>(variables) ||
        !py::isinstance<py::sequence>(variables)) {
        throw py::type_error(
            "variables must be a sequence of names, \"auto\" or None, not " +
            py::str(py::type::handle_of(variables).attr("__name__")).cast<std::string>());
    }
    for (const py::handle name : variables) {
        if (!py::isinstance<py::str>(name)) {
            throw py::type_error(
                "a variable's name must be a str, not " +
                py::str(py::type::handle_of(name).attr("__name__")).cast<std::string>());
        }
        names.push_back(name.cast<std::string>());
    }
    if (syntax == quorlin::Syntax::Classic && !isDefaultVariables(names)) {
        throw py::value_error(
            "the classic syntax has the variables x and y only; name others with "
            "syntax=\"standard\"");
    }
    return names;
}

py::tuple variablesTuple(const std::vector<std::string>& names) {
    py::tuple result(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        result[i] = py::str(names[i]);
    }
    return result;
}

// The table that `functions` names; None is the syntax's own: the global
// table for the classic syntax (as Parser's lines have it), the standard
// table for the standard syntax, whose lines name sqrt, exp and the rest.
std::shared_ptr<Table> tableArgument(const py::object& functions, quorlin::Syntax syntax) {
    if (functions.is_none()) {
        return Table::from(syntax == quorlin::Syntax::Standard ? "standard" : "global");
    }
    if (py::isinstance<py::str>(functions)) {
        return Table::from(functions.cast<std::string>());
    }
    if (py::isinstance<Table>(functions)) {
        checked<Table>(functions);
        return functions.cast<std::shared_ptr<Table>>();
    }
    throw py::type_error(
        "functions must be a FunctionTable, \"standard\" or \"global\", not " +
        py::str(py::type::handle_of(functions).attr("__name__")).cast<std::string>());
}

std::string repr(const py::str& text) { return py::repr(text).cast<std::string>(); }

// The Expression's constructor call as Python source: eval gives an equal
// Expression, except where the table holds functions defined by address,
// which the angle brackets of the table's part say. The syntax is named for
// the standard one only, the classic one being the default.
std::string expressionRepr(const PyExpression& e) {
    const std::string same = e.functions->sameAs();
    const std::string table = same.empty() ? e.functions->repr() : "'" + same + "'";
    const std::string syntax = e.syntax == quorlin::Syntax::Standard
                                   ? std::string(", syntax='") + syntaxName(e.syntax) + "'"
                                   : std::string();
    const std::string variables =
        isDefaultVariables(e.variables)
            ? std::string()
            : ", variables=" + py::repr(variablesTuple(e.variables)).cast<std::string>();
    return "quorlin.Expression(" + repr(e.text) + ", functions=" + table + ", backend='" +
           backendName(e.requestedBackend) + "', precision='" +
           precisionName(e.requestedPrecision) + "'" + syntax + variables + ")";
}

// What identifies a table for equality and hashing: each name with its
// origin, and for a function defined by address that address.
py::tuple tableKey(const Table& t) {
    py::list key;
    for (const auto& [name, which] : t.origin) {
        const auto address =
            which.empty()
                ? reinterpret_cast<std::uintptr_t>(reinterpret_cast<void (*)()>(  // NOLINT
                      t.table.entries().at(name).function))
                : 0;
        key.append(py::make_tuple(name, which, address));
    }
    return py::tuple(key);
}

py::tuple expressionKey(const PyExpression& e) {
    return py::make_tuple(e.text, backendName(e.requestedBackend),
                          precisionName(e.requestedPrecision), tableKey(*e.functions),
                          syntaxName(e.syntax), variablesTuple(e.variables));
}

// Adds a function of the user's own by its address; the checks of its
// signature are quorlin.FunctionTable.define's, in Python.
void defineAddress(Table& t, const std::string& name, std::uintptr_t address, int arguments,
                   const py::object& owner) {
    if (name.empty()) {
        throw py::value_error("a function's name must not be empty");
    }
    if (address == 0) {
        throw py::value_error("the function \"" + name + "\" has a null address");
    }
    if (arguments == 1) {
        t.table.define(name, reinterpret_cast<double (*)(double)>(address));  // NOLINT
    } else if (arguments == 2) {
        t.table.define(name, reinterpret_cast<double (*)(double, double)>(address));  // NOLINT
    } else {
        throw py::value_error("a function takes 1 or 2 arguments, not " +
                              std::to_string(arguments));
    }
    t.keep.push_back(owner);
    t.origin[name] = "";
}

}  // namespace

PYBIND11_MODULE(_quorlin, m) {
    if (_import_array() < 0 || _import_umath() < 0) {
        throw py::error_already_set();
    }
    // Docstrings begin with a signature in CPython's form (name(...) and a
    // line "--"), which inspect.signature reads.
    py::options options;
    options.disable_function_signatures();
    m.doc() =
        "Compiled expressions in x and y over NumPy arrays (the extension module of quorlin).";
    parseErrorType =
        py::object(py::module_::import("quorlin._errors").attr("ParseError")).release();

    py::class_<Table, std::shared_ptr<Table>>(m, "FunctionTable", R"doc(
Named functions of one or two arguments that an Expression binds when it is
built. FunctionTable() is empty; FunctionTable.standard() and
FunctionTable.global_table() hold the library's functions, and define() adds
C functions of the user's own. An Expression keeps what its table held when it
was built.

    >>> "hypot" in quorlin.FunctionTable.standard()
    True
)doc")
        .def(py::init([] { return std::make_shared<Table>(); }),
             "__init__($self, /)\n--\n\nAn empty table.")
        .def_static(
            "standard", [] { return Table::from("standard"); },
            R"doc(standard()
--

sin cos tan asin acos atan sinh cosh tanh sqrt exp log log10 log2 abs floor
ceil (one argument) and pow atan2 hypot fmod min max (two), each the C
library's function of that name (abs is fabs, min fmin, max fmax).)doc")
        .def_static(
            "global_table", [] { return Table::from("global"); },
            "global_table()\n--\n\nA copy of the library's global table as it stands now (sin "
            "and cos).")
        .def(
            "names", [](py::handle t) { return checked<Table>(t).table.names(); },
            "names($self, /)\n--\n\nThe names in the table, sorted.")
        .def(
            "argument_count",
            [](py::handle t, const std::string& name) {
                return checked<Table>(t).table.argumentCount(name);
            },
            py::arg("name"),
            "argument_count($self, /, name)\n--\n\n1 or 2 for a name in the table, 0 otherwise.")
        .def(
            "_define",
            [](py::handle t, const std::string& name, std::uintptr_t address, int arguments,
               const py::object& owner) {
                defineAddress(checked<Table>(t), name, address, arguments, owner);
            },
            py::arg("name"), py::arg("address"), py::arg("arguments"), py::arg("owner"),
            "_define($self, /, name, address, arguments, owner)\n--\n\nAdds the C function at "
            "`address` of 1 or 2 double arguments, returning a double, under `name`; `owner` is "
            "kept alive with the table. Unchecked: use define().")
        .def(
            "__contains__",
            [](py::handle t, const std::string& name) {
                return checked<Table>(t).table.contains(name);
            },
            "__contains__($self, name, /)\n--\n\nWhether the table holds `name`.")
        .def(
            "__len__", [](py::handle t) { return checked<Table>(t).table.entries().size(); },
            "__len__($self, /)\n--\n\nThe number of names.")
        .def(
            "__iter__",
            [](py::handle t) { return py::iter(py::cast(checked<Table>(t).table.names())); },
            "__iter__($self, /)\n--\n\nThe names, sorted.")
        .def(
            "__eq__",
            [](py::handle a, const py::object& other) -> py::object {
                const Table& self = checked<Table>(a);
                if (!py::isinstance<Table>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return py::bool_(self == checked<Table>(other));
            },
            "__eq__($self, other, /)\n--\n\nThe same names, from the same tables or at the same "
            "addresses.")
        .def(
            "__repr__", [](py::handle t) { return checked<Table>(t).repr(); },
            "__repr__($self, /)\n--\n\nPython source that rebuilds the table, where there is "
            "such.")
        .def(py::pickle([](py::handle t) { return py::make_tuple(checked<Table>(t).state()); },
                        [](const py::tuple& state) {
                            if (state.size() != 1) {
                                throw py::value_error("not the state of a quorlin.FunctionTable");
                            }
                            return Table::fromState(
                                state[0].cast<std::vector<std::pair<std::string, std::string>>>());
                        }));
    m.attr("FunctionTable").attr("__hash__") = py::none();

    py::class_<PyExpression> expressionClass(m, "Expression", R"doc(
Expression(text, functions=None, backend="jit", precision="exact", *, syntax="classic", variables=None)

A line in x and y, parsed once and compiled: calling it evaluates the line at
points given as Python numbers or NumPy arrays, with NumPy's broadcasting.

text       the line, e.g. "sin(x)*cos(y) + x/(y+1)"
functions  a FunctionTable, or "global" (sin, cos) or "standard"; None (the
           default) is "global" for the classic syntax and "standard" for
           the standard syntax
backend    "jit" (machine code where the platform allows it) or "interpreter"
precision  "exact" (every value bit for bit that of the C++ library) or
           "fast" (vector functions where the library has them)
syntax     keyword only: "classic" (the console's language: no unary minus,
           chains of one level grouped to the right, unknown names passed
           over) or "standard" (conventional mathematics: -x, x^2, x**2,
           1e-3, comparisons, &&, ||, !, c ? a : b, chains grouped to the
           left, every name checked)
variables  keyword only: the names of the inputs, in the order calls take
           them: a sequence of names (the standard syntax only), or None
           (the default): in the standard syntax x and y where the line
           names no variable but x and y (so e(x, y) works as in the
           classic syntax), otherwise the names it uses as variables (not
           functions of the table, not pi or e), sorted by code point as
           numexpr orders them ("v0*t + a*t**2/2" gives ("a", "t", "v0"));
           in the classic syntax x and y. "auto" is the same as None.

Raises quorlin.ParseError (a ValueError) for a line the parser refuses; in
the standard syntax its message names the fault ("unknown function 'sinn'").
An Expression is immutable; it can be used from many threads at once, and
pickles as its text, syntax, backend, precision, variables and the names
of its functions (a table with functions defined by address does not
pickle). Expressions are equal when their text, syntax, variables, table,
backend and precision asked for are; repr() gives the call that rebuilds one. Expression.ufunc is
the same function as a numpy.ufunc.
)doc");
    expressionClass
        .def(py::init([](const py::str& text, const py::object& functions,
                         const std::string& backend, const std::string& precision,
                         const std::string& syntax, const py::object& variables) {
                 const quorlin::Syntax language = syntaxFrom(syntax);
                 const std::shared_ptr<Table> table = tableArgument(functions, language);
                 return PyExpression(text, table, backendFrom(backend), precisionFrom(precision),
                                     language, variablesArgument(text, variables, language, table));
             }),
             py::arg("text"), py::arg("functions") = py::none(), py::arg("backend") = "jit",
             py::arg("precision") = "exact", py::kw_only(), py::arg("syntax") = "classic",
             py::arg("variables") = py::none(),
             "__init__($self, /, text, functions=None, backend='jit', precision='exact', *, "
             "syntax='classic', variables=None)\n--"
             "\n\nParses and compiles `text`, read in the syntax given by the keyword "
             "syntax='classic' or 'standard', with the variables named or found in the line; see "
             "help(quorlin.Expression).")

        .def_property_readonly(
            "text", [](py::handle e) { return checked<PyExpression>(e).text; },
            "The line, as given.")
        .def_property_readonly(
            "program",
            [](py::handle e) { return programListing(*checked<PyExpression>(e).expression); },
            "The postfix program, one str per token as the console lists it (\"NUMBER: 2\", \"X\", "
            "\"MUL\", ...); empty for the standard syntax, whose operators have no tokens.")
        .def_property_readonly(
            "syntax",
            [](py::handle e) { return syntaxName(checked<PyExpression>(e).expression->syntax()); },
            "The syntax the line was read in: \"classic\" or \"standard\".")
        .def_property_readonly(
            "variables",
            [](py::handle e) {
                return variablesTuple(checked<PyExpression>(e).expression->variables());
            },
            "The names of the inputs, in the order that calls take them positionally: a tuple of "
            "str, (\"x\", \"y\") for the classic syntax.")
        .def_property_readonly(
            "backend",
            [](py::handle e) {
                return backendName(checked<PyExpression>(e).expression->backend());
            },
            "What runs: \"jit\" or \"interpreter\".")
        .def_property_readonly(
            "precision",
            [](py::handle e) {
                return precisionName(checked<PyExpression>(e).expression->precision());
            },
            "The precision that runs: \"exact\" or \"fast\" (a build without vector functions runs "
            "\"fast\" as \"exact\").")
        .def_property_readonly(
            "functions",
            [](py::handle e) {
                return std::make_shared<Table>(*checked<PyExpression>(e).functions);
            },
            "A copy of the table the line was bound to.")
        .def_property_readonly(
            "ufunc", [](py::handle e) { return ufuncOf(checked<PyExpression>(e)); },
            R"doc(The expression as a numpy.ufunc, made once: nin inputs (the line's
variables, in the order of Expression.variables) and one output, with NumPy's whole ufunc protocol:
broadcasting, out=, where=, dtype=, casting=, order=, reduce, accumulate,
outer, and __array_ufunc__ dispatch (Dask arrays stay lazy, xarray keeps its
labels, pandas its index). Loops: float64 (the same values as calling the
Expression, bit for bit) and float32 -> float32, computed in double and
rounded once; other real dtypes are cast by NumPy's rules (bool and small
integers to float32, larger integers to float64). No identity, so reduce
of an empty array raises. NumPy's floating-point error handling
(numpy.errstate) applies, as to its own ufuncs. It runs on the calling
thread; its name and docstring are the line; it pickles as its Expression.)doc")
        .def(
            "__repr__", [](py::handle e) { return expressionRepr(checked<PyExpression>(e)); },
            "__repr__($self, /)\n--\n\nThe call that rebuilds the Expression.")
        .def(
            "__eq__",
            [](py::handle a, const py::object& other) -> py::object {
                const PyExpression& self = checked<PyExpression>(a);
                if (!py::isinstance<PyExpression>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                return expressionKey(self).equal(expressionKey(checked<PyExpression>(other)))
                           ? py::bool_(true)
                           : py::bool_(false);
            },
            "__eq__($self, other, /)\n--\n\nThe same text, syntax, table, backend and precision "
            "asked for.")
        .def(
            "__hash__",
            [](py::handle e) { return py::hash(expressionKey(checked<PyExpression>(e))); },
            "__hash__($self, /)\n--\n\nA hash consistent with ==.")
        .def(
            "__copy__", [](py::handle e) { return PyExpression(checked<PyExpression>(e)); },
            "__copy__($self, /)\n--\n\nAn equal Expression sharing the compiled form.")
        .def(
            "__deepcopy__",
            [](py::handle e, const py::object&) { return PyExpression(checked<PyExpression>(e)); },
            py::arg("memo"),
            "__deepcopy__($self, memo, /)\n--\n\nAn equal Expression sharing the compiled form.")
        // The state is (text, backend, precision, table) for the classic
        // syntax, as it was before there was a choice, so that such pickles
        // load in either version; the standard syntax adds its name, which a
        // version without it refuses rather than reading the line as classic.
        .def(py::pickle(
            [](py::handle self) {
                const PyExpression& e = checked<PyExpression>(self);
                if (!isDefaultVariables(e.variables)) {
                    return py::make_tuple(e.text, backendName(e.requestedBackend),
                                          precisionName(e.requestedPrecision), e.state(),
                                          syntaxName(e.syntax), variablesTuple(e.variables));
                }
                if (e.syntax == quorlin::Syntax::Standard) {
                    return py::make_tuple(e.text, backendName(e.requestedBackend),
                                          precisionName(e.requestedPrecision), e.state(),
                                          syntaxName(e.syntax));
                }
                return py::make_tuple(e.text, backendName(e.requestedBackend),
                                      precisionName(e.requestedPrecision), e.state());
            },
            [](const py::tuple& state) {
                if (state.size() < 4 || state.size() > 6) {
                    throw py::value_error("not the state of a quorlin.Expression");
                }
                std::vector<std::string> variables = {"x", "y"};
                if (state.size() == 6) {
                    if (!py::isinstance<py::tuple>(state[5])) {
                        throw py::value_error("not the state of a quorlin.Expression");
                    }
                    variables = state[5].cast<std::vector<std::string>>();
                }
                const quorlin::Syntax syntax = state.size() >= 5
                                                   ? syntaxFrom(state[4].cast<std::string>())
                                                   : quorlin::Syntax::Classic;
                return PyExpression(
                    state[0].cast<py::str>(),
                    Table::fromState(
                        state[3].cast<std::vector<std::pair<std::string, std::string>>>()),
                    backendFrom(state[1].cast<std::string>()),
                    precisionFrom(state[2].cast<std::string>()), syntax, std::move(variables));
            }));
    // The fast entry, as a method descriptor of the class.
    PyObject* method =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(expressionClass.ptr()), &callMethod);
    if (method == nullptr) {
        throw py::error_already_set();
    }
    expressionClass.attr("__call__") = py::reinterpret_steal<py::object>(method);

    m.def(
        "_names_used",
        [](const std::string& text, const py::object& functions) {
            const std::set<std::string> names =
                identifiersUsed(text, tableArgument(functions, quorlin::Syntax::Standard)->table);
            return variablesTuple({names.begin(), names.end()});
        },
        py::arg("text"), py::arg("functions"),
        "_names_used(text, functions)\n--\n\nThe names a line of the standard syntax uses as "
        "variables, sorted by code point.");
    m.def("_expression_of_ufunc", &expressionOfUfunc, py::arg("ufunc"),
          "_expression_of_ufunc(ufunc)\n--\n\nThe Expression whose `ufunc` this is, or None.");
}
