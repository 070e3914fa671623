// Vectors of floats from Python: buffers read in one piece, other sequences
// element by element from a snapshot.
#include <cstring>
#include <string_view>

#include "binding/convert.h"
#include "binding/ref.h"

namespace kovra::py {

namespace {

// A buffer exporter's view, released on destruction.
class BufferView {
 public:
  // Asks `value` for a C-contiguous view with its format; an exporter that
  // cannot give one leaves the view empty and no exception set.
  explicit BufferView(PyObject* value) {
    if (!PyObject_CheckBuffer(value)) return;
    if (PyObject_GetBuffer(value, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      held_ = true;
    } else {
      PyErr_Clear();
    }
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // The element width when the view holds native float32 (4) or float64 (8)
  // values; 0 otherwise.
  size_t float_width() const {
    if (!held_ || view_.format == nullptr) return 0;
    std::string_view format = view_.format;
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    if (format == "f" && view_.itemsize == 4) return 4;
    if (format == "d" && view_.itemsize == 8) return 8;
    return 0;
  }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int axis) const { return view_.shape[axis]; }
  const char* data() const { return static_cast<const char*>(view_.buf); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Copies `count` values of `width` bytes each from `data`.
std::vector<float> read_floats(const char* data, size_t count, size_t width) {
  std::vector<float> values(count);
  if (width == 4) {
    if (count != 0) std::memcpy(values.data(), data, count * sizeof(float));
  } else {
    for (size_t i = 0; i < count; ++i) {
      double v;
      std::memcpy(&v, data + i * sizeof(double), sizeof(double));
      values[i] = narrow_to_float(v);
    }
  }
  return values;
}

// The items of a sequence as a tuple the caller owns (a tuple is immutable,
// so nothing can shrink it while its items are converted).
PyRef snapshot(PyObject* value, ArgName name, const char* expected) {
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    raise_wrong_type(value, name, expected);
    return {};
  }
  return PyRef::steal(PySequence_Tuple(value));
}

}  // namespace

bool convert(PyObject* value, ArgName name, std::vector<float>& out) {
  {
    BufferView view(value);
    if (const size_t width = view.float_width(); width != 0 && view.ndim() == 1) {
      out = read_floats(view.data(), static_cast<size_t>(view.shape(0)), width);
      return true;
    }
  }
  PyRef items = snapshot(value, name, "a sequence of numbers or a float32 buffer");
  if (!items) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  std::vector<float> values;
  values.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    float v = 0.0f;
    if (!convert(PyTuple_GET_ITEM(items.get(), i), name, v)) return false;
    values.push_back(v);
  }
  out = std::move(values);
  return true;
}

bool convert(PyObject* value, ArgName name, std::vector<std::vector<float>>& out) {
  {
    BufferView view(value);
    if (const size_t width = view.float_width(); width != 0 && view.ndim() == 2) {
      const auto rows = static_cast<size_t>(view.shape(0));
      const auto columns = static_cast<size_t>(view.shape(1));
      std::vector<std::vector<float>> vectors;
      vectors.reserve(rows);
      for (size_t r = 0; r < rows; ++r) vectors.push_back(read_floats(view.data() + r * columns * width, columns, width));
      out = std::move(vectors);
      return true;
    }
  }
  PyRef items = snapshot(value, name, "a sequence of vectors");
  if (!items) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  std::vector<std::vector<float>> vectors;
  vectors.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::vector<float> vector;
    if (!convert(PyTuple_GET_ITEM(items.get(), i), name, vector)) return false;
    vectors.push_back(std::move(vector));
  }
  out = std::move(vectors);
  return true;
}

}  // namespace kovra::py
