// corvexhost install [--configure], configure and remove (win32/host/flows.cpp).
#pragma once

#include <windows.h>

#include <string>

bool IsFlowCommand(const std::string& command);
// Sends the flow's DRV_ messages to the open driver with an agent answering its dialogs and
// message boxes; the exit code of the command.
int RunFlow(HDRVR driver, const std::string& command, bool configureAfterInstall);
