// reset_all.h - every subsystem back to its load state, in one call.
#pragma once

// platform_reset, then core, frame, serial, display, files, transfer, xymodem (and any later
// subsystem listed in reset_all.cpp), then the trace switched off.  A test program that does not
// contain a subsystem simply skips its reset, so programs built from the lower layers alone can
// call it.
void reset_all();
