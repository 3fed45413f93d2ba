// The agent's event record and event procedure (defined by the exported
// header).
#pragma once

#include "zor_api.h"
