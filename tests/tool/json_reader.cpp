// The tool's JSON reader, compiled into the tests to read its output.
#include "../../tools/varsmm/json.cpp"
