// Whether a process runs whose program name contains a given text.
#pragma once

bool kalmoraProcessRunning(const char* name);
