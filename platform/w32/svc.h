// Service control manager subset (filled in with the configuration flows).
#pragma once

#include "base.h"
