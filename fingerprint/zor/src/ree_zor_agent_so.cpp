// libree_zor_agent: the agent units are linked in whole; the entry points,
// the ree_ and thread_manager_ operations, the logger, the helper factory,
// the trigger constants and the handler tables are its exports.
#include "zor_api.h"
