// What help() says about each value class: what it holds and where it comes
// from. Kept apart from the class definitions so that the texts read as one
// piece; types.cpp appends them to the class docstrings.
#pragma once

namespace kovra::py {

// The description of the value class `qualified_name` ("kovra.PyEpisode"), or "".
const char* value_class_doc(const char* qualified_name);

}  // namespace kovra::py
