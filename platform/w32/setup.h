// Device installer (SETUPAPI), configuration manager (CFGMGR32) and property-sheet
// (COMCTL32) subset, bound at run time by the configuration flows.
#pragma once

#include "base.h"
