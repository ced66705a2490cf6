// corvexhost's mixer command.
#pragma once

#include "host/host.h"

// corvexhost mixer              the mixer's lines, as `corvex mixer` prints them
// corvexhost mixer apply FILE   the NAME VALUE lines of FILE applied one after another, each
//                               with the notifications it caused (as `corvex mixer apply`)
int RunMixer(const host::DriverEntryPoints& entry, int argc, char** argv);
