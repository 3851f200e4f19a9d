// The tool's offline reader, which the tool_dump target drives.
#include "tools/varsmm/driver_view.cpp"
