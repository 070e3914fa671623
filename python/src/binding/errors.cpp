#include "binding/errors.h"

#include "binding/convert.h"
#include "binding/ref.h"

namespace kovra::py {

PyObject* raise_error(const KovraError& error) {
  if (error.kind() == ErrorKind::Interrupted) {
    // The interrupt check ran the signal handlers, which left their exception
    // (KeyboardInterrupt for Ctrl-C) pending: report that one.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  PyRef text = PyRef::steal(to_python(std::string_view(error.message())));
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

void raise_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error in kovra: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in kovra: unknown C++ exception");
  }
}

}  // namespace kovra::py
