// The extension's code functions: value <-> code, compare and the dump of every intermediate.
#pragma once

#include <pybind11/pybind11.h>

void addCodeBindings(pybind11::module_& module);
