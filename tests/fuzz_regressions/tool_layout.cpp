// The tool's offline reader, which the tool_dump target drives.
#include "tools/varsmm/layout.cpp"
