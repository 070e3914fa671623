// A point in time given by the caller, as whole Unix seconds.
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/convert.h"

namespace kovra::py {

// Converts `value` into Unix seconds: an int as it is; a float rounded down
// to whole seconds (ValueError when NaN or infinite, OverflowError beyond 64
// bits); a datetime that knows its time zone at the second it names, rounded
// down. A naive datetime (no tzinfo) is refused with ValueError, since the
// instant it means depends on the machine's zone; anything else gets the
// integer conversion's TypeError. False with the exception set on failure,
// `out` unchanged.
bool convert_timestamp(PyObject* value, ArgName name, int64_t& out);

}  // namespace kovra::py
