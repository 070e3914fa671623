#include <Python.h>

static PyModuleDef kovra_module = {PyModuleDef_HEAD_INIT, "kovra", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_kovra() { return PyModule_Create(&kovra_module); }
