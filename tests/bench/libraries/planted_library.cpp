// The module library of the planted faults: the kinds of planted.cpp, built with the faults.
#include "planted.h"

QUILLOR_MODULE_LIBRARY(planted::RegisterPlanted);
