#pragma once
// Everything a user of model graph files needs.
#include "serialization/encoding.h"
#include "serialization/file.h"
#include "serialization/file_format.h"
#include "serialization/graph_dumper.h"
#include "serialization/graph_loader.h"
#include "serialization/opr_context.h"
#include "serialization/opr_registry.h"
#include "serialization/shallow_copy.h"
