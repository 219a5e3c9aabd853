// The tools of the multi-call program. Each entry takes the argument count and vector of its own
// command line, like main, and returns the exit status.
#pragma once

int ToolboxDispatch(int argc, char **argv);

int ToolboxTool(int argc, char **argv);
int SetpropTool(int argc, char **argv);
int GetpropTool(int argc, char **argv);
