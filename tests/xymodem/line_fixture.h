// The line fixture and ScriptPeer live in tests/common/ so every protocol's tests share them.
#pragma once

#include "common/line_fixture.h"
#include "xymodem/xymodem.h"
